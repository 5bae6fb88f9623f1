// One grab on any of libzqgev's back ends, for the GStreamer element and the
// Python module: a device node of the kernel module, the module in user
// space on a network interface (as zqgev grab --iface), or the module with
// camsim in this process (as zqgev demo).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "zqgev/zqgev.h"

namespace camsim {
class Generator;
}

namespace zqgev::source {

// Names as in zqgev grab.  Exactly one of device, iface and simulate.
struct Settings {
	std::string device; // a node of the kernel module, e.g. /dev/zqgev0
	std::string iface; // a network interface: the module in user space
	bool simulate = false; // the module and camsim in this process
	// A camera to control through Aravis (its address, Aravis id, serial or
	// MAC), with device or iface: the camera is set up (geometry, packet
	// size, stream destination) and acquires while the grab runs.
	std::string camera;
	unsigned slot = 0;
	std::string camera_ip, host_ip; // host_ip: the interface's by default
	unsigned port = 50010, control_port = 50011;
	// Required except with simulate (640 x 480) and camera (the camera's).
	uint32_t width = 0, height = 0;
	std::string pixel_format; // empty: Mono8, or the camera's
	uint32_t padding_x = 0, padding_y = 0;
	// Data bytes per packet (0: 1400); with camera the camera's packet size,
	// the IP datagram, as zqgev grab --camera --packet-size (0: the camera's).
	uint32_t packet_size = 0;
	bool resend = true;
	unsigned resend_threshold = kToolsResendThreshold; // 0: the module's own
	std::optional<uint32_t> resend_budget;
	unsigned resend_retries = 2; // asks again for a requested packet
	// Image buffers of the slot; 0: sized as zqgev grab sizes them
	// (plan_pool): pool_ms of frames at pool_fps, within pool_limit_mib.  A
	// pool_fps of 0 stands for camsim's rate with simulate, the camera's with
	// camera, else a 3 GB/s source.
	unsigned buffers = 0;
	double pool_fps = 0;
	double pool_ms = kDefaultPoolSeconds * 1000;
	uint64_t pool_limit_mib = kDefaultPoolLimit >> 20;
	uint64_t timeout_ms = 1000; // how long read() waits for a frame
	// The simulated camera (simulate only).
	double fps = 30, loss = 0, reorder = 0;
	uint64_t seed = 1;
};

struct Read {
	Outcome outcome = Outcome::error;
	int error = 0; // errno for Outcome::error
	GevBlockInfo info{}; // zero for timeout, stopped and error
	size_t size = 0; // bytes written to the destination
};

// Frames that reads returned, by outcome.  Lost blocks come from the
// module's statistics.
struct Tally {
	uint64_t frames = 0, complete = 0, incomplete = 0, invalid = 0, errors = 0;
	uint64_t timeouts = 0;
};

class Source {
public:
	// Checks the settings, opens the back end and starts the grab (and the
	// simulated camera).  Throws zqgev::Error with the library's sentence
	// and errno (EINVAL for bad settings).
	explicit Source(const Settings &s);
	// Stops the grab and releases the back end.
	~Source();
	Source(const Source &) = delete;
	Source &operator=(const Source &) = delete;

	// Waits up to the time-out for the next block of the slot and reads it
	// straight into dst (capacity bytes): one copy from the module, none
	// after; the first byte is written even when no block comes.  The wait
	// is cut into short reads so that abort() (checked between them, when
	// given) ends it early with Outcome::stopped.  Throws zqgev::Error when
	// the back end fails.
	Read read(void *dst, size_t capacity, const std::function<bool()> &abort = {});

	// The module's statistics of the slot.
	Statistics statistics();
	const Tally &tally() const { return tally_; }
	// Stops the grab (idempotent); reads afterwards return Outcome::stopped.
	void stop();

	uint32_t width() const { return width_; }
	uint32_t height() const { return height_; }
	uint32_t pixel_format() const { return pixel_format_; }
	// Bytes a complete image delivers (width x height x bytes per pixel).
	size_t frame_bytes() const { return frame_bytes_; }
	unsigned slot() const { return slot_; }
	// The slot's image buffers and how they were chosen: "16 buffers (4.7
	// MiB): 50 ms of frames at 30 fps, limit 256 MiB", or "5 buffers (given)".
	unsigned buffers() const { return buffers_; }
	const std::string &pool() const { return pool_; }
	unsigned resend_threshold() const { return resend_threshold_; }
	// camsim's frame rate with simulate, else 0.
	double simulated_fps() const;
	// Ticks per second of the block timestamps where known (camsim's clock,
	// a controlled camera's GevTimestampTickFrequency), else 0.
	uint64_t timestamp_frequency() const { return timestamp_frequency_; }
	// The pattern camsim sends, with simulate; nullptr otherwise.
	const camsim::Generator *pattern() const;
	std::string describe() const { return where_; }

private:
	void setup_camera(const Settings &s, GrabConfig &g, const std::string &iface);
	void check_camera();

	struct Impl;
	std::unique_ptr<Impl> impl_;
	uint32_t width_ = 0, height_ = 0, pixel_format_ = 0;
	size_t frame_bytes_ = 0;
	unsigned slot_ = 0;
	unsigned buffers_ = 0, resend_threshold_ = 0;
	std::string pool_;
	uint64_t timeout_ms_ = 1000;
	uint64_t timestamp_frequency_ = 0;
	std::string where_;
	Tally tally_;
	bool stopped_ = false;
};

} // namespace zqgev::source
