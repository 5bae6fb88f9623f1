/* SPDX-License-Identifier: GPL-2.0 */
#ifndef _HK_LINUX_KTIME_H
#define _HK_LINUX_KTIME_H

#include <linux/types.h>
#include <linux/time64.h>
#include <linux/jiffies.h>

/* Time as a signed 64-bit count of nanoseconds, so that sums, differences and comparisons are
   plain integer arithmetic. */
typedef s64 ktime_t;

static inline s64 ktime_to_ns(const ktime_t kt)
{
	return kt;
}

static inline s64 ktime_to_us(const ktime_t kt)
{
	/* Division truncates toward zero: 1999 ns gives 1 and -1999 ns gives -1. */
	return kt / NSEC_PER_USEC;
}

static inline s64 ktime_to_ms(const ktime_t kt)
{
	return kt / NSEC_PER_MSEC;
}

#define ktime_sub(lhs, rhs) ((lhs) - (rhs))
#define ktime_add(lhs, rhs) ((lhs) + (rhs))
#define ns_to_ktime(ns) ((ktime_t)(ns))
/* The cast comes before the multiplication so that the product is computed in 64 bits. */
#define ms_to_ktime(ms) ((ktime_t)(ms) * NSEC_PER_MSEC)

#include <linux/timekeeping.h>

#endif /* _HK_LINUX_KTIME_H */
