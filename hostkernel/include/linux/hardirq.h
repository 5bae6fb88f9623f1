/* SPDX-License-Identifier: GPL-2.0 */
#ifndef _HK_LINUX_HARDIRQ_H
#define _HK_LINUX_HARDIRQ_H

#include <linux/preempt.h>
#include <linux/irqflags.h>

#endif /* _HK_LINUX_HARDIRQ_H */
