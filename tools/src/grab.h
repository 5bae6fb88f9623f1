// zqgev grab: frames from a camera through the kernel module's device node,
// or through the module over hostkernel attached to a real interface.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>

namespace zqgev::tools {

struct GrabOptions {
	std::string device; // a node of the kernel module, e.g. /dev/zqgev0
	std::string iface; // or: a network interface, module in user space
	unsigned slot = 0;
	std::string camera_ip, host_ip;
	unsigned port = 50010, control_port = 50011;
	uint32_t width = 0, height = 0;
	std::string pixel_format; // empty with no geometry: take it from leaders
	uint32_t padding_x = 0, padding_y = 0;
	uint64_t payload_size = 0; // 0 = from the geometry
	uint32_t packet_size = 1400;
	uint32_t extra_packets = 0;
	bool chunk_data = false;
	bool resend = true;
	std::optional<unsigned> resend_threshold;
	std::optional<uint32_t> resend_budget;
	unsigned resend_retries = 2;
	unsigned buffers = 8;
	uint64_t timeout_ms = 1000;
	uint64_t frames = 10; // 0 = until interrupted
	unsigned stall_seconds = 10;
	std::string out_dir = "zqgev-out";
	bool save = true, save_all = false, progress = true;
	bool verify_camsim = false; // compare each frame with camsim's pattern
};

// What grab --camera adds (camera_grab.cpp): started runs once the slot
// runs (an Error it throws ends the grab as failed), check on every turn of
// the read loop with the time since the last frame (a message ends the grab
// as failed), stopping right after the read loop.
struct GrabHooks {
	std::function<void()> started;
	std::function<std::string(std::chrono::steady_clock::duration idle)> check;
	std::function<void()> stopping;
};

// 0 when every frame arrived complete (and, with verify_camsim, equal to
// camsim's pattern for its block id), 1 when not or on a failure, 2 on bad
// settings.  Built with ZQGEV_CLI_SLIM it reads only through a device node
// and saves no frames.
int run_grab(const GrabOptions &o, std::ostream &out, std::ostream &err,
	     const GrabHooks &hooks = {});

} // namespace zqgev::tools
