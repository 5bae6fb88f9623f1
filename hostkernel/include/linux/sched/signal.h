/* SPDX-License-Identifier: GPL-2.0 */
#ifndef _HK_LINUX_SCHED_SIGNAL_H
#define _HK_LINUX_SCHED_SIGNAL_H

#include <linux/sched.h>

#endif /* _HK_LINUX_SCHED_SIGNAL_H */
