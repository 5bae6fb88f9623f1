// The frame-rate window against a wall clock the test sets.  The clock runs
// on from each value set, so a block lands a few microseconds after the
// tick asked for; expectations allow for that where it shows.
#include <cstdint>
#include <cstring>

#include <gtest/gtest.h>

#include "hostkernel/harness.h"
#include "qel_filter.h"
#include "qel_os.h"
#include "qel_utils.h"

namespace {

constexpr uint8_t kCam = 11;
constexpr uint64_t kSecond = 1000000;
// Base of the clock: far from 0, which means "no window open".
constexpr uint64_t kT0 = 1700000000ull * kSecond;
// How late a block may land after the tick set for it.
constexpr uint64_t kSlack = 50000;

void set_tick(uint64_t tick)
{
	hk::set_real_time(static_cast<int64_t>(tick / kSecond),
			  static_cast<long>(tick % kSecond) * 1000);
}

struct Report {
	uint32_t frames;
	uint64_t ms;
};

Report report(uint8_t cam = kCam)
{
	Report r{0xDEADBEEF, 0xDEADBEEF};
	GetTimeStats(cam, &r.frames, &r.ms);
	return r;
}

class Fps : public ::testing::Test {
protected:
	void SetUp() override
	{
		ASSERT_EQ(hk::load_module(), 0);
		g = grab_parameter[kCam];
		ts = &filter_parameter[kCam]->time_stats;
		ASSERT_EQ(g->time_stats, ts);
		set_tick(kT0);
		ResetTimeStats(kCam, OsGetTickCount(), OsGetFrequency());
	}
	void TearDown() override
	{
		EXPECT_EQ(hk::unload_module(), 0);
		hk::reset(); // the clock back to the host's
	}
	// One finished block counted at (about) tick.
	void block_at(uint64_t tick)
	{
		set_tick(tick);
		set_fps(g);
	}
	// Opens the window; returns the tick it opened at.
	uint64_t open_window()
	{
		block_at(kT0);
		EXPECT_GE(ts->window_start_tick, kT0);
		EXPECT_LT(ts->window_start_tick, kT0 + kSlack);
		return ts->window_start_tick;
	}

