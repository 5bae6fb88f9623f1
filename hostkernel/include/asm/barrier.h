/* SPDX-License-Identifier: GPL-2.0 */
/* hostkernel: memory barriers and acquire/release accesses. */
#ifndef _HK_ASM_BARRIER_H
#define _HK_ASM_BARRIER_H

#include <linux/compiler.h>

#ifdef __SANITIZE_THREAD__
/*
 * ThreadSanitizer does not model fences: paired barriers become
 * read-modify-writes of one shared word, which it does see as ordering.
 */
#include <linux/types.h>
/* Defines the memory barriers and the ordered loads and stores that other kernel-style code builds
   on. Read barriers map to acquire, write barriers to release and full barriers to sequentially
   consistent order, and the smp_ forms are the same as the plain ones. For handing data between
   threads, smp_store_release publishes what was written before it, and an smp_load_acquire that
   reads the stored value then sees those writes. Both refuse, at compile time, objects that are
   not 1, 2, 4 or 8 bytes. */
HK_EXTERN_C_BEGIN
extern int hk_barrier_word;
/* Adding 0 never changes the word, so its value means nothing; only the ordering of the access
   matters. */
HK_EXTERN_C_END
#define __hk_fence(order) ((void)__atomic_fetch_add(&hk_barrier_word, 0, order))
#else
#define __hk_fence(order) __atomic_thread_fence(order)
#endif

#define mb() __hk_fence(__ATOMIC_SEQ_CST)
#define rmb() __hk_fence(__ATOMIC_ACQUIRE)
#define wmb() __hk_fence(__ATOMIC_RELEASE)
#define smp_mb() __hk_fence(__ATOMIC_SEQ_CST)
#define smp_rmb() __hk_fence(__ATOMIC_ACQUIRE)
#define smp_wmb() __hk_fence(__ATOMIC_RELEASE)
#define smp_mb__before_atomic() smp_mb()
#define smp_mb__after_atomic() smp_mb()
#define smp_store_mb(var, value)                                               \
	do {                                                                   \
		__atomic_store_n(&(var), (value), __ATOMIC_SEQ_CST);           \
	} while (0)

#define __hk_assert_atomic_size(x)                                             \
	BUILD_BUG_ON_MSG(sizeof(x) != 1 && sizeof(x) != 2 && sizeof(x) != 4 && \
				 sizeof(x) != 8,                               \
			 "atomic access to an object that is not 1, 2, 4 or 8 bytes")

/* p points to a scalar of 1, 2, 4 or 8 bytes. */
#define smp_load_acquire(p)                                                    \
	({                                                                     \
		__hk_assert_atomic_size(*(p));                                 \
		__atomic_load_n((p), __ATOMIC_ACQUIRE);                        \
	})
#define smp_store_release(p, v)                                                \
	do {                                                                   \
		__hk_assert_atomic_size(*(p));                                 \
		__atomic_store_n((p), (v), __ATOMIC_RELEASE);                  \
	} while (0)

#endif /* _HK_ASM_BARRIER_H */
