/* SPDX-License-Identifier: GPL-2.0 */
/*
 * hostkernel: wait queues.  A wake-up reaches the tasks on the queue at
 * that moment and is otherwise lost; the wait_event family therefore puts
 * the task on the queue before each test of its condition.
 */
#ifndef _HK_LINUX_WAIT_H
#define _HK_LINUX_WAIT_H

#include <linux/types.h>
#include <linux/list.h>
#include <linux/spinlock.h>
#include <linux/sched.h>
#include <linux/kernel.h>

/* Lets a task sleep until a condition holds, without losing a wake-up that comes between the test
   and the sleep. The wait macros join a queue through prepare_to_wait_event, test the condition,
   sleep and loop until the condition holds, a signal ends the wait or the time runs out. A waker
   first changes what the condition reads and then uses a wake_up macro, which hands __wake_up a
   task state and a count. The queue head, a lock and a list of entries, is what the two sides
   share. */
typedef struct wait_queue_entry wait_queue_entry_t;

/* default_wake_function and autoremove_wake_function both have this signature, so either can be
   stored in an entry's func. */
typedef int (*wait_queue_func_t)(struct wait_queue_entry *wq_entry,
				 unsigned mode, int flags, void *key);

/* ___wait_event sets this flag when its exclusive argument is nonzero. */
#define WQ_FLAG_EXCLUSIVE 0x01
#define WQ_FLAG_WOKEN 0x02

/* "private" is a C++ keyword: C++ code sees the field as hk_private. */
#ifdef __cplusplus
#define HK_WQ_PRIVATE hk_private
#else
#define HK_WQ_PRIVATE private
#endif

struct wait_queue_entry {
	unsigned int flags;
	/* The waiting task: init_waitqueue_entry stores p here and DEFINE_WAIT_FUNC stores current.
	   Only the field's name differs between C and C++, so the layout is the same and entries can
	   pass between the two. */
	void *HK_WQ_PRIVATE;
	wait_queue_func_t func;
	/* DEFINE_WAIT links this to itself, which reads as an empty list; DECLARE_WAITQUEUE leaves
	   both pointers NULL until the entry is added to a queue. */
	struct list_head entry;
};

struct wait_queue_head {
	/* By the kernel's convention the wake_up_locked macros are for callers that already hold this
	   lock, while the plain ones take it themselves. */
	spinlock_t lock;
	struct list_head head;
};
typedef struct wait_queue_head wait_queue_head_t;

HK_EXTERN_C_BEGIN
void __init_waitqueue_head(struct wait_queue_head *wq_head, const char *name,
			   struct lock_class_key *key);
int default_wake_function(struct wait_queue_entry *wq_entry, unsigned mode,
			  int flags, void *key);
/* By the kernel's contract this also unlinks the entry once it has woken the task, so an entry
   from DEFINE_WAIT must go through prepare_to_wait again before each further sleep. */
int autoremove_wake_function(struct wait_queue_entry *wq_entry, unsigned mode,
			     int sync, void *key);
void __wake_up(struct wait_queue_head *wq_head, unsigned int mode, int nr,
	       void *key);
void __wake_up_locked(struct wait_queue_head *wq_head, unsigned int mode,
		      int nr);
void add_wait_queue(struct wait_queue_head *wq_head,
		    struct wait_queue_entry *wq_entry);
void add_wait_queue_exclusive(struct wait_queue_head *wq_head,
			      struct wait_queue_entry *wq_entry);
void remove_wait_queue(struct wait_queue_head *wq_head,
		       struct wait_queue_entry *wq_entry);
void init_wait_entry(struct wait_queue_entry *wq_entry, int flags);
/* A nonzero result means a signal is pending and the entry is not on the queue; that is why
   ___wait_event leaves its loop without finish_wait in that case. */
long prepare_to_wait_event(struct wait_queue_head *wq_head,
			   struct wait_queue_entry *wq_entry, int state);
void prepare_to_wait(struct wait_queue_head *wq_head,
		     struct wait_queue_entry *wq_entry, int state);
bool prepare_to_wait_exclusive(struct wait_queue_head *wq_head,
			       struct wait_queue_entry *wq_entry, int state);
/* Pairs with the prepare_to_wait calls. An entry usually lives on the waiter's stack, so it must
   be off the queue before that frame ends. */
void finish_wait(struct wait_queue_head *wq_head,
		 struct wait_queue_entry *wq_entry);
HK_EXTERN_C_END

#define __WAIT_QUEUE_HEAD_INITIALIZER(name)                                    \
	{                                                                      \
		.lock = __SPIN_LOCK_INITIALIZER(name.lock),                    \
		.head = LIST_HEAD_INIT(name.head)                              \
	}
#define DECLARE_WAIT_QUEUE_HEAD(name)                                          \
	struct wait_queue_head name = __WAIT_QUEUE_HEAD_INITIALIZER(name)

