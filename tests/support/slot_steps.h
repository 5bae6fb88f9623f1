// SPDX-License-Identifier: GPL-2.0
/* C side of the slot fixture (slot_fixture.h has the C++ interface). */
#ifndef ZQT_SLOT_STEPS_H
#define ZQT_SLOT_STEPS_H

#include "qel_filter.h"

#ifdef __cplusplus
extern "C" {
#endif

struct sk_buff;

/* qel_grab_build and qel_grab_arm under read_mutex and the lock; 0 or 1. */
uint32_t zqt_prepare_slot(uint8_t cam_nr, const GrabCommand *cmd);
/* qel_grab_tear_down under read_mutex. */
void zqt_release_slot(uint8_t cam_nr);
/*
 * gev_process of the slot under its queue lock taken with
 * spin_lock_irqsave, as the packet hook calls it.
 */
uint32_t zqt_process_locked(uint8_t cam_nr, struct sk_buff *skb,
			    const uint8_t *p, uint64_t len);
/* set_image of the slot under its queue lock, as the engine calls it. */
void zqt_set_image_locked(uint8_t cam_nr, struct ImageBuffer *b);
/* 20-byte IPv4 header, 8-byte UDP header. */
#define ZQT_GVSP_OFFSET 28
/*
 * The same with the GVSP bytes where the hook finds them: 28 bytes after
 * the IPv4 header, the linear length less 28.
 */
uint32_t zqt_feed_skb(uint8_t cam_nr, struct sk_buff *skb);

#ifdef __cplusplus
}
#endif

#endif
