#include "demo.h"

#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <ostream>
#include <span>
#include <thread>

#include "interrupt.h"
#include "progress.h"
#include "report.h"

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

} // namespace

namespace {

// What one camera's reader saw.
struct Reader {
	Accounting acc;
	uint64_t equal = 0, saved = 0;
	std::vector<std::string> problems;
	Statistics st;
	std::atomic<bool> finished{false};
};

void read_camera(InProcessRig &rig, unsigned cam, const DemoOptions &o,
		 std::atomic<uint64_t> &done, Reader &r)
{
	const unsigned slot = rig.slot(cam);
	std::string who = rig.cameras() > 1 ? "camera " + std::to_string(cam) + " " : "";
	auto note = [&](const std::string &p) {
		if (r.problems.size() < 10)
			r.problems.push_back(who + p);
	};
	const camsim::Generator &gen = rig.generator(cam);
	uint64_t expected_id = gen.config().first_block_id;
	Frame f, last;
	uint64_t last_index = 0;
	auto last_frame_at = std::chrono::steady_clock::now();
	std::filesystem::path dir = o.out_dir;
	if (rig.cameras() > 1)
		dir /= "cam" + std::to_string(cam);
	std::optional<camsim::Verifier> pattern;
	try {
		pattern.emplace(gen.config());
	} catch (const std::bad_alloc &) {
		r.acc.fail(who + "out of memory for camsim's pattern of " +
			   std::to_string(gen.config().payload_size()) + " bytes");
	}
	// Each block is lent where the module assembled it: checked and saved
	// in place (gathered into f.data only where padding parts its lines).
	// The last one stays lent until the next comes, for saving at the end;
	// both go back before the stop.
	BorrowedFrame cur, last_lent;
	std::span<const uint8_t> bytes, last_bytes;
	try {
		while (pattern && r.acc.delivered() < o.frames) {
			if (StopOnSignal::requested()) {
				r.acc.interrupted();
				break;
			}
			if (!rig.camera_failure(cam).empty()) {
				r.acc.fail(who + rig.camera_failure(cam));
				break;
			}
			cur = rig.device(cam).borrow(slot);
			f.outcome = cur.outcome;
			f.error = cur.error;
			f.info = cur.info;
			f.data.clear();
			if (!cur.contiguous()) {
				f.data.resize(cur.frame_info().size);
				f.data.resize(cur.copy_to(f.data.data(), f.data.size()));
			}
			bytes = cur.contiguous() ? std::span<const uint8_t>(cur.data(), cur.size())
						 : std::span<const uint8_t>(f.data);
			if (f.outcome == Outcome::timeout || f.outcome == Outcome::stopped) {
				r.acc.add(f);
				if (std::chrono::steady_clock::now() - last_frame_at >
				    std::chrono::seconds(o.stall_seconds)) {
					r.acc.fail(who + "no frame for " + std::to_string(o.stall_seconds) +
						   " s after " + std::to_string(r.acc.delivered()) +
						   " frames");
					break;
				}
				continue;
			}
			last_frame_at = std::chrono::steady_clock::now();
			r.acc.add(f);
			done++;
			uint64_t index = r.acc.delivered();
			std::string frame = "frame " + std::to_string(index) + ": block " +
					    std::to_string(f.info.block_id);
			if (f.info.block_id != expected_id)
				note(frame + " where block " + std::to_string(expected_id) +
				     " was due");
			expected_id = gen.next_id(f.info.block_id);
			if (f.outcome == Outcome::ok) {
				if (auto d = pattern->check(f.info.block_id, bytes)) {
					r.acc.add_mismatch(f, "differs from what camsim sent: " + *d);
					note(frame + " differs from what camsim sent: " + *d);
				} else {
					r.equal++;
				}
			} else {
				note(frame + " " + outcome_name(f.outcome) + " (" +
				     std::to_string(f.info.missing_packets) + " packets missing)");
			}
			if (o.save && (o.save_all || index == 1)) {
				save_frame(dir, index, f.info, bytes);
				r.saved++;
			}
			last_index = index;
			std::swap(last, f);
			last_lent = std::move(cur);
			last_bytes = last_lent.contiguous()
					     ? std::span<const uint8_t>(last_lent.data(), last_lent.size())
					     : std::span<const uint8_t>(last.data);
		}
		if (o.save && !o.save_all && last_index > 1) {
			save_frame(dir, last_index, last.info, last_bytes);
			r.saved++;
		}
	} catch (const std::bad_alloc &) {
		r.acc.fail(who + "out of memory");
	} catch (const std::exception &e) {
		r.acc.fail(who + e.what());
	}
	cur = BorrowedFrame();
	last_lent = BorrowedFrame();
	// The camera stops with the reader, so that its counts and the
	// reader's cover the same blocks (but for the one in flight).
	rig.stop_camera(cam);
	try {
		r.st = rig.device(cam).statistics(slot);
	} catch (const std::exception &e) {
		r.acc.fail(who + e.what());
	}
	r.finished = true;
}

} // namespace

