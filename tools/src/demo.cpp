// zqgev demo: its options, then one session per simulated camera, each read
// on a thread of its own, and the summary over all of them.
#include "demo.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <ostream>
#include <thread>

#include "command.h"
#include "grab.h"
#include "interrupt.h"
#include "progress.h"
#include "report.h"
#include "stream_args.h"

namespace zqgev::tools {

namespace {

std::string describe(const camsim::StreamConfig &s)
{
	std::string d = std::to_string(s.width) + " x " + std::to_string(s.height) + " " +
			pixel_format_name(s.pixel_format) + ", payload " +
			camsim::payload_name(s.payload) + " (" +
			std::to_string(s.payload_size()) + " bytes), packet size " +
			std::to_string(s.packet_size) + ", " +
			(s.extended_ids ? "extended" : "standard") + " ids";
	if (s.padding_x || s.padding_y)
		d += ", padding " + std::to_string(s.padding_x) + "/" +
		     std::to_string(s.padding_y);
	return d;
}

// What one camera's reader notes and saves, frame by frame.
class Reader : public FrameObserver {
public:
	Reader(const DemoRun &o, const Session &s, unsigned cam, unsigned cams,
	       std::atomic<uint64_t> &done)
		: o_(o), gen_(*s.pattern()), done_(done),
		  who_(cams > 1 ? "camera " + std::to_string(cam) + " " : ""),
		  dir_(cams > 1 ? std::filesystem::path(o.out_dir) / ("cam" + std::to_string(cam))
				: std::filesystem::path(o.out_dir)),
		  expected_id_(gen_.config().first_block_id)
	{
	}

	void on_frame(const FrameView &v, const RunningFigures &) override
	{
		if (v.outcome == Outcome::timeout)
			return;
		done_++;
		std::string frame = "frame " + std::to_string(v.index) + ": block " +
				    std::to_string(v.info.block_id);
		if (v.info.block_id != expected_id_)
			note(frame + " where block " + std::to_string(expected_id_) + " was due");
		expected_id_ = gen_.next_id(v.info.block_id);
		if (v.mismatch)
			note(frame + " " + v.problem);
		else if (v.outcome != Outcome::ok)
			note(frame + " " + outcome_name(v.outcome) + " (" +
			     std::to_string(v.info.missing_packets) + " packets missing)");
		if (o_.save && (o_.save_all || v.index == 1))
			save(v);
	}
	// A frame that cannot be saved is no loss of frames: told, and no more
	// frames are saved.
	void save(const FrameView &v)
	{
		if (!save_error.empty() || v.bytes.empty())
			return;
		try {
			save_frame(dir_, v.index, v.info, v.bytes);
			saved++;
		} catch (const std::exception &e) {
			save_error = who_ + "frame " + std::to_string(v.index) + " not saved: " + e.what();
		}
	}

	std::vector<std::string> problems;
	std::string save_error;
	uint64_t saved = 0;
	// The one field polled while the reader runs; the others are read only after its thread is
	// joined. Being atomic, it also makes Reader impossible to copy or move.
	std::atomic<bool> finished{false};

private:
	void note(const std::string &p)
	{
		if (problems.size() < 10)
			problems.push_back(who_ + p);
	}

