// zqgev view: a grab with its live view in the browser (tools/view).
#pragma once

#include <iosfwd>
#include <memory>
#include <span>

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

// grab --serve: the view of a grab, fed from its read loop.
class GrabView {
public:
	GrabView(const view::ViewOptions &o, view::CameraInfo camera);
	// Serves, and prints "<me>: serving URL" (and the warning for an open
	// address); false with the error printed when it cannot.
	bool start(const char *me, std::ostream &out, std::ostream &err);
	// Every read result, once accounted: the frame's bytes (none for
	// time-outs and invalid frames).
	void frame(const Accounting &a, const Frame &f, std::span<const uint8_t> bytes);
	// The grab is over: its verdict for the page.
	void ended(const Accounting &a);
	// The grab's stopping hook: ended() with the last accounting seen.
	void stopping()
	{
		if (acc_)
			ended(*acc_);
	}

private:
	std::unique_ptr<view::ViewServer> server_;
	view::CameraFeed *feed_ = nullptr;
	uint64_t bytes_ = 0;
	const Accounting *acc_ = nullptr; // the grab's, while it runs
};

} // namespace zqgev::tools
