// A progress bar on standard error: redrawn in place on a terminal, a line
// every few seconds at most otherwise.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace zqgev::tools {

class Progress {
public:
	Progress(uint64_t total, bool enabled);
	~Progress();
	void update(uint64_t done, const std::string &note = {});
	// Whether update draws anything at all: callers skip building the note.
	bool shown() const { return enabled_ && !finished_; }
	void finish();
	// Clears a bar drawn in place, so that a message starts on a clean line.
	void clear();

private:
	uint64_t total_;
	bool enabled_, tty_, finished_ = false, drawn_ = false;
	std::chrono::steady_clock::time_point last_draw_{};
};

} // namespace zqgev::tools
