/* SPDX-License-Identifier: GPL-2.0 */
/*
 * hostkernel: local interrupt state of the calling CPU (thread).  The
 * saved flags word holds HK_IRQ_FLAGS_ENABLED when interrupts were on.
 */
#ifndef _HK_LINUX_IRQFLAGS_H
#define _HK_LINUX_IRQFLAGS_H

#include <linux/types.h>

/* Maps the kernel's local interrupt macros onto functions that act on the calling thread's own
   interrupt state. A section saves the state while disabling, then restores that saved word, so
   sections can nest. */
#define HK_IRQ_FLAGS_ENABLED 0x200UL

HK_EXTERN_C_BEGIN
unsigned long arch_local_save_flags(void);
unsigned long arch_local_irq_save(void);
void arch_local_irq_restore(unsigned long flags);
void arch_local_irq_enable(void);
void arch_local_irq_disable(void);
HK_EXTERN_C_END

static inline int arch_irqs_disabled_flags(unsigned long flags)
{
	/* The bit means enabled, so the test is inverted: 0x200 yields 0 and a word without that bit
	   yields 1. */
	return !(flags & HK_IRQ_FLAGS_ENABLED);
}

#define local_irq_enable() arch_local_irq_enable()
#define local_irq_disable() arch_local_irq_disable()
/* Assigns to its argument, so callers pass the unsigned long variable itself, not its address. */
#define local_irq_save(flags)                                                  \
	do {                                                                   \
		(flags) = arch_local_irq_save();                               \
	} while (0)
/* Hands back the saved word; calling local_irq_enable here instead would turn interrupts on inside
   an outer section that had them off. */
#define local_irq_restore(flags)                                               \
	do {                                                                   \
		arch_local_irq_restore(flags);                                 \
	} while (0)
#define local_save_flags(flags)                                                \
	do {                                                                   \
		(flags) = arch_local_save_flags();                             \
	} while (0)
#define irqs_disabled_flags(flags) arch_irqs_disabled_flags(flags)
/* Reads the current state without changing it. */
#define irqs_disabled() arch_irqs_disabled_flags(arch_local_save_flags())

#endif /* _HK_LINUX_IRQFLAGS_H */
