/* SPDX-License-Identifier: GPL-2.0 */
/*
 * hostkernel: clocks.  The real-time (wall) clock is the harness's
 * (hk::set_real_time); the monotonic one is the host's.
 */
#ifndef _HK_LINUX_TIMEKEEPING_H
#define _HK_LINUX_TIMEKEEPING_H

#include <linux/types.h>
#include <linux/time64.h>

HK_EXTERN_C_BEGIN
void ktime_get_real_ts64(struct timespec64 *tv);
void ktime_get_ts64(struct timespec64 *ts);
s64 ktime_get(void);
s64 ktime_get_real(void);
s64 ktime_get_boottime(void);
u64 ktime_get_ns(void);
u64 ktime_get_real_ns(void);
u64 ktime_get_boottime_ns(void);
time64_t ktime_get_seconds(void);
time64_t ktime_get_real_seconds(void);
HK_EXTERN_C_END

#endif /* _HK_LINUX_TIMEKEEPING_H */
