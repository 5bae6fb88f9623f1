/* SPDX-License-Identifier: GPL-2.0 */
#ifndef _HK_LINUX_INTERRUPT_H
#define _HK_LINUX_INTERRUPT_H

#include <linux/hardirq.h>
#include <linux/bottom_half.h>

#endif /* _HK_LINUX_INTERRUPT_H */
