/* SPDX-License-Identifier: GPL-2.0 */
/*
 * hostkernel: netfilter hook registration.  Only the IPv4 PRE_ROUTING
 * chain runs (hk::receive); hooks of other points register but never see
 * a packet.  Once nf_unregister_net_hook has returned, no call of that
 * hook is running, on any thread.
 */
#ifndef _HK_LINUX_NETFILTER_H
#define _HK_LINUX_NETFILTER_H

#include <linux/types.h>
#include <linux/skbuff.h>
#include <linux/netdevice.h>
#include <net/net_namespace.h>

/* Verdicts, hook points and descriptors for attaching functions to packet processing. A caller
   fills a struct nf_hook_ops and registers it for a namespace; its hook then gets the priv
   pointer, the packet and a read-only state, and answers with a verdict. The low byte holds the
   verdict proper, the upper 16 bits a queue number or an error. */
#define NF_DROP 0
#define NF_ACCEPT 1
#define NF_STOLEN 2
#define NF_QUEUE 3
#define NF_REPEAT 4
#define NF_STOP 5
#define NF_MAX_VERDICT NF_STOP

#define NF_VERDICT_MASK 0x000000ff
#define NF_VERDICT_FLAG_QUEUE_BYPASS 0x00008000
#define NF_VERDICT_QMASK 0xffff0000
#define NF_VERDICT_QBITS 16
/* NF_QUEUE_NR(5) is 0x50003: queue 5 above verdict 3. */
#define NF_QUEUE_NR(x) ((((x) << 16) & NF_VERDICT_QMASK) | NF_QUEUE)
/* Takes a negative errno and stores it as a positive number: -1 becomes 0x10000, from which
   NF_DROP_GETERR gives back -1. */
#define NF_DROP_ERR(x) (((-x) << 16) | NF_DROP)
#define NF_DROP_GETERR(verdict) -((verdict) >> NF_VERDICT_QBITS)

enum nf_inet_hooks {
	NF_INET_PRE_ROUTING,
	NF_INET_LOCAL_IN,
	NF_INET_FORWARD,
	NF_INET_LOCAL_OUT,
	NF_INET_POST_ROUTING,
	NF_INET_NUMHOOKS,
	/* Shares the value 5 with the count, so an array of NF_INET_NUMHOOKS entries has no slot for
	   it. */
	NF_INET_INGRESS = NF_INET_NUMHOOKS,
};

enum nf_dev_hooks {
	NF_NETDEV_INGRESS,
	NF_NETDEV_NUMHOOKS
};

enum {
	NFPROTO_UNSPEC = 0,
	NFPROTO_INET = 1,
	NFPROTO_IPV4 = 2,
	NFPROTO_ARP = 3,
	NFPROTO_NETDEV = 5,
	NFPROTO_BRIDGE = 7,
	NFPROTO_IPV6 = 10,
	NFPROTO_DECNET = 12,
	NFPROTO_NUMPROTO,
};

struct nf_hook_state {
	unsigned int hook;
	u_int8_t pf;
	struct net_device *in;
	struct net_device *out;
	struct sock *sk;
	struct net *net;
	int (*okfn)(struct net *, struct sock *, struct sk_buff *);
};

typedef unsigned int nf_hookfn(void *priv, struct sk_buff *skb,
			       const struct nf_hook_state *state);

enum nf_hook_ops_type {
	NF_HOOK_OP_UNDEFINED,
	NF_HOOK_OP_NF_TABLES,
};

struct nf_hook_ops {
	nf_hookfn *hook;
	struct net_device *dev;
	void *priv;
	u_int8_t pf;
	enum nf_hook_ops_type hook_ops_type : 8;
	unsigned int hooknum;
	/* Hooks at the same point run in ascending order of priority. */
	int priority;
};

HK_EXTERN_C_BEGIN
int nf_register_net_hook(struct net *net, const struct nf_hook_ops *ops);
/* Pass the same ops as at registration. A hook must not unregister itself from within its own
   call, since that call would still be running. */
void nf_unregister_net_hook(struct net *net, const struct nf_hook_ops *ops);
int nf_register_net_hooks(struct net *net, const struct nf_hook_ops *reg,
			  unsigned int n);
void nf_unregister_net_hooks(struct net *net, const struct nf_hook_ops *reg,
			     unsigned int n);
HK_EXTERN_C_END

#endif /* _HK_LINUX_NETFILTER_H */
