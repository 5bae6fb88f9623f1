/* SPDX-License-Identifier: GPL-2.0 */
/*
 * hostkernel: lock-held assertions.  Unlike a kernel built without
 * CONFIG_LOCKDEP, where they cost nothing and check nothing, every
 * lockdep_assert_held() here checks that the calling CPU (thread) holds
 * the spin lock, or that the calling task owns the mutex, and aborts with
 * the kernel's report otherwise: every test run checks the lock rules.
 */
#ifndef _HK_LINUX_LOCKDEP_H
#define _HK_LINUX_LOCKDEP_H

#include <linux/types.h>
#include <linux/spinlock_types.h>
#include <asm/hk_cpu.h>

struct mutex;

/* Inline: the packet path checks its lock on every packet. */
static __always_inline int hk_raw_spin_held(const raw_spinlock_t *lock)
{
	return __atomic_load_n(&lock->raw_lock.val, __ATOMIC_RELAXED) ==
	       hk_cpu_lock_word();
}

HK_EXTERN_C_BEGIN
int hk_mutex_held(const struct mutex *lock);
__attribute__((__noreturn__, __cold__)) void
hk_lockdep_assert_failed(const char *expr, const char *file, int line);
HK_EXTERN_C_END

#ifdef __cplusplus
static inline int hk_lock_held(const raw_spinlock_t *l)
{
	return hk_raw_spin_held(l);
}

static inline int hk_lock_held(const spinlock_t *l)
{
	return hk_raw_spin_held(&l->rlock);
}

static inline int hk_lock_held(const struct mutex *l)
{
	return hk_mutex_held(l);
}

#define lockdep_is_held(lock) hk_lock_held(lock)
#else
static inline int hk_spin_held(const spinlock_t *l)
{
	return hk_raw_spin_held(&l->rlock);
}

#define lockdep_is_held(lock)                                                  \
	_Generic((lock),                                                       \
		spinlock_t *: hk_spin_held,                                    \
		const spinlock_t *: hk_spin_held,                              \
		raw_spinlock_t *: hk_raw_spin_held,                            \
		const raw_spinlock_t *: hk_raw_spin_held,                      \
		struct mutex *: hk_mutex_held,                                 \
		const struct mutex *: hk_mutex_held)(lock)
#endif

#define lockdep_assert_held(lock)                                              \
	do {                                                                   \
		if (!lockdep_is_held(lock))                                    \
			hk_lockdep_assert_failed(#lock, __FILE__, __LINE__);   \
	} while (0)

#endif /* _HK_LINUX_LOCKDEP_H */
