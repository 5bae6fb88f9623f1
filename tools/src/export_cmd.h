// zqgev export: a recording into image files, and its index as JSON or CSV.
#pragma once

#include <iosfwd>
#include <string>

#include "command.h"

namespace zqgev::tools {

struct ExportOptions {
	std::string dir; // the recording
	std::string out; // image files go here (made when missing)
	std::string camera; // a camera's number in the recording or its name
	std::string frames; // "A-B", "A-", "A": positions among the chosen frames
	std::string format = "png"; // png, tiff, raw
	std::string index; // json or csv: printed to standard output
	unsigned threads = 4;
};

// 0 when every chosen frame was exported, 1 when something failed, 2 for
// bad options (one "zqgev export: ..." line on err).
int run_export(const ExportOptions &o, std::ostream &out, std::ostream &err);
// Registers the subcommand and its options on app; run runs it.
void add_export_command(CLI::App &app, Runner &run);

} // namespace zqgev::tools
