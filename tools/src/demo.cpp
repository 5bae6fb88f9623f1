#include "demo.h"

#include <chrono>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <thread>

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
	Tally t;
	uint64_t equal = 0, out_of_sequence = 0, saved = 0;
	bool stalled = false;
	std::string failure; // an exception's text
	std::vector<std::string> problems;
	Statistics st;
	std::atomic<bool> finished{false};
};

void read_camera(InProcessRig &rig, unsigned cam, const DemoOptions &o,
		 std::atomic<uint64_t> &done, Reader &r)
{
	const camsim::Generator &gen = rig.generator(cam);
	const unsigned slot = rig.slot(cam);
	std::string who = rig.cameras() > 1 ? "camera " + std::to_string(cam) + " " : "";
	auto note = [&](const std::string &p) {
		if (r.problems.size() < 10)
			r.problems.push_back(who + p);
	};
	uint64_t expected_id = gen.config().first_block_id;
	Frame f, last;
	uint64_t last_index = 0;
	auto last_frame_at = std::chrono::steady_clock::now();
	std::filesystem::path dir = o.out_dir;
	if (rig.cameras() > 1)
		dir /= "cam" + std::to_string(cam);
	try {
		while (r.t.frames < o.frames) {
			rig.device(cam).read_frame(slot, f);
			if (f.outcome == Outcome::timeout || f.outcome == Outcome::stopped) {
				r.t.add(f);
				if (std::chrono::steady_clock::now() - last_frame_at >
				    std::chrono::seconds(o.stall_seconds)) {
					r.stalled = true;
					break;
				}
				continue;
			}
			last_frame_at = std::chrono::steady_clock::now();
			r.t.add(f);
			done++;
			uint64_t index = r.t.frames;
			std::string frame = "frame " + std::to_string(index) + ": block " +
					    std::to_string(f.info.block_id);
			if (f.info.block_id != expected_id) {
				r.out_of_sequence++;
				note(frame + " where block " + std::to_string(expected_id) +
				     " was due");
			}
			expected_id = gen.next_id(f.info.block_id);
			if (f.outcome == Outcome::ok) {
				camsim::Bytes want = gen.expected_read(f.info.block_id);
				if (f.data.size() == want.size() &&
				    std::memcmp(f.data.data(), want.data(), want.size()) == 0)
					r.equal++;
				else
					note(frame + ": " + std::to_string(f.data.size()) +
					     " bytes that differ from the " +
					     std::to_string(want.size()) + " camsim sent");
			} else {
				note(frame + " " + outcome_name(f.outcome) + " (" +
				     std::to_string(f.info.missing_packets) + " packets missing)");
			}
			if (o.save && (o.save_all || index == 1)) {
				save_frame(dir, index, f);
				r.saved++;
			}
			last_index = index;
			std::swap(last, f);
		}
		if (o.save && !o.save_all && last_index > 1) {
			save_frame(dir, last_index, last);
			r.saved++;
		}
		r.st = rig.device(cam).statistics(slot);
	} catch (const Error &e) {
		r.failure = who + e.what();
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
	    << (o.rig.resend ? "on" : "off") << "\n";
	if (o.rig.buffers)
		out << "zqgev demo: pool " << o.rig.buffers << " buffers (--buffers)\n";
	else
		out << "zqgev demo: pool " << pool.describe() << "\n";
	const camsim::Impairments &im = o.rig.impairments;
	out << "camsim impairments: loss " << percent(im.loss) << ", reordering "
	    << percent(im.reorder) << " (depth " << im.reorder_depth << "), duplicates "
	    << percent(im.duplicate) << ", leader loss " << percent(im.leader_loss)
	    << ", trailer loss " << percent(im.trailer_loss) << ", seed " << im.seed << "\n"
	    << std::flush;

	auto began = std::chrono::steady_clock::now();
	rig->start_camera();
	std::vector<Reader> readers(cams);
	std::atomic<uint64_t> done{0};
	std::vector<std::thread> threads;
	for (unsigned i = 0; i < cams; i++)
		threads.emplace_back(
			[&, i] { read_camera(*rig, i, o, done, readers[i]); });
	{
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
	}
	double seconds =
		std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
	rig->stop_camera();

	Reader sum;
	Statistics st;
	camsim::Counters cc;
	uint64_t passed = 0, bad = 0;
	bool ok = true;
	double fps_sum = 0;
	std::vector<std::string> problems;
	for (unsigned i = 0; i < cams; i++) {
		const Reader &r = readers[i];
		sum.t.frames += r.t.frames;
		sum.t.complete += r.t.complete;
		sum.t.incomplete += r.t.incomplete;
		sum.t.invalid += r.t.invalid;
		sum.t.errors += r.t.errors;
		sum.t.requested += r.t.requested;
		sum.t.resent += r.t.resent;
		sum.t.late += r.t.late;
		sum.equal += r.equal;
		sum.out_of_sequence += r.out_of_sequence;
		sum.saved += r.saved;
		st.block_count += r.st.block_count;
		st.lost_blocks += r.st.lost_blocks;
		st.lost_packets += r.st.lost_packets;
		st.frame_count += r.st.frame_count;
		st.frame_time_ms += r.st.frame_time_ms;
		fps_sum += r.st.frame_rate();
		camsim::Counters c = rig->camera(i).counters();
		cc.blocks += c.blocks;
		cc.packets_sent += c.packets_sent;
		cc.packets_dropped += c.packets_dropped;
		cc.leaders_dropped += c.leaders_dropped;
		cc.trailers_dropped += c.trailers_dropped;
		cc.packets_reordered += c.packets_reordered;
		cc.packets_duplicated += c.packets_duplicated;
		cc.resend_commands += c.resend_commands;
		cc.packets_resent += c.packets_resent;
		auto ts = rig->transport(i).stats();
		passed += ts.passed;
		bad += ts.bad_frames;
		ok = ok && r.failure.empty() && !r.stalled && r.t.frames == o.frames &&
		     r.t.complete == o.frames && r.equal == o.frames && r.out_of_sequence == 0;
		if (!r.failure.empty())
			problems.push_back(r.failure);
		if (r.stalled)
			problems.push_back((cams > 1 ? "camera " + std::to_string(i) + ": " : "") +
					   "no frame for " + std::to_string(o.stall_seconds) +
					   " s after " + std::to_string(r.t.frames) + " frames");
		problems.insert(problems.end(), r.problems.begin(), r.problems.end());
	}

	auto n = [](uint64_t v) { return std::to_string(v); };
	const uint64_t total = o.frames * cams;
	Rows rows = {
		{"Frames read", n(sum.t.frames) + " of " + n(total)},
		{"Frames complete", n(sum.t.complete)},
		{"Frames incomplete", n(sum.t.incomplete)},
		{"Frames invalid", n(sum.t.invalid)},
		{"Frames equal to what camsim sent", n(sum.equal)},
		{"Frames out of sequence", n(sum.out_of_sequence)},
		{"", ""},
		{"Blocks accounted (module)", n(st.block_count)},
		{"Lost blocks", n(st.lost_blocks)},
		{"Lost packets", n(st.lost_packets)},
		{"Resend requests (commands camsim got)", n(cc.resend_commands)},
		{"Packets requested (block information)", n(sum.t.requested)},
		{"Resent packets received", n(sum.t.resent)},
		{"Late packets", n(sum.t.late)},
		{cams > 1 ? "Frame rate (statistics, per camera)" : "Frame rate (statistics)",
		 fixed(fps_sum / cams, 2) + " fps"},
		{cams > 1 ? "Frame time (statistics windows, summed)"
			  : "Frame time (statistics window)",
		 n(st.frame_time_ms) + " ms for " + n(st.frame_count) + " frames"},
		{"", ""},
		{"camsim blocks sent", n(cc.blocks)},
		{"camsim packets sent", n(cc.packets_sent)},
		{"camsim packets dropped (leaders, trailers)",
		 n(cc.packets_dropped) + " (" + n(cc.leaders_dropped) + ", " +
			 n(cc.trailers_dropped) + ")"},
		{"camsim packets reordered / duplicated",
		 n(cc.packets_reordered) + " / " + n(cc.packets_duplicated)},
		{"camsim packets resent", n(cc.packets_resent)},
		{"Packets the module passed on", n(passed)},
		{"Resend frames with bad checksums", n(bad)},
		{"Wall time", fixed(seconds, 2) + " s"},
	};
	out << "\n";
	print_table(out, "Summary", rows);
	if (o.save)
		out << sum.saved << " frame file" << (sum.saved == 1 ? "" : "s") << " in "
		    << o.out_dir << "\n";
	for (const std::string &p : problems)
		out << "  " << p << "\n";
	ok = ok && bad == 0;
	if (!ok)
		out << "FAILED: " << (total - sum.equal) << " of " << total
		    << " frames not complete and equal to what camsim sent, "
		    << sum.out_of_sequence << " out of sequence\n";
	else
		out << "OK: all " << total
		    << " frames arrived complete and equal to what camsim sent\n";
	return ok ? 0 : 1;
}

} // namespace zqgev::tools
