// SPDX-License-Identifier: GPL-2.0
//
// Mappings of device files: a driver's mmap with remap_vmalloc_range shows
// the area's own pages with the mapping's access, the mapping holds the
// file, and its pages outlive a vfree until it is unmapped.
#include "hk_test.h"

#include <cstring>

#include <linux/errno.h>
#include <linux/fs.h>
#include <linux/mm.h>
#include <linux/uaccess.h>
#include <linux/vmalloc.h>

namespace {

// Drives a small character driver through the harness's open, mmap, mprotect, munmap and close
// calls. The fixture registers minor 0 with an mmap handler and minor 1 without one, and fills a
// three-page vmalloc area that drv_mmap maps. The callbacks count their calls in globals, which
// SetUp clears, and mmap_result makes the driver refuse. The tests compare these counts with the
// harness's own to see when the mapping, the pages and the file are let go.
constexpr unsigned kMajor = 151;

void *area;
int mmap_result, vm_closes, mprotect_calls, releases;

void drv_close(struct vm_area_struct *) { vm_closes++; }
int drv_mprotect(struct vm_area_struct *, unsigned long, unsigned long, unsigned long newflags)
{
	mprotect_calls++;
	return (newflags & VM_WRITE) ? -EACCES : 0;
}
const struct vm_operations_struct drv_vm_ops = {nullptr, drv_close, drv_mprotect};

int drv_mmap(struct file *, struct vm_area_struct *vma)
{
	if (mmap_result)
		return mmap_result;
	// vm_pgoff counts pages: a file offset of PAGE_SIZE arrives as 1 and starts at the area's
	// second page. vm_ops is set only on success, so a refused mapping gets no close callback.
	int r = remap_vmalloc_range(vma, area, vma->vm_pgoff);
	if (!r)
		vma->vm_ops = &drv_vm_ops;
	return r;
}
int drv_release(struct inode *, struct file *)
{
	releases++;
	return 0;
}

struct file_operations make_fops(bool with_mmap)
{
	struct file_operations f {};
	f.mmap = with_mmap ? drv_mmap : nullptr;
	f.release = drv_release;
	return f;
}
const struct file_operations fops = make_fops(true);
const struct file_operations fops_without_mmap = make_fops(false);

class MmapTest : public HkTest {
protected:
	void SetUp() override
	{
		// The base set-up resets the harness, so it has to come before the registrations.
		HkTest::SetUp();
		mmap_result = vm_closes = mprotect_calls = releases = 0;
		ASSERT_EQ(__register_chrdev(kMajor, 0, 1, "mm", &fops), 0);
		ASSERT_EQ(__register_chrdev(kMajor, 1, 1, "mm", &fops_without_mmap), 0);
		area = vmalloc_user(3 * PAGE_SIZE);
		ASSERT_NE(area, nullptr);
		for (size_t i = 0; i < 3 * PAGE_SIZE; i++)
			static_cast<uint8_t *>(area)[i] = uint8_t(i * 7);
	}
	void TearDown() override
	{
		// Null when a test has already freed the area itself.
		if (area)
			vfree(area);
		__unregister_chrdev(kMajor, 0, 1, "mm");
		__unregister_chrdev(kMajor, 1, 1, "mm");
		HkTest::TearDown();
	}
};

TEST_F(MmapTest, TheMappingShowsTheAreaItselfReadOnly)
{
	const size_t live = hk::live_allocations();
	hk::File *f = hk::open(kMajor, 0);
	ASSERT_NE(f, nullptr);
	auto *m = static_cast<uint8_t *>(hk::mmap_file(f, 2 * PAGE_SIZE, false, true, PAGE_SIZE));
	ASSERT_NE(m, nullptr);
	EXPECT_EQ(hk::mappings(), 1u);
	EXPECT_EQ(m[0], uint8_t(PAGE_SIZE * 7));
	EXPECT_EQ(std::memcmp(m, static_cast<uint8_t *>(area) + PAGE_SIZE, 2 * PAGE_SIZE), 0);
	// What the kernel writes later shows at once.
	static_cast<uint8_t *>(area)[PAGE_SIZE + 5] = 0xA5;
	// The write went to byte 5 of the second page, so the mapping shares the pages and starts one
	// page in.
	EXPECT_EQ(m[5], 0xA5);
	// User memory for the copies, with the mapping's access.
	uint8_t k[4] = {1, 2, 3, 4};
	EXPECT_EQ(copy_from_user(k, m + 5, 4), 0u);
	EXPECT_EQ(k[0], 0xA5);
	// The mapping is not writable, so all 4 bytes are left uncopied.
	EXPECT_EQ(copy_to_user(m, k, 4), 4u);
	EXPECT_EQ(hk::mprotect_file(m, true), -EACCES);
	EXPECT_EQ(mprotect_calls, 1);
	// volatile keeps the compiler from dropping the store, whose result is never used.
	volatile uint8_t *w = m;
	EXPECT_DEATH(w[0] = 0, "");

	// vfree drops the kernel's hold; the mapping keeps the pages.
	vfree(area);
	// Keeps TearDown from freeing the area a second time.
	area = nullptr;
	// live was taken with the area allocated; the count drops at the vfree although the mapping
	// still holds the pages.
	EXPECT_EQ(hk::live_allocations(), live - 1);
	EXPECT_EQ(m[5], 0xA5);
	hk::munmap_file(m);
	EXPECT_EQ(vm_closes, 1);
	EXPECT_EQ(hk::mappings(), 0u);
	hk::close(f);
	EXPECT_EQ(releases, 1);
}

TEST_F(MmapTest, RefusalsBeforeAndByTheDriver)
{
	hk::File *f = hk::open(kMajor, 0);
	hk::File *plain = hk::open(kMajor, 1);
	struct Row {
		const char *what;
		hk::File *file;
		size_t len;
		uint64_t offset;
		int driver, want;
	};
	const Row rows[] = {
		{"no mmap handler", plain, PAGE_SIZE, 0, 0, -ENODEV},
		{"length 0", f, 0, 0, 0, -EINVAL},
		{"offset inside a page", f, PAGE_SIZE, 100, 0, -EINVAL},
		{"past the area", f, 3 * PAGE_SIZE, PAGE_SIZE, 0, -EINVAL},
		{"the driver's error", f, PAGE_SIZE, 0, -EPERM, -EPERM},
	};
	for (const Row &r : rows) {
		// Zero lets drv_mmap go on to remap_vmalloc_range, which refuses the row that needs four
		// pages of a three-page area.
		mmap_result = r.driver;
		int err = 0;
		EXPECT_EQ(hk::mmap_file(r.file, r.len, false, true, r.offset, &err), nullptr) << r.what;
		EXPECT_EQ(err, r.want) << r.what;
	}
	EXPECT_EQ(hk::mappings(), 0u);
	EXPECT_EQ(vm_closes, 0);
	// A failed mapping keeps no reference: the close releases the file.
	hk::close(f);
	hk::close(plain);
	EXPECT_EQ(releases, 2);
}

TEST_F(MmapTest, TheMappingHoldsTheFile)
{
	hk::File *f = hk::open(kMajor, 0);
	void *m = hk::mmap_file(f, PAGE_SIZE, false, false, 0);
	ASSERT_NE(m, nullptr);
	// Drops the opener's reference; the mapping has its own, so release waits for the unmap.
	hk::close(f);
	EXPECT_EQ(releases, 0);
	hk::munmap_file(m);
	EXPECT_EQ(vm_closes, 1);
	EXPECT_EQ(releases, 1);
}

} // namespace