	const DemoRun &o_;
	const camsim::Generator &gen_;
	std::atomic<uint64_t> &done_;
	std::string who_;
	std::filesystem::path dir_;
	uint64_t expected_id_;
};

} // namespace

int run_demo(DemoRun o, std::ostream &out, std::ostream &err)
{
	namespace fs = std::filesystem;
	SessionSettings &s = o.session;
	s.simulate = true;
	s.verify = true;
	s.keep_last = o.save && !o.save_all;
	if (o.save) {
		std::error_code ec;
		fs::create_directories(o.out_dir, ec);
		for (unsigned i = 0; o.cameras > 1 && i < o.cameras && !ec; i++)
			fs::create_directories(fs::path(o.out_dir) / ("cam" + std::to_string(i)), ec);
		if (ec) {
			err << "zqgev demo: cannot create " << o.out_dir << ": " << ec.message()
			    << "\n";
			return 2;
		}
	}
	StopOnSignal stop;
	s.interrupt = &StopOnSignal::flag();
	std::vector<std::unique_ptr<Session>> sessions;
	try {
		sessions = open_simulated(s, o.cameras);
	} catch (const Error &e) {
		err << "zqgev demo: " << e.what() << "\n";
		return e.code() == EINVAL ? 2 : 1;
	}
	const unsigned cams = o.cameras;
	const camsim::StreamConfig &c = sessions[0]->pattern()->config();
	out << "zqgev demo: " << s.frames << " frames" << (cams > 1 ? " from each of " : "")
	    << (cams > 1 ? std::to_string(cams) + " cameras" : "") << " of " << describe(c)
	    << " at " << fixed(c.fps, 1) << " fps, resend " << (s.resend ? "on" : "off");
	if (s.resend)
		out << ", resend threshold "
		    << (s.resend_threshold ? std::to_string(s.resend_threshold)
					   : std::string("0 (the module's)"))
		    << ", resend retries " << s.resend_retries;
	out << "\n";
	out << "zqgev demo: pool " << sessions[0]->pool() << "\n";
	const camsim::Impairments &im = s.sim_impairments;
	out << "camsim impairments: loss " << percent(im.loss) << ", reordering "
	    << percent(im.reorder) << " (depth " << im.reorder_depth << "), duplicates "
	    << percent(im.duplicate) << ", leader loss " << percent(im.leader_loss)
	    << ", trailer loss " << percent(im.trailer_loss) << ", resend loss "
	    << percent(im.resend_loss) << ", seed " << im.seed << "\n"
	    << std::flush;

	auto began = std::chrono::steady_clock::now();
	std::atomic<uint64_t> done{0};
	std::vector<std::unique_ptr<Reader>> readers;
	for (unsigned i = 0; i < cams; i++)
		readers.push_back(std::make_unique<Reader>(o, *sessions[i], i, cams, done));
	{
		std::vector<std::thread> threads;
		for (unsigned i = 0; i < cams; i++)
			threads.emplace_back([&, i] {
				Session &ss = *sessions[i];
				Reader &r = *readers[i];
				ss.run(&r);
				if (o.save && !o.save_all) {
					FrameView last = ss.last();
					if (last.index > 1)
						r.save(last);
				}
				ss.stop();
				r.finished = true;
			});
		Progress bar(s.frames * cams, o.progress);
		auto figures = [&] {
			RunningFigures f;
			for (auto &ss : sessions) {
				RunningFigures x = ss->running();
				f.delivered += x.delivered;
				f.complete += x.complete;
				f.losses += x.losses;
				f.bytes += x.bytes;
				f.seconds = std::max(f.seconds, x.seconds);
			}
			return f;
		};
		for (;;) {
			bool all = true;
			for (auto &r : readers)
				all = all && r->finished.load();
			bar.update(done.load(), progress_note(figures()));
			if (all)
				break;
			std::this_thread::sleep_for(std::chrono::milliseconds(50));
		}
		for (auto &t : threads)
			t.join();
		bar.finish();
	}
	double seconds =
		std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();

	Accounting sum;
	uint64_t saved = 0, bytes = 0;
	Statistics st;
	camsim::Counters cc;
	uint64_t commands = 0, bad = 0, passed = 0;
	double fps_sum = 0;
	std::vector<std::string> problems, save_errors;
	for (unsigned i = 0; i < cams; i++) {
		Session &ss = *sessions[i];
		sum.merge(ss.accounting());
		bytes += ss.running().bytes;
		saved += readers[i]->saved;
		Statistics x = ss.statistics();
		st.block_count += x.block_count;
		st.lost_blocks += x.lost_blocks;
		st.lost_packets += x.lost_packets;
		st.device_dropped_blocks += x.device_dropped_blocks;
		st.frame_count += x.frame_count;
		st.frame_time_ms += x.frame_time_ms;
		fps_sum += x.frame_rate();
		auto net = *ss.simulated();
		cc += net.camera;
		commands += net.resend_commands;
		bad += net.bad_checksums;
		passed += net.passed_on;
		problems.insert(problems.end(), readers[i]->problems.begin(),
				readers[i]->problems.end());
		if (!readers[i]->save_error.empty())
			save_errors.push_back(readers[i]->save_error);
	}
	const uint64_t equal = sum.complete() - sum.mismatched();

	auto n = [](uint64_t v) { return std::to_string(v); };
	Rows rows;
	add_frame_rows(rows, sum);
	rows.push_back({"Frames equal to what camsim sent", n(equal)});
	rows.push_back({"", ""});
	add_statistics_rows(rows, st, cams, fps_sum);
	rows.push_back({"", ""});
	rows.push_back({"Resend commands the module sent", n(commands)});
	rows.push_back({"  with bad checksums (dropped on the way)", n(bad)});
	rows.push_back({"Packets the module passed on to the network stack", n(passed)});
	rows.push_back({"", ""});
	add_camsim_rows(rows, cc, "camsim ");
	rows.push_back({"", ""});
	add_throughput_rows(rows, seconds, sum.delivered(), bytes);
	out << "\n";
	print_table(out, "Summary", rows);
	if (o.save)
		out << saved << " frame file" << (saved == 1 ? "" : "s") << " in " << o.out_dir
		    << "\n";
	for (const std::string &p : save_errors)
		err << "zqgev demo: " << p << "; no more frames saved\n";
	for (const std::string &p : problems)
		out << "  " << p << "\n";
	if (bad)
		sum.fail(n(bad) + " resend commands with bad checksums");
	print_verdict(out, sum, o.allow_loss,
		      sum.complete() && equal == sum.complete()
			      ? std::string(sum.complete() == 1 ? "; the complete frame"
								: "; every complete frame") +
					" equal to what camsim sent"
			      : std::string());
	int rc = sum.exit_status(o.allow_loss);
	return rc == 0 && !save_errors.empty() ? 1 : rc;
}

void add_demo_command(CLI::App &app, Runner &run)
{
	auto o = std::make_shared<DemoRun>();
	SessionSettings &s = o->session;
	s.simulate = true;
	s.frames = 100;
	s.sim_impairments.loss = 0.01;
	s.sim_impairments.reorder = 0.01;
	struct Flags {
		StreamArgs stream;
		bool no_resend = false, no_progress = false, no_save = false;
	};
	auto f = std::make_shared<Flags>();
	CLI::App *d = app.add_subcommand(
		"demo", "The module over hostkernel and camsim on a virtual device, in this "
			"process: grab, check every byte, summarise");
	d->footer(kGrabExitCodes);
	d->add_option("--frames", s.frames, "frames to grab")
		->check(CLI::Range(uint64_t(1), uint64_t(10000000)))
		->capture_default_str();
	f->stream.add(d, s.sim_stream);
	add_impairments(d, s.sim_impairments);
	d->add_flag("--no-resend", f->no_resend, "grab with resend requests off");
	d->add_option("--resend-threshold", s.resend_threshold, kResendThresholdHelp)
		->check(CLI::Range(0u, 255u))
		->capture_default_str();
	d->add_option("--allow-loss", o->allow_loss,
		      "losses (frames not delivered complete, lost blocks) tolerated before the "
		      "demo fails")
		->capture_default_str();
	d->add_option("--resend-retries", s.resend_retries,
		      "times a requested packet that did not come is asked for again")
		->check(CLI::Range(0u, 255u))
		->capture_default_str();
	d->add_option("--buffers", s.buffers,
		      "image buffers of the slot (0: from the frame size and camsim's rate)")
		->check(CLI::Range(0u, 1024u))
		->capture_default_str();
	d->add_option("--cameras", o->cameras, "cameras, each in a slot of its own")
		->check(CLI::Range(1u, 50u))
		->capture_default_str();
	d->add_option("--slot", s.slot, "camera slot (of the first camera)")
		->check(CLI::Range(0u, 49u))
		->capture_default_str();
	d->add_option("--out", o->out_dir, "directory for the frame files")->capture_default_str();
	auto *d_all = d->add_flag("--save-all", o->save_all,
				  "save every frame, not only the first and last");
	d->add_flag("--no-save", f->no_save, "save no frames")->excludes(d_all);
	d->add_flag("--no-progress", f->no_progress, "no progress line");
	d->callback([o, f, &run] {
		f->stream.apply(o->session.sim_stream);
		o->session.resend = !f->no_resend;
		o->progress = !f->no_progress;
		o->save = !f->no_save;
		run = [o] { return run_demo(*o, std::cout, std::cerr); };
	});
}

} // namespace zqgev::tools
