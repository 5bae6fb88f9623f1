// SPDX-License-Identifier: GPL-2.0
//
// Character device registry and the file calls of the harness.
#include <vector>

#include "internal.h"

#include <linux/fs.h>
#include <linux/module.h>
#include <linux/uaccess.h>
#include <linux/printk.h>

// Drivers register ranges of minors under a major, and the harness opens, uses and closes files on
// them without a real VFS. One mutex guards the list of ranges. Opening looks up the range, takes
// a reference on the driver's module and builds a file and inode; later calls go straight to the
// driver's file operations without the registry. The last close releases the file and then the
// module. A range without operations only blocks its numbers.
struct hk::File {
	struct file file {};
	struct inode inode {};
	std::atomic<long> refs{1};
};

namespace hk::detail {

namespace {

struct ChrdevRegion {
	unsigned major;
	unsigned baseminor;
	unsigned count;
	std::string name;
	const struct file_operations *fops; // nullptr: held by another driver
};

struct Chrdevs {
	std::mutex m;
	std::vector<ChrdevRegion> regions;
};

Chrdevs &chrdevs()
{
	// Never deleted, so the registry stays usable while static objects are destroyed at exit.
	static auto *c = new Chrdevs;
	return *c;
}

// Dynamic majors, as the kernel hands them out: 254 down to 234, then
// 511 down to 384.
bool major_in_use(unsigned major)
{
	// Any range on the major makes it unavailable, whatever its minors. The caller holds the
	// registry lock.
	for (const auto &r : chrdevs().regions)
		if (r.major == major)
			return true;
	return false;
}

int find_dynamic_major()
{
	for (unsigned i = 254; i >= 234; i--)
		if (!major_in_use(i))
			return (int)i;
	for (unsigned i = 511; i >= 384; i--)
		if (!major_in_use(i))
			return (int)i;
	return -EBUSY;
}

// Caller holds the lock.
int add_region(unsigned major, unsigned baseminor, unsigned count,
	       const char *name, const struct file_operations *fops)
{
	if (major >= CHRDEV_MAJOR_MAX) {
		printk(KERN_ERR "CHRDEV \"%s\" major requested (%u) is greater "
				"than the maximum (%u)\n",
		       name, major, CHRDEV_MAJOR_MAX - 1);
		return -EINVAL;
	}
	// The subtraction is unsigned and can wrap for a large baseminor, which is why baseminor is
	// tested too. With baseminor at MINORMASK, only a count of 1 passes.
	if (count == 0 || count > MINORMASK + 1 - baseminor ||
	    baseminor > MINORMASK) {
		printk(KERN_ERR "CHRDEV \"%s\" minor range requested (%u-%u) is "
				"out of range of maximum range (%u-%u) for a "
				"single major\n",
		       name, baseminor, baseminor + count - 1, 0U, MINORMASK);
		return -EINVAL;
	}
	// Stays 0 for a major the caller chose; only a dynamic request returns the major itself.
	int allocated = 0;
	if (major == 0) {
		allocated = find_dynamic_major();
		if (allocated < 0) {
			printk(KERN_ERR "CHRDEV \"%s\" dynamic allocation region "
					"is full\n",
			       name);
			return allocated;
		}
		major = (unsigned)allocated;
	}
	for (const auto &r : chrdevs().regions) {
		if (r.major != major)
			continue;
		// Ranges are half-open. Against minors 0-255, a new range from 256 passes (256 < 256 is
		// false), while one from 255 is refused.
		if (baseminor < r.baseminor + r.count &&
		    r.baseminor < baseminor + count)
			return -EBUSY;
	}
	// The name is copied but the operations are kept by pointer, so the table must outlive the
	// registration.
	chrdevs().regions.push_back(
		ChrdevRegion{major, baseminor, count, name ? name : "", fops});
	return allocated;
}

} // namespace

struct file *kernel_file(File *f)
{
	return &f->file;
}

void reset_chrdevs()
{
	Chrdevs &c = chrdevs();
	std::lock_guard<std::mutex> g(c.m);
	c.regions.clear();
}

// After the module's exit: character devices it left behind.
void check_module_chrdevs(struct module *mod)
{
	Chrdevs &c = chrdevs();
	std::lock_guard<std::mutex> g(c.m);
	// Only reports: the entry stays in the list. Ranges held by the harness have no operations and
	// are skipped.
	for (const auto &r : c.regions)
		if (r.fops && r.fops->owner == mod)
			printk(KERN_ERR "hostkernel: module %s left character "
					"device %u (\"%s\") registered\n",
			       mod->name, r.major, r.name.c_str());
}

} // namespace hk::detail

