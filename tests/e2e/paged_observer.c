// SPDX-License-Identifier: GPL-2.0
/*
 * A netfilter hook right behind the module's: it sees every packet that
 * the module passes on, as the module left it, and notes whether the
 * packet is still paged.
 */
#include <linux/kernel.h>
#include <linux/skbuff.h>
#include <linux/netfilter.h>
#include <linux/netfilter_ipv4.h>
#include <net/net_namespace.h>

#include "paged_observer.h"

static struct e2e_seen seen[E2E_SEEN_MAX];
static unsigned int seen_count;

static unsigned int observe(void *priv, struct sk_buff *skb,
			    const struct nf_hook_state *state)
{
	(void)priv;
	(void)state;
	if (seen_count < E2E_SEEN_MAX) {
		seen[seen_count].len = skb->len;
		seen[seen_count].data_len = skb->data_len;
		seen[seen_count].nr_frags = skb_shinfo(skb)->nr_frags;
		seen_count++;
	}
	return NF_ACCEPT;
}

static const struct nf_hook_ops observer_ops = {
	.hook = observe,
	.pf = NFPROTO_IPV4,
	.hooknum = NF_INET_PRE_ROUTING,
	.priority = NF_IP_PRI_FIRST + 1,
};

int e2e_observer_register(void)
{
	seen_count = 0;
	return nf_register_net_hook(&init_net, &observer_ops);
}

void e2e_observer_unregister(void)
{
	nf_unregister_net_hook(&init_net, &observer_ops);
}

unsigned int e2e_observer_take(struct e2e_seen *out, unsigned int max)
{
	unsigned int i, n = seen_count < max ? seen_count : max;

	for (i = 0; i < n; i++)
		out[i] = seen[i];
	seen_count = 0;
	return n;
}
