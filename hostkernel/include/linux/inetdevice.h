/* SPDX-License-Identifier: GPL-2.0 */
#ifndef _HK_LINUX_INETDEVICE_H
#define _HK_LINUX_INETDEVICE_H

#include <linux/types.h>
#include <linux/netdevice.h>
#include <linux/rtnetlink.h>

HK_EXTERN_C_BEGIN
/*
 * The device's primary IPv4 address; without one, the first address of
 * another device of its namespace; 0 when there is none.
 */
__be32 inet_select_addr(const struct net_device *dev, __be32 dst, int scope);
HK_EXTERN_C_END

#endif /* _HK_LINUX_INETDEVICE_H */
