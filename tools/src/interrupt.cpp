/*
 * Catches SIGINT and SIGTERM by setting one static flag, which the constructor clears first, and
 * puts the previous handlers back in the destructor.
 */
#include "interrupt.h"

namespace zqgev::tools {

std::atomic<bool> StopOnSignal::flag_{false};

StopOnSignal::StopOnSignal()
{
	flag_ = false;
	struct sigaction sa {};
	sa.sa_handler = [](int) { flag_.store(true); };
	sigemptyset(&sa.sa_mask);
	sa.sa_flags = 0; // no SA_RESTART: a waiting read returns
	sigaction(SIGINT, &sa, &old_int_);
	sigaction(SIGTERM, &sa, &old_term_);
}

StopOnSignal::~StopOnSignal()
{
	sigaction(SIGINT, &old_int_, nullptr);
	sigaction(SIGTERM, &old_term_, nullptr);
}

} // namespace zqgev::tools
