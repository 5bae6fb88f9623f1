// SPDX-License-Identifier: GPL-2.0
/*
 * A netfilter hook that runs ahead of the module's (same priority,
 * registered first) and, when armed, takes the receiving device down for
 * the packet it sees: the module then processes a packet that reception
 * delivered, and its resend transmissions on that device are refused.
 */
#include <linux/kernel.h>
#include <linux/netfilter.h>
#include <linux/netfilter_ipv4.h>
#include <linux/skbuff.h>
#include <net/net_namespace.h>

#include "xmit_refusal.h"

static xr_callback armed_cb;

static unsigned int xr_hook(void *priv, struct sk_buff *skb,
			    const struct nf_hook_state *state)
{
	xr_callback cb = armed_cb;

	armed_cb = NULL;
	if (cb)
		cb();
	return NF_ACCEPT;
}

static struct nf_hook_ops xr_ops = {
	.hook = xr_hook,
	.pf = NFPROTO_IPV4,
	.hooknum = NF_INET_PRE_ROUTING,
	.priority = NF_IP_PRI_FIRST,
};

int xr_register(void)
{
	return nf_register_net_hook(&init_net, &xr_ops);
}

void xr_unregister(void)
{
	nf_unregister_net_hook(&init_net, &xr_ops);
}

void xr_arm(xr_callback cb)
{
	armed_cb = cb;
}
