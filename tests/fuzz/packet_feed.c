// SPDX-License-Identifier: GPL-2.0
#include <linux/skbuff.h>
#include <linux/spinlock.h>

#include "qel_kernel.h"
#include "packet_feed.h"

uint32_t zqf_feed(uint8_t cam_nr, struct sk_buff *skb, const uint8_t *gvsp,
		  uint64_t len)
{
	QueueParameter *q = queue_parameter[cam_nr];
	unsigned long flags;
	uint32_t rc;

	// gev_process works on the slot's shared state, so the whole call runs under the lock; its
	// result is kept in rc until the unlock.
	spin_lock_irqsave(qel_spinlock(&q->lock), flags);
	rc = gev_process(grab_parameter[cam_nr], skb, gvsp, len);
	spin_unlock_irqrestore(qel_spinlock(&q->lock), flags);
	return rc;
}
