// zqgev grab: frames from a camera through the kernel module's device node,
// or through the module over hostkernel attached to a real interface.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>

#include "zqgev/zqgev.h"

namespace zqgev::tools {

// --resend-threshold of grab and demo (the default, kToolsResendThreshold,
// is libzqgev's).
constexpr const char *kResendThresholdHelp =
	"packet ids a packet may run ahead before its gap is requested. At the reorder depth "
	"+ 1 or above, reordered packets cost no resend command but for those that slipped "
	"past their block's trailer; a single lost packet is asked for at the trailer, and "
	"one among the block's last N packets is asked for again only at the next leader. 0 "
	"asks for every gap at once, late packets included; from 1 to the reorder depth a "
	"late packet turns its block's trailer scan off";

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
	// Image buffers of the slot; 0: chosen from the frame size and rate,
	// enough for pool_ms of frames at fps (--pool-fps; 0: a 3 GB/s source), within
	// pool_limit_mib of memory.
	unsigned buffers = 0;
	double fps = 0;
	double pool_ms = kDefaultPoolSeconds * 1000;
	uint64_t pool_limit_mib = kDefaultPoolLimit >> 20;
	uint64_t timeout_ms = 1000;
	uint64_t frames = 10; // 0 = until interrupted
	unsigned stall_seconds = 10;
	std::string out_dir = "zqgev-out";
	bool save = true, save_all = false, progress = true;
	bool verify_camsim = false; // compare each frame with camsim's pattern
	uint64_t allow_loss = 0; // losses tolerated before the grab fails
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

// Membership of a multicast group on the interface that reaches the camera,
// for as long as the object lives: a network card passes a group's packets
// up only when the host has joined the group, and the module's hook sees
// nothing the card filtered out.  Nothing to join for a unicast address.
class StreamGroup {
public:
	// group, cam_ip network order.  Throws zqgev::Error when the group is
	// multicast and cannot be joined.
	StreamGroup(uint32_t group, uint32_t cam_ip);
	~StreamGroup();
	StreamGroup(const StreamGroup &) = delete;
	StreamGroup &operator=(const StreamGroup &) = delete;
	bool joined() const { return fd_ >= 0; }
	// The interface joined on (empty when none).
	const std::string &iface() const { return iface_; }

private:
	int fd_ = -1;
	std::string iface_;
};

// 0 when every frame arrived complete (and, with verify_camsim, equal to
// camsim's pattern for its block id) or the losses stayed within
// allow_loss; 1 when not or on a failure; 2 on bad settings; 130 when a
// signal ended it before the frames asked for were in.  Built with ZQGEV_CLI_SLIM it reads only through a device node
// and saves no frames.
int run_grab(const GrabOptions &o, std::ostream &out, std::ostream &err,
	     const GrabHooks &hooks = {});

} // namespace zqgev::tools
