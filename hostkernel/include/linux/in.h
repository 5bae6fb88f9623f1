/* SPDX-License-Identifier: GPL-2.0 */
#ifndef _HK_LINUX_IN_H
#define _HK_LINUX_IN_H

#include <linux/types.h>
#include <asm/byteorder.h>

/* Protocol numbers and special IPv4 addresses, with range tests for addresses kept in network byte
   order. The constants are host-order values, so the masked tests convert their mask and pattern
   and leave the address as it was stored. */
enum {
	IPPROTO_IP = 0,
/* Defining each name as itself lets the preprocessor see it in #ifdef, while the enum still
   supplies the value. */
#define IPPROTO_IP IPPROTO_IP
	IPPROTO_ICMP = 1,
#define IPPROTO_ICMP IPPROTO_ICMP
	IPPROTO_IGMP = 2,
#define IPPROTO_IGMP IPPROTO_IGMP
	IPPROTO_IPIP = 4,
#define IPPROTO_IPIP IPPROTO_IPIP
	IPPROTO_TCP = 6,
#define IPPROTO_TCP IPPROTO_TCP
	IPPROTO_UDP = 17,
#define IPPROTO_UDP IPPROTO_UDP
	IPPROTO_IPV6 = 41,
#define IPPROTO_IPV6 IPPROTO_IPV6
	IPPROTO_GRE = 47,
#define IPPROTO_GRE IPPROTO_GRE
	IPPROTO_ESP = 50,
#define IPPROTO_ESP IPPROTO_ESP
	IPPROTO_AH = 51,
#define IPPROTO_AH IPPROTO_AH
	IPPROTO_SCTP = 132,
#define IPPROTO_SCTP IPPROTO_SCTP
	IPPROTO_UDPLITE = 136,
#define IPPROTO_UDPLITE IPPROTO_UDPLITE
	IPPROTO_RAW = 255,
#define IPPROTO_RAW IPPROTO_RAW
	IPPROTO_MAX
};

#define INADDR_ANY ((unsigned long int)0x00000000)
#define INADDR_BROADCAST ((unsigned long int)0xffffffff)
/* Same bits as INADDR_BROADCAST, so a result of INADDR_NONE cannot be told from 255.255.255.255. */
#define INADDR_NONE ((unsigned long int)0xffffffff)
#define INADDR_LOOPBACK 0x7f000001

static inline bool ipv4_is_loopback(__be32 addr)
{
	return (addr & __cpu_to_be32(0xff000000)) == __cpu_to_be32(0x7f000000);
}

static inline bool ipv4_is_multicast(__be32 addr)
{
	return (addr & __cpu_to_be32(0xf0000000)) == __cpu_to_be32(0xe0000000);
}

static inline bool ipv4_is_local_multicast(__be32 addr)
{
	/* Only 224.0.0.x matches, a subset of what ipv4_is_multicast accepts. */
	return (addr & __cpu_to_be32(0xffffff00)) == __cpu_to_be32(0xe0000000);
}

static inline bool ipv4_is_lbcast(__be32 addr)
{
	return addr == __cpu_to_be32(0xffffffff);
}

static inline bool ipv4_is_zeronet(__be32 addr)
{
	return (addr == 0);
}

static inline bool ipv4_is_private_10(__be32 addr)
{
	return (addr & __cpu_to_be32(0xff000000)) == __cpu_to_be32(0x0a000000);
}

static inline bool ipv4_is_linklocal_169(__be32 addr)
{
	return (addr & __cpu_to_be32(0xffff0000)) == __cpu_to_be32(0xa9fe0000);
}

#endif /* _HK_LINUX_IN_H */
