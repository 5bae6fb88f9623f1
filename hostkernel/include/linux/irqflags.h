/* SPDX-License-Identifier: GPL-2.0 */
/*
 * hostkernel: local interrupt state of the calling CPU (thread).  The
 * saved flags word holds HK_IRQ_FLAGS_ENABLED when interrupts were on.
 */
#ifndef _HK_LINUX_IRQFLAGS_H
#define _HK_LINUX_IRQFLAGS_H

#include <linux/types.h>
#include <asm/hk_cpu.h>

/* Keeps a simulated interrupt state: the local_irq_* macros wrap inline functions that read or
   write irqs_off in the calling thread's hk_this_cpu, so one thread's state never changes
   another's. That field is a flag, not a nesting depth. Nested sections therefore depend on each
   restore getting the word its own save returned, innermost first. */
#define HK_IRQ_FLAGS_ENABLED 0x200UL

static __always_inline unsigned long arch_local_save_flags(void)
{
	return hk_this_cpu.irqs_off ? 0 : HK_IRQ_FLAGS_ENABLED;
}

static __always_inline unsigned long arch_local_irq_save(void)
{
	/* Read before irqs_off is set; afterwards the word would be 0 and the matching restore would
	   leave interrupts off. Two nested saves starting with interrupts on return 0x200, then 0. */
	unsigned long flags = arch_local_save_flags();

	hk_this_cpu.irqs_off = 1;
	return flags;
}

static __always_inline void arch_local_irq_restore(unsigned long flags)
{
	/* Restoring 0 keeps interrupts off, so an inner section cannot turn them on early. */
	hk_this_cpu.irqs_off = !(flags & HK_IRQ_FLAGS_ENABLED);
}

static __always_inline void arch_local_irq_enable(void)
{
	hk_this_cpu.irqs_off = 0;
}

static __always_inline void arch_local_irq_disable(void)
{
	hk_this_cpu.irqs_off = 1;
}

static inline int arch_irqs_disabled_flags(unsigned long flags)
{
	return !(flags & HK_IRQ_FLAGS_ENABLED);
}

#define local_irq_enable() arch_local_irq_enable()
#define local_irq_disable() arch_local_irq_disable()
/* A macro because it assigns to the caller's variable by name, without a pointer. */
#define local_irq_save(flags)                                                  \
	do {                                                                   \
		(flags) = arch_local_irq_save();                               \
	} while (0)
#define local_irq_restore(flags)                                               \
	do {                                                                   \
		arch_local_irq_restore(flags);                                 \
	} while (0)
#define local_save_flags(flags)                                                \
	do {                                                                   \
		(flags) = arch_local_save_flags();                             \
	} while (0)
#define irqs_disabled_flags(flags) arch_irqs_disabled_flags(flags)
#define irqs_disabled() arch_irqs_disabled_flags(arch_local_save_flags())

#endif /* _HK_LINUX_IRQFLAGS_H */
