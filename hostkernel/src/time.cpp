// SPDX-License-Identifier: GPL-2.0
//
// Jiffies (HZ 250 over the host's monotonic clock) and the wall clock.
#include <time.h>

#include "internal.h"

#include <linux/jiffies.h>
#include <linux/time64.h>
#include <linux/timekeeping.h>

namespace hk::detail {

namespace {

using Clock = std::chrono::steady_clock;
// At HZ 250 this is 4,000,000 ns, or 4 ms.
constexpr auto kTick = std::chrono::nanoseconds(NSEC_PER_SEC / HZ);

const Clock::time_point &boot()
{
	// Fixed by the first call; jiffies and monotonic time both count from here.
	static const Clock::time_point t = Clock::now();
	return t;
}

struct WallClock {
	// Guards the fields below. While set is false, the host's real time is used.
	std::mutex m;
	bool set = false;
	// The wall time at the moment set_at.
	s64 base_ns = 0;
	Clock::time_point set_at;
};

WallClock &wall()
{
	static auto *w = new WallClock;
	return *w;
}

s64 host_real_ns()
{
	struct timespec ts;
	clock_gettime(CLOCK_REALTIME, &ts);
	return (s64)ts.tv_sec * NSEC_PER_SEC + ts.tv_nsec;
}

// Ticks the harness has moved the clocks ahead (advance_jiffies).
std::atomic<long> &ahead()
{
	static std::atomic<long> a{0};
	return a;
}

// While the harness holds time, the monotonic clocks stand at the moment
// it took hold (plus what advance_jiffies added); -1: they run.
std::atomic<s64> &held_at()
{
	static std::atomic<s64> h{-1};
	return h;
}

// A module is loaded well after boot: the monotonic clocks start at 300 s
// (jiffies too start 300 s before their wrap).
constexpr s64 kUptimeNs = 300 * NSEC_PER_SEC;

s64 running_mono_ns()
{
	return kUptimeNs + std::chrono::duration_cast<std::chrono::nanoseconds>(
				   Clock::now() - boot())
				   .count();
}

s64 mono_ns()
{
	s64 held = held_at().load();
	s64 base = held >= 0 ? held : running_mono_ns();

	return base + std::chrono::duration_cast<std::chrono::nanoseconds>(
			      kTick * ahead().load())
			      .count();
}

} // namespace

void advance_clocks(unsigned long n)
{
	ahead().fetch_add((long)n);
}

void hold_clocks(bool hold)
{
	held_at().store(hold ? running_mono_ns() : -1);
}

Clock::time_point jiffies_to_time(unsigned long j)
{
	// Time-outs near MAX_JIFFY_OFFSET (msecs_to_jiffies of 2^31 ms and
	// more) would overflow the nanosecond clock: they mean "no end".
	constexpr long kFarTicks = 100L * 365 * 24 * 3600 * HZ;
	long ticks = (long)(j - INITIAL_JIFFIES) - ahead().load();

	if (ticks > kFarTicks)
		return boot() + kTick * kFarTicks;
	return boot() + kTick * ticks;
}

void reset_clock()
{
	WallClock &w = wall();
	std::lock_guard<std::mutex> g(w.m);
	// The other fields keep stale values, which are not read until set_real_time() replaces them.
	w.set = false;
}

} // namespace hk::detail

using namespace hk::detail;

extern "C" {

unsigned long hk_read_jiffies(void)
{
	return INITIAL_JIFFIES +
	       (unsigned long)((Clock::now() - boot()) / kTick + ahead().load());
}

u64 get_jiffies_64(void)
{
	return (u64)hk_read_jiffies();
}

unsigned long __msecs_to_jiffies(const unsigned int m)
{
	// "Negative" values stand for an infinite time-out.
	if ((int)m < 0)
		return MAX_JIFFY_OFFSET;
	// Rounds up so that a time-out is not cut short: 9 ms gives 3 ticks, 0 gives 0.
	return (m + (MSEC_PER_SEC / HZ) - 1) / (MSEC_PER_SEC / HZ);
}

unsigned long __usecs_to_jiffies(const unsigned int u)
{
	// Widened before the addition, which could otherwise wrap near the 32-bit maximum.
	return ((unsigned long)u + (USEC_PER_SEC / HZ) - 1) /
	       (USEC_PER_SEC / HZ);
}

unsigned int jiffies_to_msecs(const unsigned long j)
{
	return (unsigned int)((MSEC_PER_SEC / HZ) * j);
}

unsigned int jiffies_to_usecs(const unsigned long j)
{
	return (unsigned int)((USEC_PER_SEC / HZ) * j);
}

void ktime_get_real_ts64(struct timespec64 *tv)
{
	*tv = ns_to_timespec64(ktime_get_real());
}

s64 ktime_get_real(void)
{
	// A set clock advances with the steady clock, so changes to the host's time do not affect it.
	WallClock &w = wall();
	{
		std::lock_guard<std::mutex> g(w.m);
		if (w.set)
			return w.base_ns +
			       std::chrono::duration_cast<std::chrono::nanoseconds>(
				       Clock::now() - w.set_at)
				       .count();
	}
	return host_real_ns();
}

void ktime_get_ts64(struct timespec64 *ts)
{
	*ts = ns_to_timespec64(mono_ns());
}

s64 ktime_get(void)
{
	return mono_ns();
}

s64 ktime_get_boottime(void)
{
	return mono_ns();
}

u64 ktime_get_ns(void)
{
	return (u64)mono_ns();
}

u64 ktime_get_real_ns(void)
{
	return (u64)ktime_get_real();
}

u64 ktime_get_boottime_ns(void)
{
	return (u64)mono_ns();
}

time64_t ktime_get_seconds(void)
{
	return mono_ns() / NSEC_PER_SEC;
}

time64_t ktime_get_real_seconds(void)
{
	// ns_to_timespec64() rounds down for times before 1970 too, where plain division would round
	// towards zero.
	return ns_to_timespec64(ktime_get_real()).tv_sec;
}

} // extern "C"

namespace hk {

void set_real_time(int64_t sec, long nsec)
{
	// All three fields change under the lock, so a reader never mixes an old base with a new
	// start. After setting 1000 s, a read 2.5 s later gives 1002.5 s.
	WallClock &w = wall();
	std::lock_guard<std::mutex> g(w.m);
	w.set = true;
	w.base_ns = (s64)sec * NSEC_PER_SEC + nsec;
	w.set_at = Clock::now();
}

unsigned long jiffies_now()
{
	return hk_read_jiffies();
}

} // namespace hk
