/* SPDX-License-Identifier: GPL-2.0 */
/*
 * hostkernel: the calling CPU's (thread's) own state, as the kernel keeps
 * it per CPU: the preempt count, whether local interrupts are off, and the
 * CPU's number.  Thread-local and read inline, so that a spin lock, an
 * interrupt save or a context test costs a few instructions and no call.
 */
#ifndef _HK_ASM_HK_CPU_H
#define _HK_ASM_HK_CPU_H

#include <linux/types.h>
#include <linux/compiler.h>

struct hk_cpu_state {
	int preempt_count; /* laid out as the kernel's: see <linux/preempt.h> */
	int irqs_off; /* local interrupts disabled */
	/* The CPU's number + 1, the word its spin locks hold; 0 until the
	 * thread first needs a number. */
	u32 lock_word;
};

HK_EXTERN_C_BEGIN
extern __thread struct hk_cpu_state hk_this_cpu;
/* Gives the calling thread its CPU number; returns its lock word. */
u32 hk_cpu_assign(void);
HK_EXTERN_C_END

static __always_inline u32 hk_cpu_lock_word(void)
{
	u32 w = hk_this_cpu.lock_word;

	if (unlikely(!w))
		w = hk_cpu_assign();
	return w;
}

#endif /* _HK_ASM_HK_CPU_H */
