#include "demo.h"

#include <chrono>
#include <cstring>
#include <filesystem>
#include <ostream>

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

int run_demo(const DemoOptions &o, std::ostream &out, std::ostream &err)
{
	namespace fs = std::filesystem;
	std::unique_ptr<InProcessRig> rig;
	try {
		rig = std::make_unique<InProcessRig>(o.rig);
	} catch (const Error &e) {
		err << "zqgev demo: " << e.what() << "\n";
		return e.code() == EINVAL ? 2 : 1;
	}
	if (o.save) {
		std::error_code ec;
		fs::create_directories(o.out_dir, ec);
		if (ec) {
			err << "zqgev demo: cannot create " << o.out_dir << ": " << ec.message()
			    << "\n";
			return 1;
		}
	}

	const camsim::Generator &gen = rig->generator();
	const unsigned slot = rig->slot();
	out << "zqgev demo: " << o.frames << " frames of " << describe(gen.config()) << " at "
	    << fixed(gen.config().fps, 1) << " fps, resend " << (o.rig.resend ? "on" : "off")
	    << "\n";
	const camsim::Impairments &im = o.rig.impairments;
	out << "camsim impairments: loss " << percent(im.loss) << ", reordering "
	    << percent(im.reorder) << " (depth " << im.reorder_depth << "), duplicates "
	    << percent(im.duplicate) << ", leader loss " << percent(im.leader_loss)
	    << ", trailer loss " << percent(im.trailer_loss) << ", seed " << im.seed << "\n"
	    << std::flush;

	rig->start_camera();
	Tally t;
	uint64_t equal = 0, differ = 0, out_of_sequence = 0, saved = 0;
	uint64_t expected_id = gen.config().first_block_id;
	std::vector<std::string> problems;
	Frame f, last;
	uint64_t last_index = 0;
	Progress bar(o.frames, o.progress);
	auto last_frame_at = std::chrono::steady_clock::now();
	auto began = last_frame_at;
	bool stalled = false;
	try {
		while (t.frames < o.frames) {
			rig->device().read_frame(slot, f);
			if (f.outcome == Outcome::timeout || f.outcome == Outcome::stopped) {
				t.add(f);
				if (std::chrono::steady_clock::now() - last_frame_at >
				    std::chrono::seconds(o.stall_seconds)) {
					stalled = true;
					break;
				}
				continue;
			}
			last_frame_at = std::chrono::steady_clock::now();
			t.add(f);
			uint64_t index = t.frames;
			if (f.info.block_id != expected_id) {
				out_of_sequence++;
				if (problems.size() < 10)
					problems.push_back("frame " + std::to_string(index) +
							   ": block " + std::to_string(f.info.block_id) +
							   " where block " +
							   std::to_string(expected_id) + " was due");
			}
			expected_id = gen.next_id(f.info.block_id);
			if (f.outcome == Outcome::ok) {
				camsim::Bytes want = gen.expected_read(f.info.block_id);
				if (f.data.size() == want.size() &&
				    std::memcmp(f.data.data(), want.data(), want.size()) == 0) {
					equal++;
				} else {
					differ++;
					if (problems.size() < 10)
						problems.push_back(
							"frame " + std::to_string(index) + ": block " +
							std::to_string(f.info.block_id) + ": " +
							std::to_string(f.data.size()) +
							" bytes that differ from the " +
							std::to_string(want.size()) + " camsim sent");
				}
			} else if (problems.size() < 10) {
				problems.push_back("frame " + std::to_string(index) + ": block " +
						   std::to_string(f.info.block_id) + " " +
						   outcome_name(f.outcome) + " (" +
						   std::to_string(f.info.missing_packets) +
						   " packets missing)");
			}
			if (o.save && (o.save_all || index == 1)) {
				save_frame(o.out_dir, index, f);
				saved++;
			}
			last_index = index;
			std::swap(last, f);
			bar.update(t.frames, std::to_string(t.incomplete + t.invalid + t.errors) +
						     " not complete");
		}
		if (o.save && !o.save_all && last_index > 1) {
			save_frame(o.out_dir, last_index, last);
			saved++;
		}
	} catch (const Error &e) {
		bar.finish();
		err << "zqgev demo: " << e.what() << "\n";
		return 1;
	}
	bar.finish();
	double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began)
				 .count();
	Statistics st = rig->device().statistics(slot);
	rig->stop_camera();
	camsim::Counters cc = rig->camera().counters();
	auto ts = rig->transport().stats();

	auto n = [](uint64_t v) { return std::to_string(v); };
	Rows rows = {
		{"Frames read", n(t.frames) + " of " + n(o.frames)},
		{"Frames complete", n(t.complete)},
		{"Frames incomplete", n(t.incomplete)},
		{"Frames invalid", n(t.invalid)},
		{"Frames equal to what camsim sent", n(equal)},
		{"Frames out of sequence", n(out_of_sequence)},
		{"", ""},
		{"Blocks accounted (module)", n(st.block_count)},
		{"Lost blocks", n(st.lost_blocks)},
		{"Lost packets", n(st.lost_packets)},
		{"Resend requests (commands camsim got)", n(cc.resend_commands)},
		{"Packets requested (block information)", n(t.requested)},
		{"Resent packets received", n(t.resent)},
		{"Late packets", n(t.late)},
		{"Frame rate (statistics)", fixed(st.frame_rate(), 2) + " fps"},
		{"Frame time (statistics window)",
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
		{"Packets the module passed on", n(ts.passed)},
		{"Wall time", fixed(seconds, 2) + " s"},
	};
	out << "\n";
	print_table(out, "Summary", rows);
	if (o.save)
		out << saved << " frame file" << (saved == 1 ? "" : "s") << " in " << o.out_dir
		    << "\n";
	for (const std::string &p : problems)
		out << "  " << p << "\n";

	bool ok = !stalled && t.frames == o.frames && t.complete == o.frames &&
		  equal == o.frames && out_of_sequence == 0;
	if (stalled)
		out << "FAILED: no frame for " << o.stall_seconds << " s after " << t.frames
		    << " frames\n";
	else if (!ok)
		out << "FAILED: " << (o.frames - equal) << " of " << o.frames
		    << " frames not complete and equal to what camsim sent, "
		    << out_of_sequence << " out of sequence\n";
	else
		out << "OK: all " << o.frames
		    << " frames arrived complete and equal to what camsim sent\n";
	return ok ? 0 : 1;
}

} // namespace zqgev::tools
