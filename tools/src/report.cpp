/*
 * Keeps the frame counts of a run, saves frames to disk and formats text for a summary. Tally::add
 * sorts each read by its outcome, save_frame chooses between PNG and raw bytes, and print_table
 * lays out pairs of label and value. fixed and percent turn numbers into text.
 */
#include "report.h"

#include <cstdio>
#include <fstream>
#include <ostream>

#ifndef ZQGEV_CLI_SLIM
#include "png_writer.h"
#endif

namespace zqgev::tools {

void Tally::add(const Frame &f)
{
	switch (f.outcome) {
	case Outcome::ok:
		complete++;
		break;
	case Outcome::incomplete:
		incomplete++;
		break;
	case Outcome::invalid:
		invalid++;
		break;
	case Outcome::timeout:
	case Outcome::stopped:
		// These reads brought no block, so neither frames nor the packet counts may change.
		timeouts++;
		return;
	case Outcome::error:
		errors++;
		break;
	}
	frames++;
	requested += f.info.requested_packets;
	resent += f.info.resent_packets;
	late += f.info.late_packets;
	missing_packets += f.info.missing_packets;
}

#ifndef ZQGEV_CLI_SLIM
std::filesystem::path save_frame(const std::filesystem::path &dir, uint64_t index,
				 const Frame &f)
{
	char name[32];
	const GevBlockInfo &i = f.info;
	// Tests beforehand what write_png would refuse, so a frame with a zero side or too little data
	// is saved as raw bytes instead of throwing.
	bool image = f.is_image() && png_supported(i.pixel_format) && i.size_x && i.size_y &&
		     f.data.size() >= size_t(i.size_x) * i.size_y * bytes_per_pixel(i.pixel_format);
	std::snprintf(name, sizeof name, "frame-%06llu.%s",
		      static_cast<unsigned long long>(index), image ? "png" : "bin");
	std::filesystem::path p = dir / name;
	if (image) {
		write_png(p.string(), i.size_x, i.size_y, i.pixel_format, f.data);
	} else {
		std::ofstream o(p, std::ios::binary);
		o.write(reinterpret_cast<const char *>(f.data.data()),
			static_cast<std::streamsize>(f.data.size()));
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
	// The 7 is the borders and spaces around the two columns: widths 6 and 5 give a rule of 18.
	std::string rule(w + v + 7, '-');
	out << title << "\n" << rule << "\n";
	for (const auto &r : rows) {
		// An empty label stands for a rule across the table; its value is not printed.
		if (r.first.empty()) {
			out << rule << "\n";
			continue;
		}
		out << "| " << r.first << std::string(w - r.first.size(), ' ') << " | "
		    << std::string(v - r.second.size(), ' ') << r.second << " |\n";
	}
	out << rule << "\n";
}

std::string fixed(double v, int digits)
{
	char b[64];
	std::snprintf(b, sizeof b, "%.*f", digits, v);
	return b;
}

// Takes a fraction: 0.1234 gives 12.34 %.
std::string percent(double p) { return fixed(p * 100, 2) + " %"; }

} // namespace zqgev::tools
