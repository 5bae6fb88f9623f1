// zqgev demo: the module over hostkernel and camsim in one process.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>

#include "zqgev/session.h"

namespace zqgev::tools {

struct DemoRun {
	// simulate, sim_stream and sim_impairments, resend, pool, slot, frames.
	SessionSettings session;
	unsigned cameras = 1; // each in a slot of its own, from session.slot
	std::string out_dir = "zqgev-out";
	bool save_all = false;
	bool save = true;
	bool progress = true;
	uint64_t allow_loss = 0; // losses tolerated before the demo fails
};

// Runs the demo and prints its summary; 0 only when every frame arrived
// complete and equal to what camsim sent (or the losses stayed within
// allow_loss), 1 when not, 2 on bad settings, 130 when a signal ended it
// before the frames asked for were in.
int run_demo(DemoRun o, std::ostream &out, std::ostream &err);

} // namespace zqgev::tools
