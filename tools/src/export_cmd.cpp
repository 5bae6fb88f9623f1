/*
 * Turns a recording into image files, a printed index, or both. The options are checked first,
 * then the recording is opened and the frames picked by camera and position. Those frames are
 * written out before the index is printed, since the index names each frame's file. JSON and CSV
 * draw on one ordered list of fields, so keys and columns cannot drift apart. Option mistakes end
 * with 2 and failures with 1. Parsing the command line only stores a runner; the export happens
 * when that runner is called.
 */
#include "export_cmd.h"

#include <CLI/CLI.hpp>
#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <vector>

#include "image_writer.h"
#include "zqgev/recording.h"
#include "zqgev/zqgev.h"

namespace zqgev::tools {

namespace {

constexpr const char *kName = "zqgev export: ";

// Takes the whole text or nothing: "12" gives 12, while "", "12x", "-1", " 12" and a value beyond
// 64 bits give nullopt.
std::optional<uint64_t> number(std::string_view t)
{
	uint64_t v = 0;
	auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
	if (ec != std::errc() || end != t.data() + t.size() || t.empty())
		return std::nullopt;
	return v;
}

// Both ends are included; the defaults cover every position.
struct Range {
	uint64_t first = 0, last = UINT64_MAX;
};

// "5-9" gives 5 to 9, "5-" leaves last at UINT64_MAX, "5" sets both ends to 5 and an empty text
// selects everything. "-5" fails because nothing stands before the dash, and "9-5" because it runs
// backwards.
std::optional<Range> parse_range(const std::string &t)
{
	if (t.empty())
		return Range{};
	size_t dash = t.find('-');
	Range r;
	if (dash == std::string::npos) {
		auto v = number(t);
		if (!v)
			return std::nullopt;
		r.first = r.last = *v;
		return r;
	}
	auto a = number(std::string_view(t).substr(0, dash));
	if (!a)
		return std::nullopt;
	r.first = *a;
	if (dash + 1 < t.size()) {
		auto b = number(std::string_view(t).substr(dash + 1));
		if (!b || *b < *a)
			return std::nullopt;
		r.last = *b;
	}
	return r;
}

// Bytes from 0x80 up pass unchanged, so UTF-8 names stay UTF-8. The loop variable is unsigned for
// that reason: as a negative char such a byte would pass the test for control characters.
std::string json_string(const std::string &s)
{
	std::string o = "\"";
	for (unsigned char c : s) {
		if (c == '"' || c == '\\') {
			o += '\\';
			o += static_cast<char>(c);
		} else if (c < 0x20) {
			char b[8];
			std::snprintf(b, sizeof b, "\\u%04x", c);
			o += b;
		} else {
			o += static_cast<char>(c);
		}
	}
	return o + "\"";
}

// Quotes only where a comma, quote or newline demands it, and doubles the inner quotes: a"b
// becomes "a""b".
std::string csv_field(const std::string &s)
{
	if (s.find_first_of(",\"\n") == std::string::npos)
		return s;
	std::string o = "\"";
	for (char c : s)
		o += c == '"' ? std::string("\"\"") : std::string(1, c);
	return o + "\"";
}

// digits is a minimum width: 1 with 4 digits gives 0x0001, and a longer value is not cut.
std::string hex(uint32_t v, int digits)
{
	char b[16];
	std::snprintf(b, sizeof b, "0x%0*X", digits, v);
	return b;
}

// One frame's fields in a fixed order: the JSON keys and the CSV columns.
struct Field {
	const char *name;
	std::string value;
	// JSON quotes the value when this is true; otherwise it goes out bare, with null for an empty
	// one. CSV ignores it.
	bool text;
};

// The order here is the output order in both formats. f.camera must index r.cameras(). Geometry
// and pixel format stay empty for a frame that is no image, so a reader can tell "does not apply"
// from zero.
std::vector<Field> fields(const Recording &r, const RecordedFrame &f, const std::string &file)
{
	const GevBlockInfo &i = f.info;
	const RecordedCamera &c = r.cameras()[f.camera];
	bool image = f.is_image();
	auto n = [](uint64_t v) { return std::to_string(v); };
	return {
		{"sequence", n(f.sequence), false},
		{"camera", n(f.camera), false},
		{"camera_name", c.name, true},
		{"slot", n(c.slot), false},
		{"block_id", n(i.block_id), false},
		{"timestamp", n(i.timestamp), false},
		{"host_time_ns", n(f.host_time_ns), false},
		{"status", f.outcome == Outcome::incomplete ? "incomplete" : "ok", true},
		{"payload_type", hex(i.payload_type, 4), true},
		{"pixel_format", image ? pixel_format_name(i.pixel_format) : "", true},
		{"width", image ? n(i.size_x) : "", false},
		{"height", image ? n(i.size_y) : "", false},
		{"offset_x", image ? n(i.offset_x) : "", false},
		{"offset_y", image ? n(i.offset_y) : "", false},
		{"padding_x", n(i.padding_x), false},
		{"padding_y", n(i.padding_y), false},
		{"size", n(f.size), false},
		{"missing_packets", n(i.missing_packets), false},
		{"lost_blocks_before", n(i.lost_blocks_before), false},
		{"resent_packets", n(i.resent_packets), false},
		{"chunk_length", n(i.chunk_length), false},
		{"chunk_layout_id", hex(i.chunk_layout_id, 8), true},
		{"file", file, true},
	};
}

} // namespace

int run_export(const ExportOptions &o, std::ostream &out, std::ostream &err)
{
	// Returns the exit status for bad options, so a check can report and leave in one statement.
	auto bad = [&](const std::string &what) {
		err << kName << what << "\n";
		return 2;
	};
	if (o.out.empty() && o.index.empty())
		return bad("nothing to do: give --out DIR for image files, --index json|csv for the "
			   "index, or both");
	if (!o.index.empty() && o.index != "json" && o.index != "csv")
		return bad("--index takes json or csv, not " + o.index);
	auto format = parse_image_format(o.format);
	if (!format)
		return bad("--format takes png, tiff or raw, not " + o.format);
	auto range = parse_range(o.frames);
	if (!range)
		return bad("--frames takes A-B, A- or A (positions from 0), not " + o.frames);

	// Held by pointer so that the constructor's Error can be caught here while the recording
	// outlives the try block.
	std::unique_ptr<Recording> rec;
	try {
		rec = std::make_unique<Recording>(o.dir);
	} catch (const Error &e) {
		err << kName << e.what() << "\n";
		return 1;
	}
	std::optional<unsigned> camera;
	// A number in range wins over a name. With two cameras, "1" is the second one, but "7" is out
	// of range and is then looked up as a name; the first camera of that name is taken.
	if (!o.camera.empty()) {
		if (auto n = number(o.camera); n && *n < rec->cameras().size())
			camera = static_cast<unsigned>(*n);
		for (size_t i = 0; !camera && i < rec->cameras().size(); i++)
			if (rec->cameras()[i].name == o.camera)
				camera = static_cast<unsigned>(i);
		if (!camera) {
			std::string names;
			for (size_t i = 0; i < rec->cameras().size(); i++)
				names += (i ? ", " : "") + std::to_string(i) + " (" +
					 rec->cameras()[i].name + ")";
			return bad("the recording has no camera " + o.camera + "; it has " + names);
		}
	}
	if (rec->damaged_entries())
		err << kName << "warning: " << rec->damaged_entries()
		    << " damaged index entries left out\n";

	// These pointers refer to entries in rec->frames(), so rec has to stay alive and unchanged
	// until the index is printed.
	std::vector<const RecordedFrame *> chosen;
	uint64_t pos = 0;
	for (const RecordedFrame &f : rec->frames()) {
		if (camera && f.camera != *camera)
			continue;
		// pos advances only for frames of the chosen camera, so "0-1" means that camera's first
		// two frames, whatever their sequence numbers.
		if (pos >= range->first && pos <= range->last)
			chosen.push_back(&f);
		pos++;
	}

	// Creates the last path component only; a missing parent is an error, an existing path is
	// accepted.
	if (!o.out.empty() && ::mkdir(o.out.c_str(), 0755) != 0 && errno != EEXIST) {
		err << kName << "cannot create " << o.out << ": " << std::strerror(errno) << "\n";
		return 1;
	}
	ImageWriter::Options wo;
	wo.threads = std::max(1u, o.threads);
	ImageWriter writer(wo);
	// One entry for each chosen frame, under the same k. Without --out the names stay empty, and
	// so does the index's file field.
	std::vector<std::string> files(chosen.size());
	// Indexed by the ImageFormat value; the summary below relies on the order PNG, TIFF, raw.
	uint64_t by_format[3] = {};
	std::vector<uint8_t> bytes;
	for (size_t k = 0; k < chosen.size() && !o.out.empty(); k++) {
		const RecordedFrame &f = *chosen[k];
		// Decided frame by frame, so one export can mix file types when the requested format
		// cannot hold some of the frames.
		ImageFormat fmt = format_for(*format, f.is_image(), f.info.pixel_format);
		char name[96];
		// Camera 1, sequence 42 and block 7 as PNG give cam1_000042_block7.png. The camera and
		// sequence numbers keep names apart when block ids repeat.
		std::snprintf(name, sizeof name, "cam%u_%06llu_block%llu.%s", unsigned(f.camera),
			      static_cast<unsigned long long>(f.sequence),
			      static_cast<unsigned long long>(f.info.block_id), extension(fmt));
		files[k] = o.out + "/" + name;
		try {
			// A frame that cannot be read ends the export here, before any index is printed.
			rec->read(f, bytes);
		} catch (const Error &e) {
			err << kName << e.what() << "\n";
			return 1;
		}
		writer.push(files[k], fmt, f.info.size_x, f.info.size_y, f.info.pixel_format, bytes,
			    true);
		by_format[static_cast<int>(fmt)]++;
	}
	// Has to come before stats(): until the queue is written out, the written and failed counts
	// are not final.
	writer.close();
	ImageWriterStats st = writer.stats();

	if (o.index == "json") {
		out << "[";
		for (size_t k = 0; k < chosen.size(); k++) {
			out << (k ? ",\n " : "\n ") << "{";
			bool first = true;
			for (const Field &fl : fields(*rec, *chosen[k], files[k])) {
				out << (first ? "" : ", ") << json_string(fl.name) << ": ";
				first = false;
				if (fl.text)
					out << json_string(fl.value);
				else
					out << (fl.value.empty() ? "null" : fl.value);
			}
			out << "}";
		}
		// With no frames the output is still valid JSON, "[]".
		out << (chosen.empty() ? "]\n" : "\n]\n");
	} else if (o.index == "csv") {
		// A blank frame serves only to obtain the column names, so the header appears even when no
		// frame was chosen.
		RecordedFrame none;
		bool header = true;
		for (const Field &fl : fields(*rec, none, "")) {
			out << (header ? "" : ",") << fl.name;
			header = false;
		}
		out << "\n";
		for (size_t k = 0; k < chosen.size(); k++) {
			bool first = true;
			for (const Field &fl : fields(*rec, *chosen[k], files[k])) {
				out << (first ? "" : ",") << csv_field(fl.value);
				first = false;
			}
			out << "\n";
		}
	}
	if (!o.out.empty()) {
		// With an index on standard output the summary moves to err, so that a program reading the
		// index sees nothing else.
		std::ostream &say = o.index.empty() ? out : err;
		say << "exported " << st.written << " of " << chosen.size() << " frames to " << o.out
		    << " (" << by_format[0] << " PNG, " << by_format[1] << " TIFF, " << by_format[2]
		    << " raw)\n";
		if (st.failed) {
			err << kName << st.failed << " frames not written: " << st.first_error << "\n";
			return 1;
		}
	}
	return 0;
}

// CLI11 fills the options while parsing, after this function has returned, hence the shared
// ownership. run is captured by reference and must outlive the parse.
void add_export_command(CLI::App &app, Runner &run)
{
	auto o = std::make_shared<ExportOptions>();
	CLI::App *e = app.add_subcommand(
		"export", "Turn a recording (grab --record DIR) into image files, one camera or a "
			  "range of frames, and print its index as JSON or CSV");
	e->add_option("dir", o->dir, "the recording's directory")->required();
	e->add_option("--out", o->out, "write the frames as files into this directory");
	e->add_option("--format", o->format,
		      "png (8-bit colour from Bayer, 16-bit grey), tiff (lossless: 16-bit, raw "
		      "Bayer with its pattern), raw (the bytes as recorded); frames the format "
		      "cannot hold go out as tiff or raw")
		->capture_default_str();
	e->add_option("--camera", o->camera, "only this camera: its number in the recording or name");
	e->add_option("--frames", o->frames,
		      "only these frames, counted from 0 among the chosen camera's: A-B, A- or A");
	e->add_option("--index", o->index, "print the index of the chosen frames: json or csv");
	e->add_option("--threads", o->threads, "image writer threads")->capture_default_str();
	e->footer("Exit status: 0 every chosen frame exported; 1 a recording or write failure; "
		  "2 bad options.");
	e->callback([o, &run] { run = [o] { return run_export(*o, std::cout, std::cerr); }; });
}

} // namespace zqgev::tools
