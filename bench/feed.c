// SPDX-License-Identifier: GPL-2.0
#include <linux/skbuff.h>

#include "feed.h"

uint8_t *bench_skb_data(struct sk_buff *skb)
{
	return skb->data;
}
