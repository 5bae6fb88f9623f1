/* SPDX-License-Identifier: GPL-2.0 */
/*
 * hostkernel: kernel timers.  A timer's function runs in softirq context
 * once jiffies reach its expiry, on hostkernel's timer CPU (a thread of
 * its own), one function at a time.  The harness can hold timers back and
 * run the due ones itself (hk::set_timers_manual, hk::run_timers) and
 * move the clocks forward (hk::advance_jiffies).
 */
#ifndef _HK_LINUX_TIMER_H
#define _HK_LINUX_TIMER_H

#include <linux/types.h>
#include <linux/kernel.h>
#include <linux/jiffies.h>

struct timer_list {
	unsigned long expires;
	void (*function)(struct timer_list *);
	u32 flags;
	int hk_pending; /* guarded by hostkernel's timer lock */
};

HK_EXTERN_C_BEGIN
void timer_setup(struct timer_list *timer,
		 void (*func)(struct timer_list *), unsigned int flags);
/* 1 when the timer was pending before, else 0. */
int mod_timer(struct timer_list *timer, unsigned long expires);
/* Also waits until the function, if running on another CPU, has returned. */
int del_timer_sync(struct timer_list *timer);
int del_timer(struct timer_list *timer);
int timer_pending(const struct timer_list *timer);
HK_EXTERN_C_END

#define from_timer(var, callback_timer, timer_fieldname)                       \
	container_of(callback_timer, __typeof__(*var), timer_fieldname)

#endif /* _HK_LINUX_TIMER_H */
