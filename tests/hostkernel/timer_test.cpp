// SPDX-License-Identifier: GPL-2.0
//
// Kernel timers: when and where a timer's function runs, what mod_timer
// and del_timer_sync promise, and the harness's hold on timers and time.
#include "hk_test.h"

#include <atomic>
#include <chrono>
#include <thread>

#include <linux/jiffies.h>
#include <linux/preempt.h>
#include <linux/timekeeping.h>
#include <linux/timer.h>

namespace {

using TimerTest = HkTest;

struct Probe {
	struct timer_list timer;
	std::atomic<int> runs{0};
	std::atomic<bool> in_softirq_ctx{false};
	std::atomic<bool> block{false}; // the function waits while set
	std::atomic<bool> inside{false};
	unsigned long rearm = 0; // ticks: the function arms itself again once
};

void probe_fn(struct timer_list *t)
{
	Probe *p = from_timer(p, t, timer);
	p->in_softirq_ctx = in_serving_softirq() && !in_hardirq();
	p->inside = true;
	while (p->block)
		std::this_thread::yield();
	p->inside = false;
	if (p->rearm && p->runs == 0)
		mod_timer(&p->timer, jiffies + p->rearm);
	p->runs++;
}

TEST_F(TimerTest, HeldBackTimersRunWhenDueOnTheCallersThread)
{
	hk::set_timers_manual(true);
	Probe p;
	timer_setup(&p.timer, probe_fn, 0);
	EXPECT_EQ(timer_pending(&p.timer), 0);
	EXPECT_EQ(mod_timer(&p.timer, jiffies + 3), 0);
	EXPECT_EQ(mod_timer(&p.timer, jiffies + 3), 1) << "pending: moved";
	EXPECT_EQ(timer_pending(&p.timer), 1);
	EXPECT_EQ(hk::run_timers(), 0u);
	// Time held: the monotonic clock moves by what is advanced only.
	const u64 t0 = ktime_get_ns();
	hk::advance_jiffies(2);
	EXPECT_EQ(ktime_get_ns() - t0, 2u * (NSEC_PER_SEC / HZ));
	hk::advance_jiffies(2);
	EXPECT_EQ(hk::run_timers(), 1u);
	EXPECT_EQ(p.runs, 1);
	EXPECT_TRUE(p.in_softirq_ctx);
	EXPECT_EQ(in_softirq(), 0) << "the caller's context is back";
	EXPECT_EQ(timer_pending(&p.timer), 0);
	EXPECT_EQ(hk::run_timers(), 0u) << "once per arming";

	// A function that arms its timer again runs again when that is due.
	p.rearm = 2;
	p.runs = 0;
	mod_timer(&p.timer, jiffies);
	EXPECT_EQ(hk::run_timers(), 1u);
	EXPECT_EQ(timer_pending(&p.timer), 1);
	hk::advance_jiffies(3);
	EXPECT_EQ(hk::run_timers(), 1u);
	EXPECT_EQ(p.runs, 2);

	mod_timer(&p.timer, jiffies + 1);
	EXPECT_EQ(del_timer(&p.timer), 1);
	EXPECT_EQ(del_timer_sync(&p.timer), 0);
	hk::advance_jiffies(5);
	EXPECT_EQ(hk::run_timers(), 0u) << "deleted";
}

// Timers that run by themselves: on the timer CPU in softirq context, at
// their time; del_timer_sync returns only once a running function ended.
TEST_F(TimerTest, TimerCpuRunsDueTimersAndDelTimerSyncWaitsForThem)
{
	Probe p;
	timer_setup(&p.timer, probe_fn, 0);
	mod_timer(&p.timer, jiffies + 1);
	for (int i = 0; i < 2000 && p.runs == 0; i++)
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	EXPECT_EQ(p.runs, 1);
	EXPECT_TRUE(p.in_softirq_ctx);

	p.block = true;
	mod_timer(&p.timer, jiffies);
	while (!p.inside)
		std::this_thread::yield();
	std::atomic<bool> returned{false};
	std::thread stopper([&] {
		del_timer_sync(&p.timer);
		returned = true;
	});
	std::this_thread::sleep_for(std::chrono::milliseconds(20));
	EXPECT_FALSE(returned) << "returned while the function ran";
	p.block = false;
	stopper.join();
	EXPECT_TRUE(returned);
	EXPECT_FALSE(p.inside);

	// advance_jiffies returns once what it made due has run.
	const int before = p.runs;
	mod_timer(&p.timer, jiffies + 1000);
	hk::advance_jiffies(1000);
	EXPECT_EQ(p.runs, before + 1);
}

} // namespace
