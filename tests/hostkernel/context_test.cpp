// SPDX-License-Identifier: GPL-2.0
//
// Execution contexts, the sleeping-context checks, spin locks, mutexes and
// atomics.
#include "hk_test.h"

#include <unistd.h>

#include <atomic>
#include <thread>

#include <linux/kernel.h>
#include <linux/preempt.h>
#include <linux/hardirq.h>
#include <linux/irqflags.h>
#include <linux/bottom_half.h>
#include <linux/spinlock.h>
#include <linux/mutex.h>
#include <linux/atomic.h>
#include <linux/slab.h>
#include <linux/vmalloc.h>
#include <linux/uaccess.h>
#include <linux/sched.h>
#include <linux/wait.h>
#include <linux/jiffies.h>
#include <linux/smp.h>

namespace {

using ContextTest = HkTest;

// Checks how the host build of the kernel API tracks execution context for a thread: scopes,
// bottom-half and interrupt switches and spin locks change the preempt count and the interrupt
// flag, and the tests read both back. ContextBits carries five context predicates as plain bools,
// filled by bits() and compared by expect_bits(). Misuse runs in death tests, because the expected
// outcome is a report that ends the process. Later tests put locks and counters under contention
// from several threads, and check the atomic operations and current.
struct ContextBits {
	bool interrupt, hardirq, softirq, serving_softirq, task;
};

ContextBits bits()
{
	// The values are positional, so their order must follow the fields of ContextBits; two swapped
	// bools would still compile. The != 0 also avoids a narrowing conversion from an integer
	// result inside the braces.
	return {in_interrupt() != 0, in_hardirq() != 0, in_softirq() != 0,
		in_serving_softirq() != 0, in_task() != 0};
}

void expect_bits(ContextBits want, const char *what)
{
	ContextBits got = bits();
	EXPECT_EQ(got.interrupt, want.interrupt) << what;
	EXPECT_EQ(got.hardirq, want.hardirq) << what;
	EXPECT_EQ(got.softirq, want.softirq) << what;
	EXPECT_EQ(got.serving_softirq, want.serving_softirq) << what;
	EXPECT_EQ(got.task, want.task) << what;
}

TEST_F(ContextTest, ScopesAndLocksSetThePreemptCount)
{
	expect_bits({false, false, false, false, true}, "process");
	EXPECT_EQ(preempt_count(), 0);
	{
		hk::SoftirqScope s;
		expect_bits({true, false, true, true, false}, "softirq");
		// Serving a softirq adds SOFTIRQ_OFFSET once, whereas disabling bottom halves adds twice
		// that. This is how in_serving_softirq() tells the two apart although in_softirq() holds
		// for both.
		EXPECT_EQ(preempt_count(), (int)SOFTIRQ_OFFSET);
		EXPECT_FALSE(irqs_disabled());
	}
	{
		hk::HardirqScope h;
		expect_bits({true, true, false, false, false}, "hardirq");
		EXPECT_EQ(preempt_count() & HARDIRQ_MASK, (int)HARDIRQ_OFFSET);
		EXPECT_TRUE(irqs_disabled());
	}
	EXPECT_FALSE(irqs_disabled());
	local_bh_disable();
	// Bottom halves off count as interrupt context, but not as serving.
	expect_bits({true, false, true, false, true}, "bh disabled");
	// Must undo the count before the lock checks below, which expect exact values counted from
	// zero.
	local_bh_enable();

	DEFINE_SPINLOCK(lock);
	spin_lock(&lock);
	EXPECT_EQ(preempt_count(), 1);
	expect_bits({false, false, false, false, true}, "spin lock held");
	spin_unlock(&lock);
	spin_lock_bh(&lock);
	// The bh variant raises the softirq part and the preempt part together, so the count is larger
	// than the 1 of a plain spin_lock.
	EXPECT_EQ(preempt_count(), (int)SOFTIRQ_LOCK_OFFSET);
	spin_unlock_bh(&lock);
	EXPECT_EQ(preempt_count(), 0);
}

TEST_F(ContextTest, IrqsaveRestoresTheStateItFound)
{
	DEFINE_SPINLOCK(a);
	DEFINE_SPINLOCK(b);
	unsigned long fa, fb;
	spin_lock_irqsave(&a, fa);
	EXPECT_TRUE(irqs_disabled());
	// fb is saved with interrupts already off, so restoring it keeps them off; fa was saved while
	// they were on and turns them back on. Restoring fa first would enable interrupts with b still
	// held.
	spin_lock_irqsave(&b, fb);
	EXPECT_EQ(preempt_count(), 2);
	spin_unlock_irqrestore(&b, fb);
	EXPECT_TRUE(irqs_disabled());
	spin_unlock_irqrestore(&a, fa);
	EXPECT_FALSE(irqs_disabled());
	EXPECT_EQ(preempt_count(), 0);

	unsigned long f;
	local_irq_save(f);
	// f holds the state from before the call, so it reads as enabled although interrupts are off
	// by now.
	EXPECT_FALSE(irqs_disabled_flags(f));
	local_irq_enable();
	EXPECT_FALSE(irqs_disabled());
	local_irq_disable();
	// The restore goes by f and not by the current state: interrupts are off here and come back
	// on.
	local_irq_restore(f);
	EXPECT_FALSE(irqs_disabled());
}

TEST_F(ContextTest, ContextsArePerThread)
{
	hk::SoftirqScope s;
	unsigned long f;
	// The outer thread stays in softirq with interrupts off while the new thread runs, so a count
	// or flag shared by the process would show up in the checks inside the lambda.
	local_irq_save(f);
	std::thread([] {
		EXPECT_TRUE(in_task());
		EXPECT_EQ(preempt_count(), 0);
		EXPECT_FALSE(irqs_disabled());
	}).join();
	// A thread plays the part of a CPU. Both threads are alive when the second number is read, so
	// the two must differ.
	int me = smp_processor_id();
	int other = -1;
	std::thread([&] { other = smp_processor_id(); }).join();
	EXPECT_NE(me, other);
	local_irq_restore(f);
}

// Each call that may sleep, made where sleeping is not allowed.
TEST_F(ContextTest, SleepingInAtomicContextIsReportedAndStops)
{
	// The report has to name the calling place in this file, not a place inside the
	// implementation. The line number is matched as digits, so moving the code does not break the
	// test.
	const char *msg = "BUG: sleeping function called from invalid context "
			  "at tests/hostkernel/context_test.cpp:[0-9]+";
	// These lambdas never leave the context they enter, since the last call in them is expected to
	// end the death test's child process.
	auto kmalloc_in_softirq = [] {
		hk::SoftirqScope s;
		(void)kmalloc(8, GFP_KERNEL);
	};
	auto vmalloc_under_spin_lock = [] {
		DEFINE_SPINLOCK(l);
		spin_lock(&l);
		(void)vmalloc(8);
	};
	auto vfree_with_irqs_off = [] {
		local_irq_disable();
		// Null is an accepted argument elsewhere, so the context has to be checked before the
		// pointer is.
		vfree(nullptr);
	};
	auto mutex_in_hardirq = [] {
		DEFINE_MUTEX(m);
		hk::HardirqScope h;
		mutex_lock(&m);
	};
	auto copy_in_softirq = [] {
		uint8_t k;
		hk::SoftirqScope s;
		(void)copy_from_user(&k, nullptr, 1);
	};
	auto wait_in_softirq = [] {
		DECLARE_WAIT_QUEUE_HEAD(wq);
		hk::SoftirqScope s;
		(void)wait_event_interruptible_timeout(wq, false, 1);
	};
	auto sleep_with_bh_lock = [] {
		DEFINE_SPINLOCK(l);
		spin_lock_bh(&l);
		schedule_timeout_interruptible(1);
	};
	EXPECT_DEATH(kmalloc_in_softirq(), msg);
	EXPECT_DEATH(vmalloc_under_spin_lock(), msg);
	EXPECT_DEATH(vfree_with_irqs_off(), msg);
	EXPECT_DEATH(mutex_in_hardirq(), msg);
	EXPECT_DEATH(copy_in_softirq(), msg);
	EXPECT_DEATH(wait_in_softirq(), msg);
	EXPECT_DEATH(sleep_with_bh_lock(), msg);
}

TEST_F(ContextTest, AtomicAllocationsAndCopiesOutsideAtomicContextAreFine)
{
	{
		hk::SoftirqScope s;
		void *p = kmalloc(8, GFP_ATOMIC);
		EXPECT_NE(p, nullptr);
		kfree(p);
	}
	void *p = kmalloc(8, GFP_KERNEL);
	EXPECT_NE(p, nullptr);
	kfree(p);
}

// Each misuse the kernel's lock debugging reports, taken on the inline
// fast path or found on the contended one.
TEST_F(ContextTest, SpinLockMisuseIsReported)
{
	// Static, because the lambdas must convert to the plain function pointer in Case and therefore
	// cannot capture a local lock. Each case initialises it anew, so no state carries over.
	static spinlock_t l;
	struct Case {
		const char *what;
		void (*misuse)();
		const char *report;
	};
	const Case cases[] = {
		{"taken twice",
		 [] {
			 spin_lock_init(&l);
			 spin_lock(&l);
			 spin_lock(&l);
		 },
		 "BUG: spinlock recursion"},
		{"taken twice, interrupts saved",
		 [] {
			 unsigned long f, g;
			 spin_lock_init(&l);
			 spin_lock_irqsave(&l, f);
			 spin_lock_irqsave(&l, g);
			 (void)f;
			 (void)g;
		 },
		 "BUG: spinlock recursion"},
		{"released unheld",
		 [] {
			 spin_lock_init(&l);
			 spin_unlock(&l);
		 },
		 "BUG: spinlock already unlocked"},
		{"released by another CPU",
		 [] {
			 spin_lock_init(&l);
			 spin_lock(&l);
			 // The lock is held, so this is not the unheld case: the new thread has a CPU number
			 // of its own, which differs from the recorded owner.
			 std::thread([] { spin_unlock(&l); }).join();
		 },
		 "BUG: spinlock wrong CPU"},
		{"preemption enabled once too often",
		 [] {
			 spin_lock_init(&l);
			 spin_lock(&l);
			 spin_unlock(&l);
			 // The unlock has already brought the count back to 0, so one more decrement would
			 // take it below.
			 preempt_enable();
		 },
		 "BUG: preempt count underflow"},
	};
	for (const Case &c : cases)
		EXPECT_DEATH(c.misuse(), c.report) << c.what;

	// Not a misuse: a trylock of a lock this CPU holds fails.
	DEFINE_SPINLOCK(held);
	spin_lock(&held);
	EXPECT_EQ(spin_trylock(&held), 0);
	// The failed trylock must leave the count at the 1 from spin_lock; otherwise the unlock would
	// not bring it back to 0.
	EXPECT_EQ(preempt_count(), 1);
	spin_unlock(&held);
	EXPECT_EQ(preempt_count(), 0);
}

// lockdep_assert_held passes for the holder alone: a lock that is free or
// held by another CPU (thread) or task aborts the caller.
TEST_F(ContextTest, LockdepAssertHeldChecksTheCallingCpu)
{
	DEFINE_SPINLOCK(sl);
	DEFINE_MUTEX(mx);
	unsigned long f;

	spin_lock_irqsave(&sl, f);
	lockdep_assert_held(&sl);
	spin_unlock_irqrestore(&sl, f);
	mutex_lock(&mx);
	lockdep_assert_held(&mx);
	mutex_unlock(&mx);

	auto free_spin = [&] { lockdep_assert_held(&sl); };
	auto free_mutex = [&] { lockdep_assert_held(&mx); };
	EXPECT_DEATH(free_spin(), "lockdep_assert_held\\(&sl\\).*does not hold");
	EXPECT_DEATH(free_mutex(), "lockdep_assert_held\\(&mx\\).*does not hold");
	// A thread that has not been given its CPU number yet holds nothing.
	EXPECT_DEATH(std::thread(free_spin).join(), "does not hold the lock");

	// Handshake with the holder: 1 says that it owns both locks, 2 lets it release them. It takes
	// the mutex first, because mutex_lock may sleep and is not allowed under a spin lock.
	std::atomic<int> stage{0};
	std::thread holder([&] {
		unsigned long g;
		mutex_lock(&mx);
		spin_lock_irqsave(&sl, g);
		stage = 1;
		while (stage.load() != 2)
			std::this_thread::yield();
		spin_unlock_irqrestore(&sl, g);
		mutex_unlock(&mx);
	});
	while (stage.load() != 1)
		std::this_thread::yield();
	// spin_is_locked asks whether anyone holds the lock, lockdep_is_held whether the caller does,
	// so they disagree here.
	EXPECT_TRUE(spin_is_locked(&sl));
	EXPECT_FALSE(lockdep_is_held(&sl));
	EXPECT_FALSE(lockdep_is_held(&mx));
	// The threadsafe style runs the test again in the child, so the holder thread exists there
	// too; a bare fork would copy the calling thread alone.
	EXPECT_DEATH(free_spin(), "does not hold the lock");
	stage = 2;
	holder.join();
}

TEST_F(ContextTest, SpinLocksAndMutexesExcludeEachOther)
{
	DEFINE_SPINLOCK(sl);
	DEFINE_MUTEX(mx);
	// Not atomic, so the exact totals rest on the locks alone: a lost update would leave a sum too
	// small.
	long plain_s = 0, plain_m = 0;
	auto work = [&] {
		for (int i = 0; i < 20000; i++) {
			unsigned long f;
			spin_lock_irqsave(&sl, f);
			plain_s++;
			spin_unlock_irqrestore(&sl, f);
			// i = 0, 8, ..., 19992 makes 2500 rounds a thread, 7500 for three. The mutex is taken
			// after the spin lock is released, as it may not be taken with interrupts off.
			if (i % 8 == 0) {
				mutex_lock(&mx);
				plain_m++;
				mutex_unlock(&mx);
			}
		}
	};
	std::thread a(work), b(work), c(work);
	a.join();
	b.join();
	c.join();
	EXPECT_EQ(plain_s, 60000);
	EXPECT_EQ(plain_m, 3 * 2500);
	EXPECT_FALSE(spin_is_locked(&sl));
	EXPECT_FALSE(mutex_is_locked(&mx));
}

TEST_F(ContextTest, MutexTrylockAndOwnership)
{
	DEFINE_MUTEX(m);
	EXPECT_EQ(mutex_trylock(&m), 1);
	EXPECT_TRUE(mutex_is_locked(&m));
	int other = -1;
	std::thread([&] { other = mutex_trylock(&m); }).join();
	EXPECT_EQ(other, 0);
	auto relock = [&] { mutex_lock(&m); };
	EXPECT_DEATH(relock(), "possible recursive locking");
	mutex_unlock(&m);
	EXPECT_FALSE(mutex_is_locked(&m));
	struct mutex dyn;
	mutex_init(&dyn);
	EXPECT_EQ(mutex_lock_interruptible(&dyn), 0);
	mutex_unlock(&dyn);
}

template <typename T> void check_plain_atomics(const char *what)
{
	// Each step starts from the value the last one left: 5, still 5 after the failed exchange,
	// then 9, 1, 2, 3, 7 and 8. cmpxchg returns the old value, so a result equal to the expected
	// value means success.
	T v = 5;
	EXPECT_EQ(cmpxchg(&v, (T)4, (T)9), (T)5) << what;
	EXPECT_EQ(v, (T)5) << what;
	EXPECT_EQ(cmpxchg(&v, (T)5, (T)9), (T)5) << what;
	EXPECT_EQ(v, (T)9) << what;
	EXPECT_EQ(cmpxchg_acquire(&v, (T)9, (T)1), (T)9) << what;
	EXPECT_EQ(cmpxchg_release(&v, (T)1, (T)2), (T)1) << what;
	EXPECT_EQ(xchg(&v, (T)3), (T)2) << what;
	smp_store_release(&v, (T)7);
	EXPECT_EQ(smp_load_acquire(&v), (T)7) << what;
	WRITE_ONCE(v, (T)8);
	EXPECT_EQ(READ_ONCE(v), (T)8) << what;
}

TEST_F(ContextTest, PlainAtomicsOnEachSize)
{
	check_plain_atomics<u8>("u8");
	check_plain_atomics<u16>("u16");
	check_plain_atomics<u32>("u32");
	check_plain_atomics<u64>("u64");
	// Barriers have no visible result in a single thread; this shows that they compile and run.
	smp_mb();
	smp_rmb();
	smp_wmb();
	barrier();
}

TEST_F(ContextTest, AtomicCounters)
{
	atomic_t a = ATOMIC_INIT(1);
	atomic_inc(&a);
	EXPECT_EQ(atomic_read(&a), 2);
	EXPECT_EQ(atomic_inc_return(&a), 3);
	EXPECT_EQ(atomic_dec_return(&a), 2);
	atomic_dec(&a);
	// The value is 1, so expecting 0 fails and returns 1. The next call also returns 1 but stores
	// 5, which only the read after it can tell apart.
	EXPECT_EQ(atomic_cmpxchg(&a, 0, 5), 1);
	EXPECT_EQ(atomic_cmpxchg(&a, 1, 5), 1);
	EXPECT_EQ(atomic_read(&a), 5);
	atomic_set_release(&a, 6);
	EXPECT_EQ(atomic_read_acquire(&a), 6);
	atomic_set(&a, 0);
	auto inc = [&] {
		for (int i = 0; i < 10000; i++)
			atomic_inc(&a);
	};
	std::thread t1(inc), t2(inc);
	t1.join();
	t2.join();
	EXPECT_EQ(atomic_read(&a), 20000);
}

TEST_F(ContextTest, CurrentIsTheCallingThreadsTask)
{
	struct task_struct *me = current;
	EXPECT_EQ(current, me);
	EXPECT_EQ(task_tgid_nr(me), getpid());
	pid_t other_pid = 0, other_tgid = 0;
	struct task_struct *other = nullptr;
	std::thread([&] {
		other = current;
		other_pid = task_pid_nr(current);
		other_tgid = task_tgid_nr(current);
	}).join();
	// The other thread has ended, so its task pointer is compared but not dereferenced. Threads
	// differ in pid and share the tgid, which is the process id.
	EXPECT_NE(other, me);
	EXPECT_NE(other_pid, task_pid_nr(me));
	EXPECT_EQ(other_tgid, task_tgid_nr(me));
}

} // namespace
