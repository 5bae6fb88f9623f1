// SPDX-License-Identifier: GPL-2.0
/*
 * The slot fixture's kernel side: the module's start and stop steps, and
 * gev_process, under the locks they need (the slot's struct mutex and
 * spinlock_t), as the commands and the hook take them.
 */
#include <linux/ip.h>
#include <linux/preempt.h>
#include <linux/mutex.h>
#include <linux/skbuff.h>
#include <linux/spinlock.h>

#include "qel_kernel.h"
#include "slot_steps.h"

uint32_t zqt_prepare_slot(uint8_t cam_nr, const GrabCommand *cmd)
{
	QueueParameter *q = queue_parameter[cam_nr];
	unsigned long flags;
	int ret;

	if (!q || !grab_parameter[cam_nr] || !filter_parameter[cam_nr] ||
	    !resend_packet_parameter[cam_nr])
		return 1;
	mutex_lock(qel_mutex(&q->read_mutex));
	ret = qel_grab_build(cam_nr, cmd);
	if (!ret) {
		spin_lock_irqsave(qel_spinlock(&q->lock), flags);
		qel_grab_arm(cam_nr, cmd);
		spin_unlock_irqrestore(qel_spinlock(&q->lock), flags);
	}
	mutex_unlock(qel_mutex(&q->read_mutex));
	return ret ? 1 : 0;
}

void zqt_release_slot(uint8_t cam_nr)
{
	QueueParameter *q = queue_parameter[cam_nr];

	if (!q)
		return;
	mutex_lock(qel_mutex(&q->read_mutex));
	qel_grab_tear_down(cam_nr);
	mutex_unlock(qel_mutex(&q->read_mutex));
}

uint32_t zqt_process_locked(uint8_t cam_nr, struct sk_buff *skb,
			    const uint8_t *p, uint64_t len)
{
	QueueParameter *q = queue_parameter[cam_nr];
	unsigned long flags;
	uint32_t rc;

	spin_lock_irqsave(qel_spinlock(&q->lock), flags);
	rc = gev_process(grab_parameter[cam_nr], skb, p, len);
	spin_unlock_irqrestore(qel_spinlock(&q->lock), flags);
	/* As the hook: the requests built go out after the lock. */
	OsTransmitResends(&q->resend_tx, in_softirq() ? OS_CONTEXT_SOFTIRQ :
							OS_CONTEXT_PROCESS);
	return rc;
}

void zqt_set_image_locked(uint8_t cam_nr, struct ImageBuffer *b)
{
	QueueParameter *q = queue_parameter[cam_nr];
	unsigned long flags;

	spin_lock_irqsave(qel_spinlock(&q->lock), flags);
	set_image(grab_parameter[cam_nr], b);
	spin_unlock_irqrestore(qel_spinlock(&q->lock), flags);
}

uint32_t zqt_feed_skb(uint8_t cam_nr, struct sk_buff *skb)
{
	const uint8_t *ip = (const uint8_t *)ip_hdr(skb);

	return zqt_process_locked(cam_nr, skb, ip + ZQT_GVSP_OFFSET,
				  skb_headlen(skb) - ZQT_GVSP_OFFSET);
}
