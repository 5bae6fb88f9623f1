/* SPDX-License-Identifier: GPL-2.0 */
#ifndef _HK_LINUX_BOTTOM_HALF_H
#define _HK_LINUX_BOTTOM_HALF_H

#include <linux/preempt.h>

/* Declares the paired calls that begin and end a bottom-half-disabled section. */
HK_EXTERN_C_BEGIN
void local_bh_disable(void);
void local_bh_enable(void);
HK_EXTERN_C_END

#endif /* _HK_LINUX_BOTTOM_HALF_H */
