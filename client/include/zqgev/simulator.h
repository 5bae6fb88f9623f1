// The module over hostkernel and camsim on a virtual device, in one
// process: the simulated back end of the grab session (zqgev/session.h) and
// the set-up of the in-process tests.  Several
// cameras share the device, each with its own address, stream port and
// camera slot.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "camsim/camsim.h"
#include "camsim/hostkernel_transport.h"
#include "zqgev/zqgev.h"

namespace zqgev {

struct RigOptions {
	camsim::StreamConfig stream;
	camsim::Impairments impairments; // camera i uses seed + i
	bool resend = true;
	std::optional<unsigned> resend_threshold;
	unsigned resend_retries = kDefaultResendRetries;
	unsigned buffers = 16;
	unsigned slot = 0; // camera i grabs in slot + i
	unsigned cameras = 1;
	uint32_t read_timeout_ms = kDefaultReadTimeoutMs;
};

// The grab settings that receive a camsim stream.
GrabConfig grab_config_for(const camsim::StreamConfig &s);

class InProcessRig {
public:
	// Adds the virtual device, loads the module, starts the grabs.
	// Throws zqgev::Error.
	explicit InProcessRig(const RigOptions &o);
	~InProcessRig();
	InProcessRig(const InProcessRig &) = delete;
	InProcessRig &operator=(const InProcessRig &) = delete;

	// Every camera streams on a thread of its own until stop_camera().
	void start_camera(uint64_t blocks = 0);
	void stop_camera();
	// Stops camera i's stream alone.
	void stop_camera(unsigned i);

	unsigned cameras() const { return static_cast<unsigned>(units_.size()); }
	// Camera i's node of the module (its minor is its slot), simulator and
	// transport.
	Device &device(unsigned i = 0) { return *units_.at(i)->device; }
	camsim::Camera &camera(unsigned i = 0) { return *units_.at(i)->camera; }
	const camsim::Generator &generator(unsigned i = 0) const
	{
		return units_.at(i)->camera->generator();
	}
	camsim::HostkernelTransport &transport(unsigned i = 0) { return *units_.at(i)->transport; }
	unsigned slot(unsigned i = 0) const { return units_.at(i)->slot; }
	const GrabCommand &command(unsigned i = 0) const { return units_.at(i)->command; }
	// Empty, or why camera i stopped streaming on its own (out of memory).
	std::string camera_failure(unsigned i = 0) const
	{
		const Unit &u = *units_.at(i);
		return u.failed.load() ? u.failure : std::string();
	}

private:
	struct Unit {
		unsigned slot = 0;
		GrabCommand command{};
		std::unique_ptr<Device> device;
		std::unique_ptr<camsim::HostkernelTransport> transport;
		std::unique_ptr<camsim::Camera> camera;
		std::thread thread;
		std::atomic<bool> stop{false};
		std::string failure; // what ended the camera's thread, once failed
		std::atomic<bool> failed{false};
	};
	std::vector<std::unique_ptr<Unit>> units_;
	bool started_ = false;
};

} // namespace zqgev
