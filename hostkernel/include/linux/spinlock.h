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
#include <asm/hk_cpu.h>

/*
 * The uncontended path is inline: one compare-and-exchange of the lock
 * word (acquire) to take it, one check of the holder and a release store
 * to drop it, and the calling CPU's counts kept in its thread-local state.
 * Spinning, the reports and everything else rare are out of line.
 */
HK_EXTERN_C_BEGIN
/* Waits for a lock found taken; reports recursion when `me` holds it. */
void hk_arch_spin_lock_contended(arch_spinlock_t *lock, u32 me);
/* Reports the release of a lock the calling CPU does not hold. */
__attribute__((__noreturn__, __cold__)) void
hk_arch_spin_unlock_bug(arch_spinlock_t *lock);
HK_EXTERN_C_END

/* The bare lock word: no preemption or interrupt bookkeeping. */
static __always_inline int hk_arch_spin_trylock(arch_spinlock_t *lock)
{
	u32 expected = 0;

	return __atomic_compare_exchange_n(&lock->val, &expected,
					   hk_cpu_lock_word(), false,
					   __ATOMIC_ACQUIRE, __ATOMIC_RELAXED);
}

static __always_inline void hk_arch_spin_lock(arch_spinlock_t *lock)
{
	u32 me = hk_cpu_lock_word();
	u32 expected = 0;

	if (likely(__atomic_compare_exchange_n(&lock->val, &expected, me,
					       false, __ATOMIC_ACQUIRE,
					       __ATOMIC_RELAXED)))
		return;
	hk_arch_spin_lock_contended(lock, me);
}

static __always_inline void hk_arch_spin_unlock(arch_spinlock_t *lock)
{
	if (unlikely(__atomic_load_n(&lock->val, __ATOMIC_RELAXED) !=
		     hk_cpu_lock_word()))
		hk_arch_spin_unlock_bug(lock);
	__atomic_store_n(&lock->val, 0, __ATOMIC_RELEASE);
}

/* As the kernel's inlined lock functions (spinlock_api_smp.h). */
static __always_inline void __raw_spin_lock(raw_spinlock_t *lock)
{
	hk_preempt_count_add(PREEMPT_LOCK_OFFSET);
	hk_arch_spin_lock(&lock->raw_lock);
}

static __always_inline void __raw_spin_lock_bh(raw_spinlock_t *lock)
{
	hk_preempt_count_add(SOFTIRQ_LOCK_OFFSET);
	hk_arch_spin_lock(&lock->raw_lock);
}

static __always_inline void __raw_spin_lock_irq(raw_spinlock_t *lock)
{
	arch_local_irq_disable();
	hk_preempt_count_add(PREEMPT_LOCK_OFFSET);
	hk_arch_spin_lock(&lock->raw_lock);
}

static __always_inline unsigned long
__raw_spin_lock_irqsave(raw_spinlock_t *lock)
{
	unsigned long flags = arch_local_irq_save();

	hk_preempt_count_add(PREEMPT_LOCK_OFFSET);
	hk_arch_spin_lock(&lock->raw_lock);
	return flags;
}

static __always_inline int __raw_spin_trylock(raw_spinlock_t *lock)
{
	hk_preempt_count_add(PREEMPT_LOCK_OFFSET);
	if (hk_arch_spin_trylock(&lock->raw_lock))
		return 1;
	hk_preempt_count_sub(PREEMPT_LOCK_OFFSET);
	return 0;
}

static __always_inline int __raw_spin_trylock_bh(raw_spinlock_t *lock)
{
	hk_preempt_count_add(SOFTIRQ_LOCK_OFFSET);
	if (hk_arch_spin_trylock(&lock->raw_lock))
		return 1;
	hk_preempt_count_sub(SOFTIRQ_LOCK_OFFSET);
	return 0;
}

static __always_inline void __raw_spin_unlock(raw_spinlock_t *lock)
{
	hk_arch_spin_unlock(&lock->raw_lock);
	hk_preempt_count_sub(PREEMPT_LOCK_OFFSET);
}

static __always_inline void __raw_spin_unlock_bh(raw_spinlock_t *lock)
{
	hk_arch_spin_unlock(&lock->raw_lock);
	hk_preempt_count_sub(SOFTIRQ_LOCK_OFFSET);
}

static __always_inline void __raw_spin_unlock_irq(raw_spinlock_t *lock)
{
	hk_arch_spin_unlock(&lock->raw_lock);
	hk_preempt_count_sub(PREEMPT_LOCK_OFFSET);
	arch_local_irq_enable();
}

static __always_inline void
__raw_spin_unlock_irqrestore(raw_spinlock_t *lock, unsigned long flags)
{
	hk_arch_spin_unlock(&lock->raw_lock);
	hk_preempt_count_sub(PREEMPT_LOCK_OFFSET);
	arch_local_irq_restore(flags);
}

#define raw_spin_lock_init(lock)                                               \
	do {                                                                   \
		*(lock) = __RAW_SPIN_LOCK_UNLOCKED(lock);                      \
	} while (0)
#define raw_spin_lock(lock) __raw_spin_lock(lock)
#define raw_spin_lock_bh(lock) __raw_spin_lock_bh(lock)
#define raw_spin_lock_irq(lock) __raw_spin_lock_irq(lock)
#define raw_spin_lock_irqsave(lock, flags)                                     \
	do {                                                                   \
		(flags) = __raw_spin_lock_irqsave(lock);                       \
	} while (0)
#define raw_spin_trylock(lock) __raw_spin_trylock(lock)
#define raw_spin_unlock(lock) __raw_spin_unlock(lock)
#define raw_spin_unlock_bh(lock) __raw_spin_unlock_bh(lock)
#define raw_spin_unlock_irq(lock) __raw_spin_unlock_irq(lock)
#define raw_spin_unlock_irqrestore(lock, flags)                                \
	do {                                                                   \
		__raw_spin_unlock_irqrestore(lock, flags);                     \
	} while (0)
#define raw_spin_is_locked(lock)                                               \
	(__atomic_load_n(&(lock)->raw_lock.val, __ATOMIC_RELAXED) != 0)

static __always_inline raw_spinlock_t *spinlock_check(spinlock_t *lock)
{
	/* Being a function and not a cast, it makes the compiler complain when spin_lock_init or
	   spin_lock_irqsave is given something other than a spinlock_t pointer. */
	return &lock->rlock;
}

/* The spinlock_check result is discarded; the call is there for its type check. The argument is
   evaluated twice, so it must have no side effects. Never run this on a lock in use, because the
   assignment resets the word to unlocked. */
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

/* Does not wait. Only a nonzero result means the lock was taken and has to be released. */
static __always_inline int spin_trylock(spinlock_t *lock)
{
	return raw_spin_trylock(&lock->rlock);
}

static __always_inline int spin_trylock_bh(spinlock_t *lock)
{
	return __raw_spin_trylock_bh(&lock->rlock);
}

static __always_inline void spin_lock_irq(spinlock_t *lock)
{
	raw_spin_lock_irq(&lock->rlock);
}

/* Has to be a macro because it assigns to flags: the caller passes the variable itself, not its
   address. */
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
