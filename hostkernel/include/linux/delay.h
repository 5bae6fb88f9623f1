/* SPDX-License-Identifier: GPL-2.0 */
#ifndef _HK_LINUX_DELAY_H
#define _HK_LINUX_DELAY_H

#include <linux/types.h>

HK_EXTERN_C_BEGIN
void msleep(unsigned int msecs);
unsigned long msleep_interruptible(unsigned int msecs);
void usleep_range(unsigned long min, unsigned long max);
/* Busy waits: allowed in atomic context. */
void udelay(unsigned long usecs);
void ndelay(unsigned long nsecs);
void mdelay(unsigned long msecs);
HK_EXTERN_C_END

#endif /* _HK_LINUX_DELAY_H */
