// Counting frames, saving them, and the summary table.
#pragma once

#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "camsim/camsim.h"
#include "zqgev/accounting.h"
#include "zqgev/session.h"
#include "zqgev/zqgev.h"

namespace zqgev::tools {

// Writes a frame to dir as frame-NNNNNN.png (images in a format PNG can
// hold) or frame-NNNNNN.bin; returns the path.  Throws zqgev::Error.
// Not in the slim build, which has no libpng.
#ifndef ZQGEV_CLI_SLIM
std::filesystem::path save_frame(const std::filesystem::path &dir, uint64_t index,
				 const Frame &f);
// The same for a frame's information and its bytes where they lie (a
// block the module lends).
std::filesystem::path save_frame(const std::filesystem::path &dir, uint64_t index,
				 const GevBlockInfo &info, std::span<const uint8_t> data);
#endif

using Rows = std::vector<std::pair<std::string, std::string>>;
void print_table(std::ostream &out, const std::string &title, const Rows &rows);

// The rows of an accounting (frames, lost blocks, the packets of the
// block information) and of the module's statistics, each saying what it
// counts.  `what` names the counted frames in the first row's value.
void add_frame_rows(Rows &rows, const Accounting &a);
void add_statistics_rows(Rows &rows, const Statistics &st, unsigned cameras = 1,
			 double fps_sum = -1);

// camsim's own counts, each saying what it counts; `who` starts each
// first-level row (e.g. "camsim ").
void add_camsim_rows(Rows &rows, const camsim::Counters &c, const std::string &who);

// The last line of a run: Accounting::verdict().
void print_verdict(std::ostream &out, const Accounting &a, uint64_t allow_loss,
		   const std::string &ok_note = {});
// Wall time and throughput of a run.
void add_throughput_rows(Rows &rows, double seconds, uint64_t frames, uint64_t bytes);
// "29.9 fps, 9.19 MB/s, 0 losses": what a progress line shows.
std::string progress_note(const RunningFigures &r);

std::string percent(double p);
std::string fixed(double v, int digits);

} // namespace zqgev::tools
