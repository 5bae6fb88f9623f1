/*
 * Reports the progress of a run on standard error, in a form chosen at construction by whether
 * that is a terminal. update may be called for each frame, as it limits its own output by time or
 * by tenths. finish ends the line and turns later updates into no-ops; the destructor calls it
 * too.
 */
#include "progress.h"

#include <unistd.h>

#include <cstdio>

namespace zqgev::tools {

Progress::Progress(uint64_t total, bool enabled)
	: total_(total), enabled_(enabled), tty_(isatty(STDERR_FILENO) == 1)
{
}

Progress::~Progress() { finish(); }

void Progress::update(uint64_t done, const std::string &note)
{
	if (!enabled_ || finished_)
		return;
	if (total_ == 0) { // open-ended: a count
		auto now = std::chrono::steady_clock::now();
		if (now - last_draw_ < std::chrono::milliseconds(200))
			return;
		last_draw_ = now;
		std::fprintf(stderr, tty_ ? "\r%llu frames  %s\033[K" : "%llu frames  %s\n",
			     static_cast<unsigned long long>(done), note.c_str());
		return;
	}
	if (tty_) {
		auto now = std::chrono::steady_clock::now();
		// The last update skips the time limit, so the bar ends full.
		if (done < total_ && now - last_draw_ < std::chrono::milliseconds(50))
			return;
		last_draw_ = now;
		const int width = 40;
		// 30 of 120 frames give 30 * 40 / 120 = 10 marks and 30 dots.
		int fill = static_cast<int>(done * width / total_);
		std::string bar(static_cast<size_t>(fill), '#');
		bar.append(static_cast<size_t>(width - fill), '.');
		std::fprintf(stderr, "\r[%s] %llu/%llu frames  %s\033[K", bar.c_str(),
			     static_cast<unsigned long long>(done),
			     static_cast<unsigned long long>(total_), note.c_str());
	} else {
		uint64_t tenth = done * 10 / total_;
		// A jump over several tenths prints one line: going from 5 to 45 of 100 shows only the 45.
		if (tenth > last_tenth_) {
			last_tenth_ = tenth;
			std::fprintf(stderr, "%llu/%llu frames  %s\n",
				     static_cast<unsigned long long>(done),
				     static_cast<unsigned long long>(total_), note.c_str());
		}
	}
	std::fflush(stderr);
}

void Progress::finish()
{
	if (enabled_ && tty_ && !finished_)
		std::fputc('\n', stderr);
	finished_ = true;
}

} // namespace zqgev::tools
