// zqgev grab: its options, then the session's plan, open and read loop,
// then the report.
#include "grab.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <ostream>

#include "command.h"
#include "interrupt.h"
#include "progress.h"
#include "report.h"
#include "zqgev/network.h"

namespace zqgev::tools {

namespace {

const char *const me = "zqgev grab";

// Exit status of a grab that could not start: bad settings are 2; so are an
// unknown camera, feature or value, or a packet size the path cannot carry.
int start_failure(const Error &e, bool camera)
{
	if (e.code() == EINVAL)
		return 2;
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

// Frames go to dir: made if missing, and written to once, so that a grab
// whose frames cannot be saved does not start.
std::string check_out_dir(const std::string &dir)
{
	std::error_code ec;
	std::filesystem::create_directories(dir, ec);
	if (ec)
		return "cannot create " + dir + ": " + ec.message();
	std::filesystem::path probe =
		std::filesystem::path(dir) / (".zqgev-write-test-" + std::to_string(::getpid()));
	{
		std::ofstream f(probe);
		if (!f)
			return "cannot write frames to " + dir + ": " + std::strerror(errno);
	}
	std::filesystem::remove(probe, ec);
	return {};
}

// What grab does with every frame: messages for the first invalid and
// unlike ones, saving, the progress line.
class Shown : public FrameObserver {
public:
	Shown(const GrabRun &o, std::ostream &err) : o_(o), err_(err), bar_(o.session.frames, o.progress)
	{
	}
	void on_frame(const FrameView &v, const RunningFigures &now) override
	{
		if (v.outcome != Outcome::timeout) {
			bool tell = v.mismatch ? mismatch_told_++ < 5
					       : v.outcome == Outcome::invalid && invalid_told_++ < 5;
			if (tell && !v.problem.empty()) {
				bar_.clear();
				err_ << me << ": frame " << v.index << " (block " << v.info.block_id
				     << ") " << v.problem << "\n";
			}
			if (o_.save && (o_.save_all || v.index == 1))
				save(v);
		}
		if (bar_.shown())
			bar_.update(now.delivered, progress_note(now));
	}
	void save([[maybe_unused]] const FrameView &v)
	{
#ifndef ZQGEV_CLI_SLIM
		if (v.bytes.empty() || !save_error_.empty())
			return;
		try {
			save_frame(o_.out_dir, v.index, v.info, v.bytes);
			saved_++;
		} catch (const std::exception &e) {
			save_error_ = "frame " + std::to_string(v.index) + " not saved: " + e.what();
			bar_.clear();
			err_ << me << ": " << save_error_ << "; no more frames saved\n";
		}
#endif
	}
	void finish() { bar_.finish(); }
	uint64_t saved() const { return saved_; }
	const std::string &save_error() const { return save_error_; }

private:
	const GrabRun &o_;
	std::ostream &err_;
	Progress bar_;
	uint64_t invalid_told_ = 0, mismatch_told_ = 0, saved_ = 0;
	std::string save_error_;
};

} // namespace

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
	if (s.device.empty() == s.iface.empty()) {
		err << me << ": give exactly one of --device NODE and --iface IF\n";
		return 2;
	}
	if (!s.iface.empty()) {
		try {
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
		if (std::string why = check_out_dir(o.out_dir); !why.empty()) {
			err << me << ": " << why << "\n";
			return 2;
		}
	}
	s.keep_last = o.save && !o.save_all;
	s.notice = [&](const std::string &text, bool warning) {
		(warning ? err : out) << me << ": " << text << "\n" << std::flush;
	};

	// A signal while the camera is set up ends the grab there (exit 1,
	// the camera put back); during the read loop it ends the loop.
	StopOnSignal stop;
	s.interrupt = &StopOnSignal::flag();
	std::unique_ptr<Session> session;
	try {
		session = std::make_unique<Session>(s);
	} catch (const Error &e) {
		err << me << ": " << e.what() << "\n";
		return start_failure(e, !s.camera.id.empty());
	}
	Session &g = *session;
	const GrabCommand &cmd = g.command();
	out << me << ": slot " << g.slot() << " on " << g.where() << ", camera "
	    << format_ipv4(cmd.cam_ip) << " to " << format_ipv4(cmd.host_ip) << ":" << cmd.cam_port
	    << ", payload " << g.payload_size() << " bytes, packet size " << g.packet_size()
	    << ", resend " << (s.resend ? "on" : "off") << "\n";
	out << me << ": pool " << g.pool() << "\n" << std::flush;

	Shown shown(o, err);
	g.run(&shown);
	shown.finish();
	if (o.save && !o.save_all) {
		FrameView last = g.last();
		if (last.index > 1)
			shown.save(last);
	}
	g.stop();

	Accounting acc = g.accounting();
	RunningFigures fig = g.running();
	auto n = [](uint64_t v) { return std::to_string(v); };
	Rows rows;
	add_frame_rows(rows, acc);
	if (s.verify)
		rows.push_back({"Frames unlike camsim's pattern", n(acc.mismatched())});
	rows.push_back({"", ""});
	add_statistics_rows(rows, g.statistics());
	if (auto ic = g.interface_counts()) {
		rows.push_back({"", ""});
		rows.push_back({"Packets taken from " + ic->iface, n(ic->packets_in)});
		rows.push_back({"Resend commands sent on " + ic->iface, n(ic->resend_frames_out)});
	}
	rows.push_back({"", ""});
	add_throughput_rows(rows, fig.seconds, fig.delivered, fig.bytes);
	out << "\n";
	print_table(out, "Summary", rows);
	if (o.save)
		out << shown.saved() << " frame file" << (shown.saved() == 1 ? "" : "s") << " in "
		    << o.out_dir << (shown.save_error().empty() ? "" : " (" + shown.save_error() + ")")
		    << "\n";
	print_verdict(out, acc, o.allow_loss);
	int rc = acc.exit_status(o.allow_loss);
	// Frames that could not be saved are no loss of frames, but the grab did
	// not do all it was asked.
	return rc == 0 && !shown.save_error().empty() ? 1 : rc;
}

void add_grab_command(CLI::App &app, Runner &run)
{
	auto o = std::make_shared<GrabRun>();
	SessionSettings &s = o->session;
	s.frames = 10;
	struct Flags {
		bool no_resend = false, no_progress = false, no_save = false;
		uint32_t budget = 0, packet_size = kDefaultPacketSize;
		std::string read_mode = "best";
		bool read_call = false;
		std::vector<std::string> set;
		double fps = 0, exposure = 0, gain = 0;
	};
	auto f = std::make_shared<Flags>();
	CLI::App *gr = app.add_subcommand(
		"grab", "Grab frames through the kernel module (--device) or through the module "
			"in user space on a real interface (--iface)");
	gr->footer(kGrabExitCodes);
	auto *dev_opt = gr->add_option("--device", s.device,
				       "device node of the kernel module, e.g. /dev/zqgev0");
#ifdef ZQGEV_CLI_SLIM
	dev_opt->required();
#else
	auto *if_opt = gr->add_option("--iface", s.iface,
				      "network interface (module over hostkernel; needs CAP_NET_RAW)");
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
#endif
	gr->add_flag("--no-progress", f->no_progress, "no progress line");
#ifdef ZQGEV_WITH_CAMERA
	auto *cam_opt = gr->add_option("--camera", s.camera.id,
				       "take control of this camera (IP address, Aravis id, serial or "
				       "MAC address) and set it up from its features");
	cam_opt->excludes("--camera-ip");
	gr->add_option("--set", f->set, "with --camera: set a feature, Name=Value (repeatable)");
	auto *fps_opt = gr->add_option("--fps", f->fps, "with --camera: AcquisitionFrameRate");
	auto *exp_opt = gr->add_option("--exposure", f->exposure, "with --camera: exposure time (us)");
	auto *gain_opt = gr->add_option("--gain", f->gain, "with --camera: gain");
	gr->add_flag("--auto-packet-size", s.camera.auto_packet_size,
		     "with --camera: the largest packet size that reaches this host, by the "
		     "camera's test packets");
#endif
	gr->callback([o, f, ps_opt, gbu, &run
#ifdef ZQGEV_WITH_CAMERA
		      ,
		      cam_opt, fps_opt, exp_opt, gain_opt
#endif
	] {
		SessionSettings &ss = o->session;
		ss.resend = !f->no_resend;
		if (*gbu)
			ss.resend_budget = f->budget;
		o->save = !f->no_save;
		o->progress = !f->no_progress;
		if (f->read_call)
			f->read_mode = "into";
		ss.read_mode = f->read_mode == "copy"   ? ReadMode::copy
			      : f->read_mode == "into" ? ReadMode::into
						       : ReadMode::best;
		bool camera = false;
#ifdef ZQGEV_WITH_CAMERA
		camera = cam_opt->count() > 0;
		for (const auto &text : f->set) {
			auto eq = text.find('=');
			if (eq == std::string::npos || eq == 0)
				throw OptionError{"--set " + text + ": give Name=Value"};
			ss.camera.features.push_back({text.substr(0, eq), text.substr(eq + 1)});
		}
		if (*fps_opt)
			ss.camera.fps = f->fps;
		if (*exp_opt)
			ss.camera.exposure = f->exposure;
		if (*gain_opt)
			ss.camera.gain = f->gain;
		if (!camera && (!f->set.empty() || *fps_opt || *exp_opt || *gain_opt ||
				ss.camera.auto_packet_size))
			throw OptionError{"--set, --fps, --exposure, --gain and --auto-packet-size "
					  "need --camera"};
		if (camera && ss.camera.auto_packet_size && *ps_opt)
			throw OptionError{"give --packet-size or --auto-packet-size, not both"};
		if (camera && (ss.payload_size || ss.padding_x || ss.padding_y || ss.chunk_data))
			throw OptionError{"with --camera the payload is the camera's: give no "
					  "--payload-size, --padding-x, --padding-y or --chunk-data"};
#endif
		// With --camera the packet size is set on the camera only when given.
		if (!camera || *ps_opt)
			ss.packet_size = f->packet_size;
		run = [o] { return run_grab(*o, std::cout, std::cerr); };
	});
}

} // namespace zqgev::tools
