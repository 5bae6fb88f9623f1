// Hands GVSP bytes to a slot's engine as the packet hook does, under the
// slot's queue lock taken with spin_lock_irqsave, but from a buffer of the
// caller's (the packet target's copy, which ends at a guard page) instead
// of the socket buffer, which goes along for the resend requests.
#pragma once

#include <stdint.h>

#include "slot_steps.h"

static inline uint32_t zqf_feed(uint8_t cam_nr, struct sk_buff *skb, const uint8_t *gvsp,
				uint64_t len)
{
	return zqt_process_locked(cam_nr, skb, gvsp, len);
}
