// zqgev grab: frames from a camera through the kernel module's device node,
// or through the module over hostkernel attached to a real interface.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>

namespace zqgev::tools {

// The resend threshold of grab and demo (the module's own default is 0):
// a packet may run this many ids ahead of the next expected one before the
// gap is requested, so that packets reordered on the way by up to this many
// places cost no resend command.  A packet lost in earnest is requested
// that much later, or by the trailer scan at the end of its block.
constexpr unsigned kToolsResendThreshold = 4;
constexpr const char *kResendThresholdHelp =
	"packet ids a packet may run ahead before the gap is requested: reordering by up "
	"to this many places then costs no resend command, and a lost packet is asked "
	"for this much later (the module's default is 0)";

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
	unsigned buffers = 8;
	uint64_t timeout_ms = 1000;
	uint64_t frames = 10; // 0 = until interrupted
	unsigned stall_seconds = 10;
	std::string out_dir = "zqgev-out";
	bool save = true, save_all = false, progress = true;
	bool verify_camsim = false; // compare each frame with camsim's pattern
	uint64_t allow_loss = 0; // losses tolerated before the grab fails
};

// 0 when every frame arrived complete (and, with verify_camsim, equal to
// camsim's pattern for its block id) or the losses stayed within
// allow_loss; 1 when not or on a failure; 2 on bad settings; 130 when a
// signal ended it before the frames asked for were in.  Built with ZQGEV_CLI_SLIM it reads only through a device node
// and saves no frames.
int run_grab(const GrabOptions &o, std::ostream &out, std::ostream &err);

} // namespace zqgev::tools
