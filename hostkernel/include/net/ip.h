/* SPDX-License-Identifier: GPL-2.0 */
#ifndef _HK_NET_IP_H
#define _HK_NET_IP_H

#include <linux/types.h>
#include <linux/ip.h>
#include <linux/in.h>
#include <net/checksum.h>

HK_EXTERN_C_BEGIN
/* Sets iph->check for the header of iph->ihl words. */
void ip_send_check(struct iphdr *iph);
HK_EXTERN_C_END

/* A fragment of a datagram: more to come, or not the first piece. */
static inline bool ip_is_fragment(const struct iphdr *iph)
{
	return (iph->frag_off & htons(IP_MF | IP_OFFSET)) != 0;
}

#endif /* _HK_NET_IP_H */
