/* SPDX-License-Identifier: GPL-2.0 */
#ifndef _HK_ASM_UNALIGNED_H
#define _HK_ASM_UNALIGNED_H

#include <asm/byteorder.h>

/* Reads and writes 16- and 32-bit big-endian values one byte at a time, so pointers need no
   alignment and the machine's order does not matter: bytes 12 34 read as 0x1234. */
static inline u16 get_unaligned_be16(const void *p)
{
	const u8 *b = (const u8 *)p;
	return (u16)((b[0] << 8) | b[1]);
}

static inline u32 get_unaligned_be32(const void *p)
{
	const u8 *b = (const u8 *)p;
	return ((u32)b[0] << 24) | ((u32)b[1] << 16) | ((u32)b[2] << 8) | b[3];
}

static inline void put_unaligned_be16(u16 v, void *p)
{
	u8 *b = (u8 *)p;
	b[0] = (u8)(v >> 8);
	b[1] = (u8)v;
}

static inline void put_unaligned_be32(u32 v, void *p)
{
	u8 *b = (u8 *)p;
	b[0] = (u8)(v >> 24);
	b[1] = (u8)(v >> 16);
	b[2] = (u8)(v >> 8);
	b[3] = (u8)v;
}

#endif /* _HK_ASM_UNALIGNED_H */