using namespace hk::detail;

extern "C" {

int __register_chrdev(unsigned int major, unsigned int baseminor,
		      unsigned int count, const char *name,
		      const struct file_operations *fops)
{
	Chrdevs &c = chrdevs();
	// Held over both the search for a free major and the insertion, so two callers cannot be given
	// the same one.
	std::lock_guard<std::mutex> g(c.m);
	return add_region(major, baseminor, count, name, fops);
}

void __unregister_chrdev(unsigned int major, unsigned int baseminor,
			 unsigned int count, const char *name)
{
	(void)name;
	Chrdevs &c = chrdevs();
	std::lock_guard<std::mutex> g(c.m);
	for (auto it = c.regions.begin(); it != c.regions.end(); ++it) {
		// The whole triple must match what was registered; otherwise nothing is removed. The fops
		// test spares ranges held by the harness.
		if (it->major == major && it->baseminor == baseminor &&
		    it->count == count && it->fops) {
			c.regions.erase(it);
			return;
		}
	}
}

loff_t no_llseek(struct file *file, loff_t offset, int whence)
{
	(void)file;
	(void)offset;
	(void)whence;
	return -ESPIPE;
}

loff_t noop_llseek(struct file *file, loff_t offset, int whence)
{
	(void)offset;
	(void)whence;
	return file->f_pos;
}

int nonseekable_open(struct inode *inode, struct file *filp)
{
	(void)inode;
	filp->f_mode &= ~(FMODE_LSEEK | FMODE_PREAD | FMODE_PWRITE);
	return 0;
}

} // extern "C"

