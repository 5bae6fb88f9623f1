/* SPDX-License-Identifier: GPL-2.0 */
#ifndef _HK_LINUX_NSPROXY_H
#define _HK_LINUX_NSPROXY_H

#include <linux/types.h>

struct net;

/* The namespaces of a task; hostkernel models the network one only. */
struct nsproxy {
	atomic_t count;
	struct net *net_ns;
};

#endif /* _HK_LINUX_NSPROXY_H */
