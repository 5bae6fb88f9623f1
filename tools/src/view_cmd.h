// zqgev view, and the page of grab --serve: grab sessions with their live
// view in the browser (tools/view).
#pragma once

#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "command.h"
#include "recorder.h"
#include "server.h"
#include "zqgev/session.h"

namespace zqgev::tools {

// The view of one or more sessions: a camera on the page for each.
class GrabServe {
public:
	explicit GrabServe(const view::ViewOptions &o);
	~GrabServe();
	// Before start(): the next camera, described from its session.
	void add(Session &s, const SessionSettings &settings);
	// Serves, and prints "<me>: serving URL" (and the warning for an
	// address other than the loopback's); false with the error printed.
	bool start(const char *me, std::ostream &out, std::ostream &err);
	// What camera i's session runs with: it feeds the page (never waiting
	// for it), then hands each frame on to `next` (may be null).
	FrameObserver *observer(size_t i, FrameObserver *next);
	// Camera i's grab is over: the page shows how it ended, from then on
	// without asking the session.
	void ended(size_t i, Session &s, uint64_t allow_loss);
	std::string url() const { return server_.url(); }
	// Before the cameras are added: the page records into new
	// directories under `root` (the command line's --record DIR), one
	// camera of the list a camera added.  Throws zqgev::Error when `root`
	// cannot be made.
	void record_to(const std::string &root, std::vector<RecordedCamera> cameras);
	// Stops a recording the page left running; its status, or none.
	std::optional<view::Recorder::Status> stop_recording();

private:
	struct Feed;
	view::ViewServer server_;
	std::unique_ptr<view::DirRecorder> recorder_;
	std::vector<std::unique_ptr<Feed>> feeds_;
};

// The camera's name on the page.
std::string camera_name(const Session &s, const SessionSettings &settings);

// The totals of a session, as the page shows them.
view::Counts counts_of(const Session &s);

// "[ADDR:]PORT" to view options; throws OptionError.
view::ViewOptions view_options(const std::string &serve, double preview_fps = 10);

void add_view_command(CLI::App &app, Runner &run);

} // namespace zqgev::tools
