// SPDX-License-Identifier: GPL-2.0
#include <linux/skbuff.h>
#include <linux/ip.h>
#include <linux/spinlock.h>

#include "qel_kernel.h"
#include "feed.h"

#define GVSP_OFFSET 28 /* 20-byte IPv4 header, 8-byte UDP header */

uint32_t bench_feed(uint8_t cam_nr, struct sk_buff *skb)
{
	QueueParameter *q = queue_parameter[cam_nr];
	const uint8_t *ip = (const uint8_t *)ip_hdr(skb);
	unsigned long flags;
	uint32_t rc;

	spin_lock_irqsave(qel_spinlock(&q->lock), flags);
	rc = gev_process(grab_parameter[cam_nr], skb, ip + GVSP_OFFSET,
			 skb_headlen(skb) - GVSP_OFFSET);
	spin_unlock_irqrestore(qel_spinlock(&q->lock), flags);
	return rc;
}

void bench_lock_pair(uint8_t cam_nr)
{
	QueueParameter *q = queue_parameter[cam_nr];
	unsigned long flags;

	spin_lock_irqsave(qel_spinlock(&q->lock), flags);
	OsAssertSlotLocked(q);
	spin_unlock_irqrestore(qel_spinlock(&q->lock), flags);
}

uint8_t *bench_skb_data(struct sk_buff *skb)
{
	return skb->data;
}
