// The loss rules one at a time on a ten-packet block: gap requests with
// threshold and budget, the trailer scan, late packets, the simulated loss
// window, dropped blocks, device-reported drops, and what a failed resend
// request leaves behind.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine_fixture.h"
#include "hostkernel/harness.h"

namespace gevt
{
namespace
{

using zqt::BlockPackets;
using zqt::IdMode;

// 10000 bytes in packets of 1000 give ids 1 to 10, and 100 x 100 pixels of one byte match that
// size. The threshold stays 0, so a gap of a single packet is already asked for.
GrabSetup ten_packets()
{
	GrabSetup s;
	s.payload_size = 10000;
	s.packet_size = 1000;
	s.width = 100;
	s.height = 100;
	s.resend_enabled = 1;
	return s;
}

// Packet map of ids 1..n: '.' missing, 'r' received, '?' requested.
std::string map_of(const ImageBuffer &b, uint32_t n)
{
	std::string s;
	for (uint32_t i = 0; i < n; i++) {
		switch (b.packet_map[i]) {
		case PACKET_MISSING:
			s += '.';
			break;
		case PACKET_RECEIVED:
			s += 'r';
			break;
		case PACKET_REQUESTED:
			s += '?';
			break;
		default:
			// An unexpected map value becomes a character no expected map contains, so the
			// comparison fails visibly.
			s += '#';
		}
	}
	return s;
}

// Takes the packet by value, so the flag is set on a copy and the block's own packet stays a first
// transmission.
Bytes resent(Bytes p)
{
	zqt::set_retransmission(p);
	return p;
}

class LossTest : public EngineTest
{
      protected:
	// Reads sizes from setup, which start() fills in, so call start() first.
	BlockPackets block(uint64_t id, IdMode m = IdMode::Standard)
	{
		return zqt::make_block(image_block(id, setup, m));
	}
	// The leader, then the data packets with these ids.
	void leader_and(const BlockPackets &b, const std::vector<uint32_t> &ids)
	{
		// Packet ids count from 1 while the data vector counts from 0, hence id - 1 below.
		feed(b.leader);
		for (uint32_t id : ids)
			feed(b.data[id - 1]);
	}
};

// One row: the ids fed after the leader and the state they must leave. resend_requests counts
// packets asked for, not frames sent: one request for 4..6 makes it 3.
struct GapCase {
	const char *name;
	uint8_t threshold;
	uint32_t budget;
	std::vector<uint32_t> ids;
	std::vector<Request> requests;
	std::string map;
	uint32_t resend_requests;
	uint32_t requested;
	uint32_t next_packet_id;
};

// gtest prints a failing parameter through this, giving the case name instead of a dump of its
// bytes.
void PrintTo(const GapCase &c, std::ostream *os)
{
	*os << c.name;
}

class GapTest : public LossTest, public ::testing::WithParamInterface<GapCase>
{
};

// A gap is noticed when a packet arrives with an id above next_packet_id. The ids skipped are
// requested if there are more of them than the threshold, cut to what is left of the block's
// budget. The next expected id becomes the arrived id plus 1 whether or not a request went out.
TEST_P(GapTest, RequestsTheGapWithinThresholdAndBudget)
{
	const GapCase &c = GetParam();
	GrabSetup s = ten_packets();
	s.resend_threshold = c.threshold;
	s.packet_resend_count = c.budget;
	start(s);
	leader_and(block(1), c.ids);

	// No trailer was fed, so the block must still be in current; the assertion guards the
	// dereference below.
	ASSERT_NE(g().current, nullptr);
	const ImageBuffer &b = *g().current;
	EXPECT_EQ(requests(), c.requests);
	EXPECT_EQ(map_of(b, 10), c.map);
	EXPECT_EQ(b.resend_requests, c.resend_requests);
	EXPECT_EQ(b.requested_packets, c.requested);
	EXPECT_EQ(b.next_packet_id, c.next_packet_id);
}

// With threshold 2, packet 5 after 3 skips one id and asks nothing, while 7 after 3 skips three
// and asks for 4..6. With budget 2, packet 8 after 2 skips 3..7 but asks for 3..4; the later gap
// at 9 finds the budget spent. With budget 3, the gap at 2 uses one and leaves two for 4..6, so 6
// stays unmarked.
INSTANTIATE_TEST_SUITE_P(
	Gaps, GapTest,
	::testing::Values(GapCase{"OnePacketMissing",
				  0,
				  100,
				  {1, 2, 3, 5},
				  {{1, 4, 4}},
				  "rrr?r.....",
				  1,
				  1,
				  6},
			  GapCase{"WithinTheThresholdNothingIsAsked",
				  2,
				  100,
				  {1, 2, 3, 5},
				  {},
				  "rrr.r.....",
				  0,
				  0,
				  6},
			  GapCase{"BeyondTheThresholdTheWholeGap",
				  2,
				  100,
				  {1, 2, 3, 7},
				  {{1, 4, 6}},
				  "rrr???r...",
				  3,
				  3,
				  8},
			  GapCase{"BudgetCutsTheRequestAndThenStopsIt",
				  0,
				  2,
				  {1, 2, 8, 10},
				  {{1, 3, 4}},
				  "rr??...r.r",
				  2,
				  2,
				  11},
			  GapCase{"BudgetSplitAcrossTwoGaps",
				  0,
				  3,
				  {1, 3, 7},
				  {{1, 2, 2}, {1, 4, 5}},
				  "r?r??.r...",
				  3,
				  3,
				  8},
			  GapCase{"NoBudgetNoRequest",
				  0,
				  0,
				  {1, 5},
				  {},
				  "r...r.....",
				  0,
				  0,
				  6},
			  GapCase{"GapToTheLastPacket",
				  0,
				  100,
				  {1, 10},
				  {{1, 2, 9}},
				  "r????????r",
				  8,
				  8,
				  11}),
	[](const auto &tp) { return std::string(tp.param.name); });

// Packet 5 after 3 makes the engine ask for 4. If 4 then arrives with the retransmission flag, the
// request stands and resent_packets becomes 1. Without the flag it was merely out of order:
// requested_packets goes back from 1 to 0 and the packet counts as late.
TEST_F(LossTest, RequestedPacketArrivingTellsRetransmissionFromLateCopy)
{
	struct Case {
		bool flagged;
		uint32_t requested, resent, late;
	};
	for (Case c : {Case{true, 1, 1, 0}, Case{false, 0, 0, 1}}) {
		SCOPED_TRACE(c.flagged ? "retransmission" : "late first copy");
		start(ten_packets());
		BlockPackets b = block(1);
		leader_and(b, {1, 2, 3, 5});
		Bytes p4 = b.data[3];
		if (c.flagged)
			zqt::set_retransmission(p4);
		feed(p4);
		const ImageBuffer &cur = *g().current;
		EXPECT_EQ(map_of(cur, 5), "rrrrr");
		EXPECT_EQ(cur.requested_packets, c.requested);
		EXPECT_EQ(cur.resent_packets, c.resent);
		EXPECT_EQ(cur.late_packets, c.late);
		// Only a packet never asked for moves the expected id.
		EXPECT_EQ(cur.next_packet_id, 6u);
		// Empties the device's sent frames; stop() does not do this, and the request for packet 4
		// would otherwise carry over into the next round.
		requests();
		stop();
	}
}

// Like GapCase, but the trailer follows the listed ids, so the requests come from the scan over
// the packet map.
struct ScanCase {
	const char *name;
	uint32_t budget;
	std::vector<uint32_t> ids;
	std::vector<Request> requests;
	std::string map;
	uint32_t resend_requests;
};

void PrintTo(const ScanCase &c, std::ostream *os)
{
	*os << c.name;
}

class TrailerScanTest : public LossTest,
			public ::testing::WithParamInterface<ScanCase>
{
};

// The trailer of an incomplete block moves it from current to pending and scans the map for
// missing packets, sending one request for each run of neighbours while the budget lasts. Gap
// requests are kept out by the high threshold, so the whole budget is available to the scan.
TEST_P(TrailerScanTest, AsksOncePerRunWithinTheBudget)
{
	const ScanCase &c = GetParam();
	GrabSetup s = ten_packets();
	s.resend_threshold = 255; // no gap requests: only the scan asks
	s.packet_resend_count = c.budget;
	start(s);
	BlockPackets b = block(1);
	leader_and(b, c.ids);
	feed(b.trailer);

	ASSERT_NE(g().pending, nullptr) << "an incomplete block stays open";
	const ImageBuffer &p = *g().pending;
	EXPECT_EQ(requests(), c.requests);
	EXPECT_EQ(map_of(p, 10), c.map);
	EXPECT_EQ(p.resend_requests, c.resend_requests);
	// The two counters agree because no requested packet has come in yet to change either of them.
	EXPECT_EQ(p.requested_packets, c.resend_requests);
	// Asking for a packet does not make it less missing; the count falls when the packet is
	// received.
	EXPECT_EQ(p.missing_packets, 10 - c.ids.size());
}

INSTANTIATE_TEST_SUITE_P(
	Scans, TrailerScanTest,
	::testing::Values(
		ScanCase{"TwoRuns",
			 100,
			 {1, 2, 3, 6, 7, 9, 10},
			 {{1, 4, 5}, {1, 8, 8}},
			 "rrr??rr?rr",
			 3},
		ScanCase{"BudgetEndsARun",
			 2,
			 {1, 2, 6, 7, 8, 9, 10},
			 {{1, 3, 4}},
			 "rr??.rrrrr",
			 2},
		// Spent budget: the next run's first entry is still marked.
		ScanCase{"SpentBudgetMarksButSendsNothing",
			 1,
			 {1, 3, 4, 7, 8, 9, 10},
			 {{1, 2, 2}},
			 "r?rr?.rrrr",
			 1},
		ScanCase{"NoBudget",
			 0,
			 {1, 2, 4, 5, 6, 7, 8, 9, 10},
			 {},
			 "rr?rrrrrrr",
			 0},
		ScanCase{"RunOpenAtTheEnd",
			 100,
			 {1, 2, 3, 4, 5, 6, 7, 8},
			 {{1, 9, 10}},
			 "rrrrrrrr??",
			 2}),
	[](const auto &tp) { return std::string(tp.param.name); });

// Threshold 1 lets the single holes at 3 and 7 pass without a gap request. If neither arrives, the
// trailer scan asks for both. If 3 turns up after 10, the block is marked as receiving packets out
// of order and the scan sends nothing, not even for 7, which is still missing.
TEST_F(LossTest, LatePacketSuppressesTheTrailerScan)
{
	struct Case {
		const char *name;
		std::vector<uint32_t> ids;
		std::vector<Request> requests;
		uint8_t suppressed;
	};
	for (const Case &c :
	     {Case{"3 never came",
		   {1, 2, 4, 5, 6, 8, 9, 10},
		   {{1, 3, 3}, {1, 7, 7}},
		   0},
	      Case{"3 came late", {1, 2, 4, 5, 6, 8, 9, 10, 3}, {}, 1}}) {
		SCOPED_TRACE(c.name);
		GrabSetup s = ten_packets();
		s.resend_threshold = 1;
		start(s);
		BlockPackets b = block(1);
		leader_and(b, c.ids);
		// Checked before the trailer, which moves an incomplete block out of current.
		EXPECT_EQ(g().current->resend_suppressed, c.suppressed);
		feed(b.trailer);
		EXPECT_EQ(requests(), c.requests);
		stop();
	}
}

// First 5 and count 3 discard ids 5, 6 and 7 on their first arrival, in both blocks. The request
// for 5..7 goes out when 7, the last of the window, arrives, not at the first dropped packet.
TEST_F(LossTest, WindowDropsItsPacketsInEveryBlockAndAsksForThem)
{
	GrabSetup s = ten_packets();
	s.test_drop_first = 5;
	s.test_drop_count = 3;
	start(s);
	for (uint64_t id : {1, 2}) {
		SCOPED_TRACE(id);
		BlockPackets b = block(id);
		for (const Bytes &p :
		     {b.leader, b.data[0], b.data[1], b.data[2], b.data[3],
		      b.data[4], b.data[5]})
			EXPECT_EQ(feed(p), 0u);
		EXPECT_EQ(requests(), std::vector<Request>{});
		// Packet 7 closes the window. Four packets have been stored, so 4000 bytes are in and six
		// are missing: the three dropped and 8 to 10, which are yet to be fed.
		EXPECT_EQ(feed(b.data[6]), 0u);
		EXPECT_EQ(requests(), (std::vector<Request>{{id, 5, 7}}));
		EXPECT_EQ(map_of(*g().current, 10), "rrrr???...");
		EXPECT_EQ(g().current->missing_packets, 6u);
		EXPECT_EQ(g().current->bytes_received, 4000u);
		for (uint32_t i = 8; i <= 10; i++)
			feed(b.data[i - 1]);
		feed(b.trailer);
		EXPECT_EQ(requests(), std::vector<Request>{})
			<< "the window's packets are already asked for";
		// Retransmissions pass through the window, otherwise the block could not complete. The
		// third one fills the last hole and the block is delivered although its trailer came
		// earlier.
		for (uint32_t i = 5; i <= 7; i++)
			feed(resent(b.data[i - 1]));
	}
	std::vector<Delivered> got = delivered();
	ASSERT_EQ(got.size(), 2u);
	for (const Delivered &d : got) {
		EXPECT_EQ(d.status, IMAGE_OK);
		EXPECT_EQ(d.info.requested_packets, 3u);
		EXPECT_EQ(d.info.resent_packets, 3u);
		EXPECT_EQ(d.payload, source_payload(d.info.block_id, 10000));
	}
}

// Either setting alone disables the simulated loss: with first 0 a count of 3 drops nothing, and
// with resend off a valid window 5..7 is ignored. The block then arrives complete and no request
// is sent.
TEST_F(LossTest, WindowIsOffWithFirstZeroOrWithoutResend)
{
	struct Case {
		const char *name;
		uint8_t resend;
		uint16_t first, count;
	};
	for (Case c : {Case{"first 0", 1, 0, 3}, Case{"resend off", 0, 5, 3}}) {
		SCOPED_TRACE(c.name);
		GrabSetup s = ten_packets();
		s.resend_enabled = c.resend;
		s.test_drop_first = c.first;
		s.test_drop_count = c.count;
		start(s);
		feed_all(block(1).all());
		std::vector<Delivered> got = delivered();
		ASSERT_EQ(got.size(), 1u);
		EXPECT_EQ(got[0].status, IMAGE_OK);
		EXPECT_EQ(requests(), std::vector<Request>{});
		stop();
	}
}

// Both buffers are in use: block 10 waits for a reader and block 11 is open. Three packets of
// block 12 count as one dropped block, since dropped_block_id remembers the id. Once a buffer is
// free, packet 4 opens block 12 as look-ahead, and the count and the remembered id return to 0.
TEST_F(LossTest, PacketsWithoutABufferCountOneDroppedBlockTakenBackLater)
{
	GrabSetup s = ten_packets();
	s.buffer_count = 2;
	s.resend_enabled = 0;
	start(s);
	feed_all(block(10).all()); // delivered, left on the ready queue
	BlockPackets b11 = block(11), b12 = block(12);
	feed(b11.leader); // takes the last clean buffer
	for (int i = 0; i < 3; i++)
		EXPECT_EQ(feed(b12.data[i]), 0u);
	EXPECT_EQ(g().dropped_blocks, 1u);
	EXPECT_EQ(g().dropped_block_id, 12u);

	take_ready(); // a reader gives block 10's buffer back
	feed(b12.data[3]);
	ASSERT_NE(g().lookahead, nullptr);
	EXPECT_EQ(g().lookahead->block_id, 12u);
	EXPECT_EQ(g().dropped_blocks, 0u);
	EXPECT_EQ(g().dropped_block_id, 0u);
	// Expected id is 5, following the packet that opened the block; 1 to 3 were consumed without
	// being stored.
	EXPECT_EQ(g().lookahead->next_packet_id, 5u);
}

// The statistics' blocks without a buffer are those that found none: a late
// packet of a block already delivered counts as dropped but found no pool
// short; one that waited for a buffer and got it is taken back.
TEST_F(LossTest, BlocksWithoutABufferAreThoseThatFoundNone)
{
	GrabSetup s = ten_packets();
	s.buffer_count = 8;
	s.resend_enabled = 0;
	start(s);
	feed_all(block(1).all());
	feed_all(block(2).all());
	// Two of the eight buffers are on the ready queue and six are clean, so this packet raises
	// dropped_blocks without touching no_buffer_blocks.
	EXPECT_EQ(feed(resent(block(1).data[0])), 0u);
	EXPECT_EQ(g().dropped_blocks, 1u);
	EXPECT_EQ(g().no_buffer_blocks, 0u);
	stop();

	s.buffer_count = 2;
	start(s);
	feed_all(block(10).all()); // delivered, left on the ready queue
	BlockPackets b11 = block(11), b12 = block(12);
	feed(b11.leader); // takes the last clean buffer
	feed(b12.data[0]);
	feed(b12.data[1]);
	EXPECT_EQ(g().no_buffer_blocks, 1u);
	take_ready();
	feed(b12.data[2]); // a buffer after all
	EXPECT_EQ(g().no_buffer_blocks, 0u);
}

// Block 1's leader holds the single buffer, so block 2's packet finds none. It is still consumed,
// but with no block delivered yet neither the count nor the remembered id changes.
TEST_F(LossTest, NoDroppedBlockIsCountedBeforeTheFirstDelivery)
{
	GrabSetup s = ten_packets();
	s.buffer_count = 1;
	start(s);
	feed(block(1).leader);
	EXPECT_EQ(feed(block(2).data[0]), 0u);
	EXPECT_EQ(g().dropped_blocks, 0u);
	EXPECT_EQ(g().dropped_block_id, 0u);
}

// The leader, data and trailer of block 2 are each consumed and together count one drop. Block 3
// reports the loss in its info: one dropped block in the snapshot, and one lost block before it
// because its id follows 1 with 2 absent.
TEST_F(LossTest, LeaderWithoutBufferIsDroppedOnceAndItsPacketsConsumed)
{
	GrabSetup s = ten_packets();
	s.buffer_count = 1;
	s.resend_enabled = 0;
	start(s);
	feed_all(block(1).all()); // on the ready queue
	for (const Bytes &p : block(2).all())
		EXPECT_EQ(feed(p), 0u);
	EXPECT_EQ(g().dropped_blocks, 1u);
	take_ready();
	feed_all(block(3).all());
	std::vector<Delivered> got = delivered();
	// Two, because take_ready() above kept block 1 in the list that delivered() returns.
	ASSERT_EQ(got.size(), 2u);
	EXPECT_EQ(got[1].info.block_id, 3u);
	EXPECT_EQ(got[1].info.dropped_blocks_snapshot, 1u);
	EXPECT_EQ(got[1].info.lost_blocks_before, 1u);
}

// Buffers are free here; the packet counts as dropped because its block has already gone to the
// ready queue and is not opened a second time.
TEST_F(LossTest, PacketOfADeliveredBlockCountsAsDropped)
{
	GrabSetup s = ten_packets();
	s.resend_enabled = 0;
	start(s);
	feed_all(block(1).all());
	feed_all(block(2).all());
	EXPECT_EQ(feed(resent(block(1).data[0])), 0u);
	EXPECT_EQ(g().dropped_blocks, 1u);
	EXPECT_EQ(g().dropped_block_id, 1u);
}

// Packet 5 of block 2 arrives before its leader and opens the look-ahead. The leader, packet id 0,
// is requested as the range 0..0 even with budget 0, while the skipped ids 1 to 4 are not asked
// for.
TEST_F(LossTest, LookAheadAsksForTheLeaderWhateverTheBudget)
{
	GrabSetup s = ten_packets();
	s.packet_resend_count = 0;
	start(s);
	feed_all(block(1).all());
	feed(block(2).data[4]);
	EXPECT_EQ(requests(), (std::vector<Request>{{2, 0, 0}}));
}

// Once block 10 is delivered, 11 is expected. A flagged leader of 13 therefore means the device
// dropped 11 and 12, which adds 2, and the base moves to 14 so that the same ids are not counted
// again.
TEST_F(LossTest, DeviceReportedDropsInExtendedMode)
{
	start(ten_packets());
	BlockPackets first = block(10, IdMode::Extended);
	zqt::Header h;
	h.mode = IdMode::Extended;
	h.device_dropped = true;

	// Before any block is delivered the flag is not counted.
	h.block_id = 9;
	feed(zqt::make_leader(h, zqt::Leader{}));
	EXPECT_EQ(g().device_dropped_blocks, 0u);
	EXPECT_EQ(g().device_drop_base, 1u);

	feed_all(first.all());
	ASSERT_EQ(g().expected_block_id, 11u);
	ASSERT_EQ(g().last_block_id, 10u);
	h.block_id = 13;
	feed(zqt::make_leader(h, zqt::Leader{}));
	EXPECT_EQ(g().device_dropped_blocks, 2u);
	EXPECT_EQ(g().device_drop_base, 14u);
	ASSERT_NE(g().current, nullptr);
	EXPECT_EQ(g().current->device_dropped_snapshot, 2u)
		<< "the leader counts before it takes its buffer";
}

// Ids 11 and 12 lie between the delivered block 10 and the flagged leader of 13. Block 11 did
// reach the host and was dropped there for want of a buffer, so it is not charged to the device
// and the count is 1 instead of 2.
TEST_F(LossTest, DeviceDropsStopAtABlockThisSideDropped)
{
	GrabSetup s = ten_packets();
	s.buffer_count = 1;
	start(s);
	feed_all(block(10, IdMode::Extended).all()); // stays on the ready queue
	feed(block(11, IdMode::Extended).leader);    // no buffer: dropped here
	ASSERT_EQ(g().dropped_block_id, 11u);
	take_ready();
	zqt::Header h;
	h.mode = IdMode::Extended;
	h.device_dropped = true;
	h.block_id = 13;
	feed(zqt::make_leader(h, zqt::Leader{}));
	EXPECT_EQ(g().device_dropped_blocks, 1u) << "only block 12";
}

// A failed gap request marks and counts nothing; the trailer scan can
// still ask.  A failed scan keeps its marks and counts nothing.
TEST_F(LossTest, FailedRequestsLeaveTheBookkeepingAsIfUnsent)
{
	struct Case {
		const char *name;
		// fail is passed to feed() as its before hook, so it takes effect after the packet's own
		// skb is built and hits just the engine's request; restore undoes it before the next
		// packet.
		std::function<void()> fail, restore;
	};
	const std::vector<Case> cases = {
		{"no socket buffer", [] { hk::fail_allocations(0, 1000); },
		 [] { hk::fail_allocations(0, 0); }},
		{"device down", [this] { set_device_up(false); },
		 [this] { set_device_up(true); }},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		start(ten_packets());
		BlockPackets b = block(1);
		leader_and(b, {1, 2, 3});
		feed(b.data[4], c.fail);
		c.restore();
		EXPECT_EQ(requests(), std::vector<Request>{});
		// Packet 4 stays '.', not '?', so the later scan still sees it as missing and not as
		// already requested.
		EXPECT_EQ(map_of(*g().current, 10), "rrr.r.....");
		EXPECT_EQ(g().current->resend_requests, 0u);
		EXPECT_EQ(g().current->requested_packets, 0u);

		// Packet 10 is left out on purpose, so the scan meets two separate runs, 4 and 10.
		for (uint32_t i = 6; i <= 9; i++)
			feed(b.data[i - 1]);
		feed(b.trailer, c.fail);
		c.restore();
		EXPECT_EQ(requests(), std::vector<Request>{});
		ASSERT_NE(g().pending, nullptr);
		// Both runs are marked although neither request was sent, while the two counters stay 0.
		// This differs from the failed gap request above, which left no mark.
		EXPECT_EQ(map_of(*g().pending, 10), "rrr?rrrrr?");
		EXPECT_EQ(g().pending->resend_requests, 0u);
		EXPECT_EQ(g().pending->requested_packets, 0u);
		stop();
	}
}

// The allocation failure hits the gap request for packet 4 and is lifted before the trailer. As 4
// was left unmarked, the scan requests it, and the counters show one packet, not two.
TEST_F(LossTest, GapRequestFailedScanAsksAgain)
{
	start(ten_packets());
	BlockPackets b = block(1);
	leader_and(b, {1, 2, 3});
	feed(b.data[4], [] { hk::fail_allocations(0, 1); });
	hk::fail_allocations(0, 0);
	for (uint32_t i = 6; i <= 10; i++)
		feed(b.data[i - 1]);
	feed(b.trailer);
	EXPECT_EQ(requests(), (std::vector<Request>{{1, 4, 4}}));
	EXPECT_EQ(g().pending->resend_requests, 1u);
	EXPECT_EQ(g().pending->requested_packets, 1u);
}

} // namespace
} // namespace gevt
