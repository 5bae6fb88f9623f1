/* SPDX-License-Identifier: GPL-2.0 */
/* hostkernel: files and character devices. */
#ifndef _HK_LINUX_FS_H
#define _HK_LINUX_FS_H

#include <linux/types.h>
#include <linux/kdev_t.h>
#include <linux/compiler.h>
#include <linux/atomic.h>
#include <linux/wait.h>

/* Models open files and character devices for driver code. A file points to its inode and to a
   table of operations, whose handlers mostly receive that file back as an argument. The inode
   holds the device number, which iminor and imajor split so that a driver can tell its devices
   apart. */
struct module;
struct file;
struct inode;
struct poll_table_struct;
struct vm_area_struct;

/* Separate bits, so one f_mode can hold several of them. */
#define FMODE_READ ((fmode_t)0x1)
#define FMODE_WRITE ((fmode_t)0x2)
#define FMODE_LSEEK ((fmode_t)0x4)
#define FMODE_PREAD ((fmode_t)0x8)
#define FMODE_PWRITE ((fmode_t)0x10)

#define CHRDEV_MAJOR_MAX 512

/* A file holds only a const pointer to this table, so one table can serve many files and must
   outlive them. */
struct file_operations {
	struct module *owner;
	loff_t (*llseek)(struct file *, loff_t, int);
	ssize_t (*read)(struct file *, char __user *, size_t, loff_t *);
	ssize_t (*write)(struct file *, const char __user *, size_t, loff_t *);
	__poll_t (*poll)(struct file *, struct poll_table_struct *);
	long (*unlocked_ioctl)(struct file *, unsigned int, unsigned long);
	long (*compat_ioctl)(struct file *, unsigned int, unsigned long);
	int (*mmap)(struct file *, struct vm_area_struct *);
	int (*open)(struct inode *, struct file *);
	int (*flush)(struct file *, void *id);
	int (*release)(struct inode *, struct file *);
	int (*fsync)(struct file *, loff_t, loff_t, int datasync);
	int (*fasync)(int, struct file *, int);
};

struct inode {
	umode_t i_mode;
	u32 i_rdev; /* dev_t */
	void *i_private;
};

struct file {
	struct inode *f_inode;
	const struct file_operations *f_op;
	/* Atomic, so threads sharing the file can change the count without a lock. */
	atomic_long_t f_count;
	unsigned int f_flags;
	fmode_t f_mode;
	loff_t f_pos;
	/* Untyped: the code that stores a pointer here must cast it back to the same type. */
	void *private_data;
};

static inline unsigned iminor(const struct inode *inode)
{
	return MINOR(inode->i_rdev);
}

static inline unsigned imajor(const struct inode *inode)
{
	return MAJOR(inode->i_rdev);
}

static inline struct inode *file_inode(const struct file *f)
{
	return f->f_inode;
}

HK_EXTERN_C_BEGIN
int __register_chrdev(unsigned int major, unsigned int baseminor,
		      unsigned int count, const char *name,
		      const struct file_operations *fops);
void __unregister_chrdev(unsigned int major, unsigned int baseminor,
			 unsigned int count, const char *name);
loff_t no_llseek(struct file *file, loff_t offset, int whence);
loff_t noop_llseek(struct file *file, loff_t offset, int whence);
int nonseekable_open(struct inode *inode, struct file *filp);
HK_EXTERN_C_END

static inline int register_chrdev(unsigned int major, const char *name,
				  const struct file_operations *fops)
{
	/* Asks for 256 minors from 0, that is 0 to 255. */
	return __register_chrdev(major, 0, 256, name, fops);
}

static inline void unregister_chrdev(unsigned int major, const char *name)
{
	/* Names the same minor range as register_chrdev, so the two calls undo each other when given
	   the same major. */
	__unregister_chrdev(major, 0, 256, name);
}

#endif /* _HK_LINUX_FS_H */
