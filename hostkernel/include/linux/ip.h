/* SPDX-License-Identifier: GPL-2.0 */
#ifndef _HK_LINUX_IP_H
#define _HK_LINUX_IP_H

#include <linux/types.h>
#include <linux/skbuff.h>
#include <asm/byteorder.h>

/* IPv4 header layout and constants, with accessors that find the header through the socket
   buffer's network header, which must be set beforehand. */
#define IPTOS_TOS_MASK 0x1E
#define IPVERSION 4
#define MAXTTL 255
#define IPDEFTTL 64

/* Host-order masks for frag_off; convert the field or the mask before combining them. */
#define IP_CE 0x8000
#define IP_DF 0x4000
#define IP_MF 0x2000
#define IP_OFFSET 0x1FFF

/* Little-endian bit-field order: ihl in the low nibble of byte 0. */
struct iphdr {
	__u8 ihl : 4, version : 4;
	__u8 tos;
	__be16 tot_len;
	__be16 id;
	__be16 frag_off;
	__u8 ttl;
	__u8 protocol;
	__sum16 check;
	__be32 saddr;
	__be32 daddr;
};

static inline struct iphdr *ip_hdr(const struct sk_buff *skb)
{
	return (struct iphdr *)skb_network_header(skb);
}

static inline unsigned int ip_hdrlen(const struct sk_buff *skb)
{
	/* ihl counts 32-bit words: 5 gives 20 bytes, 15 gives 60. The value is not range-checked here. */
	return ip_hdr(skb)->ihl * 4;
}

#endif /* _HK_LINUX_IP_H */
