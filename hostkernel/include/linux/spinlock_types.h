/* SPDX-License-Identifier: GPL-2.0 */
/*
 * hostkernel: spin lock types.  One 32-bit word: 0 is unlocked, otherwise
 * it holds the number of the holding CPU plus one.
 */
#ifndef _HK_LINUX_SPINLOCK_TYPES_H
#define _HK_LINUX_SPINLOCK_TYPES_H

#include <linux/types.h>

/* Wraps one lock word in nested types, from arch_spinlock_t through raw_spinlock_t to spinlock_t,
   and supplies initialisers for each depth. They set the word to 0, so a lock in zeroed memory is
   also unlocked. The DEFINE_ macros declare a ready lock, while the _UNLOCKED forms with a
   lockname give a value to assign at run time. The lockname argument is not used in the result. */
typedef struct {
	u32 val;
} arch_spinlock_t;

typedef struct raw_spinlock {
	arch_spinlock_t raw_lock;
} raw_spinlock_t;

typedef struct spinlock {
	/* Anonymous, so code writes lock->rlock directly; the initialiser needs an extra pair of
	   braces for it. */
	union {
		struct raw_spinlock rlock;
	};
} spinlock_t;

typedef struct {
	arch_spinlock_t raw_lock;
} rwlock_t;

/* Lock classes exist for lockdep only; one byte keeps C and C++ alike. */
struct lock_class_key {
	char hk_unused;
};

#define __ARCH_SPIN_LOCK_UNLOCKED                                              \
	{                                                                      \
		0                                                              \
	}
#define __RAW_SPIN_LOCK_INITIALIZER(lockname)                                  \
	{                                                                      \
		.raw_lock = __ARCH_SPIN_LOCK_UNLOCKED                          \
	}
/* A compound literal, because a bare brace list is allowed in a declaration but not in the
   assignment that raw_spin_lock_init makes. */
#define __RAW_SPIN_LOCK_UNLOCKED(lockname)                                     \
	(raw_spinlock_t) __RAW_SPIN_LOCK_INITIALIZER(lockname)
#define DEFINE_RAW_SPINLOCK(x)                                                 \
	raw_spinlock_t x = __RAW_SPIN_LOCK_INITIALIZER(x)

#define ___SPIN_LOCK_INITIALIZER(lockname)                                     \
	{                                                                      \
		.raw_lock = __ARCH_SPIN_LOCK_UNLOCKED                          \
	}
/* The outer braces open the struct and the inner ones the anonymous union that holds rlock. */
#define __SPIN_LOCK_INITIALIZER(lockname)                                      \
	{                                                                      \
		{                                                              \
			.rlock = ___SPIN_LOCK_INITIALIZER(lockname)            \
		}                                                              \
	}
#define __SPIN_LOCK_UNLOCKED(lockname)                                         \
	(spinlock_t) __SPIN_LOCK_INITIALIZER(lockname)
#define DEFINE_SPINLOCK(x) spinlock_t x = __SPIN_LOCK_INITIALIZER(x)

#endif /* _HK_LINUX_SPINLOCK_TYPES_H */
