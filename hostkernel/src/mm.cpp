// SPDX-License-Identifier: GPL-2.0
//
// Mappings of device files: vmalloc_user areas, remap_vmalloc_range and
// the mmap/munmap/mprotect calls of the harness.  An area is a memory file
// mapped once for the kernel; remap_vmalloc_range maps the same pages
// again at the mapping's address, with the mapping's access, so that what
// the module writes shows in the mapping and a read-only mapping faults on
// a write.  vfree unmaps the kernel's view only: as with the kernel's page
// references, the mapping keeps its pages until it goes.
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <map>

#include "internal.h"

#include <linux/errno.h>
#include <linux/fs.h>
#include <linux/mm.h>
#include <linux/vmalloc.h>

namespace hk::detail {

namespace {

struct Area {
	int fd;
	size_t size; // a multiple of PAGE_SIZE
};

struct Mapping {
	struct vm_area_struct vma {};
	File *file = nullptr;
	size_t len = 0;
};

struct Mm {
	std::mutex m;
	std::map<uintptr_t, Area> areas; // by kernel address
	std::map<uintptr_t, Mapping *> mappings; // by user address
};

Mm &mm()
{
	static auto *m = new Mm;
	return *m;
}

void check_page_size()
{
	if ((size_t)sysconf(_SC_PAGESIZE) != PAGE_SIZE)
		die("hostkernel: mappings need a host page size of 4096\n");
}

} // namespace

bool free_user_area(const void *p)
{
	Mm &m = mm();
	std::lock_guard<std::mutex> g(m.m);
	auto it = m.areas.find((uintptr_t)p);
	if (it == m.areas.end())
		return false;
	::munmap(const_cast<void *>(p), it->second.size);
	::close(it->second.fd);
	m.areas.erase(it);
	return true;
}

} // namespace hk::detail

using namespace hk::detail;

extern "C" {

void *hk_vmalloc_user_at(unsigned long size, const char *file, int line)
{
	check_might_sleep(file, line);
	check_page_size();
	if (size == 0)
		return NULL;
	if (take_failure())
		return NULL;
	size_t len = PAGE_ALIGN(size);
	int fd = memfd_create("hk-vmalloc-user", MFD_CLOEXEC);
	if (fd < 0)
		return NULL;
	if (ftruncate(fd, (off_t)len) != 0) {
		::close(fd);
		return NULL;
	}
	void *p = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	if (p == MAP_FAILED) {
		::close(fd);
		return NULL;
	}
	{
		Mm &m = mm();
		std::lock_guard<std::mutex> g(m.m);
		m.areas[(uintptr_t)p] = Area{fd, len};
	}
	track(p, size, BlockKind::vmalloc);
	return p;
}

void *(vmalloc_user)(unsigned long size)
{
	return hk_vmalloc_user_at(size, __FILE__, __LINE__);
}

int remap_vmalloc_range(struct vm_area_struct *vma, void *addr,
			unsigned long pgoff)
{
	Mm &m = mm();
	std::lock_guard<std::mutex> g(m.m);
	auto it = m.areas.find((uintptr_t)addr);
	if (it == m.areas.end())
		return -EINVAL;
	size_t len = vma->vm_end - vma->vm_start;
	size_t off = (size_t)pgoff << PAGE_SHIFT;
	if (off > it->second.size || len > it->second.size - off)
		return -EINVAL;
	int prot = ((vma->vm_flags & VM_READ) ? PROT_READ : 0) |
		   ((vma->vm_flags & VM_WRITE) ? PROT_WRITE : 0);
	void *p = mmap((void *)vma->vm_start, len, prot, MAP_SHARED | MAP_FIXED,
		       it->second.fd, (off_t)off);
	if (p == MAP_FAILED)
		return -ENOMEM;
	vma->vm_flags |= VM_DONTEXPAND | VM_DONTDUMP;
	return 0;
}

} // extern "C"

