// Block hand-over: final status, the stream counters, lost blocks between
// deliveries (16-bit wrap included), the next expected id and the base of
// device-reported drops.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine_fixture.h"

namespace gevt
{
namespace
{

constexpr uint64_t kAllOnes = ~0ull;

struct HandOver {
	uint64_t id;
	uint32_t missing = 0;
	bool invalid = false;
	// What the delivered buffer must show.
	uint16_t status = IMAGE_OK;
	uint32_t lost_before = 0;
};

// The figures are totals after the last block. Lost blocks count in block_count too, and each
// costs the 100 packets of a whole block: ids 1 and 4 give 2 delivered + 2 lost = 4 blocks and 200
// lost packets.
struct CompletionCase {
	const char *name;
	uint8_t mode;
	std::vector<HandOver> blocks;
	uint32_t block_count, lost_blocks, lost_packets;
	uint64_t expected_next;
};

void PrintTo(const CompletionCase &c, std::ostream *os)
{
	*os << c.name;
}

class CompletionTest : public EngineTest,
		       public ::testing::WithParamInterface<CompletionCase>
{
      protected:
	void SetUp() override
	{
		EngineTest::SetUp();
		GrabSetup s;
		s.payload_size = 100000; // 100 packets per block
		start(s);
	}
	// The three fields must agree with each other. The tests call set_image without feeding a
	// leader, so the mode has to be set here before the first hand-over.
	void use_mode(uint8_t mode)
	{
		g().id_mode = mode;
		g().header_size = mode == BLOCK_ID_64 ? 20 : 8;
		g().block_id_mask = mode == BLOCK_ID_64 ? kAllOnes : 0xFFFF;
	}
	ImageBuffer *hand_over(const HandOver &h)
	{
		ImageBuffer *b = get_clean_buffer(&g());
		EXPECT_NE(b, nullptr);
		// ASSERT_NE cannot be used in a function that returns a value, so the null case is left by
		// hand.
		if (!b)
			return nullptr;
		b->block_id = h.id;
		b->missing_packets = h.missing;
		b->status = h.invalid ? IMAGE_INVALID : IMAGE_OK;
		// A stale value that no case expects, which proves that set_image writes the field even
		// when nothing was lost.
		b->lost_blocks_before = 0xDEAD;
		set_image(&g(), b);
		return b;
	}
};

TEST_P(CompletionTest, CountsAndStatus)
{
	const CompletionCase &c = GetParam();
	use_mode(c.mode);
	for (const HandOver &h : c.blocks) {
		SCOPED_TRACE(h.id);
		hand_over(h);
		// Taking the image each time returns its buffer to the clean queue for the next hand-over.
		// Earlier images stay in the list, hence back().
		std::vector<Delivered> got = delivered();
		ASSERT_FALSE(got.empty());
		const Delivered &d = got.back();
		EXPECT_EQ(d.info.block_id, h.id);
		EXPECT_EQ(d.status, h.status);
		EXPECT_EQ(d.info.lost_blocks_before, h.lost_before);
	}
	EXPECT_EQ(g().block_count, c.block_count);
	EXPECT_EQ(g().lost_blocks, c.lost_blocks);
	EXPECT_EQ(g().lost_packets, c.lost_packets);
	EXPECT_EQ(g().expected_block_id, c.expected_next);
}

// In 16-bit mode 0 is skipped: after 0xFFFD, block 2 leaves 0xFFFE, 0xFFFF and 1 lost, which is 3.
// A block behind the expected one is charged its distance back: after 9 the next is 10, so 8
// counts as 2 lost, and 9 is expected afterwards. The extended gap from 6 to 0x100000007 is
// 0x100000001, of which the low 32 bits leave 1.
INSTANTIATE_TEST_SUITE_P(
	HandOvers, CompletionTest,
	::testing::Values(
		CompletionCase{"FirstBlockIsNeverChargedAGap",
			       BLOCK_ID_16,
			       {{5}},
			       1,
			       0,
			       0,
			       6},
		CompletionCase{
			"InOrder", BLOCK_ID_16, {{1}, {2}, {3}}, 3, 0, 0, 4},
		CompletionCase{"TwoBlocksLost",
			       BLOCK_ID_16,
			       {{1}, {4, 0, false, IMAGE_OK, 2}},
			       4,
			       2,
			       200,
			       5},
		CompletionCase{"MissingPacketsMakeItIncomplete",
			       BLOCK_ID_16,
			       {{1, 3, false, IMAGE_INCOMPLETE}},
			       1,
			       0,
			       3,
			       2},
		CompletionCase{"InvalidStaysInvalid",
			       BLOCK_ID_16,
			       {{1, 0, true, IMAGE_INVALID},
				{2, 2, true, IMAGE_INVALID}},
			       2,
			       0,
			       2,
			       3},
		CompletionCase{"AfterFFFFComes1",
			       BLOCK_ID_16,
			       {{0xFFFF}, {1}},
			       2,
			       0,
			       0,
			       2},
		CompletionCase{"ExpectedFFFFGot1IsOneLost",
			       BLOCK_ID_16,
			       {{0xFFFE}, {1, 0, false, IMAGE_OK, 1}},
			       3,
			       1,
			       100,
			       2},
		CompletionCase{"ThreeLostAcrossTheWrap",
			       BLOCK_ID_16,
			       {{0xFFFD}, {2, 0, false, IMAGE_OK, 3}},
			       5,
			       3,
			       300,
			       3},
		CompletionCase{"OldBlockFromBeforeTheWrap",
			       BLOCK_ID_16,
			       {{1}, {0xFFFF, 0, false, IMAGE_OK, 2}},
			       4,
			       2,
			       200,
			       1},
		CompletionCase{"BlockBelowTheExpectedOne",
			       BLOCK_ID_16,
			       {{9}, {8, 0, false, IMAGE_OK, 2}},
			       4,
			       2,
			       200,
			       9},
		CompletionCase{"ExtendedGapReducedTo32Bits",
			       BLOCK_ID_64,
			       {{5}, {0x100000007, 0, false, IMAGE_OK, 1}},
			       3,
			       1,
			       100,
			       0x100000008},
		CompletionCase{"ExtendedSuccessorOfAllOnesIs1",
			       BLOCK_ID_64,
			       {{kAllOnes}, {1}},
			       2,
			       0,
			       0,
			       2},
		// The 64-bit space is not treated as a ring of valid ids.
		CompletionCase{"ExtendedWrapKeepsThePlainDifference",
			       BLOCK_ID_64,
			       {{kAllOnes - 1}, {1, 0, false, IMAGE_OK, 2}},
			       4,
			       2,
			       200,
			       2}),
	[](const auto &tp) { return std::string(tp.param.name); });

TEST_F(CompletionTest, DeviceDropBaseMovesWhenALaterLeaderArrivedFirst)
{
	use_mode(BLOCK_ID_64);
	hand_over({6});
	ASSERT_EQ(g().expected_block_id, 7u);
	// Set by hand because the hand-over of block 6 ran with whatever latest leader id the start
	// had left.
	g().device_drop_base = 1;

	g().block_id = 7; // the latest leader is the block's own
	hand_over({7});
	EXPECT_EQ(g().device_drop_base, 1u);
	EXPECT_EQ(g().expected_block_id, 8u);

	g().block_id = 9; // block 9's leader came before block 8 left
	hand_over({8});
	EXPECT_EQ(g().device_drop_base, 8u);
	EXPECT_EQ(g().expected_block_id, 9u);
}

TEST_F(CompletionTest, StandardModeLeavesTheDeviceDropBase)
{
	use_mode(BLOCK_ID_16);
	hand_over({6});
	// The latest leader is ahead of the block handed over, which moves the base in extended mode;
	// here it must stay at 1.
	g().block_id = 9;
	hand_over({7});
	EXPECT_EQ(g().device_drop_base, 1u);
}

TEST_F(CompletionTest, NoBufferChangesNothing)
{
	use_mode(BLOCK_ID_16);
	// One real hand-over first, so the values compared below are no longer those of a fresh start.
	hand_over({3});
	const Counters before = counters();
	const uint64_t expected = g().expected_block_id;
	const TimeStats stats = *g().time_stats;
	const uint32_t ready = deque_size(&q().ready_queue);
	set_image(&g(), nullptr);
	EXPECT_EQ(counters(), before);
	EXPECT_EQ(g().expected_block_id, expected);
	EXPECT_EQ(deque_size(&q().ready_queue), ready);
	EXPECT_EQ(g().time_stats->window_start_tick, stats.window_start_tick);
	EXPECT_EQ(g().time_stats->frames_in_window, stats.frames_in_window);
}

TEST_F(CompletionTest, EveryHandOverCountsInTheFrameWindow)
{
	use_mode(BLOCK_ID_16);
	EXPECT_EQ(g().time_stats->window_start_tick, 0u);
	hand_over({1});
	EXPECT_NE(g().time_stats->window_start_tick, 0u) << "opened";
	hand_over({2});
	hand_over({3});
	// The first hand-over only opens the window, so three give a count of 2. Adding the last
	// window's frames keeps the sum right if a window closes during the test.
	EXPECT_EQ(g().time_stats->frames_in_window +
			  g().time_stats->last_window_frames,
		  2u);
}

} // namespace
} // namespace gevt
