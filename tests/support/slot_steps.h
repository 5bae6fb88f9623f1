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
/* gev_process of the slot under its queue lock. */
uint32_t zqt_process_locked(uint8_t cam_nr, struct sk_buff *skb,
			    const uint8_t *p, uint64_t len);

#ifdef __cplusplus
}
#endif

#endif
