/* SPDX-License-Identifier: GPL-2.0 */
#ifndef _HK_LINUX_TIME64_H
#define _HK_LINUX_TIME64_H

#include <linux/types.h>
#include <linux/jiffies.h>

/* Converts between signed nanosecond counts and seconds with a nanosecond part. */
struct timespec64 {
	time64_t tv_sec;
	long tv_nsec;
};

#define KTIME_MAX ((s64)~((u64)1 << 63))
#define KTIME_SEC_MAX (KTIME_MAX / NSEC_PER_SEC)

static inline s64 timespec64_to_ns(const struct timespec64 *ts)
{
	return ((s64)ts->tv_sec * NSEC_PER_SEC) + ts->tv_nsec;
}

static inline struct timespec64 ns_to_timespec64(s64 nsec)
{
	struct timespec64 ts;
	s64 rem = nsec % NSEC_PER_SEC;
	ts.tv_sec = nsec / NSEC_PER_SEC;
	/* Division truncates toward zero, so -1 ns first gives 0 s and -1 ns; borrowing a second makes
	   it -1 s and 999999999 ns. */
	if (rem < 0) {
		ts.tv_sec--;
		rem += NSEC_PER_SEC;
	}
	ts.tv_nsec = (long)rem;
	return ts;
}

#endif /* _HK_LINUX_TIME64_H */
