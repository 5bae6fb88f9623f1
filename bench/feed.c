// SPDX-License-Identifier: GPL-2.0
#include <linux/skbuff.h>
#include <linux/spinlock.h>

#include "qel_kernel.h"
#include "feed.h"

void bench_lock_pair(uint8_t cam_nr)
{
	// cam_nr must index an existing slot whose lock is already initialised.
	QueueParameter *q = queue_parameter[cam_nr];
	unsigned long flags;

	spin_lock_irqsave(qel_spinlock(&q->lock), flags);
	OsAssertSlotLocked(q);
	spin_unlock_irqrestore(qel_spinlock(&q->lock), flags);
}

uint8_t *bench_skb_data(struct sk_buff *skb)
{
	// Borrowed pointer: no reference is taken, so the caller must keep the skb alive while using
	// it.
	return skb->data;
}
