// A progress bar on standard error: redrawn in place on a terminal, a line
// per tenth of the way otherwise.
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
	void finish();

private:
	uint64_t total_;
	bool enabled_, tty_, finished_ = false;
	uint64_t last_tenth_ = 0;
	std::chrono::steady_clock::time_point last_draw_{};
};

} // namespace zqgev::tools
