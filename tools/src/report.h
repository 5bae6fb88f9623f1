// Counting frames, saving them, and the summary table.
#pragma once

#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <string>
#include <utility>
#include <vector>

#include "zqgev/zqgev.h"

namespace zqgev::tools {

struct Tally {
	uint64_t frames = 0; // reads that returned a block
	uint64_t complete = 0, incomplete = 0, invalid = 0, errors = 0;
	uint64_t timeouts = 0;
	uint64_t requested = 0, resent = 0, late = 0; // from the block information
	uint64_t missing_packets = 0;
	void add(const Frame &f);
};

// Writes a frame to dir as frame-NNNNNN.png (images in a format PNG can
// hold) or frame-NNNNNN.bin; returns the path.  Throws zqgev::Error.
// Not in the slim build, which has no libpng.
#ifndef ZQGEV_CLI_SLIM
std::filesystem::path save_frame(const std::filesystem::path &dir, uint64_t index,
				 const Frame &f);
#endif

using Rows = std::vector<std::pair<std::string, std::string>>;
void print_table(std::ostream &out, const std::string &title, const Rows &rows);

std::string percent(double p);
std::string fixed(double v, int digits);

} // namespace zqgev::tools
