/* SPDX-License-Identifier: GPL-2.0 */
/*
 * hostkernel: kmalloc.  Blocks are tracked: live_allocations() counts
 * them, fail_allocations() makes them fail, and freeing an address that
 * kmalloc did not hand out is reported and aborts.
 */
#ifndef _HK_LINUX_SLAB_H
#define _HK_LINUX_SLAB_H

#include <linux/types.h>
#include <linux/gfp.h>
#include <linux/compiler.h>

#define ZERO_SIZE_PTR ((void *)16)
#define ZERO_OR_NULL_PTR(x) ((unsigned long)(x) <= (unsigned long)ZERO_SIZE_PTR)
/* The largest kmalloc block with 4 KiB pages (2^(MAX_ORDER - 1) pages). */
#define KMALLOC_MAX_SIZE (1UL << 22)
#define ARCH_KMALLOC_MINALIGN 8

HK_EXTERN_C_BEGIN
void *__kmalloc(size_t size, gfp_t flags) __attribute__((__malloc__));
void kfree(const void *objp);
void kfree_sensitive(const void *objp);
size_t ksize(const void *objp);
void *krealloc(const void *objp, size_t new_size, gfp_t flags);
void *hk_kmalloc_at(size_t size, gfp_t flags, const char *file, int line)
	__attribute__((__malloc__));
HK_EXTERN_C_END

/* Sleeping-context reports name the caller's source line. */
#define __kmalloc(size, flags) hk_kmalloc_at((size), (flags), __FILE__, __LINE__)
#define kmalloc(size, flags) hk_kmalloc_at((size), (flags), __FILE__, __LINE__)
#define kzalloc(size, flags)                                                   \
	hk_kmalloc_at((size), (flags) | __GFP_ZERO, __FILE__, __LINE__)
#define kmalloc_array(n, size, flags)                                          \
	({                                                                     \
		size_t __hk_bytes;                                             \
		__builtin_mul_overflow((size_t)(n), (size_t)(size),           \
				       &__hk_bytes) ?                          \
			NULL :                                                 \
			kmalloc(__hk_bytes, flags);                            \
	})
#define kcalloc(n, size, flags) kmalloc_array(n, size, (flags) | __GFP_ZERO)

#endif /* _HK_LINUX_SLAB_H */
