// The fuzz targets' module session: what an input leaves behind is caught
// in that input, and the next input meets the module as a fresh load
// leaves it, without an unload between them.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "fuzz_common.h"
#include "qel_filter.h"
#include "qel_os.h"
#include "slot_fixture.h"

namespace zqf {
namespace {

class SessionTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		GTEST_FLAG_SET(death_test_style, "threadsafe");
	}

	// Starts slot cam_nr through a file of minor `minor` (0 for the
	// start to stay when the file closes) and leaves the file open.
	static hk::File *start(uint8_t cam_nr, unsigned minor)
	{
		hk::File *f = hk::open(ZQGEV_MAJOR, minor);
		EXPECT_NE(f, nullptr);
		GrabCommand g = zqt::grab_command(cam_nr, 1000, 500, 10, 100,
						  zqt::pixfmt::mono8);
		g.cam_ip = kCamIp;
		g.host_ip = kHostIp;
		g.cam_port = kStreamPort;
		EXPECT_EQ(hk::ioctl(f, GEV_IOC_START_GRAB, user_record(g)), 0);
		return f;
	}
};

TEST_F(SessionTest, WhatAnInputSetsDoesNotReachTheNextAndNothingIsReloaded)
{
	Session &s = begin_input();
	GrabParameter *records = grab_parameter[3];
	hk::File *f = start(3, 3);
	GevSetResendThreshold th{3, 9};
	ASSERT_EQ(hk::ioctl(f, GEV_IOC_SET_RESEND_THRESHOLD, user_record(th)), 0);
	GevSetBufferCount bc{3, 0, 6};
	ASSERT_EQ(hk::ioctl(f, GEV_IOC_SET_BUFFER_COUNT, user_record(bc)), 0);
	grab_parameter[3]->block_count = 77;
	filter_parameter[3]->last_image[0] = 0xAB;
	hk::close(f); // stops slot 3
	end_input(s);

	Session &next = begin_input();
	EXPECT_EQ(&next, &s);
	EXPECT_TRUE(hk::module_loaded());
	EXPECT_EQ(grab_parameter[3], records) << "the module was reloaded";
	EXPECT_EQ(grab_parameter[3]->resend_threshold, 0);
	EXPECT_EQ(grab_parameter[3]->buffer_count, 0);
	EXPECT_EQ(grab_parameter[3]->block_count, 0u);
	EXPECT_EQ(filter_parameter[3]->last_image[0], 0);
	hk::File *g = start(4, 4);
	hk::close(g);
	end_input(next);
}

TEST_F(SessionTest, WhatAResetCouldHideIsCaughtInTheInputThatLeftIt)
{
	Session &s = begin_input();
	EXPECT_DEATH(
		{
			OsMalloc(64);
			end_input(s);
		},
		"allocations live at the end of an input");
	EXPECT_DEATH(
		{
			hk::File *f = start(2, 0);
			hk::close(f);
			end_input(s);
		},
		"idle slot 2 keeps a pool at the end of an input");
	EXPECT_DEATH(
		{
			OsLockSpin(&filter_parameter[5]->time_stats.lock);
			end_input(s);
		},
		"slot 5 at the end of an input: the frame-rate window's lock is held");
	EXPECT_DEATH(
		{
			OsLockSpin(&queue_parameter[8]->ready_queue.lock);
			end_input(s);
		},
		"slot 8 at the end of an input: the ready queue's lock is held");
	EXPECT_DEATH(
		{
			hk::open(ZQGEV_MAJOR, 7);
			end_input(s);
		},
		"1 files of the module's devices are still open");
	EXPECT_DEATH(
		{
			grab_parameter[6]->queue = queue_parameter[7];
			end_input(s);
		},
		"slot 6 at the end of an input: the GrabParameter's links");
	end_input(s);
}

TEST_F(SessionTest, AnInputThatReloadedIsFollowedByAFreshLoad)
{
	Session &s = begin_input();
	const size_t loaded = s.loaded;
	ASSERT_EQ(hk::unload_module(), 0);
	ASSERT_EQ(hk::load_module(), 0);
	grab_parameter[1]->resend_threshold = 5;
	GrabParameter *reloaded = grab_parameter[1];
	end_input(s);

	begin_input();
	EXPECT_TRUE(hk::module_loaded());
	EXPECT_NE(grab_parameter[1], reloaded) << "no new load after the input";
	EXPECT_EQ(grab_parameter[1]->resend_threshold, 0);
	EXPECT_EQ(s.loaded, loaded);
	EXPECT_EQ(hk::live_allocations(), s.loaded);

	// Said at once, a reload's records are what the reset puts back.
	ASSERT_EQ(hk::unload_module(), 0);
	ASSERT_EQ(hk::load_module(), 0);
	note_reload(s);
	reloaded = grab_parameter[1];
	grab_parameter[1]->resend_threshold = 5;
	end_input(s);
	begin_input();
	EXPECT_EQ(grab_parameter[1], reloaded);
	EXPECT_EQ(grab_parameter[1]->resend_threshold, 0);
	end_input(s);
}

// The targets' user memory is cut from one mapping: a region ends where
// it says, nothing lies just past it, and the next input gets fresh zeros.
TEST_F(SessionTest, UserMemoryEndsAtItsSizeAndIsFreshInEveryInput)
{
	Session &s = begin_input();
	hk::File *f = hk::open(ZQGEV_MAJOR, 0);
	ASSERT_NE(f, nullptr);
	auto *whole = static_cast<uint8_t *>(user_mem(2));
	ASSERT_EQ(hk::ioctl(f, GEV_IOC_GET_VERSION, whole), 0);
	EXPECT_EQ(whole[0], 0x1A);
	EXPECT_EQ(whole[1], 0x70);

	auto *one = static_cast<uint8_t *>(user_mem(1));
	one[1] = 0x55;
	hk::ioctl(f, GEV_IOC_GET_VERSION, one);
	EXPECT_EQ(one[0], 0x1A);
	EXPECT_EQ(one[1], 0x55) << "a copy went past the region's one byte";

	auto *past = static_cast<uint8_t *>(user_mem(64)) + 64;
	auto *next = static_cast<uint8_t *>(user_mem(8));
	ASSERT_GT(next, past);
	past[0] = past[1] = 0x55;
	hk::ioctl(f, GEV_IOC_GET_VERSION, past);
	EXPECT_EQ(past[0], 0x55) << "the address past a region is in a region";
	EXPECT_EQ(past[1], 0x55);

	auto *freed = static_cast<uint8_t *>(user_mem(2));
	user_mem_free(freed);
	freed[0] = 0x55;
	hk::ioctl(f, GEV_IOC_GET_VERSION, freed);
	EXPECT_EQ(freed[0], 0x55) << "freed user memory still reached";
	hk::close(f);
	end_input(s);

	begin_input();
	auto *again = static_cast<uint8_t *>(user_mem(2));
	EXPECT_EQ(again, whole) << "the mapping is not used again";
	EXPECT_EQ(again[0], 0);
	EXPECT_EQ(again[1], 0);
	f = hk::open(ZQGEV_MAJOR, 0);
	one[0] = 0x55;
	hk::ioctl(f, GEV_IOC_GET_VERSION, one);
	EXPECT_EQ(one[0], 0x55) << "the last input's user memory reached in this one";
	hk::close(f);
	end_input(s);
}

} // namespace
} // namespace zqf
