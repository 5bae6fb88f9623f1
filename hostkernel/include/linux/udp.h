/* SPDX-License-Identifier: GPL-2.0 */
#ifndef _HK_LINUX_UDP_H
#define _HK_LINUX_UDP_H

#include <linux/types.h>
#include <linux/skbuff.h>

/* Overlays the eight-byte UDP header, in network byte order, on a socket buffer's transport
   header, which must already be set. */
struct udphdr {
	__be16 source;
	__be16 dest;
	__be16 len;
	__sum16 check;
};

static inline struct udphdr *udp_hdr(const struct sk_buff *skb)
{
	return (struct udphdr *)skb_transport_header(skb);
}

#endif /* _HK_LINUX_UDP_H */
