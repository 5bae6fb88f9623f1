// SPDX-License-Identifier: GPL-2.0
//
// Module load and unload, metadata, the character device registry and the
// file calls of the harness.
#include "hk_test.h"

#include <linux/errno.h>
#include <linux/fs.h>
#include <linux/kdev_t.h>

#include "fake_module.h"

namespace {

const struct file_operations no_fops = {};

class ModuleTest : public HkTest {
protected:
	// The fake module reports through globals that outlive a test, so a count or a forced init
	// error left by one test would show up in the next without this.
	void SetUp() override
	{
		HkTest::SetUp();
		fake_init_result = 0;
		fake_init_calls = fake_exit_calls = fake_release_calls = 0;
	}
};

TEST_F(ModuleTest, LoadRunsInitOnceAndUnloadRunsExit)
{
	EXPECT_EQ(hk::load_module(), 0);
	EXPECT_TRUE(hk::module_loaded());
	// The second load is refused before init runs, which is why the count below is still 1.
	EXPECT_EQ(hk::load_module(), -EEXIST);
	EXPECT_EQ(fake_init_calls, 1);
	EXPECT_EQ(log_texts(), std::vector<std::string>{"fake: loaded\n"});
	EXPECT_EQ(hk::unload_module(), 0);
	EXPECT_EQ(fake_exit_calls, 1);
	EXPECT_EQ(hk::unload_module(), -ENOENT);
	EXPECT_EQ(hk::open(FAKE_MAJOR, 0), nullptr);
}

TEST_F(ModuleTest, FailedInitLeavesTheModuleUnloaded)
{
	fake_init_result = -ENOMEM;
	EXPECT_EQ(hk::load_module(), -ENOMEM);
	EXPECT_FALSE(hk::module_loaded());
	// A module whose init failed has nothing to unload, and its exit must not run.
	EXPECT_EQ(hk::unload_module(), -ENOENT);
	EXPECT_EQ(fake_exit_calls, 0);
	fake_init_result = 0;
	EXPECT_EQ(hk::load_module(), 0);
}

TEST_F(ModuleTest, MetadataIsReadable)
{
	EXPECT_EQ(hk::module_info("description"), "hostkernel test driver");
	EXPECT_EQ(hk::module_info("license"), "GPL");
	EXPECT_EQ(hk::module_info("author"), "zqgevmodule developers");
	// kbuild's KBUILD_MODNAME, defaulted as the module's build sets it.
	EXPECT_EQ(hk::module_info("name"), "zqgevmodule");
	EXPECT_EQ(hk::module_info("version"), "");
}

// insmod's arguments before init, a fresh set of values at each load, and
// the sysfs write of root only where the permissions give it.
TEST_F(ModuleTest, ParametersAsInsmodAndSysfsSetThem)
{
	// 0x20 is read by its prefix as 32, a flag without a value means true, and an unknown name is
	// only logged: it does not fail the load.
	ASSERT_EQ(hk::load_module("fake_limit=0x20 fake_flag fake_level=-3 nothing=1"), 0);
	EXPECT_EQ(fake_limit_at_init, 32u);
	EXPECT_EQ(hk::module_param_value("fake_limit"), "32");
	EXPECT_EQ(hk::module_param_value("fake_flag"), "Y");
	EXPECT_EQ(hk::module_param_value("fake_level"), "-3");
	EXPECT_EQ(hk::module_param_value("nothing"), "");
	EXPECT_EQ(log_texts(), (std::vector<std::string>{
				       "zqgevmodule: unknown parameter 'nothing' ignored\n",
				       "fake: loaded\n"}));
	// The trailing newline is accepted, as a shell's echo writes one. The two values refused
	// below, a negative number and digits with a letter behind them, leave 9 in place.
	EXPECT_EQ(hk::set_module_param("fake_limit", "9\n"), 0);
	EXPECT_EQ(hk::module_param_value("fake_limit"), "9");
	EXPECT_EQ(hk::set_module_param("fake_limit", "-1"), -EINVAL);
	EXPECT_EQ(hk::set_module_param("fake_limit", "9x"), -EINVAL);
	EXPECT_EQ(hk::module_param_value("fake_limit"), "9");
	// A parameter that exists but may not be written gives -EACCES, an unknown one -ENOENT; after
	// the unload even a known name is unknown.
	EXPECT_EQ(hk::set_module_param("fake_flag", "0"), -EACCES);
	EXPECT_EQ(hk::set_module_param("nothing", "0"), -ENOENT);
	ASSERT_EQ(hk::unload_module(), 0);
	EXPECT_EQ(hk::set_module_param("fake_limit", "1"), -ENOENT);

	// The next load starts from the values the module was built with.
	ASSERT_EQ(hk::load_module(), 0);
	EXPECT_EQ(fake_limit_at_init, 5u);
	EXPECT_EQ(hk::module_param_value("fake_flag"), "N");
	EXPECT_EQ(hk::module_param_value("fake_level"), "-1");
	ASSERT_EQ(hk::unload_module(), 0);

	// A value its type cannot take fails the load before init.
	const char *bad[] = {"fake_limit=", "fake_limit=abc", "fake_level=2147483648",
			     "fake_flag=maybe", "fake_limit=-2"};
	// 2147483648 is one more than a 32-bit int holds; the other values fail because they are
	// empty, not in the form their type reads, or negative for the limit.
	for (const char *b : bad) {
		int calls = fake_init_calls;
		EXPECT_EQ(hk::load_module(b), -EINVAL) << b;
		EXPECT_FALSE(hk::module_loaded()) << b;
		EXPECT_EQ(fake_init_calls, calls) << b;
	}
	EXPECT_EQ(hk::module_info("parm"), "fake_limit:a limit");
}

TEST_F(ModuleTest, UnloadIsRefusedWhileAnyReferenceToAFileRemains)
{
	ASSERT_EQ(hk::load_module(), 0);
	hk::File *a = hk::open(FAKE_MAJOR, 3);
	ASSERT_NE(a, nullptr);
	// Both handles stand for one open file: the driver's release runs at the last close, not at
	// the first.
	hk::File *b = hk::dup(a);
	EXPECT_EQ(hk::unload_module(), -EBUSY);
	hk::close(a);
	EXPECT_EQ(fake_release_calls, 0);
	EXPECT_EQ(hk::unload_module(), -EBUSY);
	hk::close(b);
	EXPECT_EQ(fake_release_calls, 1);
	EXPECT_EQ(fake_last_release_minor, 3u);
	EXPECT_EQ(fake_exit_calls, 0);
	EXPECT_EQ(hk::unload_module(), 0);
}

TEST_F(ModuleTest, OpenReachesOnlyRegisteredNumbers)
{
	ASSERT_EQ(hk::load_module(), 0);
	int err = 0;
	EXPECT_EQ(hk::open(FAKE_MAJOR + 1, 0, &err), nullptr);
	EXPECT_EQ(err, -ENXIO);
	EXPECT_EQ(hk::open(FAKE_MAJOR, FAKE_MINORS, &err), nullptr);
	EXPECT_EQ(err, -ENXIO);
	// The driver's own refusal comes back, and holds no reference.
	EXPECT_EQ(hk::open(FAKE_MAJOR, FAKE_BAD_MINOR, &err), nullptr);
	EXPECT_EQ(err, -ENODEV);
	EXPECT_EQ(hk::unload_module(), 0);
}

TEST_F(ModuleTest, FileCallsReturnTheHandlersResults)
{
	ASSERT_EQ(hk::load_module(), 0);
	hk::File *f = hk::open(FAKE_MAJOR, 255);
	ASSERT_NE(f, nullptr);
	// The echo hands its argument back as the result, so -5ul, a huge unsigned long, comes out as
	// -5 again.
	EXPECT_EQ(hk::ioctl(f, FAKE_IOC_ECHO, -5ul), -5);
	EXPECT_EQ(hk::ioctl(f, FAKE_IOC_ECHO, 77ul), 77);
	// -ENOIOCTLCMD from the handler reaches the caller as -ENOTTY.
	EXPECT_EQ(hk::ioctl(f, 2, nullptr), -ENOTTY);

	char *buf = static_cast<char *>(hk::user_alloc(8));
	EXPECT_EQ(hk::read(f, buf, 8), 5);
	EXPECT_EQ(std::string(buf, 5), "hello");
	EXPECT_EQ(hk::read(f, buf, 8, 7), -ESPIPE);
	EXPECT_EQ(hk::read(f, buf, 8, -1), -EINVAL);
	// Memory that is not user memory cannot be written by the handler.
	char local[8];
	EXPECT_EQ(hk::read(f, local, 8), -EFAULT);
	hk::user_free(buf);
	hk::close(f);
}

TEST_F(ModuleTest, FixedMajorIsBusyWhenAnyMinorOverlaps)
{
	struct Case {
		unsigned base, count;
		int result;
	};
	// Minors 10 to 19 are taken. Cases that succeed stay registered: 0+10 ends at 9 and fits, so
	// when 5+6 (5 to 10) is tried, 0 to 9 is taken too. MINORMASK + 2 is one more than the minors
	// that exist, hence -EINVAL rather than -EBUSY.
	ASSERT_EQ(__register_chrdev(150, 10, 10, "a", &no_fops), 0);
	for (const Case &c : std::vector<Case>{{0, 10, 0},
					       {19, 1, -EBUSY},
					       {5, 6, -EBUSY},
					       {15, 1, -EBUSY},
					       {20, 100, 0},
					       {0, MINORMASK + 2, -EINVAL}}) {
		EXPECT_EQ(__register_chrdev(150, c.base, c.count, "b", &no_fops),
			  c.result)
			<< c.base << "+" << c.count;
	}
	// This frees just 10 to 19; the neighbours on both sides stay, and the same range fits between
	// them again.
	__unregister_chrdev(150, 10, 10, "a");
	EXPECT_EQ(__register_chrdev(150, 10, 10, "a", &no_fops), 0);
	EXPECT_EQ(__register_chrdev(CHRDEV_MAJOR_MAX, 0, 1, "c", &no_fops),
		  -EINVAL);
	// Major 0 asks for a dynamic one, which is returned.
	EXPECT_EQ(__register_chrdev(0, 0, 1, "d", &no_fops), 254);
	// Dynamic majors are handed out downwards: 254 is taken now, so the next is 253.
	EXPECT_EQ(__register_chrdev(0, 0, 1, "e", &no_fops), 253);
}

TEST_F(ModuleTest, HeldMajorMakesTheLoadFailUntilReleased)
{
	EXPECT_EQ(hk::hold_chrdev(FAKE_MAJOR), 0);
	EXPECT_EQ(hk::hold_chrdev(FAKE_MAJOR), -EBUSY);
	int err = 0;
	// A held major is taken but has no driver behind it, so an open finds no device.
	EXPECT_EQ(hk::open(FAKE_MAJOR, 0, &err), nullptr);
	EXPECT_EQ(err, -ENXIO);
	EXPECT_EQ(hk::load_module(), -EBUSY);
	hk::release_chrdev(FAKE_MAJOR);
	EXPECT_EQ(hk::load_module(), 0);
}

TEST_F(ModuleTest, DeviceNumbersUseTwentyBitMinors)
{
	u32 dev = MKDEV(120u, 0xABCDEu);
	EXPECT_EQ(dev, (120u << 20) | 0xABCDEu);
	EXPECT_EQ(MAJOR(dev), 120u);
	EXPECT_EQ(MINOR(dev), 0xABCDEu);
	struct inode inode = {};
	inode.i_rdev = dev;
	EXPECT_EQ(iminor(&inode), 0xABCDEu);
	EXPECT_EQ(imajor(&inode), 120u);
}

TEST_F(ModuleTest, ResetRefusesWhileTheModuleIsLoaded)
{
	ASSERT_EQ(hk::load_module(), 0);
	// The death test runs in a child process, so here the module stays loaded after it.
	EXPECT_DEATH(hk::reset(), "the module is still loaded");
}

} // namespace
