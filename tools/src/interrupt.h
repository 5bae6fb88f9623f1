// SIGINT and SIGTERM end a run the same way in every subcommand: while a
// StopOnSignal lives, they set a flag that the run's loops watch (and a
// blocking call of the thread that took the signal returns with EINTR),
// so that the run stops its slot, prints its summary and exits 130.
#pragma once

#include <atomic>
#include <csignal>

namespace zqgev::tools {

class StopOnSignal {
public:
	StopOnSignal();
	~StopOnSignal();
	StopOnSignal(const StopOnSignal &) = delete;
	StopOnSignal &operator=(const StopOnSignal &) = delete;

	static bool requested() { return flag_.load(); }
	static const std::atomic<bool> &flag() { return flag_; }

private:
	static std::atomic<bool> flag_;
	struct sigaction old_int_ {}, old_term_{};
};

} // namespace zqgev::tools