int run_demo(const DemoOptions &o, std::ostream &out, std::ostream &err)
{
	namespace fs = std::filesystem;
	// Buffers 0: as many as camsim's frame rate needs for the pool time.
	RigOptions rig_options = o.rig;
	PoolPlan pool;
	if (!rig_options.buffers) {
		pool = plan_pool(o.rig.stream.payload_size(), o.rig.stream.fps);
		rig_options.buffers = pool.buffers;
	}
	std::unique_ptr<InProcessRig> rig;
	try {
		rig = std::make_unique<InProcessRig>(rig_options);
	} catch (const Error &e) {
		err << "zqgev demo: " << e.what() << "\n";
		return e.code() == EINVAL ? 2 : 1;
	}
	const unsigned cams = rig->cameras();
	if (o.save) {
		std::error_code ec;
		fs::create_directories(o.out_dir, ec);
		for (unsigned i = 0; cams > 1 && i < cams && !ec; i++)
			fs::create_directories(fs::path(o.out_dir) / ("cam" + std::to_string(i)), ec);
		if (ec) {
			err << "zqgev demo: cannot create " << o.out_dir << ": " << ec.message()
			    << "\n";
			return 1;
		}
	}

	const camsim::Generator &gen = rig->generator();
	out << "zqgev demo: " << o.frames << " frames" << (cams > 1 ? " from each of " : "")
	    << (cams > 1 ? std::to_string(cams) + " cameras" : "") << " of "
	    << describe(gen.config()) << " at " << fixed(gen.config().fps, 1) << " fps, resend "
	    << (o.rig.resend ? "on" : "off");
	if (o.rig.resend)
		out << ", resend threshold "
		    << (o.rig.resend_threshold ? std::to_string(*o.rig.resend_threshold)
					       : std::string("0 (the module's)"))
		    << ", resend retries " << o.rig.resend_retries;
	out << "\n";
	if (o.rig.buffers)
		out << "zqgev demo: pool " << o.rig.buffers << " buffers (--buffers)\n";
	else
		out << "zqgev demo: pool " << pool.describe() << "\n";
	const camsim::Impairments &im = o.rig.impairments;
	out << "camsim impairments: loss " << percent(im.loss) << ", reordering "
	    << percent(im.reorder) << " (depth " << im.reorder_depth << "), duplicates "
	    << percent(im.duplicate) << ", leader loss " << percent(im.leader_loss)
	    << ", trailer loss " << percent(im.trailer_loss) << ", resend loss "
	    << percent(im.resend_loss) << ", seed " << im.seed << "\n"
	    << std::flush;

	auto began = std::chrono::steady_clock::now();
	std::vector<Reader> readers(cams);
	{
		StopOnSignal stop;
		rig->start_camera();
		std::atomic<uint64_t> done{0};
		std::vector<std::thread> threads;
		for (unsigned i = 0; i < cams; i++) {
			readers[i].acc = Accounting(o.frames);
			threads.emplace_back([&, i] { read_camera(*rig, i, o, done, readers[i]); });
		}
		Progress bar(o.frames * cams, o.progress);
		for (;;) {
			bool all = true;
			for (unsigned i = 0; i < cams; i++)
				all = all && readers[i].finished.load();
			bar.update(done.load());
			if (all)
				break;
			std::this_thread::sleep_for(std::chrono::milliseconds(50));
		}
		for (auto &t : threads)
			t.join();
		bar.update(done.load());
		bar.finish();
	}
	double seconds =
		std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
	rig->stop_camera();

	Accounting sum;
	uint64_t equal = 0, saved = 0;
	Statistics st;
	camsim::Counters cc;
	camsim::HostkernelTransport::Stats ts_sum;
	double fps_sum = 0;
	std::vector<std::string> problems;
	for (unsigned i = 0; i < cams; i++) {
		const Reader &r = readers[i];
		sum.merge(r.acc);
		equal += r.equal;
		saved += r.saved;
		st.block_count += r.st.block_count;
		st.lost_blocks += r.st.lost_blocks;
		st.lost_packets += r.st.lost_packets;
		st.device_dropped_blocks += r.st.device_dropped_blocks;
		st.frame_count += r.st.frame_count;
		st.frame_time_ms += r.st.frame_time_ms;
		fps_sum += r.st.frame_rate();
		cc += rig->camera(i).counters();
		auto ts = rig->transport(i).stats();
		ts_sum.frames_sent += ts.frames_sent;
		ts_sum.passed += ts.passed;
		ts_sum.commands += ts.commands;
		ts_sum.bad_frames += ts.bad_frames;
		ts_sum.foreign_frames += ts.foreign_frames;
		problems.insert(problems.end(), r.problems.begin(), r.problems.end());
	}

	auto n = [](uint64_t v) { return std::to_string(v); };
	Rows rows;
	add_frame_rows(rows, sum);
	rows.push_back({"Frames equal to what camsim sent", n(equal)});
	rows.push_back({"", ""});
	add_statistics_rows(rows, st, cams, fps_sum);
	rows.push_back({"", ""});
	rows.push_back({"Resend commands the module sent", n(ts_sum.commands + ts_sum.bad_frames)});
	rows.push_back({"  with bad checksums (dropped on the way)", n(ts_sum.bad_frames)});
	rows.push_back({"Packets the module passed on to the network stack", n(ts_sum.passed)});
	rows.push_back({"", ""});
	add_camsim_rows(rows, cc, "camsim ");
	rows.push_back({"Wall time", fixed(seconds, 2) + " s"});
	out << "\n";
	print_table(out, "Summary", rows);
	if (o.save)
		out << saved << " frame file" << (saved == 1 ? "" : "s") << " in " << o.out_dir
		    << "\n";
	for (const std::string &p : problems)
		out << "  " << p << "\n";
	if (ts_sum.bad_frames)
		sum.fail(n(ts_sum.bad_frames) + " resend commands with bad checksums");
	print_verdict(out, sum, o.allow_loss,
		      equal == sum.complete() ? ", equal to what camsim sent" : "");
	return sum.exit_status(o.allow_loss);
}

} // namespace zqgev::tools
