// SPDX-License-Identifier: GPL-2.0
//
// Spin locks, sleeping and waking, wait queues, mutexes and signals.
#include <sched.h>
#include <time.h>

#include <unordered_map>
#include <unordered_set>

#include "internal.h"

#include <linux/smp.h>
#include <linux/spinlock.h>
#include <linux/wait.h>
#include <linux/mutex.h>
#include <linux/delay.h>
#include <linux/jiffies.h>
#include <linux/printk.h>

namespace hk::detail {

namespace {

// Lets host threads lock, sleep and signal each other the way kernel tasks do. A task sets its
// __state, lets go of whatever lock guards its condition and blocks on its own condition variable
// in sleep_until; wake_task sets the state back to TASK_RUNNING and notifies it. Timeouts, wait
// queues and mutexes are built on this pair, and setting the state before the sleep keeps a
// wake-up from being lost. A signal is one pending flag per task, set by interrupt(). Where
// tasks_lock() and a task's m are both held, tasks_lock() is taken first.
inline void cpu_relax()
{
#if defined(__x86_64__) || defined(__i386__)
	__builtin_ia32_pause();
#elif defined(__aarch64__)
	__asm__ __volatile__("yield" ::: "memory");
#endif
}

// The lock word is read as the holder's CPU number plus one: a word of 3 prints as .owner_cpu 2,
// and a free lock (0) prints as -1.
[[noreturn]] void spin_bug(const char *msg, arch_spinlock_t *lock)
{
	Task &t = self();
	die(printf_string("BUG: spinlock %s on CPU#%d, %s/%d\n lock: %p, "
			  ".owner_cpu: %d\n",
			  msg, t.task.hk_cpu, t.task.comm, t.task.pid,
			  (void *)lock,
			  (int)__atomic_load_n(&lock->val, __ATOMIC_RELAXED) -
				  1));
}

// Signals sent to threads that have no task yet.
std::unordered_set<std::thread::id> &early_signals()
{
	// Guarded by tasks_lock(), and never freed, so threads that outlive static destruction can
	// still use it.
	static auto *s = new std::unordered_set<std::thread::id>;
	return *s;
}

bool consume_signal(Task &t)
{
	int one = 1;
	return __atomic_compare_exchange_n(&t.task.hk_sigpending, &one, 0, false,
					   __ATOMIC_ACQ_REL, __ATOMIC_RELAXED);
}

} // namespace

void new_task_signals(Task &t)
{
	// Caller holds tasks_lock().
	if (early_signals().erase(t.tid))
		t.task.hk_sigpending = 1;
}

void reset_signals()
{
	std::lock_guard<std::mutex> g(tasks_lock());
	early_signals().clear();
	for_each_task([](Task &t) {
		__atomic_store_n(&t.task.hk_sigpending, 0, __ATOMIC_SEQ_CST);
	});
}

// Wakes t if its state shares a bit with the mask, and returns 1 if it did. TASK_RUNNING is 0 and
// matches no mask, so waking a running task does nothing and returns 0.
int wake_task(Task &t, unsigned int state)
{
	// sleep_until tests the state and starts its wait under this mutex. Without it, the change and
	// the notify could both fall between that test and the wait, and the task would sleep on.
	std::lock_guard<std::mutex> g(t.m);
	unsigned int s = __atomic_load_n(&t.task.__state, __ATOMIC_SEQ_CST);
	if (!(s & state))
		return 0;
	__atomic_store_n(&t.task.__state, TASK_RUNNING, __ATOMIC_SEQ_CST);
	t.cv.notify_all();
	return 1;
}

// Sleeps in the state the task has set until it is woken, the deadline
// passes or (interruptible states) a signal is pending.
static void sleep_until(Task &t, bool forever,
			std::chrono::steady_clock::time_point deadline)
{
	std::unique_lock<std::mutex> g(t.m);
	for (;;) {
		unsigned int s =
			__atomic_load_n(&t.task.__state, __ATOMIC_SEQ_CST);
		if (s == TASK_RUNNING)
			break;
		if ((s & TASK_INTERRUPTIBLE) &&
		    __atomic_load_n(&t.task.hk_sigpending, __ATOMIC_SEQ_CST))
			break;
		// Seen by sleeping() only while the wait lets go of m.
		t.asleep = true;
		if (forever) {
			t.cv.wait(g);
		} else {
			if (std::chrono::steady_clock::now() >= deadline) {
				t.asleep = false;
				break;
			}
			t.cv.wait_until(g, deadline);
		}
		t.asleep = false;
	}
	// After a signal or the deadline no waker has reset the state, so it is done here; left as it
	// was, it would make the next schedule() block.
	__atomic_store_n(&t.task.__state, TASK_RUNNING, __ATOMIC_SEQ_CST);
}

} // namespace hk::detail

