/*
 * Turns frames and counters into what the user gets: image files, and a summary as text.
 * save_frame() picks PNG or raw bytes from the block's information and length. The functions that
 * add rows append label and value pairs to a Rows the caller owns, in the order in which they are
 * to show, and print_table() measures the whole list before it prints the first row. Nothing is
 * kept between calls, so rows from several sources can be joined in one table.
 */
#include "report.h"

#include <cctype>
#include <cstdio>
#include <fstream>
#include <ostream>

#ifndef ZQGEV_CLI_SLIM
#include "png_writer.h"
#endif

namespace zqgev::tools {

#ifndef ZQGEV_CLI_SLIM
std::filesystem::path save_frame(const std::filesystem::path &dir, uint64_t index,
				 const Frame &f)
{
	return save_frame(dir, index, f.info, f.data);
}

std::filesystem::path save_frame(const std::filesystem::path &dir, uint64_t index,
				 const GevBlockInfo &i, std::span<const uint8_t> data)
{
	char name[32];
	// A block that fails any of these tests is saved as raw bytes instead of being refused. A
	// Mono16 block of 640 x 480 needs 614400 bytes: with one byte less it becomes a .bin file. The
	// format is checked before bytes_per_pixel() is asked about it.
	bool image = i.size_x != 0xFFFFFFFFu && png_supported(i.pixel_format) && i.size_x &&
		     i.size_y &&
		     data.size() >= size_t(i.size_x) * i.size_y * bytes_per_pixel(i.pixel_format);
	// Pads to six digits, and larger numbers just grow: 42 gives frame-000042.png. The longest
	// name, with a 20-digit index, takes 31 of the 32 bytes including its terminator.
	std::snprintf(name, sizeof name, "frame-%06llu.%s",
		      static_cast<unsigned long long>(index), image ? "png" : "bin");
	std::filesystem::path p = dir / name;
	if (image) {
		write_png(p.string(), i.size_x, i.size_y, i.pixel_format, data);
	} else {
		std::ofstream o(p, std::ios::binary);
		o.write(reinterpret_cast<const char *>(data.data()),
			static_cast<std::streamsize>(data.size()));
		if (!o)
			throw Error("cannot write " + p.string());
	}
	return p;
}
#endif

void print_table(std::ostream &out, const std::string &title, const Rows &rows)
{
	size_t w = 0, v = 0;
	for (const auto &r : rows) {
		w = std::max(w, r.first.size());
		v = std::max(v, r.second.size());
	}
	// The 7 counts the borders of a row: two characters on the left, three between the columns,
	// two on the right. Columns of 11 and 3 give a rule of 21.
	std::string rule(w + v + 7, '-');
	out << title << "\n" << rule << "\n";
	for (const auto &r : rows) {
		// An empty label makes the row a separator; its value is not printed.
		if (r.first.empty()) {
			out << rule << "\n";
			continue;
		}
		out << "| " << r.first << std::string(w - r.first.size(), ' ') << " | "
		    << std::string(v - r.second.size(), ' ') << r.second << " |\n";
	}
	out << rule << "\n";
}

// Rounds as printf does: 29.97 with one digit gives "30.0". Text beyond 63 characters is cut off
// by the buffer.
std::string fixed(double v, int digits)
{
	char b[64];
	std::snprintf(b, sizeof b, "%.*f", digits, v);
	return b;
}

// Appends the frame and block counts, a separator, then the packet counts. The first value reads
// "98 of 100" when a number of frames was asked for, and "98" when asked() is 0.
void add_frame_rows(Rows &rows, const Accounting &a)
{
	auto n = [](uint64_t v) { return std::to_string(v); };
	// Frames read: reads that returned a block, of the frames asked for.
	rows.push_back({"Frames read", n(a.delivered()) + (a.asked() ? " of " + n(a.asked()) : "")});
	rows.push_back({"Frames complete", n(a.complete())});
	rows.push_back({"Frames incomplete", n(a.incomplete())});
	rows.push_back({"Frames invalid", n(a.invalid())});
	rows.push_back({"Read errors", n(a.read_errors())});
	rows.push_back({"Blocks lost (gaps in the block ids read)", n(a.gap_blocks())});
	rows.push_back({"Blocks lost (module, before the frames read)", n(a.module_lost_blocks())});
	rows.push_back({"Frames out of sequence", n(a.out_of_sequence())});
	rows.push_back({"Read time-outs", n(a.timeouts())});
	rows.push_back({"", ""});
	// requested_packets of the block information counts the packets asked
	// for whose first copy never came; late_packets those whose first copy
	// came after all.  In a complete frame requested = resent.
	rows.push_back({"Packets requested, first copy never came", n(a.requested_packets())});
	rows.push_back({"Packets requested, first copy came late", n(a.late_packets())});
	rows.push_back({"Retransmitted packets received", n(a.resent_packets())});
	rows.push_back({"Packets missing in incomplete frames", n(a.missing_packets())});
}

// A negative fps_sum, the default, means that no sum was given, and the rate then comes from the
// statistics themselves. Otherwise the mean is shown: a sum of 120 over 4 cameras gives 30.00 fps.
// With more than one camera the labels change too, since the module's counts cover all slots.
void add_statistics_rows(Rows &rows, const Statistics &st, unsigned cameras, double fps_sum)
{
	auto n = [](uint64_t v) { return std::to_string(v); };
	const char *m = cameras > 1 ? " (module statistics, all slots)" : " (module statistics)";
	rows.push_back({std::string("Blocks handed over") + m, n(st.block_count)});
	rows.push_back({std::string("Blocks lost") + m, n(st.lost_blocks)});
	rows.push_back({std::string("Packets lost") + m, n(st.lost_packets)});
	rows.push_back({std::string("Blocks the camera reported dropped") + m,
			n(st.device_dropped_blocks)});
	// A block counted here may still come complete: its packets that
	// came while no buffer was free are asked for again.
	rows.push_back({std::string("Blocks that found no free buffer") + m,
			n(st.no_buffer_blocks)});
	double fps = fps_sum >= 0 ? fps_sum / cameras : st.frame_rate();
	rows.push_back({cameras > 1 ? "Frame rate (statistics, per camera)" : "Frame rate (statistics)",
			fixed(fps, 2) + " fps"});
	rows.push_back({cameras > 1 ? "Frame time (statistics windows, summed)"
				    : "Frame time (statistics window)",
			n(st.frame_time_ms) + " ms for " + n(st.frame_count) + " frames"});
}

void add_camsim_rows(Rows &rows, const camsim::Counters &c, const std::string &prefix)
{
	auto n = [](uint64_t v) { return std::to_string(v); };
	struct Who {
		const std::string &p;
		// Joins the prefix and a label written in lower case. Without a prefix the label starts
		// the row, so it gets a capital: "Blocks sent", but "camsim blocks sent".
		std::string operator+(std::string s) const
		{
			// The cast to unsigned char is needed because toupper is undefined for negative
			// values, which a plain char can hold.
			if (p.empty() && !s.empty())
				s[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(s[0])));
			return p + s;
		}
	} who{prefix};
	rows.push_back({who + "blocks sent", n(c.blocks)});
	rows.push_back({who + "packets sent (all transmissions)", n(c.packets_sent)});
	rows.push_back({who + "packets dropped (leaders, trailers)",
			n(c.packets_dropped) + " (" + n(c.leaders_dropped) + ", " +
				n(c.trailers_dropped) + ")"});
	rows.push_back({who + "packets reordered / duplicated",
			n(c.packets_reordered) + " / " + n(c.packets_duplicated)});
	// An indented label refers to the row just above it ("of them"), so the two must stay together
	// when rows are moved or added.
	rows.push_back({"  of them sent after their block's trailer", n(c.packets_past_trailer)});
	rows.push_back({who + "blocks sent after the next block", n(c.blocks_swapped)});
	rows.push_back({who + "blocks wholly lost", n(c.blocks_dropped)});
	rows.push_back({who + "resend commands" + (prefix.empty() ? "" : " received"),
			n(c.resend_commands)});
	rows.push_back({"  packet ids they asked for", n(c.packets_asked)});
	rows.push_back({who + "packets resent", n(c.packets_resent)});
	rows.push_back({"  of them leaders", n(c.leaders_resent)});
	rows.push_back({who + "resent packets lost (resend loss)", n(c.resends_dropped)});
	rows.push_back({who + "ids asked for past their block's end", n(c.beyond_block)});
	rows.push_back({who + "commands for blocks no longer held or past the end", n(c.unavailable)});
	rows.push_back({who + "other GVCP commands (ignored)", n(c.other_commands)});
}

