/* SPDX-License-Identifier: GPL-2.0 */
/*
 * hostkernel: the part of memory management that a driver's mmap handler
 * sees.  hk::mmap_file builds the vm_area_struct and calls the handler; the
 * handler inserts vmalloc_user pages with remap_vmalloc_range, and the
 * mapping then shows those very pages until hk::munmap_file.  4 KiB pages.
 */
#ifndef _HK_LINUX_MM_H
#define _HK_LINUX_MM_H

#include <linux/types.h>
#include <linux/fs.h>

#define PAGE_SHIFT 12
#define PAGE_SIZE (1UL << PAGE_SHIFT)
#define PAGE_MASK (~(PAGE_SIZE - 1))
#define PAGE_ALIGN(x) (((x) + PAGE_SIZE - 1) & PAGE_MASK)

#define VM_READ 0x00000001UL
#define VM_WRITE 0x00000002UL
#define VM_EXEC 0x00000004UL
#define VM_SHARED 0x00000008UL
#define VM_MAYREAD 0x00000010UL
#define VM_MAYWRITE 0x00000020UL
#define VM_MAYEXEC 0x00000040UL
#define VM_MAYSHARE 0x00000080UL
#define VM_DONTCOPY 0x00020000UL
#define VM_DONTEXPAND 0x00040000UL
#define VM_DONTDUMP 0x04000000UL

struct vm_area_struct;

struct vm_operations_struct {
	/* A copy of the mapping (fork, split) comes into being. */
	void (*open)(struct vm_area_struct *vma);
	/* The mapping goes away (munmap, exit). */
	void (*close)(struct vm_area_struct *vma);
	/* Before mprotect gives [start, end) newflags; non-zero refuses. */
	int (*mprotect)(struct vm_area_struct *vma, unsigned long start,
			unsigned long end, unsigned long newflags);
};

struct vm_area_struct {
	unsigned long vm_start;
	unsigned long vm_end;
	unsigned long vm_pgoff; /* the mmap offset, in pages */
	unsigned long vm_flags;
	const struct vm_operations_struct *vm_ops;
	void *vm_private_data;
	struct file *vm_file;
};

static inline unsigned long vma_pages(const struct vm_area_struct *vma)
{
	return (vma->vm_end - vma->vm_start) >> PAGE_SHIFT;
}

HK_EXTERN_C_BEGIN
/*
 * Maps the pages of the vmalloc_user area at addr, from page pgoff on,
 * over the whole vma.  -EINVAL when addr is not such an area or the area
 * ends before the vma does.
 */
int remap_vmalloc_range(struct vm_area_struct *vma, void *addr,
			unsigned long pgoff);
/* The machine's RAM in pages (hk::set_total_ram sets another). */
unsigned long totalram_pages(void);
HK_EXTERN_C_END

#endif /* _HK_LINUX_MM_H */
