/* SPDX-License-Identifier: GPL-2.0 */
/*
 * hostkernel: sleeping mutexes.  The owner is the holding task; waiters
 * sleep on the mutex's own list and are handed the wake-up in order.
 */
#ifndef _HK_LINUX_MUTEX_H
#define _HK_LINUX_MUTEX_H

#include <linux/types.h>
#include <linux/list.h>
#include <linux/spinlock_types.h>
#include <linux/atomic.h>
#include <linux/sched.h>
#include <linux/lockdep.h>

/* A sleeping mutex keeps its state in an owner word and a list of waiters, with a raw spin lock
   alongside. DEFINE_MUTEX sets one up at compile time and mutex_init at run time, which also gives
   each call site its own static lock class key. Callers then take and release it through the
   functions below, two of which are replaced by macros that add the caller's file and line. */
struct mutex {
	atomic_long_t owner; /* struct task_struct *, 0 when free */
	raw_spinlock_t wait_lock;
	struct list_head wait_list;
};

/* Needs the variable's own name, because an empty list head points at itself; the initialiser of
   one mutex cannot serve another. */
#define __MUTEX_INITIALIZER(lockname)                                          \
	{                                                                      \
		.owner = ATOMIC_LONG_INIT(0),                                  \
		.wait_lock = __RAW_SPIN_LOCK_INITIALIZER(lockname.wait_lock),  \
		.wait_list = LIST_HEAD_INIT(lockname.wait_list)                \
	}
#define DEFINE_MUTEX(mutexname)                                                \
	struct mutex mutexname = __MUTEX_INITIALIZER(mutexname)

HK_EXTERN_C_BEGIN
void __mutex_init(struct mutex *lock, const char *name,
		  struct lock_class_key *key);
/* Must stay above the macro of the same name, which would otherwise rewrite this prototype. Calls
   after that macro go to hk_mutex_lock_at. */
void mutex_lock(struct mutex *lock);
int __must_check mutex_lock_interruptible(struct mutex *lock);
int __must_check mutex_lock_killable(struct mutex *lock);
int mutex_trylock(struct mutex *lock);
void mutex_unlock(struct mutex *lock);
bool mutex_is_locked(struct mutex *lock);
void mutex_destroy(struct mutex *lock);

void hk_mutex_lock_at(struct mutex *lock, const char *file, int line);
int __must_check hk_mutex_lock_interruptible_at(struct mutex *lock,
						const char *file, int line);
HK_EXTERN_C_END

#define mutex_init(mutex)                                                      \
	do {                                                                   \
		static struct lock_class_key __key;                            \
		__mutex_init((mutex), #mutex, &__key);                         \
	} while (0)

/* Sleeping-context reports name the caller's source line. */
#define mutex_lock(lock) hk_mutex_lock_at((lock), __FILE__, __LINE__)
#define mutex_lock_interruptible(lock)                                         \
	hk_mutex_lock_interruptible_at((lock), __FILE__, __LINE__)
#define mutex_lock_nested(lock, subclass) mutex_lock(lock)

#endif /* _HK_LINUX_MUTEX_H */
