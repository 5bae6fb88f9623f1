/* SPDX-License-Identifier: GPL-2.0 */
/*
 * hostkernel: Internet checksums with the results of the kernel's generic
 * C versions (lib/checksum.c and asm-generic/checksum.h).
 */
#ifndef _HK_ASM_CHECKSUM_H
#define _HK_ASM_CHECKSUM_H

#include <linux/types.h>

HK_EXTERN_C_BEGIN
/* 32-bit partial sum of buff added to sum (end-around carry). */
__wsum csum_partial(const void *buff, int len, __wsum sum);
/* The IPv4 header checksum of ihl 32-bit words: 0 when it verifies. */
__sum16 ip_fast_csum(const void *iph, unsigned int ihl);
__sum16 ip_compute_csum(const void *buff, int len);
HK_EXTERN_C_END

static inline __sum16 csum_fold(__wsum csum)
{
	u32 sum = (u32)csum;
	sum = (sum & 0xffff) + (sum >> 16);
	sum = (sum & 0xffff) + (sum >> 16);
	return (__sum16)~sum;
}

static inline __wsum csum_tcpudp_nofold(__be32 saddr, __be32 daddr, __u32 len,
					__u8 proto, __wsum sum)
{
	unsigned long long s = (u32)sum;
	s += (u32)saddr;
	s += (u32)daddr;
	/* proto and len in network order, as a little-endian word sees them */
	s += (unsigned long long)(proto + len) << 8;
	s = (s & 0xffffffffULL) + (s >> 32);
	s = (s & 0xffffffffULL) + (s >> 32);
	return (__wsum)s;
}

static inline __sum16 csum_tcpudp_magic(__be32 saddr, __be32 daddr, __u32 len,
					__u8 proto, __wsum sum)
{
	return csum_fold(csum_tcpudp_nofold(saddr, daddr, len, proto, sum));
}

#endif /* _HK_ASM_CHECKSUM_H */
