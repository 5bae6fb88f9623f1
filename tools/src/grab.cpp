// zqgev grab: its options, then the session's plan, open and read loop,
// then the report.
#include "grab.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <ostream>

#include "command.h"
#include "interrupt.h"
#include "progress.h"
#include "multi_grab.h"
#include "report.h"
#ifndef ZQGEV_CLI_SLIM
#include "view_cmd.h"
#endif
#include "zqgev/network.h"

namespace zqgev::tools {

// Exit status of a grab that could not start: bad settings are 2; so are an
// unknown camera, feature or value, or a packet size the path cannot carry.
int start_failure(const Error &e, bool camera)
{
	// EINVAL means bad settings with or without a camera.
	if (e.code() == EINVAL)
		return 2;
	// The codes below blame the user's input only when a camera is being set up; without one,
	// ENODEV for instance gives 1.
	if (camera) {
		switch (e.code()) {
		case ERANGE:
		case ENOENT:
		case ENODEV:
		case EMSGSIZE:
			return 2;
		default:
			break;
		}
	}
	return 1;
}

namespace {

const char *const me = "zqgev grab";

// What grab does with every frame: messages for the first invalid and
// unlike ones, saving, the progress line.
class Shown : public FrameObserver {
public:
	// Keeps references to o and err, so both must outlive this object.
	Shown(const GrabRun &o, std::ostream &err) : o_(o), err_(err), bar_(o.session.frames, o.progress)
	{
	}
	// A time-out carries no frame: it is neither reported nor saved and only refreshes the
	// progress line.
	void on_frame(const FrameView &v, const RunningFigures &now) override
	{
		if (v.outcome != Outcome::timeout) {
			// Each kind has its own budget of five messages, and a mismatch counts as a mismatch
			// even when the outcome is invalid too. The sixth of a kind is silent, while the other
			// kind can still be reported.
			bool tell = v.mismatch ? mismatch_told_++ < 5
					       : v.outcome == Outcome::invalid && invalid_told_++ < 5;
			if (tell && !v.problem.empty()) {
				// Takes the progress line away first, so that the message does not land in the
				// middle of it.
				bar_.clear();
				err_ << me << ": frame " << v.index << " (block " << v.info.block_id
				     << ") " << v.problem << "\n";
			}
			// Indexes start at 1. Without save_all only the first frame is saved here; run_grab
			// saves the last one after the loop, since only then is it known to be the last.
			if (o_.save && (o_.save_all || v.index == 1))
				save(v);
		}
		if (bar_.shown())
			bar_.update(now.delivered, progress_note(now));
	}
	void save([[maybe_unused]] const FrameView &v)
	{
#ifndef ZQGEV_CLI_SLIM
		// A frame without bytes leaves no file.
		if (v.bytes.empty())
			return;
		// Created at the first frame to save, so a grab that saves nothing never sets up a writer.
		if (!writer_)
			writer_ = std::make_unique<ImageWriter>();
		// A width of 0xFFFFFFFF marks a block that is not an image, which format_for needs to know
		// to pick a file type.
		bool image = v.info.size_x != 0xFFFFFFFFu;
		ImageFormat f = format_for(o_.save_format, image, v.info.pixel_format);
		char name[64];
		// Frame 7 as PNG becomes /frame-000007.png; the slash joins it to out_dir.
		std::snprintf(name, sizeof name, "/frame-%06llu.%s",
			      static_cast<unsigned long long>(v.index), extension(f));
		// Handed to the writer threads: the read loop never waits for
		// the disk; a frame they cannot take is counted.
		writer_->push(o_.out_dir + name, f, v.info.size_x, v.info.size_y, v.info.pixel_format,
			      v.bytes);
#endif
	}
	// Waits for the frames queued to be written.
	ImageWriterStats finish_saving()
	{
		// No writer means nothing was queued, and the empty statistics say so.
		if (!writer_)
			return {};
		// Waits first, so that the figures returned are final.
		writer_->close();
		return writer_->stats();
	}
	void finish() { bar_.finish(); }

private:
	const GrabRun &o_;
	std::ostream &err_;
	Progress bar_;
	uint64_t invalid_told_ = 0, mismatch_told_ = 0;
	std::unique_ptr<ImageWriter> writer_;
};

// grab's options that are not settings of the session.
struct GrabFlags {
	// Flags that turn something off. They are inverted into the positive settings once parsing is
	// done.
	bool no_resend = false, no_progress = false, no_save = false;
	// Parsed here rather than straight into the session, because they are passed on only under
	// conditions: budget when given, packet_size when given or when no camera is controlled.
	uint32_t budget = 0, packet_size = kDefaultPacketSize;
	std::string read_mode = "best";
	bool read_call = false;
	std::vector<std::string> set;
	double fps = 0, exposure = 0, gain = 0;
	// Several cameras, the plan, the recording.
	std::vector<std::string> cameras;
	std::string cameras_file, record, save_format = "png", link_rate;
	// In percent, as the user types it; multi_grab_of divides by 100 to get the fraction back.
	double link_margin = kDefaultLinkMargin * 100;
	bool allow_record_drops = false, plan = false, no_plan = false, oversubscribe = false,
	     stop_all = false;
};

// The grab of several cameras (or of one with --record or --plan) that
// these options ask for.  Throws OptionError.
MultiGrab multi_grab_of(const GrabRun &o, const GrabFlags &f)
{
	// The cameras come from one of three sources: the camera file, the --camera list, or the
	// single --camera-ip session. The file wins over the list, and the last case serves --record
	// or --plan without a controlled camera.
	MultiGrab m;
	m.out_dir = o.out_dir;
	m.save = o.save;
	m.save_all = o.save_all;
	m.progress = o.progress;
	m.save_format = o.save_format;
	m.allow_loss = o.allow_loss;
	m.record_dir = f.record;
	m.allow_record_drops = f.allow_record_drops;
	m.stop_all = f.stop_all;
	m.plan = !f.no_plan;
	m.oversubscribe = f.oversubscribe;
	m.link_margin = f.link_margin / 100;
	if (!f.link_rate.empty()) {
		m.link_rate = parse_link_rate(f.link_rate);
		// A parsed rate of zero counts as unreadable and is refused.
		if (!m.link_rate)
			throw OptionError{"--link-rate " + f.link_rate +
					  ": give a rate such as 1G, 2.5G, 300M or bits per second"};
	}
	// The settings every camera starts from. The id is cleared because a lone --camera has already
	// been stored in the session and must not leak into the others.
	SessionSettings common = o.session;
	common.camera.id.clear();
	// Filled only from a camera file, with one entry per camera in the order of m.cameras. They
	// record which cameras chose a slot or port themselves, which assign_defaults is told; for the
	// other sources they stay empty.
	std::vector<bool> slot_given, port_given;
	if (!f.cameras_file.empty()) {
		try {
			for (const FileCamera &c : read_camera_file(f.cameras_file, camera_file_rules())) {
				// The three lists must grow together, or an entry would describe the wrong camera.
				m.cameras.push_back(camera_from_file(c, common, f.cameras_file));
				slot_given.push_back(c.has("slot"));
				port_given.push_back(c.has("port") || c.has("control-port"));
			}
		} catch (const Error &e) {
			// An unreadable or malformed file is thereby reported like any other bad option.
			throw OptionError{e.what()};
		}
	} else if (!f.cameras.empty()) {
		for (const std::string &id : f.cameras) {
			MultiCamera c{id, common};
			c.session.camera.id = id;
			m.cameras.push_back(std::move(c));
		}
	} else {
		// Without a controlled camera the address serves as the name, and the session is taken as
		// it stands.
		m.cameras.push_back({o.session.camera_ip, o.session});
	}
	// Runs once the list is complete, since slots and ports are settled across all the cameras.
	assign_defaults(m.cameras, common, slot_given, port_given);
	if (m.cameras.size() == 1 && !f.plan)
		m.plan = false; // one camera keeps its delay unless asked
	return m;
}
} // namespace

// Takes o by value because it fills in session fields of its own: keep_last, notice and interrupt.
// Settings are checked before the session is opened, so most mistakes are reported without
// touching a camera. After the read loop the order is: save the last frame, stop, read the
// counters, print the table, wait for the writers, give the verdict.
int run_grab(GrabRun o, std::ostream &out, std::ostream &err)
{
	SessionSettings &s = o.session;
#ifdef ZQGEV_CLI_SLIM
	if (s.device.empty() || !s.iface.empty()) {
		err << me << ": give --device NODE (this build has no --iface)\n";
		return 2;
	}
	if (o.save) {
		err << me << ": this build saves no frames: give --no-save\n";
		return 2;
	}
#else
	// Equal when both are empty or both are given, so one test refuses either mistake.
	if (s.device.empty() == s.iface.empty()) {
		err << me << ": give exactly one of --device NODE and --iface IF\n";
		return 2;
	}
	if (!s.iface.empty()) {
		try {
			// Called only for the Error it throws on an unusable interface; the result is dropped.
			interface_info(s.iface);
		} catch (const Error &e) {
			err << me << ": " << e.what() << "\n";
			return 2;
		}
	}
#endif
	if (s.camera.id.empty() && s.camera_ip.empty()) {
		err << me << ": give the camera's address with --camera-ip"
#ifdef ZQGEV_WITH_CAMERA
		    << " (or a camera to control with --camera)"
#endif
		    << "\n";
		return 2;
	}
	if (o.save) {
		// An empty string means the directory can be used. Checking now avoids finding out after
		// the frames have been grabbed.
		if (std::string why = check_out_dir(o.out_dir); !why.empty()) {
			err << me << ": " << why << "\n";
			return 2;
		}
	}
	// Asks the session to hold on to the newest frame, which g.last() delivers after the loop.
	// With save_all every frame has been saved by then.
	s.keep_last = o.save && !o.save_all;
	// The callback refers to out and err, so it must not be called after this function has
	// returned. Each notice is flushed, to be seen at once during a slow set-up.
	s.notice = [&](const std::string &text, bool warning) {
		(warning ? err : out) << me << ": " << text << "\n" << std::flush;
	};

	// A signal while the camera is set up ends the grab there (exit 1,
	// the camera put back); during the read loop it ends the loop.
	StopOnSignal stop;
	// Has to be set before the session is built, as the set-up itself can be interrupted.
	s.interrupt = &StopOnSignal::flag();
	std::unique_ptr<Session> session;
	try {
		session = std::make_unique<Session>(s);
	} catch (const Error &e) {
		err << me << ": " << e.what() << "\n";
		// The second argument says whether a camera was to be controlled, which decides between 1
		// and 2 for some error codes.
		return start_failure(e, !s.camera.id.empty());
	}
	Session &g = *session;
	const GrabCommand &cmd = g.command();
	out << me << ": slot " << g.slot() << " on " << g.where() << ", camera "
	    << format_ipv4(cmd.cam_ip) << " to " << format_ipv4(cmd.host_ip) << ":" << cmd.cam_port
	    << ", payload " << g.payload_size() << " bytes, packet size " << g.packet_size()
	    << ", resend " << (s.resend ? "on" : "off") << "\n";
	out << me << ": pool " << g.pool() << "\n" << std::flush;

	// Built after the session fields are set, and kept until the end, because it owns the writer
	// whose results are reported last.
	Shown shown(o, err);
#ifndef ZQGEV_CLI_SLIM
	// --serve: the page, fed from the read loop; it goes before the session.
	std::unique_ptr<GrabServe> view;
	// A malformed address gives 2, a page that cannot be started gives 1. Both returns come before
	// the read loop, so no frame has been taken yet.
	if (!o.serve.empty()) {
		try {
			view = std::make_unique<GrabServe>(view_options(o.serve, o.preview_fps));
		} catch (const OptionError &e) {
			err << me << ": " << e.what << "\n";
			return 2;
		}
		// The camera is added before the page starts. It is the only one, hence the index 0 in
		// observer() and ended().
		view->add(g, s);
		if (!view->start(me, out, err))
			return 1;
	}
	g.run(view ? view->observer(0, &shown) : &shown);
#else
	g.run(&shown);
#endif
	// Ends the progress line before other output follows.
	shown.finish();
	// Frame 1 was saved as it arrived, so only a later one is written here: a grab of one frame
	// leaves one file, a grab of ten leaves frames 1 and 10.
	if (o.save && !o.save_all) {
		FrameView last = g.last();
		if (last.index > 1)
			shown.save(last);
	}
	g.stop();
#ifndef ZQGEV_CLI_SLIM
	if (view)
		view->ended(0, g, o.allow_loss);
#endif

	// Read after stop(), when the session adds no more frames to the figures.
	Accounting acc = g.accounting();
	RunningFigures fig = g.running();
	auto n = [](uint64_t v) { return std::to_string(v); };
	Rows rows;
	add_frame_rows(rows, acc);
	// The row appears only when frames were compared; a zero without --verify-camsim would suggest
	// a check that did not take place.
	if (s.verify)
		rows.push_back({"Frames unlike camsim's pattern", n(acc.mismatched())});
	// An empty row separates the groups of the table.
	rows.push_back({"", ""});
	add_statistics_rows(rows, g.statistics());
	// Empty when the session has no interface figures to offer; the group is then left out.
	if (auto ic = g.interface_counts()) {
		rows.push_back({"", ""});
		rows.push_back({"Packets taken from " + ic->iface, n(ic->packets_in)});
		rows.push_back({"Resend commands sent on " + ic->iface, n(ic->resend_frames_out)});
	}
	rows.push_back({"", ""});
	add_throughput_rows(rows, fig.seconds, fig.delivered, fig.bytes);
	out << "\n";
	print_table(out, "Summary", rows);
	// Blocks until the queued frames are on disk. The table is printed first, so a slow disk does
	// not hold back the summary.
	ImageWriterStats saved = shown.finish_saving();
	if (o.save) {
		out << saved.written << " frame file" << (saved.written == 1 ? "" : "s") << " in "
		    << o.out_dir;
		if (saved.dropped)
			out << ", " << saved.dropped << " not saved (the writers were behind)";
		if (saved.failed)
			out << ", " << saved.failed << " failed (" << saved.first_error << ")";
		out << "\n";
	}
	print_verdict(out, acc, o.allow_loss);
	// The frame accounting decides first. A status other than 0 is kept, and trouble with saving
	// can only turn a 0 into 1.
	int rc = acc.exit_status(o.allow_loss);
	// Frames that could not be saved are no loss of frames, but the grab did
	// not do all it was asked.
	return rc == 0 && (saved.failed || saved.dropped) ? 1 : rc;
}

// Declares the options on gr and returns the step that turns them into settings, to be called once
// parsing is done. That step returns a MultiGrab when the options need one and null for a plain
// grab of one camera, and throws OptionError for combinations the parser cannot refuse. The
// options write into *o and into the flags, so the returned function, which shares both, must be
// kept until the parse is over.
std::function<std::shared_ptr<MultiGrab>()> add_grab_options(CLI::App *gr,
							   const std::shared_ptr<GrabRun> &o)
{
	SessionSettings &s = o->session;
	auto f = std::make_shared<GrabFlags>();
	auto *dev_opt = gr->add_option("--device", s.device,
				       "device node of the kernel module, e.g. /dev/zqgev0");
#ifdef ZQGEV_CLI_SLIM
	dev_opt->required();
#else
	auto *if_opt = gr->add_option("--iface", s.iface,
				      "network interface (module over hostkernel; needs CAP_NET_RAW)");
	// This refuses both at once; giving neither is caught in run_grab.
	dev_opt->excludes(if_opt);
#endif
	gr->add_option("--slot", s.slot, "camera slot")->check(CLI::Range(0u, 49u))->capture_default_str();
	gr->add_option("--camera-ip", s.camera_ip, "the camera's address (a camera set up by someone else)");
	gr->add_option("--host-ip", s.host_ip,
		       "stream destination: this host or a multicast group (--iface: the interface's)");
	gr->add_option("--port", s.port, "stream port on this host")
		->check(CLI::Range(1u, 65535u))
		->capture_default_str();
	gr->add_option("--control-port", s.control_port, "source port of resend requests")
		->check(CLI::Range(1u, 65535u))
		->capture_default_str();
	gr->add_option("--width", s.width, "image width (with --height and --pixel-format)");
	gr->add_option("--height", s.height, "image height");
	gr->add_option("--pixel-format", s.pixel_format,
		       pixel_format_names() + ", or a GenICam code such as 0x01080001");
	gr->add_option("--padding-x", s.padding_x, "padding bytes after every line");
	gr->add_option("--padding-y", s.padding_y, "padding bytes after the image");
	gr->add_option("--payload-size", s.payload_size, "bytes per block (default: from the geometry)");
	gr->add_flag("--chunk-data", s.chunk_data, "the payload carries chunk data after the image");
	// The option's handle is kept because its value alone cannot tell a default from the same
	// number typed by the user.
	auto *ps_opt = gr->add_option("--packet-size", f->packet_size,
				      "data bytes per stream packet (with --camera: the camera's "
				      "packet size, the IP datagram, 36 bytes more)")
			       ->capture_default_str();
	gr->add_option("--extra-packets", s.extra_packets, "packets per block beyond payload / packet size");
	gr->add_option("--frames", s.frames, "frames to grab (0: until interrupted)")->capture_default_str();
	gr->add_option("--allow-loss", o->allow_loss,
		       "losses (frames not delivered complete, lost blocks) tolerated before the "
		       "grab fails")
		->capture_default_str();
	gr->add_flag("--no-resend", f->no_resend, "no resend requests");
	gr->add_option("--resend-threshold", s.resend_threshold, kResendThresholdHelp)
		->check(CLI::Range(0u, 255u))
		->capture_default_str();
	// No default is shown, as the session's own choice applies unless a budget is given.
	auto *gbu = gr->add_option("--resend-budget", f->budget, "packets that may be requested per block");
	gr->add_option("--resend-retries", s.resend_retries,
		       "times a requested packet that did not come is asked for again")
		->check(CLI::Range(0u, 255u))
		->capture_default_str();
	gr->add_option("--buffers", s.buffers,
		       "image buffers of the slot (0: from the frame size and rate, see "
		       "--pool-fps, --pool-ms, --pool-limit)")
		->check(CLI::Range(0u, 1024u))
		->capture_default_str();
	gr->add_option("--pool-fps", s.pool_fps,
		       "the frame rate the pool is sized for (0: with --camera the camera's "
		       "frame rate, else a 3 GB/s source)")
		->check(CLI::Range(0.0, 1e7))
		->capture_default_str();
	gr->add_option("--pool-ms", s.pool_ms, "milliseconds of frames the pool holds")
		->check(CLI::Range(0.001, 1e6))
		->capture_default_str();
	gr->add_option("--pool-limit", s.pool_limit_mib, "MiB the pool may take at most")
		->check(CLI::Range(uint64_t(1), uint64_t(4096)))
		->capture_default_str();
	gr->add_option("--timeout-ms", s.timeout_ms,
		       "how long one read waits for a frame (1 or more; a time-out is counted and "
		       "the grab goes on until --stall)")
		->check(CLI::Range(uint64_t(1), uint64_t(0x7FFFFFFF)))
		->capture_default_str();
	gr->add_option("--stall", s.stall_seconds, "give up after this many seconds without a frame")
		->check(CLI::Range(1u, 86400u))
		->capture_default_str();
	gr->add_flag("--verify-camsim", s.verify,
		     "check every frame byte for byte against camsim's pattern for its block id");
	gr->add_option("--read-mode", f->read_mode,
		       "for benchmarks: best (blocks lent in place where the back end can), into "
		       "(each block read into the frame's buffer), copy (through the library's "
		       "buffer, and on --iface each packet copied out of the ring)")
		->check(CLI::IsMember({"best", "into", "copy"}))
		->capture_default_str();
	// A shorthand that overrides read_mode later, so the two are not accepted together.
	gr->add_flag("--read", f->read_call,
		     "read() each block into the frame's buffer instead of borrowing it in place "
		     "from the module's pool (the same as --read-mode into)")
		->excludes("--read-mode");
#ifdef ZQGEV_CLI_SLIM
	f->no_save = true; // no libpng in this build
#else
	gr->add_option("--out", o->out_dir, "directory for the frame files")->capture_default_str();
	auto *g_all = gr->add_flag("--save-all", o->save_all,
				   "save every frame, not only the first and last");
	gr->add_flag("--no-save", f->no_save, "save no frames")->excludes(g_all);
	// The names allowed here have to be ones parse_image_format knows, or the choice would be
	// dropped without a message.
	gr->add_option("--save-format", f->save_format,
		       "png, tiff (keeps 16-bit and Bayer frames as they came) or raw; frames the "
		       "format cannot hold are saved as tiff or raw")
		->check(CLI::IsMember({"png", "tiff", "raw"}))
		->capture_default_str();
	gr->add_option("--record", f->record,
		       "record every frame of every camera into this new directory (zqgev export "
		       "reads it; docs/recording.md); with --serve, the page starts and stops "
		       "recordings, each a new directory DIR/recording-N");
	gr->add_flag("--allow-record-drops", f->allow_record_drops,
		     "a recording that dropped frames for the disk does not fail the grab");
#endif
	gr->add_flag("--no-progress", f->no_progress, "no progress line");
#ifdef ZQGEV_WITH_CAMERA
	auto *cam_opt = gr->add_option("--camera", f->cameras,
				       "take control of this camera (IP address, Aravis id, serial or "
				       "MAC address) and set it up from its features; repeat it for "
				       "several cameras in one grab (docs/multicam.md)");
	// An address given by hand belongs to a camera set up elsewhere, which contradicts taking
	// control of one.
	cam_opt->excludes("--camera-ip");
	auto *file_opt = gr->add_option("--cameras", f->cameras_file,
					"the cameras of the grab and their own settings from a file, "
					"one camera a section (INI; docs/multicam.md)");
	file_opt->excludes(cam_opt)->excludes("--camera-ip");
	// Needed for a single camera only. multi_grab_of turns the plan off when there is one camera
	// and this flag is absent.
	auto *plan_opt = gr->add_flag("--plan", f->plan,
				      "plan the link for a single camera too (several cameras: "
				      "always, unless --no-plan)");
	gr->add_flag("--no-plan", f->no_plan, "leave every camera's GevSCPD as it is")
		->excludes(plan_opt);
	gr->add_option("--link-rate", f->link_rate,
		       "the rate of the link the cameras share: 1G, 2.5G, 300M or bit/s (default: "
		       "the interface's speed)");
	gr->add_option("--link-margin", f->link_margin, "percent of the link the plan keeps free")
		->check(CLI::Range(0.0, 99.0))
		->capture_default_str();
	gr->add_flag("--oversubscribe", f->oversubscribe,
		     "grab even when the cameras need more than the link carries");
	gr->add_flag("--stop-all", f->stop_all,
		     "with several cameras, one camera's failure ends every camera's grab");
	gr->add_option("--set", f->set, "with --camera: set a feature, Name=Value (repeatable)");
	auto *fps_opt = gr->add_option("--fps", f->fps, "with --camera: AcquisitionFrameRate");
	auto *exp_opt = gr->add_option("--exposure", f->exposure, "with --camera: exposure time (us)");
	auto *gain_opt = gr->add_option("--gain", f->gain, "with --camera: gain");
	gr->add_flag("--auto-packet-size", s.camera.auto_packet_size,
		     "with --camera: the largest packet size that reaches this host, by the "
		     "camera's test packets");
#endif
	// The handles belong to gr and are tested for presence, so gr has to live until this function
	// has been called.
	return [o, f, ps_opt, gbu
#ifdef ZQGEV_WITH_CAMERA
		,
		cam_opt, fps_opt, exp_opt, gain_opt
#endif
	] {
		SessionSettings &ss = o->session;
		ss.resend = !f->no_resend;
		// True when the option was given, so an explicit 0 is passed on as a budget of 0 instead
		// of being taken for "not set".
		if (*gbu)
			ss.resend_budget = f->budget;
		o->save = !f->no_save;
		o->progress = !f->no_progress;
		if (f->read_call)
			f->read_mode = "into";
		// The parser admits three names only, so whatever is neither copy nor into is best.
		ss.read_mode = f->read_mode == "copy"   ? ReadMode::copy
			      : f->read_mode == "into" ? ReadMode::into
						       : ReadMode::best;
		// Stays false in a build without camera control, where the packet size is then always
		// taken from the options.
		bool camera = false;
#ifdef ZQGEV_WITH_CAMERA
		camera = cam_opt->count() > 0 || !f->cameras_file.empty();
		// A single camera goes into the session itself, where run_grab finds it. Several get their
		// ids one by one in multi_grab_of.
		if (f->cameras.size() == 1)
			ss.camera.id = f->cameras.front();
		// Appends to the session's list, so calling this function twice would set every feature
		// twice.
		for (const auto &text : f->set) {
			// Splits at the first '=': "A=b=c" sets A to "b=c", and "A=" sets an empty value. "=b"
			// and "A" are refused.
			auto eq = text.find('=');
			if (eq == std::string::npos || eq == 0)
				throw OptionError{"--set " + text + ": give Name=Value"};
			ss.camera.features.push_back({text.substr(0, eq), text.substr(eq + 1)});
		}
		// These three are copied only when given, so that the camera otherwise keeps its own
		// values; 0 is a value the user may ask for.
		if (*fps_opt)
			ss.camera.fps = f->fps;
		if (*exp_opt)
			ss.camera.exposure = f->exposure;
		if (*gain_opt)
			ss.camera.gain = f->gain;
		// Refused rather than ignored, since without a controlled camera these settings would have
		// no effect.
		if (!camera && (!f->set.empty() || *fps_opt || *exp_opt || *gain_opt ||
				ss.camera.auto_packet_size))
			throw OptionError{"--set, --fps, --exposure, --gain and --auto-packet-size "
					  "need --camera"};
		// Tests the option and not the number, because packet_size holds its default even when
		// nothing was typed.
		if (camera && ss.camera.auto_packet_size && *ps_opt)
			throw OptionError{"give --packet-size or --auto-packet-size, not both"};
		// Any value other than zero counts as given; a typed 0 is the same as leaving the option
		// out.
		if (camera && (ss.payload_size || ss.padding_x || ss.padding_y || ss.chunk_data))
			throw OptionError{"with --camera the payload is the camera's: give no "
					  "--payload-size, --padding-x, --padding-y or --chunk-data"};
#endif
		// With --camera the packet size is set on the camera only when given.
		if (!camera || *ps_opt)
			ss.packet_size = f->packet_size;
		// A name that does not parse leaves the format as it was.
		if (auto fmt = parse_image_format(f->save_format))
			o->save_format = *fmt;
		// One camera is enough for this path when it comes from a file, is recorded or is planned.
		// Everything in the session must be final here, since multi_grab_of copies it.
		if (f->cameras.size() > 1 || !f->cameras_file.empty() || !f->record.empty() ||
		    f->plan)
			return std::make_shared<MultiGrab>(multi_grab_of(*o, *f));
		return std::shared_ptr<MultiGrab>();
	};
}

// Registers grab and, once the command line is parsed, stores in run the call that does the work.
// Parsing itself opens no device and no camera.
void add_grab_command(CLI::App &app, Runner &run)
{
	auto o = std::make_shared<GrabRun>();
	// Set before the options are added, because capture_default_str() takes the value it finds at
	// that moment for the help text.
	o->session.frames = 10;
	CLI::App *gr = app.add_subcommand(
		"grab", "Grab frames through the kernel module (--device) or through the module "
			"in user space on a real interface (--iface)");
	gr->footer(kGrabExitCodes);
	// Kept by the callback below, which also keeps the parsed flags alive.
	auto apply = add_grab_options(gr, o);
#ifndef ZQGEV_CLI_SLIM
	gr->add_option("--serve", o->serve,
		       "[ADDR:]PORT: the live view of the grab in the browser, e.g. 8080 for "
		       "127.0.0.1:8080 (another address opens it to that network; see "
		       "docs/view.md)");
	gr->add_option("--preview-fps", o->preview_fps,
		       "with --serve: pictures a second at most, however many pages ask")
		->check(CLI::Range(0.1, 60.0))
		->capture_default_str();
#endif
	// CLI11 calls this after it has filled the options, which is what apply needs. run is held by
	// reference and must still exist then.
	gr->callback([o, apply, &run] {
		auto multi = apply();
#ifndef ZQGEV_CLI_SLIM
		if (!o->serve.empty()) {
			// The result is dropped; run_grab builds the options again, this time with the preview
			// rate.
			view_options(o->serve); // a malformed address is refused before the grab
			if (multi) {
				// The MultiGrab was built without the page's settings, so they are added here.
				multi->serve = o->serve;
				multi->preview_fps = o->preview_fps;
			}
		}
#endif
		if (multi) {
			run = [multi] { return run_multi_grab(*multi, std::cout, std::cerr); };
			return;
		}
		// The lambda shares o, and run_grab gets its own copy to change.
		run = [o] { return run_grab(*o, std::cout, std::cerr); };
	});
}

} // namespace zqgev::tools
