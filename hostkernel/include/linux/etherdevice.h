/* SPDX-License-Identifier: GPL-2.0 */
#ifndef _HK_LINUX_ETHERDEVICE_H
#define _HK_LINUX_ETHERDEVICE_H

#include <linux/types.h>
#include <linux/string.h>
#include <linux/if_ether.h>
#include <linux/netdevice.h>

/* Tests, compares and fills Ethernet addresses held as plain byte arrays; no length is passed, so
   callers must supply six bytes. */
static inline bool is_zero_ether_addr(const u8 *addr)
{
	return (addr[0] | addr[1] | addr[2] | addr[3] | addr[4] | addr[5]) == 0;
}

static inline bool is_multicast_ether_addr(const u8 *addr)
{
	/* The low bit of the first byte marks a group address, so broadcast counts as multicast too. */
	return addr[0] & 0x01;
}

static inline bool is_broadcast_ether_addr(const u8 *addr)
{
	/* The AND is 0xff only when all six bytes are. */
	return (addr[0] & addr[1] & addr[2] & addr[3] & addr[4] & addr[5]) ==
	       0xff;
}

static inline bool is_unicast_ether_addr(const u8 *addr)
{
	return !is_multicast_ether_addr(addr);
}

static inline bool is_valid_ether_addr(const u8 *addr)
{
	/* All zeros passes the unicast test, hence the second check. */
	return !is_multicast_ether_addr(addr) && !is_zero_ether_addr(addr);
}

static inline bool ether_addr_equal(const u8 *addr1, const u8 *addr2)
{
	return memcmp(addr1, addr2, ETH_ALEN) == 0;
}

static inline void ether_addr_copy(u8 *dst, const u8 *src)
{
	memcpy(dst, src, ETH_ALEN);
}

static inline void eth_broadcast_addr(u8 *addr)
{
	memset(addr, 0xff, ETH_ALEN);
}

#endif /* _HK_LINUX_ETHERDEVICE_H */
