/* SPDX-License-Identifier: GPL-2.0 */
/*
 * hostkernel: network namespaces.  The harness creates them
 * (hk::new_net) and holds a reference on each until hk::reset().
 */
#ifndef _HK_NET_NET_NAMESPACE_H
#define _HK_NET_NET_NAMESPACE_H

#include <linux/types.h>
#include <linux/refcount.h>
#include <linux/list.h>

/* Gives network namespaces a reference count and a wrapper for storing pointers to them. get_net
   and maybe_get_net take a reference and put_net drops it, calling __put_net at zero; write_pnet
   and read_pnet move the bare pointer and leave the count alone. */
struct net_device;

struct ns_common {
	refcount_t count;
	unsigned int inum;
};

struct net {
	struct ns_common ns;
	struct list_head list; /* all namespaces */
	struct net_device *loopback_dev;
	void *hk_private;
};

typedef struct {
	struct net *net;
} possible_net_t;

HK_EXTERN_C_BEGIN
extern struct net init_net;
void __put_net(struct net *net);
HK_EXTERN_C_END

static inline struct net *get_net(struct net *net)
{
	refcount_inc(&net->ns.count);
	return net;
}

/* For a pointer whose last reference may already be gone: a zero count stays zero and the result
   is NULL. get_net instead needs a reference that is still held. */
static inline struct net *maybe_get_net(struct net *net)
{
	if (!refcount_inc_not_zero(&net->ns.count))
		net = NULL;
	return net;
}

static inline void put_net(struct net *net)
{
	if (refcount_dec_and_test(&net->ns.count))
		__put_net(net);
}

static inline int net_eq(const struct net *net1, const struct net *net2)
{
	return net1 == net2;
}

static inline void write_pnet(possible_net_t *pnet, struct net *net)
{
	pnet->net = net;
}

static inline struct net *read_pnet(const possible_net_t *pnet)
{
	return pnet->net;
}

#endif /* _HK_NET_NET_NAMESPACE_H */
