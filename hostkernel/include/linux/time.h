/* SPDX-License-Identifier: GPL-2.0 */
#ifndef _HK_LINUX_TIME_H
#define _HK_LINUX_TIME_H

#include <linux/time64.h>
#include <linux/timekeeping.h>

#endif /* _HK_LINUX_TIME_H */
