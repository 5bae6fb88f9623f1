/* SPDX-License-Identifier: GPL-2.0 */
/*
 * hostkernel: execution context.  Every thread is a CPU with its own
 * preempt count, laid out as the kernel's:
 *   bits  0-7  preemption disabled (spin locks held)
 *   bits  8-15 softirq: SOFTIRQ_OFFSET while serving, 2 per bh disable
 *   bits 16-19 hard interrupt
 *   bits 20-23 NMI
 */
#ifndef _HK_LINUX_PREEMPT_H
#define _HK_LINUX_PREEMPT_H

#include <linux/types.h>
#include <linux/irqflags.h>
#include <asm/hk_cpu.h>

/* One integer per CPU records every reason why the running code may not be preempted, with a bit
   field for each kind. Locks and context changes add or subtract an offset in their field, and the
   in_*() tests mask out the fields they care about. The shifts build on one another, so changing a
   width moves each field above it. */
#define PREEMPT_BITS 8
#define SOFTIRQ_BITS 8
#define HARDIRQ_BITS 4
#define NMI_BITS 4

#define PREEMPT_SHIFT 0
#define SOFTIRQ_SHIFT (PREEMPT_SHIFT + PREEMPT_BITS)
#define HARDIRQ_SHIFT (SOFTIRQ_SHIFT + SOFTIRQ_BITS)
#define NMI_SHIFT (HARDIRQ_SHIFT + HARDIRQ_BITS)

/* The low x bits set: for 8 bits 0xff, which SOFTIRQ_MASK shifts up to 0xff00. */
#define __IRQ_MASK(x) ((1UL << (x)) - 1)
#define PREEMPT_MASK (__IRQ_MASK(PREEMPT_BITS) << PREEMPT_SHIFT)
#define SOFTIRQ_MASK (__IRQ_MASK(SOFTIRQ_BITS) << SOFTIRQ_SHIFT)
#define HARDIRQ_MASK (__IRQ_MASK(HARDIRQ_BITS) << HARDIRQ_SHIFT)
#define NMI_MASK (__IRQ_MASK(NMI_BITS) << NMI_SHIFT)

#define PREEMPT_OFFSET (1UL << PREEMPT_SHIFT)
#define SOFTIRQ_OFFSET (1UL << SOFTIRQ_SHIFT)
#define HARDIRQ_OFFSET (1UL << HARDIRQ_SHIFT)
#define NMI_OFFSET (1UL << NMI_SHIFT)
/* Equals 0x200, so disabling bottom halves leaves bit 8 clear and that bit can mean "serving a
   softirq" alone. */
#define SOFTIRQ_DISABLE_OFFSET (2 * SOFTIRQ_OFFSET)
#define PREEMPT_LOCK_OFFSET PREEMPT_OFFSET
/* Equals 0x201: the _bh locks raise both fields in one step and must drop the same amount. */
#define SOFTIRQ_LOCK_OFFSET (SOFTIRQ_DISABLE_OFFSET + PREEMPT_LOCK_OFFSET)

HK_EXTERN_C_BEGIN
/* Reports a count that would go below zero, and aborts. */
__attribute__((__noreturn__, __cold__)) void
hk_preempt_count_underflow(int val);
HK_EXTERN_C_END

static __always_inline int hk_preempt_count(void)
{
	return hk_this_cpu.preempt_count;
}

static __always_inline void hk_preempt_count_add(int val)
{
	hk_this_cpu.preempt_count += val;
}

static __always_inline void hk_preempt_count_sub(int val)
{
	/* Checked before subtracting, so the count never goes negative. */
	if (unlikely(hk_this_cpu.preempt_count < val))
		hk_preempt_count_underflow(val);
	hk_this_cpu.preempt_count -= val;
}

#define preempt_count() hk_preempt_count()

#define nmi_count() (preempt_count() & NMI_MASK)
#define hardirq_count() (preempt_count() & HARDIRQ_MASK)
#define softirq_count() (preempt_count() & SOFTIRQ_MASK)
/* Leaves out the preemption field: holding a plain spin lock does not count as interrupt context. */
#define irq_count() (preempt_count() & (HARDIRQ_MASK | SOFTIRQ_MASK | NMI_MASK))

#define in_nmi() (nmi_count())
#define in_hardirq() (hardirq_count())
#define in_irq() (hardirq_count())
/* Also true where bottom halves are merely disabled; in_serving_softirq tells the two apart. */
#define in_softirq() (softirq_count())
#define in_serving_softirq() (softirq_count() & SOFTIRQ_OFFSET)
#define in_interrupt() (irq_count())
/* Tests only the serving bit of the softirq field, so a task with bottom halves disabled (0x200)
   is still in task context. */
#define in_task()                                                              \
	(!(preempt_count() & (NMI_MASK | HARDIRQ_MASK | SOFTIRQ_OFFSET)))
#define in_atomic() (preempt_count() != 0)

#define preempt_disable()                                                      \
	do {                                                                   \
		hk_preempt_count_add(1);                                       \
	} while (0)
#define preempt_enable()                                                       \
	do {                                                                   \
		hk_preempt_count_sub(1);                                       \
	} while (0)
#define preempt_enable_no_resched() preempt_enable()
#define preempt_disable_notrace() preempt_disable()
#define preempt_enable_notrace() preempt_enable()
/* Disabling interrupts does not change the count, hence the second test. */
#define preemptible() (preempt_count() == 0 && !irqs_disabled())

#endif /* _HK_LINUX_PREEMPT_H */
