/* SPDX-License-Identifier: GPL-2.0 */
/* hostkernel: the usual kernel helpers. */
#ifndef _HK_LINUX_KERNEL_H
#define _HK_LINUX_KERNEL_H

#include <stdarg.h>
#include <limits.h>
#include <linux/types.h>
#include <linux/stddef.h>
#include <linux/compiler.h>
#include <linux/printk.h>
#include <linux/bug.h>
#include <linux/errno.h>
#include <linux/minmax.h>
#include <asm/byteorder.h>

/* General helpers for integer limits, rounding, alignment, member-to-container conversion, sleep
   checks and formatting. The rounding macros are plain expressions that may evaluate an argument
   more than once, so arguments should have no side effects. */
#define U8_MAX ((u8)~0U)
#define S8_MAX ((s8)(U8_MAX >> 1))
/* Written as -127 - 1 so that the minimum is derived from the maximum; the wider types need this
   form because their minimum has no positive counterpart. */
#define S8_MIN ((s8)(-S8_MAX - 1))
#define U16_MAX ((u16)~0U)
#define S16_MAX ((s16)(U16_MAX >> 1))
#define S16_MIN ((s16)(-S16_MAX - 1))
#define U32_MAX ((u32)~0U)
#define S32_MAX ((s32)(U32_MAX >> 1))
#define S32_MIN ((s32)(-S32_MAX - 1))
#define U64_MAX ((u64)~0ULL)
#define S64_MAX ((s64)(U64_MAX >> 1))
#define S64_MIN ((s64)(-S64_MAX - 1))

/* Steps back from a member's address by its offset. The casts drop type checking, so ptr must
   really point at that member of a live object, and a null ptr does not give a null result. */
#define container_of(ptr, type, member)                                        \
	((type *)(void *)((char *)(ptr) - offsetof(type, member)))

/* DIV_ROUND_UP(10, 4) is 13 / 4, which gives 3. The sum must not overflow the operands' type. */
#define DIV_ROUND_UP(n, d) (((n) + (d) - 1) / (d))
/* Works for any positive y, whereas round_up and ALIGN need a power of two. */
#define roundup(x, y) ((((x) + ((y) - 1)) / (y)) * (y))
#define rounddown(x, y) ((x) - ((x) % (y)))
#define __round_mask(x, y) ((__typeof__(x))((y) - 1))
/* round_up(13, 8) is (12 | 7) + 1 = 16. Subtracting 1 first leaves an exact multiple unchanged: 16
   gives (15 | 7) + 1 = 16. */
#define round_up(x, y) ((((x) - 1) | __round_mask(x, y)) + 1)
#define round_down(x, y) ((x) & ~__round_mask(x, y))
/* The mask takes the type of x before it is inverted; a narrower unsigned mask would clear the
   upper bits of a 64-bit x. */
#define ALIGN(x, a) (((x) + ((__typeof__(x))(a) - 1)) & ~((__typeof__(x))(a) - 1))
#define ALIGN_DOWN(x, a) ((x) & ~((__typeof__(x))(a) - 1))
#define IS_ALIGNED(x, a) (((x) & ((__typeof__(x))(a) - 1)) == 0)
#define PTR_ALIGN(p, a) ((__typeof__(p))ALIGN((unsigned long)(p), (a)))

/* Two shifts of 16 keep this valid for a 32-bit n, where a single shift by 32 is undefined; the
   result is then 0. */
#define upper_32_bits(n) ((u32)(((n) >> 16) >> 16))
#define lower_32_bits(n) ((u32)((n) & 0xffffffff))

/* Comparing pointers to the two types makes the compiler complain on a mismatch. The value is 1,
   so it can sit inside a larger expression. */
#define typecheck(type, x)                                                     \
	({                                                                     \
		type __dummy;                                                  \
		__typeof__(x) __dummy2;                                        \
		(void)(&__dummy == &__dummy2);                                 \
		1;                                                             \
	})

HK_EXTERN_C_BEGIN

/*
 * Sleeping-context check (CONFIG_DEBUG_ATOMIC_SLEEP): called in atomic
 * context it logs "BUG: sleeping function called from invalid context at
 * <file>:<line>" and aborts.
 */
void __might_sleep(const char *file, int line);

HK_EXTERN_C_END

#define might_sleep() __might_sleep(__FILE__, __LINE__)
#define might_sleep_if(cond)                                                   \
	do {                                                                   \
		if (cond)                                                      \
			might_sleep();                                         \
	} while (0)
#define cond_resched() ({ might_sleep(); 0; })

/* Formatting: the C library's, declared with the kernel's names. */
#ifdef __cplusplus
#include <stdio.h>
#else
int sprintf(char *buf, const char *fmt, ...) __printf(2, 3);
int snprintf(char *buf, size_t size, const char *fmt, ...) __printf(3, 4);
int vsprintf(char *buf, const char *fmt, va_list args) __printf(2, 0);
int vsnprintf(char *buf, size_t size, const char *fmt, va_list args)
	__printf(3, 0);
int sscanf(const char *buf, const char *fmt, ...);
#endif

HK_EXTERN_C_BEGIN
__printf(3, 4) int scnprintf(char *buf, size_t size, const char *fmt, ...);
__printf(3, 0) int vscnprintf(char *buf, size_t size, const char *fmt,
			      va_list args);
HK_EXTERN_C_END

#endif /* _HK_LINUX_KERNEL_H */
