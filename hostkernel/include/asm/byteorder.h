/* SPDX-License-Identifier: GPL-2.0 */
/* hostkernel: byte order conversions for a little-endian machine. */
#ifndef _HK_ASM_BYTEORDER_H
#define _HK_ASM_BYTEORDER_H

#include <linux/types.h>

#if !defined(__BYTE_ORDER__) || __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "hostkernel supports little-endian machines only"
#endif

#ifndef __LITTLE_ENDIAN
/* Converts integers between the machine's order and little- or big-endian order. The check above
   admits little-endian machines only, so the le conversions are plain casts and the be conversions
   swap bytes. Each conversion has a double-underscore form that does the work and a plain alias,
   and the network-order names are built on the be32 and be16 forms. */
#define __LITTLE_ENDIAN 1234
#endif
#ifndef __LITTLE_ENDIAN_BITFIELD
#define __LITTLE_ENDIAN_BITFIELD
#endif

/* The cast to the exact width comes first, so higher bits of a wider argument are dropped before
   the swap. */
#define __swab16(x) ((__u16)__builtin_bswap16((__u16)(x)))
#define __swab32(x) ((__u32)__builtin_bswap32((__u32)(x)))
#define __swab64(x) ((__u64)__builtin_bswap64((__u64)(x)))
#define swab16 __swab16
#define swab32 __swab32
#define swab64 __swab64

#define __cpu_to_le16(x) ((__le16)(__u16)(x))
#define __le16_to_cpu(x) ((__u16)(__le16)(x))
#define __cpu_to_le32(x) ((__le32)(__u32)(x))
#define __le32_to_cpu(x) ((__u32)(__le32)(x))
#define __cpu_to_le64(x) ((__le64)(__u64)(x))
#define __le64_to_cpu(x) ((__u64)(__le64)(x))
/* cpu_to_be16(0x1234) yields 0x3412, which this machine stores as the bytes 12 34, the big-endian
   layout. Swapping again restores the value, so both directions use the same swab. */
#define __cpu_to_be16(x) ((__be16)__swab16((x)))
#define __be16_to_cpu(x) __swab16((__u16)(__be16)(x))
#define __cpu_to_be32(x) ((__be32)__swab32((x)))
#define __be32_to_cpu(x) __swab32((__u32)(__be32)(x))
#define __cpu_to_be64(x) ((__be64)__swab64((x)))
#define __be64_to_cpu(x) __swab64((__u64)(__be64)(x))

#define cpu_to_le16 __cpu_to_le16
#define le16_to_cpu __le16_to_cpu
#define cpu_to_le32 __cpu_to_le32
#define le32_to_cpu __le32_to_cpu
#define cpu_to_le64 __cpu_to_le64
#define le64_to_cpu __le64_to_cpu
#define cpu_to_be16 __cpu_to_be16
#define be16_to_cpu __be16_to_cpu
#define cpu_to_be32 __cpu_to_be32
#define be32_to_cpu __be32_to_cpu
#define cpu_to_be64 __cpu_to_be64
#define be64_to_cpu __be64_to_cpu

#define ___htonl(x) __cpu_to_be32(x)
#define ___htons(x) __cpu_to_be16(x)
#define ___ntohl(x) __be32_to_cpu(x)
#define ___ntohs(x) __be16_to_cpu(x)

#ifndef __cplusplus
#define htonl(x) ___htonl(x)
#define ntohl(x) ___ntohl(x)
#define htons(x) ___htons(x)
#define ntohs(x) ___ntohs(x)
#else
/*
 * C++ code may also include the C library's <arpa/inet.h>, which declares
 * these as functions: declare them the same way so both can be seen.
 */
extern "C" {
/* Prototypes only: C++ callers link to the library's functions, while C callers get the macros
   above. */
uint32_t htonl(uint32_t) noexcept __attribute__((__const__));
uint16_t htons(uint16_t) noexcept __attribute__((__const__));
uint32_t ntohl(uint32_t) noexcept __attribute__((__const__));
uint16_t ntohs(uint16_t) noexcept __attribute__((__const__));
}
#endif

#endif /* _HK_ASM_BYTEORDER_H */
