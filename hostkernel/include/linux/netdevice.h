/* SPDX-License-Identifier: GPL-2.0 */
/*
 * hostkernel: network devices.  The harness creates them
 * (hk::add_device); frames given to dev_queue_xmit are recorded for
 * hk::take_transmitted.
 */
#ifndef _HK_LINUX_NETDEVICE_H
#define _HK_LINUX_NETDEVICE_H

#include <linux/types.h>
#include <linux/skbuff.h>
#include <linux/if_ether.h>
#include <linux/rcupdate.h>
#include <net/net_namespace.h>

/* Network devices as plain structures whose flags word carries both the up state and the link
   state. Each belongs to a namespace, and lookups by name or index take that namespace as an
   argument. Frames leave through dev_queue_xmit, a macro that adds the caller's source position. */
#define IFNAMSIZ 16
#define MAX_ADDR_LEN 32

#define IFF_UP 0x1
#define IFF_BROADCAST 0x2
#define IFF_DEBUG 0x4
#define IFF_LOOPBACK 0x8
#define IFF_POINTOPOINT 0x10
#define IFF_NOTRAILERS 0x20
#define IFF_RUNNING 0x40
#define IFF_NOARP 0x80
#define IFF_PROMISC 0x100
#define IFF_ALLMULTI 0x200
#define IFF_MULTICAST 0x1000
#define IFF_LOWER_UP 0x10000

#define ARPHRD_ETHER 1
#define ARPHRD_LOOPBACK 772

#define NET_XMIT_SUCCESS 0x00
#define NET_XMIT_DROP 0x01
#define NET_XMIT_CN 0x02
#define NET_XMIT_MASK 0x0f
/* Congestion (NET_XMIT_CN) maps to 0 since the frame was not necessarily lost. Everything else
   gives -ENOBUFS, even NET_XMIT_SUCCESS, so apply it to nonzero results only. */
#define net_xmit_errno(e) ((e) != NET_XMIT_CN ? -ENOBUFS : 0)

#define NETDEV_TX_OK 0x00
#define NETDEV_TX_BUSY 0x10

struct net_device {
	char name[IFNAMSIZ];
	unsigned long state;
	unsigned int flags;
	unsigned int priv_flags;
	int ifindex;
	unsigned int mtu;
	unsigned short type;
	unsigned short hard_header_len;
	unsigned char addr_len;
	unsigned char perm_addr[MAX_ADDR_LEN];
	unsigned char broadcast[MAX_ADDR_LEN];
	/* A pointer, unlike the two address arrays above, so its storage must be set up separately. */
	unsigned char *dev_addr;
	possible_net_t nd_net;
	void *hk_private;
};

static inline struct net *dev_net(const struct net_device *dev)
{
	return read_pnet(&dev->nd_net);
}

static inline bool netif_running(const struct net_device *dev)
{
	/* Conversion to bool turns any set flag into true. */
	return dev->flags & IFF_UP;
}

static inline bool netif_carrier_ok(const struct net_device *dev)
{
	/* Carrier is read from IFF_RUNNING in flags, not from state, and independently of IFF_UP: a
	   device can pass one test and fail the other. */
	return dev->flags & IFF_RUNNING;
}

HK_EXTERN_C_BEGIN
/*
 * Consumes the socket buffer whatever the result: NET_XMIT_SUCCESS, or
 * -ENETDOWN when the device is down.  Must be called with local
 * interrupts enabled.
 */
int dev_queue_xmit(struct sk_buff *skb);
int hk_dev_queue_xmit_at(struct sk_buff *skb, const char *file, int line);
struct net_device *dev_get_by_name(struct net *net, const char *name);
struct net_device *__dev_get_by_name(struct net *net, const char *name);
struct net_device *dev_get_by_index(struct net *net, int ifindex);
/* The same without a reference: rcu_read_lock held. */
struct net_device *dev_get_by_index_rcu(struct net *net, int ifindex);
void dev_hold(struct net_device *dev);
void dev_put(struct net_device *dev);
HK_EXTERN_C_END

#define dev_queue_xmit(skb) hk_dev_queue_xmit_at((skb), __FILE__, __LINE__)

#endif /* _HK_LINUX_NETDEVICE_H */
