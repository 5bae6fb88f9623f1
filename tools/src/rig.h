// The module over hostkernel and camsim on a virtual device, in one
// process: the set-up of the demo and of the in-process tests.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <thread>

#include "camsim/camsim.h"
#include "camsim/hostkernel_transport.h"
#include "zqgev/zqgev.h"

namespace zqgev::tools {

struct RigOptions {
	camsim::StreamConfig stream;
	camsim::Impairments impairments;
	bool resend = true;
	std::optional<unsigned> resend_threshold;
	unsigned buffers = 16;
	unsigned slot = 0;
	uint32_t read_timeout_ms = 1000;
};

// The grab settings that receive a camsim stream.
GrabConfig grab_config_for(const camsim::StreamConfig &s);

class InProcessRig {
public:
	// Adds the virtual device, loads the module, starts the grab.
	// Throws zqgev::Error (or std::runtime_error from camsim).
	explicit InProcessRig(const RigOptions &o);
	~InProcessRig();
	InProcessRig(const InProcessRig &) = delete;
	InProcessRig &operator=(const InProcessRig &) = delete;

	// camsim streams on a thread of its own until stop_camera().
	void start_camera(uint64_t blocks = 0);
	void stop_camera();

	Device &device() { return *device_; }
	camsim::Camera &camera() { return *camera_; }
	const camsim::Generator &generator() const { return camera_->generator(); }
	camsim::HostkernelTransport &transport() { return *transport_; }
	unsigned slot() const { return slot_; }
	const GrabCommand &command() const { return command_; }

private:
	unsigned slot_;
	GrabCommand command_{};
	std::unique_ptr<Device> device_;
	std::unique_ptr<camsim::HostkernelTransport> transport_;
	std::unique_ptr<camsim::Camera> camera_;
	std::thread thread_;
	std::atomic<bool> stop_{false};
	bool started_ = false;
};

} // namespace zqgev::tools