	GrabParameter *g = nullptr;
	TimeStats *ts = nullptr;
};

TEST(FpsNeverStarted, ReportsNothing)
{
	ASSERT_EQ(hk::load_module(), 0);
	EXPECT_EQ(filter_parameter[3]->time_stats.tick_frequency, 0u);
	Report r = report(3);
	EXPECT_EQ(r.frames, 0u);
	EXPECT_EQ(r.ms, 0u);
	EXPECT_EQ(hk::unload_module(), 0);
	hk::reset();
}

TEST_F(Fps, ResetLeavesNothingToReport)
{
	EXPECT_EQ(ts->tick_frequency, kSecond);
	Report r = report();
	EXPECT_EQ(r.frames, 0u);
	EXPECT_EQ(r.ms, 0u);
}

TEST_F(Fps, FirstBlockOnlyOpensTheWindow)
{
	open_window();
	EXPECT_EQ(ts->frames_in_window, 0u);
	Report r = report();
	EXPECT_EQ(r.frames, 0u);
	EXPECT_EQ(r.ms, 0u);
}

TEST_F(Fps, SteadyTenPerSecondClosesAWindowOfTenFramesInOneSecond)
{
	uint64_t start = open_window();
	for (int k = 1; k <= 9; k++) {
		block_at(start + k * 100000);
		EXPECT_EQ(ts->last_window_frames, 0u) << "closed early at " << k;
	}
	EXPECT_EQ(ts->frames_in_window, 9u);

	block_at(start + kSecond);
	EXPECT_EQ(ts->last_window_frames, 10u);
	EXPECT_GE(ts->last_window_ticks, kSecond);
	EXPECT_LT(ts->last_window_ticks, kSecond + kSlack);
	EXPECT_EQ(ts->frames_in_window, 0u);
	EXPECT_EQ(ts->window_start_tick, ts->now_tick)
		<< "the closing block opens the next window";

	Report r = report();
	EXPECT_EQ(r.frames, 10u);
	EXPECT_EQ(r.ms, ts->last_window_ticks / 1000);
	EXPECT_GE(r.ms, 1000u);
	EXPECT_LT(r.ms, 1000u + kSlack / 1000);

	// Blocks of the next, still open window do not change the report.
	uint64_t next = ts->window_start_tick;
	block_at(next + 100000);
	block_at(next + 200000);
	Report again = report();
	EXPECT_EQ(again.frames, r.frames);
	EXPECT_EQ(again.ms, r.ms);
	EXPECT_EQ(ts->frames_in_window, 2u);
}

TEST_F(Fps, SlowBlocksEachCloseAWindowOfOneFrame)
{
	uint64_t prev = open_window();
	for (uint64_t interval : {1500000ull, 2000000ull, 1000000ull}) {
		block_at(prev + interval);
		EXPECT_EQ(ts->last_window_frames, 1u);
		EXPECT_EQ(ts->last_window_ticks, ts->now_tick - prev);
		EXPECT_GE(ts->last_window_ticks, interval);
		EXPECT_LT(ts->last_window_ticks, interval + kSlack);
		Report r = report();
		EXPECT_EQ(r.frames, 1u);
		EXPECT_EQ(r.ms, ts->last_window_ticks / 1000);
		prev = ts->window_start_tick;
		EXPECT_EQ(prev, ts->now_tick);
	}
}

TEST_F(Fps, OpenWindowIsReportedUpToItsLatestBlock)
{
	uint64_t start = open_window();
	block_at(start + 100000);
	block_at(start + 200000);
	block_at(start + 300000);

	// Queried later, with no block in between.
	set_tick(start + 900000);
	Report r = report();
	EXPECT_EQ(r.frames, 3u);
	EXPECT_EQ(r.ms, ts->elapsed_ticks / 1000);
	EXPECT_GE(r.ms, 300u);
	EXPECT_LT(r.ms, 300u + kSlack / 1000);
}

TEST_F(Fps, ClockSetBackClosesTheWindowWithTwoToThe32Added)
{
	uint64_t start = open_window();
	block_at(start - 5 * kSecond);
	uint64_t late = ts->now_tick - (start - 5 * kSecond);
	ASSERT_LT(late, kSlack);

	EXPECT_EQ(ts->last_window_frames, 1u);
	EXPECT_EQ(ts->last_window_ticks, 4289967296ull + late);
	EXPECT_EQ(ts->window_start_tick, ts->now_tick)
		<< "the next window starts at the earlier tick";
	Report r = report();
	EXPECT_EQ(r.frames, 1u);
	EXPECT_EQ(r.ms, (4289967296ull + late) / 1000);
	if (late < 704) {
		EXPECT_EQ(r.ms, 4289967u);
	}

	// The clock runs on from there as usual.
	block_at(ts->window_start_tick + 200000);
	EXPECT_EQ(ts->frames_in_window, 1u);
	EXPECT_EQ(ts->last_window_ticks, 4289967296ull + late);
}

TEST_F(Fps, ResetClearsTheFiguresAndLetsTheNextBlockOpen)
{
	uint64_t start = open_window();
	block_at(start + 100000);
	block_at(start + 1500000);
	ASSERT_EQ(report().frames, 2u);
	uint64_t now_before = ts->now_tick;

	ResetTimeStats(kCam, 12345, OsGetFrequency());
	EXPECT_EQ(ts->window_start_tick, 0u);
	EXPECT_EQ(ts->frames_in_window, 0u);
	EXPECT_EQ(ts->elapsed_ticks, 0u);
	EXPECT_EQ(ts->last_window_frames, 0u);
	EXPECT_EQ(ts->last_window_ticks, 0u);
	EXPECT_EQ(ts->tick_frequency, kSecond);
	EXPECT_EQ(ts->now_tick, now_before);
	Report r = report();
	EXPECT_EQ(r.frames, 0u);
	EXPECT_EQ(r.ms, 0u);

	open_window();
	EXPECT_EQ(report().frames, 0u);
}

TEST_F(Fps, CloseKeepsTheFiguresReadable)
{
	uint64_t start = open_window();
	block_at(start + 1200000);
	Report before = report();
	CloseTimeStats(kCam);
	Report after = report();
	EXPECT_EQ(after.frames, before.frames);
	EXPECT_EQ(after.ms, before.ms);
	EXPECT_EQ(after.frames, 1u);
}

} // namespace
