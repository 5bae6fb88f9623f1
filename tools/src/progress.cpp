/*
 * Shows how far a run has come on standard error, in one of two ways fixed at construction by
 * whether that stream is a terminal. A terminal gets one line redrawn in place, a pipe or log gets
 * whole lines spaced by kLinePeriod. Calls to update() share last_draw_ to limit their rate, and
 * drawn_ tells clear() and finish() whether there is a line to wipe or end. After finish(), which
 * the destructor also calls, update() draws nothing.
 */
#include "progress.h"

#include <unistd.h>

#include <cstdio>

namespace zqgev::tools {

namespace {

// A log or a pipe gets a line at most this often.
constexpr auto kLinePeriod = std::chrono::seconds(5);

} // namespace

Progress::Progress(uint64_t total, bool enabled)
	: total_(total), enabled_(enabled), tty_(isatty(STDERR_FILENO) == 1),
	  last_draw_(std::chrono::steady_clock::now())
{
}

Progress::~Progress() { finish(); }

void Progress::update(uint64_t done, const std::string &note)
{
	if (!enabled_ || finished_)
		return;
	auto now = std::chrono::steady_clock::now();
	if (!tty_) {
		if (now - last_draw_ < kLinePeriod)
			return;
		last_draw_ = now;
		if (total_)
			std::fprintf(stderr, "%llu/%llu frames  %s\n",
				     static_cast<unsigned long long>(done),
				     static_cast<unsigned long long>(total_), note.c_str());
		else
			std::fprintf(stderr, "%llu frames  %s\n",
				     static_cast<unsigned long long>(done), note.c_str());
		std::fflush(stderr);
		return;
	}
	// With a known total, done >= total skips the 50 ms limit, so that the full bar still appears.
	if (now - last_draw_ < std::chrono::milliseconds(total_ ? 50 : 200) &&
	    (total_ == 0 || done < total_))
		return;
	last_draw_ = now;
	drawn_ = true;
	if (total_ == 0) { // open-ended: a count
		std::fprintf(stderr, "\r%llu frames  %s\033[K",
			     static_cast<unsigned long long>(done), note.c_str());
	} else {
		const int width = 40;
		// Clamped to total_, so that fill stays within the width: 25 of 100 gives 10 marks and 30
		// dots.
		int fill = static_cast<int>((done > total_ ? total_ : done) * width / total_);
		std::string bar(static_cast<size_t>(fill), '#');
		bar.append(static_cast<size_t>(width - fill), '.');
		std::fprintf(stderr, "\r[%s] %llu/%llu frames  %s\033[K", bar.c_str(),
			     static_cast<unsigned long long>(done),
			     static_cast<unsigned long long>(total_), note.c_str());
	}
	std::fflush(stderr);
}

void Progress::clear()
{
	if (enabled_ && tty_ && drawn_ && !finished_) {
		std::fputs("\r\033[K", stderr);
		std::fflush(stderr);
	}
}

void Progress::finish()
{
	if (enabled_ && tty_ && drawn_ && !finished_) {
		std::fputc('\n', stderr);
		std::fflush(stderr);
	}
	finished_ = true;
}

} // namespace zqgev::tools
