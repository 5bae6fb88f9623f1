// Hands one received packet to a slot's engine exactly as the packet hook
// does: under the slot's queue lock taken with spin_lock_irqsave, with the
// GVSP bytes 28 bytes after the IPv4 header and the linear length less 28.
#pragma once

#include <stdint.h>

#include "slot_steps.h"

static inline uint32_t gevt_feed(uint8_t cam_nr, struct sk_buff *skb)
{
	return zqt_feed_skb(cam_nr, skb);
}