namespace hk {

void *mmap_file(File *file, size_t len, bool writable, bool shared, uint64_t offset,
	   int *error)
{
	int err = 0;
	auto fail = [&](int e) -> void * {
		if (error)
			*error = e;
		return nullptr;
	};
	check_page_size();
	struct ::file *f = kernel_file(file);
	if (len == 0 || (offset & (PAGE_SIZE - 1)))
		return fail(-EINVAL);
	len = PAGE_ALIGN(len);
	if ((offset >> PAGE_SHIFT) + (len >> PAGE_SHIFT) < (offset >> PAGE_SHIFT))
		return fail(-EOVERFLOW);
	// The checks of do_mmap, before the driver is asked.
	if (!(f->f_mode & FMODE_READ))
		return fail(-EACCES);
	if (shared && writable && !(f->f_mode & FMODE_WRITE))
		return fail(-EACCES);
	if (!f->f_op->mmap)
		return fail(-ENODEV);

	void *p = ::mmap(nullptr, len, PROT_NONE,
			 MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
	if (p == MAP_FAILED)
		return fail(-ENOMEM);
	auto *mp = new Mapping;
	mp->len = len;
	struct vm_area_struct &vma = mp->vma;
	vma.vm_start = (unsigned long)p;
	vma.vm_end = (unsigned long)p + len;
	vma.vm_pgoff = (unsigned long)(offset >> PAGE_SHIFT);
	vma.vm_flags = VM_READ | VM_MAYREAD | VM_MAYEXEC |
		       (writable ? VM_WRITE : 0);
	if (shared)
		vma.vm_flags |= VM_SHARED | VM_MAYSHARE |
				((f->f_mode & FMODE_WRITE) ? VM_MAYWRITE : 0);
	else
		vma.vm_flags |= VM_MAYWRITE;
	// The mapping holds the file, as vma->vm_file does.
	mp->file = dup(file);
	vma.vm_file = f;

	check_might_sleep(__FILE__, __LINE__);
	err = f->f_op->mmap(f, &vma);
	if (err) {
		::munmap(p, len);
		close(mp->file);
		delete mp;
		return fail(err);
	}
	add_user_mapping(p, len, (vma.vm_flags & VM_WRITE) != 0);
	{
		Mm &m = mm();
		std::lock_guard<std::mutex> g(m.m);
		m.mappings[(uintptr_t)p] = mp;
	}
	if (error)
		*error = 0;
	return p;
}

void munmap_file(void *addr)
{
	Mapping *mp;
	{
		Mm &m = mm();
		std::lock_guard<std::mutex> g(m.m);
		auto it = m.mappings.find((uintptr_t)addr);
		if (it == m.mappings.end())
			die(printf_string("hk::munmap_file(%p): not a mapping that "
					  "hk::mmap_file made\n",
					  addr));
		mp = it->second;
		m.mappings.erase(it);
	}
	remove_user_mapping(addr);
	check_might_sleep(__FILE__, __LINE__);
	if (mp->vma.vm_ops && mp->vma.vm_ops->close)
		mp->vma.vm_ops->close(&mp->vma);
	::munmap(addr, mp->len);
	close(mp->file);
	delete mp;
}

int mprotect_file(void *addr, bool writable)
{
	Mapping *mp;
	{
		Mm &m = mm();
		std::lock_guard<std::mutex> g(m.m);
		auto it = m.mappings.find((uintptr_t)addr);
		if (it == m.mappings.end())
			return -ENOMEM;
		mp = it->second;
	}
	if (writable && !(mp->vma.vm_flags & VM_MAYWRITE))
		return -EACCES;
	unsigned long newflags = (mp->vma.vm_flags & ~VM_WRITE) | (writable ? VM_WRITE : 0);
	if (mp->vma.vm_ops && mp->vma.vm_ops->mprotect) {
		int r = mp->vma.vm_ops->mprotect(&mp->vma, mp->vma.vm_start,
						 mp->vma.vm_end, newflags);
		if (r)
			return r;
	}
	if (::mprotect(addr, mp->len, PROT_READ | (writable ? PROT_WRITE : 0)))
		return -errno;
	mp->vma.vm_flags = newflags;
	remove_user_mapping(addr);
	add_user_mapping(addr, mp->len, writable);
	return 0;
}

size_t mappings()
{
	Mm &m = mm();
	std::lock_guard<std::mutex> g(m.m);
	return m.mappings.size();
}

} // namespace hk
