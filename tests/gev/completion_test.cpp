// Block hand-over: final status, the stream counters, lost blocks between
// deliveries (16-bit wrap included), the next expected id, the base of
// device-reported drops, and the copy that a reader is told to make.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine_fixture.h"
#include "slot_steps.h"

namespace gevt
{
namespace
{

// Drives the engine's hand-over step directly: a test takes a clean buffer, writes into it what
// received packets would have left, passes it to zqt_set_image_locked and reads the result from
// the delivered buffer and the grab record. No packets are sent, so a test picks block ids,
// missing counts and sizes freely. One table checks ids, status and loss counters over a sequence
// of blocks, and the other checks the height and copy sizes of a single block. The tests between
// them cover state that a hand-over moves, or must leave alone.
constexpr uint64_t kAllOnes = ~0ull;

// The defaults describe a whole block that follows its predecessor, so {5} is enough for one. {4,
// 0, false, IMAGE_OK, 2} is block 4 with no packet missing, expected to arrive as OK with two
// blocks lost before it.
struct HandOver {
	uint64_t id;
	uint32_t missing = 0;
	bool invalid = false;
	// What the delivered buffer must show.
	uint16_t status = IMAGE_OK;
	uint32_t lost_before = 0;
};

// The totals are those after the last block. block_count includes the lost blocks: ids 1 and 4 are
// two deliveries and two losses, so it is 4. lost_packets is 100 for each block still charged as
// lost plus the missing packets of the delivered ones.
struct CompletionCase {
	const char *name;
	uint8_t mode;
	std::vector<HandOver> blocks;
	uint32_t block_count, lost_blocks, lost_packets;
	uint64_t expected_next;
};

// Makes GoogleTest show the case's name in its messages instead of a dump of the struct's bytes.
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
	// Mode, header size and id mask belong together, so they are changed as one. A test calls this
	// after SetUp has started the slot and before its first hand-over, because the expected next
	// id is worked out under the mode in force.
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
		if (!b)
			return nullptr;
		b->block_id = h.id;
		b->missing_packets = h.missing;
		// A block with missing packets still goes in as IMAGE_OK. Turning that into
		// IMAGE_INCOMPLETE is the hand-over's work, and the table checks it.
		b->status = h.invalid ? IMAGE_INVALID : IMAGE_OK;
		// A value that no case expects, so a hand-over that leaves the field unwritten fails the
		// comparison instead of passing on an old 0.
		b->lost_blocks_before = 0xDEAD;
		zqt_set_image_locked(kSlot, b);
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
		std::vector<Delivered> got = delivered();
		ASSERT_FALSE(got.empty());
		// The newest delivery is the block just handed over; checking it inside the loop ties a
		// wrong gap to the block that caused it.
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

// A gap is the distance from the expected id. In 16-bit mode the ids run from 1 to 0xFFFF without
// 0, so after 0xFFFE the arrival of 1 loses just 0xFFFF. A block behind the expected id is charged
// its distance too, unless it was charged as lost before: with 10 expected, 8 costs two. In the
// last two cases 71 is expected after block 70: id 7 is 64 below, still remembered, and lowers the
// losses from 68 to 67, while id 6 is 65 below and adds 65, giving 133.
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
			       2},
		// A block handed over after its successor was charged as lost
		// with the successor's gap: it is taken back out, counted once,
		// and the expected id stays where the successor put it.
		CompletionCase{"SwappedPairIsNoLoss",
			       BLOCK_ID_16,
			       {{7}, {9, 0, false, IMAGE_OK, 1}, {8}, {10}},
			       4,
			       0,
			       0,
			       11},
		CompletionCase{"LateBlockChargesOnlyItsOwnMissingPackets",
			       BLOCK_ID_16,
			       {{7},
				{9, 0, false, IMAGE_OK, 1},
				{8, 3, false, IMAGE_INCOMPLETE}},
			       3,
			       0,
			       3,
			       10},
		CompletionCase{"OneOfTwoChargedComesLate",
			       BLOCK_ID_16,
			       {{1}, {4, 0, false, IMAGE_OK, 2}, {3}, {5}},
			       5,
			       1,
			       100,
			       6},
		CompletionCase{"LateBlocksOfTwoGaps",
			       BLOCK_ID_16,
			       {{1},
				{3, 0, false, IMAGE_OK, 1},
				{5, 0, false, IMAGE_OK, 1},
				{2},
				{4}},
			       5,
			       0,
			       0,
			       6},
		CompletionCase{"RealLossAfterASwapIsCharged",
			       BLOCK_ID_16,
			       {{7},
				{9, 0, false, IMAGE_OK, 1},
				{8},
				{12, 0, false, IMAGE_OK, 2}},
			       6,
			       2,
			       200,
			       13},
		// Taken back once: a second copy is an old block as before.
		CompletionCase{"TakenBackOnlyOnce",
			       BLOCK_ID_16,
			       {{7},
				{9, 0, false, IMAGE_OK, 1},
				{8},
				{8, 0, false, IMAGE_OK, 2}},
			       6,
			       2,
			       200,
			       9},
		CompletionCase{"LateBlockAcrossTheWrap",
			       BLOCK_ID_16,
			       {{0xFFFE}, {1, 0, false, IMAGE_OK, 1}, {0xFFFF}, {2}},
			       4,
			       0,
			       0,
			       3},
		CompletionCase{"ExtendedLateBlock",
			       BLOCK_ID_64,
			       {{0x100000000},
				{0x100000002, 0, false, IMAGE_OK, 1},
				{0x100000001}},
			       3,
			       0,
			       0,
			       0x100000003},
		// The 64 ids below the expected one are remembered.
		CompletionCase{"LateBlock63IdsBackIsTakenBack",
			       BLOCK_ID_16,
			       {{1}, {70, 0, false, IMAGE_OK, 68}, {7}},
			       70,
			       67,
			       6700,
			       71},
		CompletionCase{"LateBlock64IdsBackKeepsTheDistanceRule",
			       BLOCK_ID_16,
			       {{1},
				{70, 0, false, IMAGE_OK, 68},
				{6, 0, false, IMAGE_OK, 65}},
			       136,
			       133,
			       13300,
			       7}),
	[](const auto &tp) { return std::string(tp.param.name); });

