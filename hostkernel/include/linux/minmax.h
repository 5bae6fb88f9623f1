/* SPDX-License-Identifier: GPL-2.0 */
/*
 * hostkernel: min/max with single evaluation.  min, max, clamp and swap
 * are C only: in C++ those names belong to the standard library.
 */
#ifndef _HK_LINUX_MINMAX_H
#define _HK_LINUX_MINMAX_H

#include <linux/compiler.h>

/* Copies both arguments into locals of a statement expression, so each is evaluated once, then
   picks one by the given operator. The local names come in as parameters made by __UNIQUE_ID,
   which keeps nested uses such as clamp from shadowing each other's variables. */
#define __hk_cmp_once(x, y, op, ux, uy)                                        \
	({                                                                     \
		__typeof__(x) ux = (x);                                        \
		__typeof__(y) uy = (y);                                        \
		ux op uy ? ux : uy;                                            \
	})
/* Both values are converted to type before the comparison: min_t(u8, 300, 50) compares 44 with 50
   and gives 44. */
#define __hk_cmp_once_t(type, x, y, op, ux, uy)                                \
	({                                                                     \
		type ux = (x);                                                 \
		type uy = (y);                                                 \
		ux op uy ? ux : uy;                                            \
	})

#ifndef __cplusplus
/* The usual arithmetic conversions apply to mixed types: min(-1, 1U) compares as unsigned and
   gives 1. */
#define min(x, y)                                                              \
	__hk_cmp_once(x, y, <, __UNIQUE_ID(min1_), __UNIQUE_ID(min2_))
#define max(x, y)                                                              \
	__hk_cmp_once(x, y, >, __UNIQUE_ID(max1_), __UNIQUE_ID(max2_))
/* The lower bound is applied first, so hi wins if lo exceeds hi. */
#define clamp(val, lo, hi) min(max(val, lo), hi)
/* Both arguments are read and assigned, so they must be lvalues without side effects. */
#define swap(a, b)                                                             \
	do {                                                                   \
		__typeof__(a) __hk_swap_tmp = (a);                             \
		(a) = (b);                                                     \
		(b) = __hk_swap_tmp;                                           \
	} while (0)
#endif

#define min_t(type, x, y)                                                      \
	__hk_cmp_once_t(type, x, y, <, __UNIQUE_ID(min1_), __UNIQUE_ID(min2_))
#define max_t(type, x, y)                                                      \
	__hk_cmp_once_t(type, x, y, >, __UNIQUE_ID(max1_), __UNIQUE_ID(max2_))
#define clamp_t(type, val, lo, hi) min_t(type, max_t(type, val, lo), hi)
/* The limits are converted to the type of val, so they must fit in it. */
#define clamp_val(val, lo, hi) clamp_t(__typeof__(val), val, lo, hi)

#endif /* _HK_LINUX_MINMAX_H */
