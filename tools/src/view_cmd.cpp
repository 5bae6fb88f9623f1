// zqgev view: grab's options, the built-in camera (--simulate, as the
// demo's), and the page served while the cameras stream.
#include "view_cmd.h"

#include <atomic>
#include <chrono>
#include <iostream>
#include <ostream>
#include <thread>

#include "grab.h"
#include "interrupt.h"
#include "progress.h"
#include "report.h"
#include "stream_args.h"

namespace zqgev::tools {

// Stands between one camera's session and those who want its frames. Good and incomplete frames
// with bytes go to the recorder, if there is one. The live view hears of invalid frames too, but
// without their bytes, so it can count them and has no picture to show. The next observer is told
// of every call, whatever the outcome, including time-outs.
struct GrabServe::Feed : FrameObserver {
	view::CameraFeed *feed = nullptr;
	FrameObserver *next = nullptr;
	view::DirRecorder *recorder = nullptr;
	unsigned index = 0;

	void on_frame(const FrameView &v, const RunningFigures &now) override
	{
		if (recorder && !v.bytes.empty() &&
		    (v.outcome == Outcome::ok || v.outcome == Outcome::incomplete))
			recorder->push(index, v.outcome, v.info, v.bytes);
		if (v.outcome == Outcome::ok || v.outcome == Outcome::incomplete ||
		    v.outcome == Outcome::invalid)
			feed->seen({v.info.size_x, v.info.size_y, v.info.pixel_format}, v.info.block_id,
				   v.outcome == Outcome::invalid ? std::span<const uint8_t>() : v.bytes);
		if (next)
			next->on_frame(v, now);
	}
};

view::Counts counts_of(const Session &s) { return view::counts_of(s.accounting(), s.running().bytes); }

// Throws OptionError when the address is malformed. The command's callback calls it for that check
// alone and drops the result; run_view() calls it again for the values.
view::ViewOptions view_options(const std::string &serve, double preview_fps)
{
	view::ViewOptions o;
	std::string why;
	auto a = view::parse_serve(serve, why);
	if (!a)
		throw OptionError{why};
	o.address = *a;
	o.preview_fps = preview_fps;
	return o;
}

GrabServe::GrabServe(const view::ViewOptions &o) : server_(o) {}

// Falls back in steps: the built-in camera, then the id the user gave, then the address the grab
// was started with.
std::string camera_name(const Session &s, const SessionSettings &settings)
{
	if (settings.simulate)
		return "camsim (built-in)";
	if (!settings.camera.id.empty())
		return "camera " + settings.camera.id;
	return "camera " + format_ipv4(s.command().cam_ip);
}

GrabServe::~GrabServe()
{
	// The server goes first, so that no page can start or query a recording while it is being
	// ended.
	server_.stop();
	stop_recording();
}

// Must run before add(), which copies the recorder pointer into each feed: a camera added earlier
// would never be recorded.
void GrabServe::record_to(const std::string &root, std::vector<RecordedCamera> cameras)
{
	recorder_ = std::make_unique<view::DirRecorder>(root, std::move(cameras));
	server_.set_recorder(recorder_.get());
}

// Returns nothing when there is no recorder or no recording is under way, so the destructor can
// call it without asking first.
std::optional<view::Recorder::Status> GrabServe::stop_recording()
{
	if (!recorder_ || !recorder_->status().recording)
		return std::nullopt;
	recorder_->stop();
	return recorder_->status();
}

// Registers a camera with the server. The has_ flags tell a value that was set from one that is
// unknown, so the view need not treat 0 as missing. The Session must outlive the server's use of
// it.
void GrabServe::add(Session &s, const SessionSettings &settings)
{
	view::CameraInfo c;
	const std::string ip = format_ipv4(s.command().cam_ip);
	c.name = camera_name(s, settings);
	c.address = settings.simulate ? "in this process" : ip;
	c.receiver = "slot " + std::to_string(s.slot()) + " of " + s.where();
	c.width = s.width();
	c.height = s.height();
	c.pixel_format = s.width() ? pixel_format_name(s.pixel_format()) : "";
	c.payload_size = s.payload_size();
	c.packet_size = s.packet_size();
	// The simulator's own rate wins over a rate from the camera settings; with neither, has_fps is
	// not set here.
	if (s.simulated_fps() > 0) {
		c.fps = s.simulated_fps();
		c.has_fps = true;
	} else if (settings.camera.fps) {
		c.fps = *settings.camera.fps;
		c.has_fps = true;
	}
	if (settings.camera.exposure) {
		c.exposure_us = *settings.camera.exposure;
		c.has_exposure = true;
	}
	if (settings.camera.gain) {
		c.gain = *settings.camera.gain;
		c.has_gain = true;
	}
	auto f = std::make_unique<Feed>();
	// The position in feeds_ is the number that observer() and ended() take and the recorder gets
	// with each frame. Cameras must therefore be added in the order used for the sessions and for
	// the recorder's list.
	f->index = static_cast<unsigned>(feeds_.size());
	f->recorder = recorder_.get();
	f->feed = &server_.add_camera(c);
	// Holds a reference to the session and not a snapshot, so the counts are current whenever the
	// source is called.
	f->feed->set_source([&s] { return counts_of(s); });
	feeds_.push_back(std::move(f));
}

bool GrabServe::start(const char *me, std::ostream &out, std::ostream &err)
{
	try {
		server_.start();
	} catch (const Error &e) {
		err << me << ": " << e.what() << "\n";
		return false;
	}
	view::ServeAddress a = server_.options().address;
	// The port asked for may be 0, meaning any free one, so the port really bound replaces it
	// before the warning is made.
	a.port = server_.port();
	if (!view::is_loopback(a.host))
		err << me << ": " << view::open_warning(a) << "\n";
	out << me << ": serving " << server_.url() << "\n" << std::flush;
	return true;
}

// Sets who is told after the feed and returns the feed as the observer to run with. An index that
// was not added throws std::out_of_range.
FrameObserver *GrabServe::observer(size_t i, FrameObserver *next)
{
	feeds_.at(i)->next = next;
	return feeds_[i].get();
}

void GrabServe::ended(size_t i, Session &s, uint64_t allow_loss)
{
	// One copy serves both the verdict and the status, so the two agree. Status 1 alone marks the
	// camera as failed.
	const Accounting a = s.accounting();
	const bool failed = a.exit_status(allow_loss) == 1;
	feeds_.at(i)->feed->ended(a.verdict(allow_loss), failed, counts_of(s));
}

namespace {

const char *const me = "zqgev view";

struct ViewRun {
	GrabRun grab; // its session; serve is the view's address
	unsigned cameras = 1; // --simulate: each in a slot of its own
	std::string record_dir; // the page's recordings go under it; empty: none
};

// What the terminal shows while the page is up: the progress line.
struct Shown : FrameObserver {
	// Counts frames for the progress line. The cameras' threads share one counter, hence the
	// atomic; time-outs and stops brought no frame and are left out.
	explicit Shown(std::atomic<uint64_t> &done) : done_(done) {}
	void on_frame(const FrameView &v, const RunningFigures &) override
	{
		if (v.outcome != Outcome::timeout && v.outcome != Outcome::stopped)
			done_++;
	}
	std::atomic<uint64_t> &done_;
};

// Runs the grab and its page from start to end. Returns 2 for options that do not fit together or
// are refused, 1 when a session or the server cannot start, and otherwise the exit status of the
// merged accounting. Takes its settings by value because it fills in the notice and interrupt
// members.
int run_view(ViewRun o, std::ostream &out, std::ostream &err)
{
	SessionSettings &s = o.grab.session;
	// Equal means both given or neither, and exactly one is wanted.
	if (!s.simulate && s.device.empty() == s.iface.empty()) {
		err << me << ": give --simulate, or one of --device NODE and --iface IF\n";
		return 2;
	}
	if (!s.simulate && s.camera.id.empty() && s.camera_ip.empty()) {
		err << me << ": give the camera's address with --camera-ip (or --simulate)\n";
		return 2;
	}
	if (o.cameras > 1 && !s.simulate) {
		err << me << ": --cameras is for --simulate\n";
		return 2;
	}
	s.notice = [&](const std::string &text, bool warning) {
		(warning ? err : out) << me << ": " << text << "\n" << std::flush;
	};
	// Set up before the sessions open, since they get the flag through their settings.
	StopOnSignal stop;
	s.interrupt = &StopOnSignal::flag();
	std::vector<std::unique_ptr<Session>> sessions;
	try {
		if (s.simulate)
			sessions = open_simulated(s, o.cameras);
		else
			sessions.push_back(std::make_unique<Session>(s));
	} catch (const Error &e) {
		err << me << ": " << e.what() << "\n";
		// EINVAL stands for settings that were refused, so it gets the exit code of a usage error.
		return e.code() == EINVAL ? 2 : 1;
	}
	for (auto &ss : sessions)
		out << me << ": slot " << ss->slot() << " on " << ss->where() << ", payload "
		    << ss->payload_size() << " bytes, pool " << ss->pool() << "\n";

	view::ViewOptions vo;
	try {
		vo = view_options(o.grab.serve, o.grab.preview_fps);
	} catch (const OptionError &e) {
		err << me << ": " << e.what << "\n";
		return 2;
	}
	// Declared after the sessions and so destroyed before them: its sources refer to the sessions,
	// and its destructor stops the server first.
	GrabServe view(vo);
	if (!o.record_dir.empty()) {
		std::vector<RecordedCamera> list;
		// Same order as the add() calls below, because frames are recorded under the camera's
		// index. Several cameras would share one name, so the slot is appended.
		for (auto &ss : sessions)
			list.push_back({ss->slot(), camera_name(*ss, s) + (sessions.size() > 1
										 ? " slot " + std::to_string(ss->slot())
										 : std::string())});
		try {
			view.record_to(o.record_dir, std::move(list));
		} catch (const Error &e) {
			err << me << ": --record: " << e.what() << "\n";
			return 2;
		}
	}
	for (auto &ss : sessions)
		view.add(*ss, s);
	if (!view.start(me, out, err))
		return 1;

	const size_t cams = sessions.size();
	std::atomic<uint64_t> done{0};
	std::vector<std::unique_ptr<Shown>> shown;
	// Starts at the full count, not at 0 with each thread adding itself, or the loop below could
	// end before the threads had begun.
	std::atomic<size_t> running{cams};
	{
		std::vector<std::thread> threads;
		for (size_t i = 0; i < cams; i++) {
			shown.push_back(std::make_unique<Shown>(done));
			threads.emplace_back([&, i] {
				Session &ss = *sessions[i];
				ss.run(view.observer(i, shown[i].get()));
				ss.stop();
				view.ended(i, ss, o.grab.allow_loss);
				// Comes last, so that the loop below keeps drawing until the camera's end has been
				// reported to the page.
				running--;
			});
		}
		// With s.frames at 0, the default here, the total is 0 and the line shows a plain count.
		// With 100 frames and 4 cameras the total is 400.
		Progress bar(s.frames * cams, o.grab.progress);
		while (running.load()) {
			RunningFigures f;
			for (auto &ss : sessions) {
				RunningFigures x = ss->running();
				f.delivered += x.delivered;
				f.complete += x.complete;
				f.losses += x.losses;
				f.bytes += x.bytes;
				// The cameras run side by side, so counts add up but time does not: the longest
				// one holds for all.
				f.seconds = std::max(f.seconds, x.seconds);
			}
			bar.update(done.load(), progress_note(f));
			std::this_thread::sleep_for(std::chrono::milliseconds(50));
		}
		for (auto &t : threads)
			t.join();
		bar.finish();
	}

	// The summary covers the cameras together. Two that deliver 300 frames each in 10 s show 60.0
	// fps, because the frames are added and the time is the longest.
	Accounting sum;
	uint64_t bytes = 0;
	double seconds = 0;
	for (auto &ss : sessions) {
		sum.merge(ss->accounting());
		bytes += ss->running().bytes;
		seconds = std::max(seconds, ss->seconds());
	}
	Rows rows;
	add_frame_rows(rows, sum);
	rows.push_back({"", ""});
	add_throughput_rows(rows, seconds, sum.delivered(), bytes);
	out << "\n";
	print_table(out, "Summary", rows);
	print_verdict(out, sum, o.grab.allow_loss);
	// Has a value when a recording was still running; one that the page had already stopped is not
	// reported here.
	if (auto st = view.stop_recording())
		out << me << ": the recording started from the page ended with the grab: " << st->where
		    << ", " << st->frames << " frames, " << st->bytes << " bytes, " << st->dropped
		    << " dropped for the disk" << (st->error.empty() ? "" : " (" + st->error + ")")
		    << "\n";
	// A grab that ended by itself (its frames, a lost camera) leaves the
	// page up, so that the user sees how it ended.
	if (!StopOnSignal::requested()) {
		out << me << ": the grab has ended; the view stays on " << view.url()
		    << " until Ctrl-C\n"
		    << std::flush;
		while (!StopOnSignal::requested())
			std::this_thread::sleep_for(std::chrono::milliseconds(100));
	}
	return sum.exit_status(o.grab.allow_loss);
}

} // namespace

// Defines the subcommand by taking grab's options and then removing or replacing those that mean
// something else here. Nothing runs during the parse: the callback checks the options and leaves
// the work in run. The lambda shares ownership of the settings, so they outlive this function.
void add_view_command(CLI::App &app, Runner &run)
{
	auto o = std::make_shared<ViewRun>();
	// Points at the grab part but shares ownership of the whole ViewRun, so whoever holds it keeps
	// both alive.
	auto grab = std::shared_ptr<GrabRun>(o, &o->grab);
	SessionSettings &s = o->grab.session;
	// These defaults are set before the options are added, so that the help can show them.
	s.frames = 0;
	s.sim_impairments.loss = 0.01; // as the demo's: the plots show resends
	s.sim_impairments.reorder = 0.01;
	o->grab.save = false;
	o->grab.serve = "127.0.0.1:" + std::to_string(view::kDefaultPort);
	CLI::App *v = app.add_subcommand(
		"view", "A grab with its live view in the browser: every camera's picture, its "
			"counts and plots of the last minutes, on 127.0.0.1:8080 (docs/view.md)");
	v->footer(std::string(kGrabExitCodes) +
		  " A grab that ends by itself leaves the page up until Ctrl-C.");
	auto apply = add_grab_options(v, grab);
	// The view shows frames of one grab session a camera; it saves none, and
	// its --cameras counts simulated cameras.
	for (const char *name : {"--out", "--save-all", "--no-save", "--save-format", "--cameras",
				 "--record", "--allow-record-drops", "--plan", "--no-plan",
				 "--link-rate", "--link-margin", "--oversubscribe", "--stop-all"})
		if (CLI::Option *opt = v->get_option_no_throw(name))
			v->remove_option(opt);
	auto *sim = v->add_flag("--simulate", s.simulate,
				"the built-in camera, as the demo's: the module over hostkernel and "
				"camsim in this process (impairments: --loss, --reorder, ...)");
	// CLI11 looks these names up at once, so the options must exist already: this has to follow
	// add_grab_options().
	sim->excludes("--device")->excludes("--camera-ip");
#ifndef ZQGEV_CLI_SLIM
	sim->excludes("--iface");
#endif
	// Has to follow the loop that removes grab's options, because CLI11 refuses a second option of
	// the same name. The same holds for --record below.
	v->add_option("--cameras", o->cameras, "with --simulate: cameras, each in a slot of its own")
		->check(CLI::Range(1u, 50u))
		->capture_default_str();
	add_impairments(v, s.sim_impairments);
	v->add_option("--record", o->record_dir,
		      "DIR: recordings started from the page go into new directories "
		      "DIR/recording-N (nothing records until the page asks)");
	v->add_option("--serve", o->grab.serve,
		      "[ADDR:]PORT to serve the view on (another address than 127.0.0.1 opens it "
		      "to that network; port 0: any free port)")
		->capture_default_str();
	v->add_option("--preview-fps", o->grab.preview_fps,
		      "pictures a second per camera at most, however many pages ask")
		->check(CLI::Range(0.1, 60.0))
		->capture_default_str();
	v->callback([o, apply, &run] {
		if (apply())
			throw OptionError{"view shows one camera, or --simulate --cameras N: give "
					  "one --camera"};
		o->grab.save = false;
		view_options(o->grab.serve); // refused here when malformed
		run = [o] { return run_view(*o, std::cout, std::cerr); };
	});
}

} // namespace zqgev::tools