// g().block_id stands for the latest leader's id. When it differs from the block being handed
// over, the base moves to the delivered block's id, here 8; when they agree, it stays.
TEST_F(CompletionTest, DeviceDropBaseMovesWhenALaterLeaderArrivedFirst)
{
	use_mode(BLOCK_ID_64);
	hand_over({6});
	ASSERT_EQ(g().expected_block_id, 7u);
	// Set after the first hand-over, so the checks below start from a known base whatever that
	// hand-over did to it.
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
	// The same mismatch that moves the base in 64-bit mode. This test does not set the base
	// itself, so the 1 expected below is the value the slot already had.
	g().block_id = 9;
	hand_over({7});
	EXPECT_EQ(g().device_drop_base, 1u);
}

TEST_F(CompletionTest, NoBufferChangesNothing)
{
	use_mode(BLOCK_ID_16);
	hand_over({3});
	const Counters before = counters();
	const uint64_t expected = g().expected_block_id;
	// Copied by value, since the pointer leads to the live record and would compare it with
	// itself.
	const TimeStats stats = *g().time_stats;
	const uint32_t ready = deque_size(&q().ready_queue);
	zqt_set_image_locked(kSlot, nullptr);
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
	// The first hand-over opens the window and is not counted as a frame in it, which leaves two
	// of the three. The sum holds even if the window closes between the calls and its count moves
	// to last_window_frames.
	EXPECT_EQ(g().time_stats->frames_in_window +
			  g().time_stats->last_window_frames,
		  2u);
}

// The height and the copy a reader gets, settled when the block is handed
// over (payload_size 100000).
struct ShapeCase {
	const char *name;
	uint32_t size_x, size_y, trailer_size_y;
	uint16_t padding_x = 0;
	uint16_t payload_type = 0x0001;
	bool invalid = false;
	// Expected.
	uint32_t size_y_after;
	// A copy is described in one of two ways: as a single run of bytes, or, for padded lines, as
	// line bytes taken every stride bytes, with bytes left at 0.
	uint64_t bytes, line = 0, stride = 0;
	uint32_t lines = 0;
};

void PrintTo(const ShapeCase &c, std::ostream *os)
{
	*os << c.name;
}

class CopyShapeTest : public EngineTest,
		      public ::testing::WithParamInterface<ShapeCase>
{
      protected:
	void SetUp() override
	{
		EngineTest::SetUp();
		GrabSetup s;
		s.payload_size = 100000;
		start(s);
	}
};