using namespace hk::detail;

extern "C" {

// ---- spin locks ----

// The fast paths are inline in <linux/spinlock.h>.

void hk_arch_spin_lock_contended(arch_spinlock_t *lock, u32 me)
{
	for (unsigned n = 0;; n++) {
		// Only this CPU stores its own word: seen here, it is held here.
		u32 held = __atomic_load_n(&lock->val, __ATOMIC_RELAXED);
		if (held == me)
			spin_bug("recursion", lock);
		if (held == 0) {
			u32 expected = 0;
			if (__atomic_compare_exchange_n(&lock->val, &expected,
							me, false,
							__ATOMIC_ACQUIRE,
							__ATOMIC_RELAXED))
				return;
		}
		// The first 64 rounds just spin. After that the host thread holding the lock may itself be
		// waiting for a core, so this one offers its own.
		if (n < 64)
			cpu_relax();
		else
			sched_yield();
	}
}

void hk_arch_spin_unlock_bug(arch_spinlock_t *lock)
{
	u32 held = __atomic_load_n(&lock->val, __ATOMIC_RELAXED);
	spin_bug(held == 0 ? "already unlocked" : "wrong CPU", lock);
}

// ---- sleeping and waking ----

int wake_up_state(struct task_struct *tsk, unsigned int state)
{
	return wake_task(*static_cast<Task *>(tsk->hk_private), state);
}

int wake_up_process(struct task_struct *tsk)
{
	return wake_up_state(tsk, TASK_NORMAL);
}

void hk_schedule_at(const char *file, int line)
{
	check_might_sleep(file, line);
	Task &t = self();
	sleep_until(t, true, {});
}

// The parentheses keep a function-like macro of the same name from expanding here.
void (schedule)(void)
{
	hk_schedule_at(__FILE__, __LINE__);
}

// Returns the ticks left. A state of ~0U means that the caller has already set its own; other
// values are stored here before the sleep.
long hk_schedule_timeout_at(long timeout, unsigned int state, const char *file,
			    int line)
{
	check_might_sleep(file, line);
	Task &t = self();
	bool own_state = state != ~0U;
	if (own_state)
		__atomic_store_n(&t.task.__state, state, __ATOMIC_SEQ_CST);
	long ret;
	if (timeout == MAX_SCHEDULE_TIMEOUT) {
		sleep_until(t, true, {});
		ret = MAX_SCHEDULE_TIMEOUT;
	} else if (timeout < 0) {
		printk(KERN_ERR "schedule_timeout: wrong timeout value %lx\n",
		       (unsigned long)timeout);
		__atomic_store_n(&t.task.__state, TASK_RUNNING,
				 __ATOMIC_SEQ_CST);
		ret = 0;
	} else {
		unsigned long expire = hk_read_jiffies() + (unsigned long)timeout;
		sleep_until(t, false, jiffies_to_time(expire));
		// The unsigned difference read as signed stays right when jiffies wrap. With a timeout of
		// 10, waking after 4 ticks gives 6; waking 3 ticks late gives -3, returned as 0.
		long left = (long)(expire - hk_read_jiffies());
		ret = left < 0 ? 0 : left;
	}
	// The schedule_timeout_interruptible family is a wait of its own: a
	// signal that ended it is used up.  Plain schedule_timeout is the
	// sleep inside wait loops, which report the signal themselves.
	if (own_state && (state & TASK_INTERRUPTIBLE))
		consume_signal(t);
	return ret;
}

long (schedule_timeout)(long timeout)
{
	return hk_schedule_timeout_at(timeout, ~0U, __FILE__, __LINE__);
}

long (schedule_timeout_interruptible)(long timeout)
{
	return hk_schedule_timeout_at(timeout, TASK_INTERRUPTIBLE, __FILE__,
				      __LINE__);
}

long (schedule_timeout_uninterruptible)(long timeout)
{
	return hk_schedule_timeout_at(timeout, TASK_UNINTERRUPTIBLE, __FILE__,
				      __LINE__);
}

long (schedule_timeout_killable)(long timeout)
{
	return hk_schedule_timeout_at(timeout, TASK_KILLABLE, __FILE__,
				      __LINE__);
}

void yield(void)
{
	std::this_thread::yield();
}

void msleep(unsigned int msecs)
{
	// The sleep ends on a tick boundary, so the current, partly used tick does not count in full;
	// the extra one makes up for it. At 4 ms a tick, msleep(10) takes 3 + 1 = 4 ticks, or 12 to 16
	// ms.
	long t = (long)msecs_to_jiffies(msecs) + 1;
	while (t)
		t = hk_schedule_timeout_at(t, TASK_UNINTERRUPTIBLE, __FILE__,
					   __LINE__);
}

unsigned long msleep_interruptible(unsigned int msecs)
{
	long t = (long)msecs_to_jiffies(msecs) + 1;
	Task &me = self();
	while (t && !signal_pending(&me.task)) {
		__atomic_store_n(&me.task.__state, TASK_INTERRUPTIBLE,
				 __ATOMIC_SEQ_CST);
		// ~0U leaves a signal pending for the loop test above. If TASK_INTERRUPTIBLE were passed,
		// the callee would use the signal up and the loop would go on sleeping.
		t = hk_schedule_timeout_at(t, ~0U, __FILE__, __LINE__);
	}
	consume_signal(me);
	return jiffies_to_msecs((unsigned long)t);
}

// Sleeps in the host's own call and not on the task's condition variable, so wake_up_process does
// not cut it short and sleeping() does not report it.
void usleep_range(unsigned long min, unsigned long max)
{
	(void)max;
	check_might_sleep(__FILE__, __LINE__);
	std::this_thread::sleep_for(std::chrono::microseconds(min));
}

void udelay(unsigned long usecs)
{
	auto end = std::chrono::steady_clock::now() +
		   std::chrono::microseconds(usecs);
	while (std::chrono::steady_clock::now() < end)
		cpu_relax();
}

void ndelay(unsigned long nsecs)
{
	auto end = std::chrono::steady_clock::now() +
		   std::chrono::nanoseconds(nsecs);
	while (std::chrono::steady_clock::now() < end)
		cpu_relax();
}

void mdelay(unsigned long msecs)
{
	udelay(msecs * 1000);
}

// ---- wait queues ----

void __init_waitqueue_head(struct wait_queue_head *wq_head, const char *name,
			   struct lock_class_key *key)
{
	(void)name;
	(void)key;
	spin_lock_init(&wq_head->lock);
	INIT_LIST_HEAD(&wq_head->head);
}

int default_wake_function(struct wait_queue_entry *wq_entry, unsigned mode,
			  int flags, void *key)
{
	(void)flags;
	(void)key;
	return wake_up_state(static_cast<struct task_struct *>(wq_entry->hk_private),
			     mode);
}

// Takes the entry off the queue if its task was in fact woken; otherwise it stays for a later
// wake-up. list_del_init leaves the entry linked to itself, which is how prepare_to_wait and
// finish_wait see that it is off.
int autoremove_wake_function(struct wait_queue_entry *wq_entry, unsigned mode,
			     int sync, void *key)
{
	int ret = default_wake_function(wq_entry, mode, sync, key);
	if (ret)
		list_del_init(&wq_entry->entry);
	return ret;
}

// Caller holds wq_head->lock. Exclusive entries that were really woken count nr_exclusive down:
// with 1, a queue of shared A and exclusive B and C wakes A and B and leaves C. Starting from 0
// the count goes negative, so it does not end the walk.
static void wake_up_common(struct wait_queue_head *wq_head, unsigned int mode,
			   int nr_exclusive, void *key)
{
	struct wait_queue_entry *curr, *next;
	list_for_each_entry_safe(curr, next, &wq_head->head, entry)
	{
		unsigned int flags = curr->flags;
		int ret = curr->func(curr, mode, 0, key);
		if (ret < 0)
			break;
		if (ret && (flags & WQ_FLAG_EXCLUSIVE) && !--nr_exclusive)
			break;
	}
}

void __wake_up(struct wait_queue_head *wq_head, unsigned int mode, int nr,
	       void *key)
{
	unsigned long flags;
	spin_lock_irqsave(&wq_head->lock, flags);
	wake_up_common(wq_head, mode, nr, key);
	spin_unlock_irqrestore(&wq_head->lock, flags);
}

void __wake_up_locked(struct wait_queue_head *wq_head, unsigned int mode,
		      int nr)
{
	wake_up_common(wq_head, mode, nr, NULL);
}

// Shared entries go to the head and exclusive ones to the tail, so a walk meets the shared ones
// before the exclusive count can end it. The entry must not be queued yet: unlike prepare_to_wait,
// this does not check.
void add_wait_queue(struct wait_queue_head *wq_head,
		    struct wait_queue_entry *wq_entry)
{
	unsigned long flags;
	wq_entry->flags &= ~WQ_FLAG_EXCLUSIVE;
	spin_lock_irqsave(&wq_head->lock, flags);
	list_add(&wq_entry->entry, &wq_head->head);
	spin_unlock_irqrestore(&wq_head->lock, flags);
}

void add_wait_queue_exclusive(struct wait_queue_head *wq_head,
			      struct wait_queue_entry *wq_entry)
{
	unsigned long flags;
	wq_entry->flags |= WQ_FLAG_EXCLUSIVE;
	spin_lock_irqsave(&wq_head->lock, flags);
	list_add_tail(&wq_entry->entry, &wq_head->head);
	spin_unlock_irqrestore(&wq_head->lock, flags);
}

void remove_wait_queue(struct wait_queue_head *wq_head,
		       struct wait_queue_entry *wq_entry)
{
	unsigned long flags;
	spin_lock_irqsave(&wq_head->lock, flags);
	list_del(&wq_entry->entry);
	spin_unlock_irqrestore(&wq_head->lock, flags);
}

void init_wait_entry(struct wait_queue_entry *wq_entry, int flags)
{
	wq_entry->flags = (unsigned int)flags;
	wq_entry->hk_private = current;
	wq_entry->func = autoremove_wake_function;
	INIT_LIST_HEAD(&wq_entry->entry);
}

long prepare_to_wait_event(struct wait_queue_head *wq_head,
			   struct wait_queue_entry *wq_entry, int state)
{
	unsigned long flags;
	long ret = 0;
	Task &t = self();
	spin_lock_irqsave(&wq_head->lock, flags);
	if (signal_pending_state((unsigned int)state, &t.task)) {
		// The signal ends this wait and is used up by it.
		list_del_init(&wq_entry->entry);
		consume_signal(t);
		ret = -ERESTARTSYS;
	} else {
		if (list_empty(&wq_entry->entry)) {
			if (wq_entry->flags & WQ_FLAG_EXCLUSIVE)
				list_add_tail(&wq_entry->entry, &wq_head->head);
			else
				list_add(&wq_entry->entry, &wq_head->head);
		}
		// Set before the caller tests its condition: a wake-up from here on finds the entry and
		// the sleeping state, and an earlier change is seen by that test.
		__atomic_store_n(&t.task.__state, (unsigned int)state,
				 __ATOMIC_SEQ_CST);
	}
	spin_unlock_irqrestore(&wq_head->lock, flags);
	return ret;
}

void prepare_to_wait(struct wait_queue_head *wq_head,
		     struct wait_queue_entry *wq_entry, int state)
{
	unsigned long flags;
	wq_entry->flags &= ~WQ_FLAG_EXCLUSIVE;
	spin_lock_irqsave(&wq_head->lock, flags);
	if (list_empty(&wq_entry->entry))
		list_add(&wq_entry->entry, &wq_head->head);
	set_current_state((unsigned int)state);
	spin_unlock_irqrestore(&wq_head->lock, flags);
}

bool prepare_to_wait_exclusive(struct wait_queue_head *wq_head,
			       struct wait_queue_entry *wq_entry, int state)
{
	unsigned long flags;
	bool was_empty = false;
	wq_entry->flags |= WQ_FLAG_EXCLUSIVE;
	spin_lock_irqsave(&wq_head->lock, flags);
	if (list_empty(&wq_entry->entry)) {
		was_empty = list_empty(&wq_head->head);
		list_add_tail(&wq_entry->entry, &wq_head->head);
	}
	set_current_state((unsigned int)state);
	spin_unlock_irqrestore(&wq_head->lock, flags);
	return was_empty;
}

void finish_wait(struct wait_queue_head *wq_head,
		 struct wait_queue_entry *wq_entry)
{
	unsigned long flags;
	// The condition may have come true without a sleep, with the state from prepare_to_wait still
	// set.
	__set_current_state(TASK_RUNNING);
	// Under the lock: a waker may be taking the entry off right now.
	spin_lock_irqsave(&wq_head->lock, flags);
	if (!list_empty(&wq_entry->entry))
		list_del_init(&wq_entry->entry);
	spin_unlock_irqrestore(&wq_head->lock, flags);
}

// ---- mutexes ----

struct hk_mutex_waiter {
	// The waiter lives on mutex_lock_common's stack, so it must be off wait_list before that
	// function returns. wait_lock guards the links.
	struct list_head list;
	struct task_struct *task;
};

void __mutex_init(struct mutex *lock, const char *name,
		  struct lock_class_key *key)
{
	(void)name;
	(void)key;
	atomic_long_set(&lock->owner, 0);
	raw_spin_lock_init(&lock->wait_lock);
	INIT_LIST_HEAD(&lock->wait_list);
}

// Acquire pairs with the release store in mutex_unlock. wait_list is not looked at, so a newcomer
// can take a freed mutex ahead of those queued.
static bool mutex_try_acquire(struct mutex *lock, long me)
{
	long expected = 0;
	return __atomic_compare_exchange_n(&lock->owner.counter, &expected, me,
					   false, __ATOMIC_ACQUIRE,
					   __ATOMIC_RELAXED);
}

static int mutex_lock_common(struct mutex *lock, unsigned int state,
			     const char *file, int line)
{
	check_might_sleep(file, line);
	Task &t = self();
	long me = (long)&t.task;
	if (mutex_try_acquire(lock, me))
		return 0;
	if (atomic_long_read(&lock->owner) == me)
		die(printf_string("WARNING: possible recursive locking detected\n"
				  "%s/%d is trying to acquire lock %p at %s:%d "
				  "but already holds it\n",
				  t.task.comm, t.task.pid, (void *)lock,
				  source_path(file), line));

	struct hk_mutex_waiter waiter;
	waiter.task = &t.task;
	hk_arch_spin_lock(&lock->wait_lock.raw_lock);
	list_add_tail(&waiter.list, &lock->wait_list);
	int ret = 0;
	for (;;) {
		// Tried before the signal test, so a free mutex is taken even with a signal pending. A
		// waiter that loses to a newcomer keeps its place in the list.
		if (mutex_try_acquire(lock, me))
			break;
		if (signal_pending_state(state, &t.task)) {
			consume_signal(t);
			ret = -EINTR;
			break;
		}
		// Set while wait_lock is held. mutex_unlock clears owner first and then takes wait_lock to
		// wake the first waiter, so the wake-up for a release missed above comes after this store,
		// and sleep_until returns even if it arrives before the sleep.
		__atomic_store_n(&t.task.__state, state, __ATOMIC_SEQ_CST);
		hk_arch_spin_unlock(&lock->wait_lock.raw_lock);
		sleep_until(t, true, {});
		hk_arch_spin_lock(&lock->wait_lock.raw_lock);
	}
	list_del(&waiter.list);
	__atomic_store_n(&t.task.__state, TASK_RUNNING, __ATOMIC_SEQ_CST);
	// Another waiter may have been woken for this release and lost.
	if (ret && atomic_long_read(&lock->owner) == 0 &&
	    !list_empty(&lock->wait_list))
		wake_up_process(
			list_first_entry(&lock->wait_list,
					 struct hk_mutex_waiter, list)
				->task);
	hk_arch_spin_unlock(&lock->wait_lock.raw_lock);
	return ret;
}

void hk_mutex_lock_at(struct mutex *lock, const char *file, int line)
{
	mutex_lock_common(lock, TASK_UNINTERRUPTIBLE, file, line);
}

int hk_mutex_lock_interruptible_at(struct mutex *lock, const char *file,
				   int line)
{
	return mutex_lock_common(lock, TASK_INTERRUPTIBLE, file, line);
}

void (mutex_lock)(struct mutex *lock)
{
	mutex_lock_common(lock, TASK_UNINTERRUPTIBLE, __FILE__, __LINE__);
}

int (mutex_lock_interruptible)(struct mutex *lock)
{
	return mutex_lock_common(lock, TASK_INTERRUPTIBLE, __FILE__, __LINE__);
}

int mutex_lock_killable(struct mutex *lock)
{
	return mutex_lock_common(lock, TASK_KILLABLE, __FILE__, __LINE__);
}

int mutex_trylock(struct mutex *lock)
{
	return mutex_try_acquire(lock, (long)&self().task);
}

void mutex_unlock(struct mutex *lock)
{
	Task &t = self();
	long owner = atomic_long_read(&lock->owner);
	if (owner != (long)&t.task)
		die(printf_string("BUG: mutex_unlock(%p) by %s/%d, which does "
				  "not hold it (owner %p)\n",
				  (void *)lock, t.task.comm, t.task.pid,
				  (void *)owner));
	__atomic_store_n(&lock->owner.counter, 0L, __ATOMIC_RELEASE);
	// Taken even when nobody waits: testing the list without it could miss a task that is just
	// queuing up.
	hk_arch_spin_lock(&lock->wait_lock.raw_lock);
	if (!list_empty(&lock->wait_list))
		wake_up_process(
			list_first_entry(&lock->wait_list,
					 struct hk_mutex_waiter, list)
				->task);
	hk_arch_spin_unlock(&lock->wait_lock.raw_lock);
}

// ---- lock-held assertions ----

int hk_mutex_held(const struct mutex *lock)
{
	// Relaxed is enough, since this task's address is stored and cleared by this task alone.
	return __atomic_load_n(&lock->owner.counter, __ATOMIC_RELAXED) ==
	       (long)&self().task;
}

void hk_lockdep_assert_failed(const char *expr, const char *file, int line)
{
	Task &t = self();
	die(printf_string("WARNING: CPU: %d PID: %d at %s:%d\n"
			  "lockdep_assert_held(%s): %s/%d does not hold the "
			  "lock\n",
			  t.task.hk_cpu, t.task.pid, source_path(file), line,
			  expr, t.task.comm, t.task.pid));
}

bool mutex_is_locked(struct mutex *lock)
{
	return atomic_long_read(&lock->owner) != 0;
}

void mutex_destroy(struct mutex *lock)
{
	(void)lock;
}

} // extern "C"

namespace hk {

void interrupt(std::thread::id thread)
{
	Task *t;
	{
		// Held from lookup to wake-up. new_task_signals runs under the same lock, so a thread
		// either has its task here or finds its id in early_signals later.
		std::lock_guard<std::mutex> g(tasks_lock());
		t = find_task(thread);
		if (!t) {
			early_signals().insert(thread);
			return;
		}
		// Stored before the wake-up, so the sleeper finds it on waking. An uninterruptible sleeper
		// sleeps on with the flag pending.
		__atomic_store_n(&t->task.hk_sigpending, 1, __ATOMIC_SEQ_CST);
		// As signal_wake_up: an interruptible sleeper wakes up.
		wake_task(*t, TASK_INTERRUPTIBLE);
	}
}

// True while the thread waits inside sleep_until; a thread without a task gives false. One that
// was just notified still counts until it has m back.
bool sleeping(std::thread::id thread)
{
	std::lock_guard<std::mutex> g(tasks_lock());
	Task *t = find_task(thread);
	if (!t)
		return false;
	std::lock_guard<std::mutex> tg(t->m);
	return t->asleep;
}

} // namespace hk