namespace hk {

namespace {

constexpr unsigned int kFIONBIO = 0x5421;
constexpr unsigned int kFIONCLEX = 0x5450;
constexpr unsigned int kFIOCLEX = 0x5451;
constexpr unsigned int kONonblock = 04000;
constexpr size_t kMaxRwCount = 0x7ffff000; // INT_MAX & PAGE_MASK

} // namespace

File *open(unsigned major, unsigned minor, int *error)
{
	const struct file_operations *fops = nullptr;
	// Covers an unregistered number, a range held without operations, and a module that refuses a
	// new reference.
	int err = -ENXIO;
	{
		Chrdevs &c = chrdevs();
		std::lock_guard<std::mutex> g(c.m);
		for (const auto &r : c.regions) {
			// The first comparison keeps the subtraction after it from wrapping.
			if (r.major == major && minor >= r.baseminor &&
			    minor - r.baseminor < r.count) {
				fops = r.fops;
				break;
			}
		}
		// The file keeps the driver's module in memory (fops_get).
		if (fops && !try_module_get(fops->owner))
			fops = nullptr;
	}
	if (!fops) {
		if (error)
			*error = err;
		return nullptr;
	}
	auto *f = new File;
	f->inode.i_mode = 0020000 | 0600; // S_IFCHR
	f->inode.i_rdev = MKDEV(major, minor);
	f->file.f_inode = &f->inode;
	f->file.f_op = fops;
	f->file.f_mode = FMODE_READ | FMODE_WRITE | FMODE_LSEEK | FMODE_PREAD |
			 FMODE_PWRITE;
	f->file.f_flags = 02; // O_RDWR
	atomic_long_set(&f->file.f_count, 1);
	if (fops->open) {
		int ret = fops->open(&f->inode, &f->file);
		if (ret) {
			// A failed open undoes the module reference and never reaches the driver's release.
			module_put(fops->owner);
			delete f;
			if (error)
				*error = ret;
			return nullptr;
		}
	}
	if (error)
		*error = 0;
	return f;
}

File *dup(File *file)
{
	// Both handles are the same object and share flags and driver state; each needs its own close.
	file->refs.fetch_add(1);
	atomic_long_inc(&file->file.f_count);
	return file;
}

long ioctl(File *f, unsigned int cmd, unsigned long arg)
{
	// The commands the VFS answers itself, whatever the driver.
	switch (cmd) {
	// Accepted without effect, and the driver never sees them.
	case kFIOCLEX:
	case kFIONCLEX:
		return 0;
	case kFIONBIO: {
		int on;
		if (copy_from_user(&on, (const void *)arg, sizeof(on)))
			return -EFAULT;
		if (on)
			f->file.f_flags |= kONonblock;
		else
			f->file.f_flags &= ~kONonblock;
		return 0;
	}
	}
	if (!f->file.f_op->unlocked_ioctl)
		return -ENOTTY;
	long ret = f->file.f_op->unlocked_ioctl(&f->file, cmd, arg);
	// An internal code that callers must not see; user space expects -ENOTTY.
	if (ret == -ENOIOCTLCMD)
		ret = -ENOTTY;
	return ret;
}

long ioctl(File *f, unsigned int cmd, void *arg)
{
	return ioctl(f, cmd, (unsigned long)arg);
}

long read(File *f, void *buf, size_t count, long long pos)
{
	if (!(f->file.f_mode & FMODE_READ))
		return -EBADF;
	if (!f->file.f_op->read)
		return -EINVAL;
	if (pos < 0)
		return -EINVAL;
	if (count > kMaxRwCount)
		count = kMaxRwCount;
	// The driver advances this local copy, which is then dropped: f_pos does not move, and callers
	// pass the position each time, as with pread.
	loff_t p = pos;
	return f->file.f_op->read(&f->file, (char *)buf, count, &p);
}

long write(File *f, const void *buf, size_t count, long long pos)
{
	if (!(f->file.f_mode & FMODE_WRITE))
		return -EBADF;
	if (!f->file.f_op->write)
		return -EINVAL;
	if (pos < 0)
		return -EINVAL;
	if (count > kMaxRwCount)
		count = kMaxRwCount;
	loff_t p = pos;
	return f->file.f_op->write(&f->file, (const char *)buf, count, &p);
}

void close(File *f)
{
	atomic_long_dec(&f->file.f_count);
	// fetch_sub gives the value before the decrement, so 1 marks the last handle. After one dup,
	// the first close sees 2 and returns.
	if (f->refs.fetch_sub(1) != 1)
		return;
	const struct file_operations *fops = f->file.f_op;
	if (fops->release)
		fops->release(&f->inode, &f->file);
	// Comes after release, since the reference keeps the module that holds that function loaded.
	module_put(fops->owner);
	delete f;
}

int hold_chrdev(unsigned major)
{
	Chrdevs &c = chrdevs();
	std::lock_guard<std::mutex> g(c.m);
	// Zero would make add_region pick a dynamic major instead.
	if (major == 0)
		return -EINVAL;
	// Takes every minor, so it fails with -EBUSY if a driver has any part of the major, and later
	// registrations there fail likewise.
	return add_region(major, 0, MINORMASK + 1, "hk-holder", nullptr);
}

void release_chrdev(unsigned major)
{
	Chrdevs &c = chrdevs();
	std::lock_guard<std::mutex> g(c.m);
	for (auto it = c.regions.begin(); it != c.regions.end(); ++it) {
		// Matches only entries without operations, leaving a driver's own registration alone.
		if (it->major == major && !it->fops) {
			c.regions.erase(it);
			return;
		}
	}
}

} // namespace hk
