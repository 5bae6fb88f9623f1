// SPDX-License-Identifier: GPL-2.0
/* A small character-device driver, built like a module. */
#include <linux/module.h>
#include <linux/init.h>
#include <linux/kernel.h>
#include <linux/fs.h>
#include <linux/uaccess.h>
#include <linux/wait.h>

#include "fake_module.h"

// Gives the tests a character driver that they steer and watch through plain globals. fake_init
// counts the call, samples fake_limit, and then either returns the forced fake_init_result or
// registers fake_fops; from then on opens, reads, ioctls and releases go through that table until
// fake_exit unregisters it. The wait and wake helpers share no state with the driver: they expand
// the kernel's wait macros in C on a queue and flag the caller owns.
int fake_init_result;
int fake_init_calls;
int fake_exit_calls;
int fake_release_calls;
unsigned fake_last_release_minor;

/* Parameters: one root may change while loaded, two it may not. */
unsigned long fake_limit = 5;
module_param(fake_limit, ulong, 0644);
MODULE_PARM_DESC(fake_limit, "a limit");
bool fake_flag;
module_param(fake_flag, bool, 0444);
int fake_level = -1;
module_param(fake_level, int, 0444);
/* fake_limit as init saw it. */
unsigned long fake_limit_at_init;

static int fake_open(struct inode *inode, struct file *file)
{
	(void)file;
	return iminor(inode) == FAKE_BAD_MINOR ? -ENODEV : 0;
}

static int fake_release(struct inode *inode, struct file *file)
{
	(void)file;
	fake_release_calls++;
	fake_last_release_minor = iminor(inode);
	return 0;
}

/* Copies "hello" from position 0 on; elsewhere -ESPIPE. */
static ssize_t fake_read(struct file *file, char __user *buf, size_t count,
			 loff_t *ppos)
{
	static const char text[] = "hello";
	// The - 1 leaves out the terminating zero, so at most 5 bytes are copied; a count of 3 yields
	// "hel".
	size_t n = min(count, sizeof(text) - 1);

	(void)file;
	if (*ppos != 0)
		return -ESPIPE;
	if (copy_to_user(buf, text, n))
		return -EFAULT;
	return (ssize_t)n;
}

static long fake_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	(void)file;
	if (cmd == FAKE_IOC_ECHO)
		return (long)arg;
	return -ENOIOCTLCMD;
}

static const struct file_operations fake_fops = {
	.owner = THIS_MODULE,
	.open = fake_open,
	.release = fake_release,
	.read = fake_read,
	.unlocked_ioctl = fake_ioctl,
};

static int __init fake_init(void)
{
	int ret;

	fake_init_calls++;
	fake_limit_at_init = READ_ONCE(fake_limit);
	// Returns before anything is registered, so a forced failure leaves nothing for fake_exit to
	// undo.
	if (fake_init_result)
		return fake_init_result;
	ret = __register_chrdev(FAKE_MAJOR, 0, FAKE_MINORS, "fake", &fake_fops);
	if (ret)
		return ret;
	pr_info("fake: loaded\n");
	return 0;
}

static void __exit fake_exit(void)
{
	fake_exit_calls++;
	__unregister_chrdev(FAKE_MAJOR, 0, FAKE_MINORS, "fake");
}

module_init(fake_init);
module_exit(fake_exit);

MODULE_DESCRIPTION("hostkernel test driver");
MODULE_LICENSE("GPL");
MODULE_AUTHOR("zqgevmodule developers");

long fake_wait_timeout(struct wait_queue_head *wq, const int *flag,
		       long timeout, int *evals)
{
	// The comma expression counts an evaluation each time the macro tests the condition, and
	// READ_ONCE forces a fresh load of the flag each time.
	return wait_event_interruptible_timeout(
		*wq, (++*evals, READ_ONCE(*flag) != 0), timeout);
}

int fake_wait(struct wait_queue_head *wq, const int *flag)
{
	return wait_event_interruptible(*wq, READ_ONCE(*flag) != 0);
}

void fake_wake(struct wait_queue_head *wq)
{
	wake_up_interruptible(wq);
}
