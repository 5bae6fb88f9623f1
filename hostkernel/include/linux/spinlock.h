/* SPDX-License-Identifier: GPL-2.0 */
/*
 * hostkernel: spin locks.  Real mutual exclusion between threads (CPUs);
 * holding one disables preemption (preempt count + 1), the _bh forms also
 * disable bottom halves, the _irq forms local interrupts.  Taking a lock
 * the calling CPU already holds, or releasing one it does not hold, is
 * reported as the kernel's lock debugging would and aborts, and so is a
 * lockdep_assert_held() of a lock the calling CPU does not hold.
 */
#ifndef _HK_LINUX_SPINLOCK_H
#define _HK_LINUX_SPINLOCK_H

#include <linux/types.h>
#include <linux/compiler.h>
#include <linux/preempt.h>
#include <linux/irqflags.h>
#include <linux/bottom_half.h>
#include <linux/spinlock_types.h>
#include <linux/bug.h>
#include <linux/lockdep.h>
#include <asm/barrier.h>

HK_EXTERN_C_BEGIN
/* The bare lock word: no preemption or interrupt bookkeeping. */
void hk_arch_spin_lock(arch_spinlock_t *lock);
int hk_arch_spin_trylock(arch_spinlock_t *lock);
void hk_arch_spin_unlock(arch_spinlock_t *lock);

void __lockfunc _raw_spin_lock(raw_spinlock_t *lock);
void __lockfunc _raw_spin_lock_bh(raw_spinlock_t *lock);
void __lockfunc _raw_spin_lock_irq(raw_spinlock_t *lock);
unsigned long __lockfunc _raw_spin_lock_irqsave(raw_spinlock_t *lock);
int __lockfunc _raw_spin_trylock(raw_spinlock_t *lock);
int __lockfunc _raw_spin_trylock_bh(raw_spinlock_t *lock);
void __lockfunc _raw_spin_unlock(raw_spinlock_t *lock);
void __lockfunc _raw_spin_unlock_bh(raw_spinlock_t *lock);
void __lockfunc _raw_spin_unlock_irq(raw_spinlock_t *lock);
void __lockfunc _raw_spin_unlock_irqrestore(raw_spinlock_t *lock,
					    unsigned long flags);
HK_EXTERN_C_END

#define raw_spin_lock_init(lock)                                               \
	do {                                                                   \
		*(lock) = __RAW_SPIN_LOCK_UNLOCKED(lock);                      \
	} while (0)
#define raw_spin_lock(lock) _raw_spin_lock(lock)
#define raw_spin_lock_bh(lock) _raw_spin_lock_bh(lock)
#define raw_spin_lock_irq(lock) _raw_spin_lock_irq(lock)
#define raw_spin_lock_irqsave(lock, flags)                                     \
	do {                                                                   \
		(flags) = _raw_spin_lock_irqsave(lock);                        \
	} while (0)
#define raw_spin_trylock(lock) _raw_spin_trylock(lock)
#define raw_spin_unlock(lock) _raw_spin_unlock(lock)
#define raw_spin_unlock_bh(lock) _raw_spin_unlock_bh(lock)
#define raw_spin_unlock_irq(lock) _raw_spin_unlock_irq(lock)
#define raw_spin_unlock_irqrestore(lock, flags)                                \
	do {                                                                   \
		_raw_spin_unlock_irqrestore(lock, flags);                      \
	} while (0)
#define raw_spin_is_locked(lock)                                               \
	(__atomic_load_n(&(lock)->raw_lock.val, __ATOMIC_RELAXED) != 0)

static __always_inline raw_spinlock_t *spinlock_check(spinlock_t *lock)
{
	return &lock->rlock;
}

#define spin_lock_init(_lock)                                                  \
	do {                                                                   \
		spinlock_check(_lock);                                         \
		*(_lock) = __SPIN_LOCK_UNLOCKED(_lock);                        \
	} while (0)

static __always_inline void spin_lock(spinlock_t *lock)
{
	raw_spin_lock(&lock->rlock);
}

static __always_inline void spin_lock_bh(spinlock_t *lock)
{
	raw_spin_lock_bh(&lock->rlock);
}

static __always_inline int spin_trylock(spinlock_t *lock)
{
	return raw_spin_trylock(&lock->rlock);
}

static __always_inline int spin_trylock_bh(spinlock_t *lock)
{
	return _raw_spin_trylock_bh(&lock->rlock);
}

static __always_inline void spin_lock_irq(spinlock_t *lock)
{
	raw_spin_lock_irq(&lock->rlock);
}

#define spin_lock_irqsave(lock, flags)                                         \
	do {                                                                   \
		raw_spin_lock_irqsave(spinlock_check(lock), flags);            \
	} while (0)

static __always_inline void spin_unlock(spinlock_t *lock)
{
	raw_spin_unlock(&lock->rlock);
}

static __always_inline void spin_unlock_bh(spinlock_t *lock)
{
	raw_spin_unlock_bh(&lock->rlock);
}

static __always_inline void spin_unlock_irq(spinlock_t *lock)
{
	raw_spin_unlock_irq(&lock->rlock);
}

static __always_inline void spin_unlock_irqrestore(spinlock_t *lock,
						   unsigned long flags)
{
	raw_spin_unlock_irqrestore(&lock->rlock, flags);
}

static __always_inline int spin_is_locked(spinlock_t *lock)
{
	return raw_spin_is_locked(&lock->rlock);
}

#define assert_spin_locked(lock) BUG_ON(!spin_is_locked(lock))

#endif /* _HK_LINUX_SPINLOCK_H */
