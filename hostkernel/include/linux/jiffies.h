/* SPDX-License-Identifier: GPL-2.0 */
/*
 * hostkernel: jiffies at HZ 250, advancing with the host's monotonic
 * clock.  They start five minutes before the 32-bit wrap, as the kernel's.
 */
#ifndef _HK_LINUX_JIFFIES_H
#define _HK_LINUX_JIFFIES_H

#include <limits.h>
#include <linux/types.h>
#include <linux/compiler.h>

/* Tick constants, conversions and wrap-tolerant comparisons for a counter that is read by a
   function call, so two mentions of jiffies in one expression may give different values. */
#define HZ 250
#define USER_HZ 100
#define MSEC_PER_SEC 1000L
#define USEC_PER_MSEC 1000L
#define NSEC_PER_USEC 1000L
#define NSEC_PER_MSEC 1000000L
#define USEC_PER_SEC 1000000L
#define NSEC_PER_SEC 1000000000L

/* -300 * 250 is -75000, which as an unsigned int is 4294892296. The inner cast keeps the upper
   half of a 64-bit long zero, so the low 32 bits wrap after 75000 ticks. */
#define INITIAL_JIFFIES ((unsigned long)(unsigned int)(-300 * HZ))
#define MAX_JIFFY_OFFSET ((LONG_MAX >> 1) - 1)

HK_EXTERN_C_BEGIN
unsigned long hk_read_jiffies(void);
u64 get_jiffies_64(void);
unsigned long __msecs_to_jiffies(const unsigned int m);
unsigned long __usecs_to_jiffies(const unsigned int u);
unsigned int jiffies_to_msecs(const unsigned long j);
unsigned int jiffies_to_usecs(const unsigned long j);
HK_EXTERN_C_END

#define jiffies (hk_read_jiffies())
#define jiffies_64 (get_jiffies_64())

static inline unsigned long msecs_to_jiffies(const unsigned int m)
{
	return __msecs_to_jiffies(m);
}

static inline unsigned long usecs_to_jiffies(const unsigned int u)
{
	return __usecs_to_jiffies(u);
}

/* The sign of the difference gives the order across a wrap: with a = 5 and b = ULONG_MAX - 4 it is
   -10, so a counts as later. This holds only while the two lie less than half the range apart. */
#define time_after(a, b) ((long)((b) - (a)) < 0)
#define time_before(a, b) time_after(b, a)
#define time_after_eq(a, b) ((long)((a) - (b)) >= 0)
#define time_before_eq(a, b) time_after_eq(b, a)
/* Both ends are inclusive, and a is evaluated twice. */
#define time_in_range(a, b, c) (time_after_eq(a, b) && time_before_eq(a, c))
#define time_is_before_jiffies(a) time_after(jiffies, a)
#define time_is_after_jiffies(a) time_before(jiffies, a)
#define time_is_before_eq_jiffies(a) time_after_eq(jiffies, a)
#define time_is_after_eq_jiffies(a) time_before_eq(jiffies, a)
#define time_after64(a, b) ((s64)((b) - (a)) < 0)
#define time_before64(a, b) time_after64(b, a)

#endif /* _HK_LINUX_JIFFIES_H */