TEST_P(CopyShapeTest, SettledAtHandOver)
{
	const ShapeCase &c = GetParam();
	ImageBuffer *b = get_clean_buffer(&g());
	ASSERT_NE(b, nullptr);
	b->block_id = 1;
	b->missing_packets = 0;
	b->status = c.invalid ? IMAGE_INVALID : IMAGE_OK;
	b->pixel_format = zqt::pixfmt::mono8;
	b->size_x = c.size_x;
	b->size_y = c.size_y;
	b->trailer_size_y = c.trailer_size_y;
	b->padding_x = c.padding_x;
	b->payload_type = c.payload_type;
	zqt_set_image_locked(kSlot, b);
	// Getting this very buffer back shows that it was delivered; the fields are then read from it
	// directly.
	ASSERT_EQ(deque_pop_front(&q().ready_queue), b);
	EXPECT_EQ(b->size_y, c.size_y_after);
	EXPECT_EQ(b->copy_bytes, c.bytes);
	EXPECT_EQ(b->copy_line, c.line);
	EXPECT_EQ(b->copy_stride, c.stride);
	EXPECT_EQ(b->copy_lines, c.lines);
	// The pop took the buffer off the ready queue, so it goes back to the clean queue and the slot
	// has it again.
	deque_push_back(&q().clean_queue, b);
}

// Marks a size that was not given. As a trailer height it leaves the leader's height in place, as
// 0 does.
constexpr uint32_t kNone = 0xFFFFFFFF;

// Mono8 has one byte per pixel. A trailer height of 40 against the leader's 480 makes the copy 640
// * 40 = 25600 bytes; with no usable trailer height it is 640 * 150 = 96000. Where the trailer
// agrees with the leader, the whole payload of 100000 is copied, though 100 * 30 is less. With
// padding 4, lines of 100 bytes lie 104 apart and the leader's height of 10 stays despite the
// trailer's 8. A height of 0x80000000 is negative as a signed number and gives no lines.
INSTANTIATE_TEST_SUITE_P(
	Blocks, CopyShapeTest,
	::testing::Values(
		ShapeCase{.name = "TrailerConfirmedTheHeight",
			  .size_x = 100,
			  .size_y = 30,
			  .trailer_size_y = 30,
			  .size_y_after = 30,
			  .bytes = 100000},
		ShapeCase{.name = "ShorterTrailerHeightReplacesTheLeaders",
			  .size_x = 640,
			  .size_y = 480,
			  .trailer_size_y = 40,
			  .size_y_after = 40,
			  .bytes = 25600},
		ShapeCase{.name = "TrailerHeightZeroSaysNothing",
			  .size_x = 640,
			  .size_y = 150,
			  .trailer_size_y = 0,
			  .size_y_after = 150,
			  .bytes = 96000},
		ShapeCase{.name = "NoHeightFromEitherKeepsTheLeaders",
			  .size_x = 640,
			  .size_y = 150,
			  .trailer_size_y = kNone,
			  .size_y_after = 150,
			  .bytes = 96000},
		ShapeCase{.name = "NotAnImageIsItsDataSize",
			  .size_x = kNone,
			  .size_y = 5000,
			  .trailer_size_y = kNone,
			  .payload_type = 0x0002,
			  .size_y_after = 5000,
			  .bytes = 5000},
		ShapeCase{.name = "PaddedLinesWithoutTheirPadding",
			  .size_x = 100,
			  .size_y = 10,
			  .trailer_size_y = 8,
			  .padding_x = 4,
			  .size_y_after = 10,
			  .bytes = 0,
			  .line = 100,
			  .stride = 104,
			  .lines = 10},
		ShapeCase{.name = "PaddedNegativeHeightCopiesNoLine",
			  .size_x = 100,
			  .size_y = 0x80000000u,
			  .trailer_size_y = 0x80000000u,
			  .padding_x = 4,
			  .size_y_after = 0x80000000u,
			  .bytes = 0,
			  .line = 100,
			  .stride = 104,
			  .lines = 0},
		ShapeCase{.name = "InvalidBlockKeepsItsHeight",
			  .size_x = 640,
			  .size_y = 150,
			  .trailer_size_y = 40,
			  .invalid = true,
			  .size_y_after = 150,
			  .bytes = 96000},
		// Its trailer's height (offset 8) is stored already; the
		// field trailer_size_y comes from is the chunk length.
		ShapeCase{.name = "ExtendedChunkKeepsItsTrailerHeight",
			  .size_x = 100,
			  .size_y = 30,
			  .trailer_size_y = 2900,
			  .payload_type = 0x0005,
			  .size_y_after = 30,
			  .bytes = 100000}),
	[](const auto &tp) { return std::string(tp.param.name); });

} // namespace
} // namespace gevt