void print_verdict(std::ostream &out, const Accounting &a, uint64_t allow_loss,
		   const std::string &ok_note)
{
	out << a.verdict(allow_loss, ok_note) << "\n";
}

// A run of zero seconds shows rates of 0 instead of dividing by it. A megabyte is 1e6 bytes here:
// 300 frames with 92160000 bytes in 10 s give "30.0 fps, 9.22 MB/s".
void add_throughput_rows(Rows &rows, double seconds, uint64_t frames, uint64_t bytes)
{
	rows.push_back({"Wall time", fixed(seconds, 2) + " s"});
	rows.push_back({"Throughput (frames delivered)",
			fixed(seconds > 0 ? frames / seconds : 0, 1) + " fps, " +
				fixed(seconds > 0 ? bytes / seconds / 1e6 : 0, 2) + " MB/s"});
}

std::string progress_note(const RunningFigures &r)
{
	return fixed(r.fps(), 1) + " fps, " + fixed(r.megabytes_per_second(), 2) + " MB/s, " +
	       std::to_string(r.losses) + (r.losses == 1 ? " loss" : " losses");
}

// Takes a fraction, not a percentage: 0.0123 gives "1.23 %".
std::string percent(double p) { return fixed(p * 100, 2) + " %"; }

} // namespace zqgev::tools
