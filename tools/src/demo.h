// zqgev demo: the module over hostkernel and camsim in one process.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>

#include "rig.h"

namespace zqgev::tools {

struct DemoOptions {
	RigOptions rig;
	uint64_t frames = 100;
	std::string out_dir = "zqgev-out";
	bool save_all = false;
	bool save = true;
	bool progress = true;
	unsigned stall_seconds = 10; // give up when no frame comes for this long
	uint64_t allow_loss = 0; // losses tolerated before the demo fails
};

// Runs the demo and prints its summary; 0 only when every frame arrived
// complete and equal to what camsim sent (or the losses stayed within
// allow_loss), 1 when not, 2 on bad settings, 130 when a signal ended it
// before the frames asked for were in.
int run_demo(const DemoOptions &o, std::ostream &out, std::ostream &err);

} // namespace zqgev::tools
