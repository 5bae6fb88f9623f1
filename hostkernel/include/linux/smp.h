/* SPDX-License-Identifier: GPL-2.0 */
#ifndef _HK_LINUX_SMP_H
#define _HK_LINUX_SMP_H

#include <linux/types.h>
#include <asm/hk_cpu.h>

/* Each thread that enters hostkernel becomes a CPU with its own number. */
static __always_inline int hk_cpu_id(void)
{
	return (int)hk_cpu_lock_word() - 1;
}

#define raw_smp_processor_id() hk_cpu_id()
#define smp_processor_id() hk_cpu_id()
#define get_cpu() ({ preempt_disable(); smp_processor_id(); })
#define put_cpu() preempt_enable()

#endif /* _HK_LINUX_SMP_H */
