/* SPDX-License-Identifier: GPL-2.0 */
/* hostkernel: vmalloc.  Tracked like kmalloc blocks; both may sleep. */
#ifndef _HK_LINUX_VMALLOC_H
#define _HK_LINUX_VMALLOC_H

#include <linux/types.h>
#include <linux/gfp.h>

HK_EXTERN_C_BEGIN
void *vmalloc(unsigned long size) __attribute__((__malloc__));
void *vzalloc(unsigned long size) __attribute__((__malloc__));
void vfree(const void *addr);
void *hk_vmalloc_at(unsigned long size, bool zero, const char *file,
		    int line) __attribute__((__malloc__));
void hk_vfree_at(const void *addr, const char *file, int line);
/*
 * Zeroed, page-aligned memory that remap_vmalloc_range can map into user
 * space.  As in the kernel, vfree drops the kernel's hold only: pages that
 * a mapping shows stay with the mapping until it goes.
 */
void *vmalloc_user(unsigned long size) __attribute__((__malloc__));
void *hk_vmalloc_user_at(unsigned long size, const char *file, int line)
	__attribute__((__malloc__));
HK_EXTERN_C_END

#define vmalloc(size) hk_vmalloc_at((size), false, __FILE__, __LINE__)
#define vzalloc(size) hk_vmalloc_at((size), true, __FILE__, __LINE__)
#define vmalloc_user(size) hk_vmalloc_user_at((size), __FILE__, __LINE__)
#define vfree(addr) hk_vfree_at((addr), __FILE__, __LINE__)
/* The flags only say whether to zero: nothing here warns or reclaims. */
#define __vmalloc(size, gfp) \
	hk_vmalloc_at((size), ((gfp) & __GFP_ZERO) != 0, __FILE__, __LINE__)

#endif /* _HK_LINUX_VMALLOC_H */
