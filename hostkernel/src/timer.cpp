// SPDX-License-Identifier: GPL-2.0
//
// Kernel timers: pending timers are kept in one list under one lock; the
// timer CPU sleeps until the earliest expiry (or a change) and runs what is
// due in softirq context, one function at a time, as a CPU's timer softirq
// does.  del_timer_sync waits for a function running there.
#include "internal.h"

#include <algorithm>
#include <vector>

#include <linux/jiffies.h>
#include <linux/preempt.h>
#include <linux/timer.h>

namespace hk::detail {

namespace {

struct Timers {
	std::mutex m;
	std::condition_variable cv; // the timer CPU waits here; so do waiters
	std::vector<timer_list *> pending;
	timer_list *running = nullptr;
	std::thread::id running_on;
	bool manual = false;
	bool cpu_started = false;
	unsigned long runs = 0; // functions run, for advance_jiffies' wait
};

Timers &timers()
{
	static auto *t = new Timers;
	return *t;
}

bool due(const timer_list *t, unsigned long now)
{
	return time_after_eq(now, t->expires);
}

// The earliest due timer, taken off the list; nullptr when none is due.
timer_list *take_due(Timers &ts, unsigned long now)
{
	auto best = ts.pending.end();
	for (auto it = ts.pending.begin(); it != ts.pending.end(); ++it)
		if (due(*it, now) &&
		    (best == ts.pending.end() || time_before((*it)->expires, (*best)->expires)))
			best = it;
	if (best == ts.pending.end())
		return nullptr;
	timer_list *t = *best;
	ts.pending.erase(best);
	t->hk_pending = 0;
	return t;
}

// Runs t's function in softirq context on this thread; ts.m is held on
// entry and on return.
void run_one(Timers &ts, std::unique_lock<std::mutex> &g, timer_list *t)
{
	ts.running = t;
	ts.running_on = std::this_thread::get_id();
	g.unlock();
	hk_preempt_count_add(SOFTIRQ_OFFSET);
	t->function(t);
	hk_preempt_count_sub(SOFTIRQ_OFFSET);
	g.lock();
	ts.running = nullptr;
	ts.runs++;
	ts.cv.notify_all();
}

[[noreturn]] void timer_cpu()
{
	Timers &ts = timers();
	std::unique_lock<std::mutex> g(ts.m);
	for (;;) {
		if (!ts.manual) {
			timer_list *t = take_due(ts, hk_read_jiffies());
			if (t) {
				run_one(ts, g, t);
				continue;
			}
		}
		if (ts.manual || ts.pending.empty()) {
			ts.cv.wait(g);
			continue;
		}
		unsigned long next = ts.pending.front()->expires;
		for (timer_list *p : ts.pending)
			if (time_before(p->expires, next))
				next = p->expires;
		ts.cv.wait_until(g, jiffies_to_time(next));
	}
}

void start_cpu(Timers &ts)
{
	if (ts.cpu_started)
		return;
	ts.cpu_started = true;
	std::thread(timer_cpu).detach();
}

} // namespace

void reset_timers()
{
	Timers &ts = timers();
	std::lock_guard<std::mutex> g(ts.m);
	ts.manual = false;
	hold_clocks(false);
	ts.cv.notify_all();
}

void forget_timers()
{
	Timers &ts = timers();
	std::lock_guard<std::mutex> g(ts.m);
	for (timer_list *t : ts.pending)
		t->hk_pending = 0;
	ts.pending.clear();
}

} // namespace hk::detail

using namespace hk::detail;

extern "C" {

void timer_setup(struct timer_list *timer, void (*func)(struct timer_list *),
		 unsigned int flags)
{
	timer->expires = 0;
	timer->function = func;
	timer->flags = flags;
	timer->hk_pending = 0;
}

int mod_timer(struct timer_list *timer, unsigned long expires)
{
	Timers &ts = timers();
	std::lock_guard<std::mutex> g(ts.m);
	int was = timer->hk_pending;
	timer->expires = expires;
	if (!was) {
		timer->hk_pending = 1;
		ts.pending.push_back(timer);
	}
	start_cpu(ts);
	ts.cv.notify_all();
	return was;
}

int del_timer(struct timer_list *timer)
{
	Timers &ts = timers();
	std::lock_guard<std::mutex> g(ts.m);
	int was = timer->hk_pending;
	if (was) {
		ts.pending.erase(std::find(ts.pending.begin(), ts.pending.end(), timer));
		timer->hk_pending = 0;
	}
	return was;
}

int del_timer_sync(struct timer_list *timer)
{
	Timers &ts = timers();
	std::unique_lock<std::mutex> g(ts.m);
	if (ts.running == timer && ts.running_on == std::this_thread::get_id())
		die("BUG: del_timer_sync of a timer from its own function\n");
	if (in_interrupt() && !in_serving_softirq())
		die("BUG: del_timer_sync in interrupt context\n");
	int was = timer->hk_pending;
	if (was) {
		ts.pending.erase(std::find(ts.pending.begin(), ts.pending.end(), timer));
		timer->hk_pending = 0;
	}
	ts.cv.wait(g, [&] { return ts.running != timer; });
	return was;
}

int timer_pending(const struct timer_list *timer)
{
	Timers &ts = timers();
	std::lock_guard<std::mutex> g(ts.m);
	return timer->hk_pending;
}

} // extern "C"

namespace hk {

void set_timers_manual(bool manual)
{
	Timers &ts = timers();
	std::unique_lock<std::mutex> g(ts.m);
	if (manual != ts.manual)
		detail::hold_clocks(manual);
	ts.manual = manual;
	// Held back from now on: a function the timer CPU runs right now ends.
	if (manual)
		ts.cv.wait(g, [&] { return ts.running == nullptr; });
	ts.cv.notify_all();
}

unsigned run_timers()
{
	Timers &ts = timers();
	std::unique_lock<std::mutex> g(ts.m);
	unsigned n = 0;
	// One function at a time, as on a CPU: wait for one the timer CPU runs.
	ts.cv.wait(g, [&] { return ts.running == nullptr; });
	while (timer_list *t = take_due(ts, hk_read_jiffies())) {
		run_one(ts, g, t);
		n++;
	}
	return n;
}

void advance_jiffies(unsigned long n)
{
	Timers &ts = timers();
	detail::advance_clocks(n);
	std::unique_lock<std::mutex> g(ts.m);
	ts.cv.notify_all();
	if (ts.manual)
		return;
	// What has become due has run when this returns.
	ts.cv.wait(g, [&] {
		if (ts.running)
			return false;
		unsigned long now = hk_read_jiffies();
		return std::none_of(ts.pending.begin(), ts.pending.end(),
				    [&](const timer_list *t) { return due(t, now); });
	});
}

} // namespace hk
