// zqgev grab: frames from a camera through the kernel module's device node,
// or through the module over hostkernel attached to a real interface.
#pragma once

#include <CLI/CLI.hpp>

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>

#include "image_writer.h"
#include "zqgev/session.h"

namespace zqgev::tools {

// --resend-threshold of grab and demo (the default, kDefaultResendThreshold,
// is libzqgev's).
constexpr const char *kResendThresholdHelp =
	"packet ids a packet may run ahead before its gap is requested. At the reorder depth "
	"+ 1 or above, reordered packets cost no resend command but for those that slipped "
	"past their block's trailer; a single lost packet is asked for at the trailer, and "
	"one among the block's last N packets is asked for again only at the next leader. 0 "
	"asks for every gap at once, late packets included; from 1 to the reorder depth a "
	"late packet turns its block's trailer scan off";

// What grab adds to the session: where frames are saved, what it shows,
// and how many losses it lets pass.
struct GrabRun {
	SessionSettings session;
	std::string out_dir = "zqgev-out";
	bool save = true, save_all = false, progress = true;
	// Frames are saved by writer threads, in this format where it holds
	// the frame (else TIFF or raw bytes).
	ImageFormat save_format = ImageFormat::png;
	uint64_t allow_loss = 0; // losses tolerated before the grab fails
	std::string serve; // --serve [ADDR:]PORT: the live view; empty: none
	double preview_fps = 10; // its pictures a second per camera at most
};

struct MultiGrab;

// Exit status of a grab (of one camera or several) that could not start.
int start_failure(const Error &e, bool camera);

// grab's options on `cmd` (zqgev grab and view), filling o; the function
// returned completes the settings once they are parsed (throws
// OptionError), and returns the grab of several cameras when the options
// ask for one (several cameras, a camera file, a recording or a plan), else
// null.
std::function<std::shared_ptr<MultiGrab>()> add_grab_options(CLI::App *cmd,
							     const std::shared_ptr<GrabRun> &o);

// 0 when every frame arrived complete (and, with verify, equal to camsim's
// pattern for its block id) or the losses stayed within allow_loss; 1 when
// not or on a failure; 2 on bad settings; 130 when a signal ended it before
// the frames asked for were in.  Built with ZQGEV_CLI_SLIM it reads only
// through a device node and saves no frames.
int run_grab(GrabRun o, std::ostream &out, std::ostream &err);

} // namespace zqgev::tools
