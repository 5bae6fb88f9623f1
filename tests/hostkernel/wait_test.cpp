// SPDX-License-Identifier: GPL-2.0
//
// Wait queues and the wait_event macros (run as C code by the fake
// module), signals through hk::interrupt, jiffies and the wall clock.
#include "hk_test.h"

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <linux/kernel.h>
#include <linux/wait.h>
#include <linux/mutex.h>
#include <linux/sched.h>
#include <linux/jiffies.h>
#include <linux/timekeeping.h>
#include <linux/errno.h>

#include "fake_module.h"

namespace {

using WaitTest = HkTest;
using namespace std::chrono_literals;

// The flag is the condition that waiters on wq test; it starts at 0, so a wait on a fresh Queue
// sleeps. Waiter threads hold references to both members, so a Queue is declared before its
// Waiters and destroyed after them.
struct Queue {
	wait_queue_head_t wq;
	int flag = 0;
	Queue()
	{
		init_waitqueue_head(&wq);
	}
	void set_and_wake()
	{
		// The flag must be set before the wake-up: a waiter woken first could still read 0, go
		// back to sleep and get no second wake-up.
		__atomic_store_n(&flag, 1, __ATOMIC_SEQ_CST);
		fake_wake(&wq);
	}
};

// Runs fn on a new thread and returns its thread id and result.
template <typename F> struct Waiter {
	std::promise<std::thread::id> id;
	// Comes from std::async, so its destructor blocks until the thread ends. It is declared after
	// id and so destroyed before it, which keeps the promise alive while the thread may use it.
	std::future<long> result;
	// Returns only once the thread has published its id, so tid is a valid target for
	// hk::interrupt(). That does not mean that fn already sleeps; settle() is for that.
	explicit Waiter(F fn)
	{
		auto idf = id.get_future();
		result = std::async(std::launch::async, [this, fn] {
			id.set_value(std::this_thread::get_id());
			return (long)fn();
		});
		tid = idf.get();
	}
	std::thread::id tid;
};

// Gives a waiter time to go to sleep, for waits too short to catch asleep.
void settle()
{
	// A delay, not a handshake. 30 ms is 7.5 jiffies at HZ 250, so a wait that must still be
	// running afterwards needs a longer time-out, such as 10 jiffies (40 ms).
	std::this_thread::sleep_for(30ms);
}

// Waits until a waiter sleeps (in a wait that lasts until it is ended).
template <typename W> void asleep(const W &w)
{
	while (!hk::sleeping(w.tid))
		std::this_thread::yield();
}

TEST_F(WaitTest, SleepingTellsAThreadInAWaitFromOneThatRuns)
{
	EXPECT_FALSE(hk::sleeping(std::this_thread::get_id()));
	Queue q;
	std::atomic<bool> go{false};
	Waiter w([&] {
		while (!go)
			std::this_thread::yield();
		return fake_wait(&q.wq, &q.flag);
	});
	// Running (before its first kernel call): not asleep.
	for (int i = 0; i < 1000; i++)
		EXPECT_FALSE(hk::sleeping(w.tid));
	go = true;
	while (!hk::sleeping(w.tid))
		std::this_thread::yield();
	EXPECT_TRUE(waitqueue_active(&q.wq));
	q.set_and_wake();
	EXPECT_EQ(w.result.get(), 0);
	EXPECT_FALSE(hk::sleeping(w.tid));
}

TEST_F(WaitTest, TimedWaitWhoseConditionAlreadyHoldsReturnsTheWholeTime)
{
	Queue q;
	q.flag = 1;
	int evals = 0;
	EXPECT_EQ(fake_wait_timeout(&q.wq, &q.flag, 50, &evals), 50);
	EXPECT_EQ(evals, 1);
	// Even with no time at all the condition counts.
	EXPECT_EQ(fake_wait_timeout(&q.wq, &q.flag, 0, &evals), 1);
	// A negative time-out comes back unchanged when the condition holds; zero is turned into 1,
	// which keeps it apart from the 0 of a time-out.
	EXPECT_EQ(fake_wait_timeout(&q.wq, &q.flag, -1, &evals), -1);
}

TEST_F(WaitTest, TimedWaitTimesOutWithZero)
{
	Queue q;
	int evals = 0;
	unsigned long t0 = hk::jiffies_now();
	EXPECT_EQ(fake_wait_timeout(&q.wq, &q.flag, 10, &evals), 0);
	// The unsigned difference stays right even if the counter wraps between the two readings.
	EXPECT_GE(hk::jiffies_now() - t0, 10u);
	// Tested before the first sleep, and after it.
	EXPECT_GE(evals, 2);
	EXPECT_FALSE(waitqueue_active(&q.wq));
	evals = 0;
	EXPECT_EQ(fake_wait_timeout(&q.wq, &q.flag, 0, &evals), 0);
	// Without any time there is no sleep, hence a single test of the condition.
	EXPECT_EQ(evals, 1);
}

TEST_F(WaitTest, TimedWaitWokenWithItsConditionReturnsTheTimeLeft)
{
	Queue q;
	int evals = 0;
	Waiter w([&] { return fake_wait_timeout(&q.wq, &q.flag, 2500, &evals); });
	asleep(w);
	std::this_thread::sleep_for(30ms); // some of its time passes
	EXPECT_TRUE(waitqueue_active(&q.wq));
	q.set_and_wake();
	long r = w.result.get();
	EXPECT_GE(r, 1);
	EXPECT_LT(r, 2500);
	EXPECT_GT(r, 2000);
}

TEST_F(WaitTest, WakeUpWithoutTheConditionKeepsWaiting)
{
	Queue q;
	int evals = 0;
	Waiter w([&] { return fake_wait_timeout(&q.wq, &q.flag, 25, &evals); });
	settle();
	fake_wake(&q.wq); // nothing changed: back to sleep
	EXPECT_EQ(w.result.get(), 0);
	// One test before the first sleep, one after the idle wake-up and one after the time-out.
	EXPECT_GE(evals, 3);
}

TEST_F(WaitTest, SignalEndsTimedAndUntimedWaits)
{
	Queue q;
	int evals = 0;
	Waiter timed([&] {
		return fake_wait_timeout(&q.wq, &q.flag, 2500, &evals);
	});
	asleep(timed);
	hk::interrupt(timed.tid);
	EXPECT_EQ(timed.result.get(), -ERESTARTSYS);
	EXPECT_FALSE(waitqueue_active(&q.wq));

	Waiter untimed([&] { return fake_wait(&q.wq, &q.flag); });
	asleep(untimed);
	hk::interrupt(untimed.tid);
	EXPECT_EQ(untimed.result.get(), -ERESTARTSYS);
}

TEST_F(WaitTest, TimeOutOfMaxJiffyOffsetWaitsUntilWokenOrSignalled)
{
	Queue q;
	int evals = 0;
	Waiter woken([&] {
		return fake_wait_timeout(&q.wq, &q.flag, MAX_JIFFY_OFFSET,
					 &evals);
	});
	asleep(woken);
	q.set_and_wake();
	EXPECT_GT(woken.result.get(), 0);

	q.flag = 0;
	Waiter signalled([&] {
		return fake_wait_timeout(&q.wq, &q.flag, MAX_JIFFY_OFFSET,
					 &evals);
	});
	asleep(signalled);
	hk::interrupt(signalled.tid);
	EXPECT_EQ(signalled.result.get(), -ERESTARTSYS);
}

TEST_F(WaitTest, SignalSentBeforeTheWaitEndsTheNextOneOnly)
{
	Queue q;
	auto result = std::async(std::launch::async, [&] {
		// The thread signals itself, so the signal is already pending when the first wait begins.
		hk::interrupt(std::this_thread::get_id());
		int evals = 0;
		long first = fake_wait_timeout(&q.wq, &q.flag, 2500, &evals);
		// Used up: the next wait runs to its time-out.
		long second = fake_wait_timeout(&q.wq, &q.flag, 2, &evals);
		return std::make_pair(first, second);
	});
	auto [first, second] = result.get();
	EXPECT_EQ(first, -ERESTARTSYS);
	EXPECT_EQ(second, 0);
	// A satisfied condition wins over a pending signal.
	Queue done;
	done.flag = 1;
	EXPECT_EQ(std::async(std::launch::async, [&] {
			  hk::interrupt(std::this_thread::get_id());
			  return fake_wait(&done.wq, &done.flag);
		  }).get(),
		  0);
}

TEST_F(WaitTest, SignalEndsInterruptibleMutexAndSleepWaits)
{
	DEFINE_MUTEX(m);
	mutex_lock(&m);
	Waiter locker([&] { return mutex_lock_interruptible(&m); });
	asleep(locker);
	hk::interrupt(locker.tid);
	EXPECT_EQ(locker.result.get(), -EINTR);
	mutex_unlock(&m);

	Waiter sleeper([] { return schedule_timeout_interruptible(2500); });
	asleep(sleeper);
	hk::interrupt(sleeper.tid);
	long left = sleeper.result.get();
	EXPECT_GT(left, 2000);
	EXPECT_LE(left, 2500);

	// The uninterruptible forms ignore it.
	Waiter plain([] { return schedule_timeout_uninterruptible(10); });
	settle();
	hk::interrupt(plain.tid);
	EXPECT_EQ(plain.result.get(), 0);
}

TEST_F(WaitTest, MutexWaitersGetTheLockWhenItIsReleased)
{
	DEFINE_MUTEX(m);
	mutex_lock(&m);
	Waiter locker([&] {
		int r = mutex_lock_interruptible(&m);
		if (r == 0)
			mutex_unlock(&m);
		return r;
	});
	asleep(locker);
	mutex_unlock(&m);
	EXPECT_EQ(locker.result.get(), 0);
}

// A wake-up that comes between the waiter's test and its sleep is not
// lost: the waiter is on the queue before it tests.
TEST_F(WaitTest, WakeUpsAreNotLost)
{
	for (int round = 0; round < 300; round++) {
		Queue q;
		int evals = 0;
		std::thread waker([&] { q.set_and_wake(); });
		long r = fake_wait_timeout(&q.wq, &q.flag, 2500, &evals);
		// Joined before the assertion, because a failing ASSERT leaves the function, and
		// destroying a std::thread that is still joinable ends the process.
		waker.join();
		// A lost wake-up would let the wait use up its 2500 jiffies, leaving a result far below
		// 2000.
		ASSERT_GT(r, 2000) << "round " << round;
	}
}

TEST_F(WaitTest, WakeUpReachesEveryWaiterPresent)
{
	Queue q;
	int e1 = 0, e2 = 0;
	Waiter a([&] { return fake_wait_timeout(&q.wq, &q.flag, 2500, &e1); });
	Waiter b([&] { return fake_wait_timeout(&q.wq, &q.flag, 2500, &e2); });
	Waiter c([&] { return fake_wait(&q.wq, &q.flag); });
	asleep(a);
	asleep(b);
	asleep(c);
	q.set_and_wake();
	EXPECT_GT(a.result.get(), 0);
	EXPECT_GT(b.result.get(), 0);
	EXPECT_EQ(c.result.get(), 0);
}

// The raw wait API: a notification reaches only the interruptible sleepers
// present, and is not kept for later ones.
TEST_F(WaitTest, NotificationsAreNotRemembered)
{
	Queue q;
	struct wait_queue_entry w;
	init_wait_entry(&w, 0);
	fake_wake(&q.wq);
	EXPECT_EQ(prepare_to_wait_event(&q.wq, &w, TASK_INTERRUPTIBLE), 0);
	EXPECT_EQ(schedule_timeout(5), 0);
	// The entry lives on this stack frame, so it has to be off the queue before the function
	// returns.
	finish_wait(&q.wq, &w);

	Waiter uninterruptible([&] {
		struct wait_queue_entry e;
		init_wait_entry(&e, 0);
		prepare_to_wait_event(&q.wq, &e, TASK_UNINTERRUPTIBLE);
		long left = schedule_timeout(25);
		finish_wait(&q.wq, &e);
		return left;
	});
	settle();
	fake_wake(&q.wq);
	// The wake-up comes during the 25-jiffy sleep but passes over a TASK_UNINTERRUPTIBLE sleeper,
	// so no time is left.
	EXPECT_EQ(uninterruptible.result.get(), 0);
}

TEST_F(WaitTest, MsecsToJiffiesRoundsUpAndSaturates)
{
	struct Case {
		unsigned ms;
		unsigned long j;
	};
	// One jiffy is 4 ms, and a part of one counts as a whole: 5 ms gives 2, 250 ms gives 62.5 and
	// so 63. From 0x80000000 on, the value is negative as an int and becomes MAX_JIFFY_OFFSET.
	for (const Case &c : std::vector<Case>{{0, 0},
					       {1, 1},
					       {4, 1},
					       {5, 2},
					       {250, 63},
					       {1000, 250},
					       {0x7FFFFFFF, 536870912},
					       {0x80000000u, MAX_JIFFY_OFFSET},
					       {0xFFFFFFFFu, MAX_JIFFY_OFFSET}}) {
		EXPECT_EQ(msecs_to_jiffies(c.ms), c.j) << c.ms;
		EXPECT_EQ(__msecs_to_jiffies(c.ms), c.j) << c.ms;
	}
	EXPECT_EQ(jiffies_to_msecs(250), 1000u);
	EXPECT_EQ(MAX_JIFFY_OFFSET, (LONG_MAX >> 1) - 1);
}

TEST_F(WaitTest, JiffiesRunAtHzFromJustBeforeTheWrap)
{
	EXPECT_EQ(HZ, 250);
	unsigned long j0 = jiffies;
	EXPECT_GE(j0, INITIAL_JIFFIES);
	EXPECT_EQ(hk::jiffies_now() - j0 < 2, true);
	std::this_thread::sleep_for(200ms);
	unsigned long d = jiffies - j0;
	// 200 ms are 50 jiffies. One less is allowed for reading in the middle of a tick, and up to 75
	// for a late wake-up of the thread.
	EXPECT_GE(d, 49u);
	EXPECT_LE(d, 75u);
	EXPECT_TRUE(time_after(j0 + 1, j0));
	// The comparison uses the signed difference: 5 lies 21 ticks after 0xFFFFFFFFFFFFFFF0, across
	// the wrap, and so counts as later.
	EXPECT_TRUE(time_before(0xFFFFFFFFFFFFFFF0ul, 5ul));
	EXPECT_TRUE(time_after_eq(j0, j0));
}

TEST_F(WaitTest, WallClockFollowsSetRealTime)
{
	hk::set_real_time(12, 345678901);
	struct timespec64 ts;
	ktime_get_real_ts64(&ts);
	EXPECT_EQ(ts.tv_sec, 12);
	EXPECT_GE(ts.tv_nsec, 345678901);
	EXPECT_LT(ts.tv_nsec, 345678901 + 50000000);
	std::this_thread::sleep_for(20ms);
	ktime_get_real_ts64(&ts);
	// The set clock keeps running. The start value leaves over 600 ms before tv_nsec would carry
	// into tv_sec, so comparing nanoseconds alone is enough.
	EXPECT_GE(ts.tv_nsec, 345678901 + 20000000);
	hk::set_real_time(-5, 0);
	ktime_get_real_ts64(&ts);
	EXPECT_EQ(ts.tv_sec, -5);
	// reset() brings back the host's clock.
	hk::reset();
	ktime_get_real_ts64(&ts);
	EXPECT_GT(ts.tv_sec, 1600000000);
}

} // namespace