#define init_waitqueue_head(wq_head)                                           \
	do {                                                                   \
		static struct lock_class_key __key;                            \
		__init_waitqueue_head((wq_head), #wq_head, &__key);            \
	} while (0)

#define __WAITQUEUE_INITIALIZER(name, tsk)                                     \
	{                                                                      \
		.flags = 0, .HK_WQ_PRIVATE = (tsk), .func = default_wake_function,   \
		.entry = { NULL, NULL }                                        \
	}
#define DECLARE_WAITQUEUE(name, tsk)                                           \
	struct wait_queue_entry name = __WAITQUEUE_INITIALIZER(name, tsk)

#define DEFINE_WAIT_FUNC(name, function)                                       \
	struct wait_queue_entry name = {                                       \
		.flags = 0,                                                    \
		.HK_WQ_PRIVATE = current,                                      \
		.func = function,                                              \
		.entry = LIST_HEAD_INIT((name).entry),                         \
	}
#define DEFINE_WAIT(name) DEFINE_WAIT_FUNC(name, autoremove_wake_function)

static inline void init_waitqueue_entry(struct wait_queue_entry *wq_entry,
					struct task_struct *p)
{
	/* The list link is not set here, so the entry must be added to a queue before it may be
	   removed from one. */
	wq_entry->flags = 0;
	wq_entry->HK_WQ_PRIVATE = p;
	wq_entry->func = default_wake_function;
}

/* Reads the list without the lock, so the answer may be stale at once. A waker that skips the
   wake-up on a false result needs a full barrier between its store to the condition and this read;
   wq_has_sleeper supplies it. */
static inline int waitqueue_active(struct wait_queue_head *wq_head)
{
	return !list_empty(&wq_head->head);
}

static inline bool wq_has_sleeper(struct wait_queue_head *wq_head)
{
	/* Orders the caller's earlier store to the condition before the read of the list. Without it
	   the waker could see an empty queue while the waiter still sees the old condition, and the
	   waiter would sleep with no wake-up to come. */
	smp_mb();
	return waitqueue_active(wq_head);
}

/* The count limits how many exclusive waiters are woken; waiters without WQ_FLAG_EXCLUSIVE do not
   use it up. TASK_NORMAL covers interruptible and uninterruptible sleepers alike. */
#define wake_up(x) __wake_up(x, TASK_NORMAL, 1, NULL)
#define wake_up_nr(x, nr) __wake_up(x, TASK_NORMAL, nr, NULL)
/* A count of 0 means no limit, so exclusive waiters are all woken too. */
#define wake_up_all(x) __wake_up(x, TASK_NORMAL, 0, NULL)
/* Passes over tasks in uninterruptible sleep, so it does not suit a queue whose waiters use plain
   wait_event. */
#define wake_up_interruptible(x) __wake_up(x, TASK_INTERRUPTIBLE, 1, NULL)
#define wake_up_interruptible_nr(x, nr)                                        \
	__wake_up(x, TASK_INTERRUPTIBLE, nr, NULL)
#define wake_up_interruptible_all(x) __wake_up(x, TASK_INTERRUPTIBLE, 0, NULL)
#define wake_up_locked(x) __wake_up_locked((x), TASK_NORMAL, 1)
#define wake_up_all_locked(x) __wake_up_locked((x), TASK_NORMAL, 0)

/*
 * The generic wait loop: join the queue (and take the sleeping state),
 * test the condition, sleep with `cmd`, and again.  A pending signal ends
 * an interruptible wait with -ERESTARTSYS.  `ret` is the starting result,
 * which `cmd` may update (the remaining time of timed waits).
 */
#define ___wait_is_interruptible(state)                                        \
	(__builtin_constant_p(state) ?                                         \
		 ((state) == TASK_INTERRUPTIBLE || (state) == TASK_KILLABLE) : \
		 1)

/* The condition is tested before the signal result, so a wait whose condition has come true
   succeeds even with a signal pending. condition, state and cmd are pasted into the loop and
   evaluated again on each pass. They can see the local __hk_wret, which the timed waits rely on. */
#define ___wait_event(wq_head, condition, state, exclusive, ret, cmd)          \
	({                                                                     \
		struct wait_queue_entry __wq_entry;                            \
		long __hk_wret = ret;                                          \
		init_wait_entry(&__wq_entry, exclusive ? WQ_FLAG_EXCLUSIVE : 0); \
		for (;;) {                                                     \
			long __int = prepare_to_wait_event(&(wq_head),         \
							   &__wq_entry, state); \
			if (condition) {                                       \
				finish_wait(&(wq_head), &__wq_entry);          \
				break;                                         \
			}                                                      \
			if (___wait_is_interruptible(state) && __int) {        \
				/* The entry is already off the queue. */      \
				__set_current_state(TASK_RUNNING);             \
				__hk_wret = __int;                             \
				break;                                         \
			}                                                      \
			cmd;                                                   \
		}                                                              \
		__hk_wret;                                                     \
	})

/*
 * Timed waits: `r` is the remaining time.  The condition holding when the
 * time has just run out still counts as success and gives 1.
 */
#define ___wait_cond_timeout_in(condition, r)                                  \
	({                                                                     \
		bool __cond = (condition);                                     \
		if (__cond && !(r))                                            \
			(r) = 1;                                               \
		__cond || !(r);                                                \
	})
/* Works only as the condition argument of ___wait_event, whose local __hk_wret it reads and may
   set. With no time left and a false condition it yields true, which ends the loop with result 0. */
#define ___wait_cond_timeout(condition)                                        \
	___wait_cond_timeout_in(condition, __hk_wret)

/* The result can be dropped: TASK_UNINTERRUPTIBLE is a constant that fails the interruptible test,
   so the loop ends only when the condition holds. */
#define __wait_event(wq_head, condition)                                       \
	(void)___wait_event(wq_head, condition, TASK_UNINTERRUPTIBLE, 0, 0,    \
			    schedule())

/* might_sleep comes before the first test, so a call from atomic context is caught even when the
   condition already holds and no sleep would follow. */
#define wait_event(wq_head, condition)                                         \
	do {                                                                   \
		might_sleep();                                                 \
		if (condition)                                                 \
			break;                                                 \
		__wait_event(wq_head, condition);                              \
	} while (0)

/* schedule_timeout returns the time left, which becomes the budget of the next pass, so early
   wake-ups do not restart the clock. With a timeout of 100, a wake-up after 30 that finds the
   condition false sleeps again for at most 70. */
#define __wait_event_timeout(wq_head, condition, timeout)                      \
	___wait_event(wq_head, ___wait_cond_timeout(condition),                \
		      TASK_UNINTERRUPTIBLE, 0, timeout,                        \
		      __hk_wret = schedule_timeout(__hk_wret))

/* Gives 0 if the time ran out with the condition false, otherwise the time left, at least 1. A
   timeout of 0 never sleeps: it gives 1 or 0 by the first test alone. */
#define wait_event_timeout(wq_head, condition, timeout)                        \
	({                                                                     \
		long __hk_ret = timeout;                                       \
		might_sleep();                                                 \
		if (!___wait_cond_timeout_in(condition, __hk_ret))             \
			__hk_ret = __wait_event_timeout(wq_head, condition,    \
							__hk_ret);             \
		__hk_ret;                                                      \
	})

#define __wait_event_interruptible(wq_head, condition)                         \
	___wait_event(wq_head, condition, TASK_INTERRUPTIBLE, 0, 0, schedule())

/* Gives 0 once the condition holds and -ERESTARTSYS when a signal ended the wait. If the first
   test succeeds, the queue and pending signals are not looked at. */
#define wait_event_interruptible(wq_head, condition)                           \
	({                                                                     \
		int __hk_ret = 0;                                              \
		might_sleep();                                                 \
		if (!(condition))                                              \
			__hk_ret = (int)__wait_event_interruptible(wq_head,    \
								   condition); \
		__hk_ret;                                                      \
	})

#define __wait_event_interruptible_timeout(wq_head, condition, timeout)        \
	___wait_event(wq_head, ___wait_cond_timeout(condition),                \
		      TASK_INTERRUPTIBLE, 0, timeout,                          \
		      __hk_wret = schedule_timeout(__hk_wret))

/* Has three kinds of result: negative when a signal ended the wait, 0 when the time ran out,
   positive when the condition held. Callers must not treat every nonzero value as success. */
#define wait_event_interruptible_timeout(wq_head, condition, timeout)          \
	({                                                                     \
		long __hk_ret = timeout;                                       \
		might_sleep();                                                 \
		if (!___wait_cond_timeout_in(condition, __hk_ret))             \
			__hk_ret = __wait_event_interruptible_timeout(         \
				wq_head, condition, __hk_ret);                 \
		__hk_ret;                                                      \
	})

#define __wait_event_interruptible_exclusive(wq, condition)                    \
	___wait_event(wq, condition, TASK_INTERRUPTIBLE, 1, 0, schedule())

/* Queues the entry with WQ_FLAG_EXCLUSIVE, so a wake_up with count 1 wakes one such waiter instead
   of the whole queue. This fits events that a single waiter uses up. */
#define wait_event_interruptible_exclusive(wq, condition)                      \
	({                                                                     \
		int __hk_ret = 0;                                              \
		might_sleep();                                                 \
		if (!(condition))                                              \
			__hk_ret = (int)__wait_event_interruptible_exclusive(  \
				wq, condition);                                \
		__hk_ret;                                                      \
	})

#endif /* _HK_LINUX_WAIT_H */
