// zqgev view: a grab with its live view in the browser (tools/view).
#pragma once

#include <iosfwd>

#include "rig.h"
#include "server.h"

namespace zqgev::tools {

struct ViewCmdOptions {
	RigOptions rig; // --simulate: the module and camsim in this process
	uint64_t frames = 0; // 0: until interrupted
	unsigned stall_seconds = 10;
	uint64_t allow_loss = 0;
	bool progress = true;
	view::ViewOptions view;
};

// Serves the view while the cameras stream, until Ctrl-C (or the frames
// asked for); prints "zqgev view: serving URL" once it listens.  The exit
// status is the demo's.
int run_view(const ViewCmdOptions &o, std::ostream &out, std::ostream &err);

} // namespace zqgev::tools
