/* SPDX-License-Identifier: GPL-2.0 */
#ifndef _HK_NET_CHECKSUM_H
#define _HK_NET_CHECKSUM_H

#include <linux/types.h>
#include <asm/checksum.h>

static inline __wsum csum_add(__wsum csum, __wsum addend)
{
	u32 res = (u32)csum;
	res += (u32)addend;
	return (__wsum)(res + (res < (u32)addend));
}

static inline __wsum csum_sub(__wsum csum, __wsum addend)
{
	return csum_add(csum, ~addend);
}

static inline __wsum csum_unfold(__sum16 n)
{
	return (__wsum)n;
}

static inline __wsum csum_block_add(__wsum csum, __wsum csum2, int offset)
{
	u32 sum = (u32)csum2;
	/* a sum of data at an odd offset is rotated by one byte */
	if (offset & 1)
		sum = (sum >> 8) | (sum << 24);
	return csum_add(csum, (__wsum)sum);
}

#endif /* _HK_NET_CHECKSUM_H */
