// Hands one received packet to a slot's engine as the packet hook does:
// gev_process under the slot's lock taken with spin_lock_irqsave.
#pragma once

#include <stdint.h>

#include "slot_steps.h"

static inline uint32_t bench_feed(uint8_t cam_nr, struct sk_buff *skb)
{
	return zqt_feed_skb(cam_nr, skb);
}

#ifdef __cplusplus
extern "C" {
#endif

// The slot's lock taken and released as bench_feed takes it, with the
// engine's held-lock check between: what the lock alone costs.
void bench_lock_pair(uint8_t cam_nr);
// The buffer's bytes from data on (the IPv4 header).
uint8_t *bench_skb_data(struct sk_buff *skb);

#ifdef __cplusplus
}
#endif
