// SPDX-License-Identifier: GPL-2.0
/*
 * Kernel-side helpers for the OS layer tests: a bare sleep on an OsSignal
 * that reports whether a wake-up came (no condition to hide a lost or an
 * extra one), the number of tasks queued on it, and the local interrupt
 * state.  Compiled against the kernel headers like the module's C units.
 */
#include <linux/kernel.h>
#include <linux/sched.h>
#include <linux/wait.h>
#include <linux/list.h>
#include <linux/irqflags.h>
#include <linux/skbuff.h>

#include "qel_kernel.h"
#include "os_test_helpers.h"

long os_test_sleep_on(OsSignal *s, long timeout_jiffies)
{
	wait_queue_head_t *wq = qel_waitqueue(&s->signal);
	DEFINE_WAIT(w);
	long left;

	prepare_to_wait(wq, &w, TASK_INTERRUPTIBLE);
	left = schedule_timeout(timeout_jiffies);
	finish_wait(wq, &w);
	return left;
}

unsigned int os_test_waiters(OsSignal *s)
{
	wait_queue_head_t *wq = qel_waitqueue(&s->signal);
	struct list_head *pos;
	unsigned long flags;
	unsigned int n = 0;

	spin_lock_irqsave(&wq->lock, flags);
	list_for_each(pos, &wq->head)
		n++;
	spin_unlock_irqrestore(&wq->lock, flags);
	return n;
}

int os_test_irqs_disabled(void)
{
	return irqs_disabled() ? 1 : 0;
}

unsigned long os_test_jiffies_per_second(void)
{
	return HZ;
}

void os_test_drop_link_header(struct sk_buff *skb)
{
	/* As a device without a link layer hands a packet up. */
	skb_reset_mac_header(skb);
}

unsigned long os_test_lock_queue(struct QueueParameter *q)
{
	unsigned long flags;

	spin_lock_irqsave(qel_spinlock(&q->lock), flags);
	return flags;
}

void os_test_unlock_queue(struct QueueParameter *q, unsigned long flags)
{
	spin_unlock_irqrestore(qel_spinlock(&q->lock), flags);
}
