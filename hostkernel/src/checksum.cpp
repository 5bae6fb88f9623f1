// SPDX-License-Identifier: GPL-2.0
//
// One's-complement sums, giving the kernel's generic C results.
#include <string.h>

#include "internal.h"

#include <asm/checksum.h>
#include <net/ip.h>

namespace {

// The 16-bit one's-complement sum of the bytes taken as little-endian
// 16-bit words (an odd last byte is the low byte of its word), folded.
// Summed four bytes at a time: 2^16 is 1 in one's-complement arithmetic,
// so a little-endian 32-bit word adds what its two 16-bit halves add.
u32 fold_sum16(const unsigned char *p, int len)
{
	if (len <= 0)
		return 0;
	u64 acc = 0;
	int i = 0;
	for (; i + 4 <= len; i += 4) {
		u32 w;
		memcpy(&w, p + i, 4); // one load, any alignment
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
		w = __builtin_bswap32(w);
#endif
		acc += w;
	}
	if (i + 2 <= len) {
		acc += (u32)p[i] | ((u32)p[i + 1] << 8);
		i += 2;
	}
	if (i < len)
		acc += p[i];
	while (acc >> 16)
		acc = (acc & 0xffff) + (acc >> 16);
	return (u32)acc;
}

} // namespace

extern "C" {

__wsum csum_partial(const void *buff, int len, __wsum wsum)
{
	u32 sum = (u32)wsum;
	u32 result = fold_sum16((const unsigned char *)buff, len);
	result += sum;
	if (sum > result)
		result += 1;
	return (__wsum)result;
}

__sum16 ip_fast_csum(const void *iph, unsigned int ihl)
{
	return (__sum16)~fold_sum16((const unsigned char *)iph, (int)ihl * 4);
}

__sum16 ip_compute_csum(const void *buff, int len)
{
	return (__sum16)~fold_sum16((const unsigned char *)buff, len);
}

void ip_send_check(struct iphdr *iph)
{
	iph->check = 0;
	iph->check = ip_fast_csum((unsigned char *)iph, iph->ihl);
}

} // extern "C"
