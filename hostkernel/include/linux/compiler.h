/* SPDX-License-Identifier: GPL-2.0 */
/* hostkernel: compiler helpers and annotations. */
#ifndef _HK_LINUX_COMPILER_H
#define _HK_LINUX_COMPILER_H

#include <linux/compiler_types.h>

/* Wraps compiler features that the other headers rely on, from branch hints to compile-time
   assertions. READ_ONCE and WRITE_ONCE are relaxed atomics under ThreadSanitizer and volatile
   accesses otherwise. Neither orders the surrounding memory accesses. */
#define likely(x) __builtin_expect(!!(x), 1)
#define unlikely(x) __builtin_expect(!!(x), 0)

/* Emits no instruction; it only stops the compiler from moving or caching memory accesses across
   this point. */
#define barrier() __asm__ __volatile__("" : : : "memory")

#ifdef __SANITIZE_THREAD__
/* Marked accesses, as ThreadSanitizer understands them (scalars only). */
#define READ_ONCE(x) __atomic_load_n(&(x), __ATOMIC_RELAXED)
#define WRITE_ONCE(x, val)                                                     \
	do {                                                                   \
		__atomic_store_n(&(x), (val), __ATOMIC_RELAXED);               \
	} while (0)
#else
#define READ_ONCE(x) (*(const volatile __typeof__(x) *)&(x))
#define WRITE_ONCE(x, val)                                                     \
	do {                                                                   \
		*(volatile __typeof__(x) *)&(x) = (val);                       \
	} while (0)
#endif

#define __UNIQUE_ID_CAT2(a, b) a##b
/* The extra level expands __COUNTER__ to its number before ## pastes it. */
#define __UNIQUE_ID_CAT(a, b) __UNIQUE_ID_CAT2(a, b)
#define __UNIQUE_ID(prefix) __UNIQUE_ID_CAT(__UNIQUE_ID_##prefix, __COUNTER__)

#ifdef __cplusplus
#define BUILD_BUG_ON_MSG(cond, msg) static_assert(!(cond), msg)
#else
#define BUILD_BUG_ON_MSG(cond, msg) _Static_assert(!(cond), msg)
#endif
#define BUILD_BUG_ON(cond) BUILD_BUG_ON_MSG(cond, "BUILD_BUG_ON failed: " #cond)

/* Needs a real array; a pointer would give a meaningless count. */
#define ARRAY_SIZE(arr) (sizeof(arr) / sizeof((arr)[0]))

#endif /* _HK_LINUX_COMPILER_H */
