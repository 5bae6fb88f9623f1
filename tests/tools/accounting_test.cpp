// The one accounting of grab, demo and the other receivers: block-id gaps
// across the 16-bit wrap, the first cause of a failure, tolerated losses
// and the exit status.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "zqgev/accounting.h"

namespace {

using zqgev::Accounting;
using zqgev::Frame;
using zqgev::Outcome;

struct GapRow {
	uint64_t prev, id;
	std::optional<uint64_t> missing;
};

TEST(BlocksBetween, FollowTheIdsOfBothHeaders)
{
	const GapRow rows[] = {
		{1, 2, 0},
		{1, 4, 2},
		{0xFFFF, 1, 0}, // the standard ring skips 0
		{0xFFFE, 2, 2}, // 0xFFFF and 1 missing
		{0xFFF0, 0x0010, 30}, // 0xFFF1 to 0xFFFF, 1 to 0xF
		{0xFFFF, 0x10000, 0}, // extended ids pass 0xFFFF
		{0xFFFFFFF0ull, 0xFFFFFFF3ull, 2},
		{0x1FFFFFFFFull, 0x200000000ull, 0},
		{5, 5, std::nullopt}, // the same block again
		{10, 8, std::nullopt}, // behind
		{2, 0xFFFF, std::nullopt}, // behind across the wrap
		{0x100000000ull, 0xFFFFFFFFull, std::nullopt},
	};
	for (const GapRow &r : rows)
		EXPECT_EQ(zqgev::blocks_between(r.prev, r.id), r.missing)
			<< std::hex << r.prev << " -> " << r.id;
}

Frame frame(uint64_t id, Outcome o = Outcome::ok)
{
	Frame f;
	f.outcome = o;
	f.info.block_id = id;
	f.info.size_x = 64;
	f.info.size_y = 8;
	f.info.pixel_format = zqgev::pixel::mono8;
	return f;
}

TEST(Accounting, CompleteRunIsGood)
{
	Accounting a(3);
	for (uint64_t id : {0xFFFEull, 0xFFFFull, 1ull})
		a.add(frame(id));
	EXPECT_TRUE(a.ok());
	EXPECT_EQ(a.losses(), 0u);
	EXPECT_EQ(a.verdict(), "OK: 3 of 3 frames delivered, all complete");
	EXPECT_EQ(a.exit_status(), 0);
}

TEST(Accounting, FirstCauseIsNamedAndEveryLossCounts)
{
	Accounting a(5);
	Frame t;
	t.outcome = Outcome::timeout;
	a.add(t); // a time-out is no frame and no loss
	a.add(frame(1));
	a.add(frame(4)); // 2 and 3 missing
	Frame inc = frame(5, Outcome::incomplete);
	inc.info.missing_packets = 3;
	a.add(inc);
	Frame lost = frame(7);
	lost.info.lost_blocks_before = 1; // the module's count of block 6
	a.add(lost);
	a.add(frame(7)); // delivered twice
	EXPECT_EQ(a.delivered(), 5u);
	EXPECT_EQ(a.timeouts(), 1u);
	EXPECT_EQ(a.gap_blocks(), 3u);
	EXPECT_EQ(a.module_lost_blocks(), 1u);
	EXPECT_EQ(a.lost_blocks(), 3u);
	EXPECT_EQ(a.out_of_sequence(), 1u);
	EXPECT_EQ(a.missing_packets(), 3u);
	EXPECT_EQ(a.losses(), 1u + 3u + 1u);
	EXPECT_EQ(a.first_failure(),
		  "2 blocks missing before frame 2 (block 4): block ids jump from 1");
	// What was delivered, what was lost by kind, what was allowed, the first
	// cause: never a count of complete frames that reads as all of them.
	EXPECT_EQ(a.verdict(), "FAILED: 5 of 5 frames delivered, 4 complete; lost or damaged: 1 "
			       "incomplete, 3 blocks never delivered, 1 out of sequence (none "
			       "allowed); first: 2 blocks missing before frame 2 (block 4): block "
			       "ids jump from 1");
	EXPECT_EQ(a.verdict(5).rfind("OK: 5 of 5 frames delivered, 4 complete; lost or damaged: 1 "
				     "incomplete, 3 blocks never delivered, 1 out of sequence (up "
				     "to 5 allowed)",
				     0),
		  0u)
		<< a.verdict(5);
	EXPECT_EQ(a.exit_status(), 1);
	EXPECT_FALSE(a.ok(4));
	EXPECT_TRUE(a.ok(5)); // --allow-loss 5
	EXPECT_EQ(a.exit_status(5), 0);
}

// Frames in the order the module hands them over, with the
// lost_blocks_before it gives each: a block read after the one that
// follows it was counted missing at that jump, by the ids and by the
// module, and is taken back out of both, as the module does with its own
// counters.
struct OrderRow {
	const char *name;
	std::vector<std::pair<uint64_t, uint32_t>> frames; // id, lost_blocks_before
	uint64_t gap_blocks, module_lost, out_of_sequence;
};

TEST(Accounting, BlocksReadAfterTheirSuccessorAreNoLoss)
{
	const OrderRow rows[] = {
		{"swapped pair", {{7, 0}, {9, 1}, {8, 0}, {10, 0}}, 0, 0, 0},
		{"one of two lost", {{1, 0}, {4, 2}, {3, 0}, {5, 0}}, 1, 1, 0},
		{"late blocks of two gaps", {{1, 0}, {3, 1}, {5, 1}, {2, 0}, {4, 0}}, 0, 0, 0},
		{"across the wrap", {{0xFFFE, 0}, {1, 1}, {0xFFFF, 0}, {2, 0}}, 0, 0, 0},
		{"extended ids", {{0x100000000, 0}, {0x100000002, 1}, {0x100000001, 0}}, 0, 0, 0},
		{"63 ids back", {{1, 0}, {70, 68}, {7, 0}}, 67, 67, 0},
		// Beyond what the module remembers: its distance rule, and out
		// of sequence here, as for any older block.
		{"64 ids back", {{1, 0}, {70, 68}, {6, 65}}, 68, 133, 1},
		{"read twice", {{7, 0}, {9, 1}, {8, 0}, {8, 2}}, 0, 2, 1},
		{"never skipped (a camera that restarted)", {{9, 0}, {8, 2}}, 0, 2, 1},
	};
	for (const OrderRow &r : rows) {
		SCOPED_TRACE(r.name);
		Accounting a(r.frames.size());
		for (auto [id, before] : r.frames) {
			Frame f = frame(id);
			f.info.lost_blocks_before = before;
			a.add(f);
		}
		EXPECT_EQ(a.gap_blocks(), r.gap_blocks);
		EXPECT_EQ(a.module_lost_blocks(), r.module_lost);
		EXPECT_EQ(a.out_of_sequence(), r.out_of_sequence);
		EXPECT_EQ(a.ok(), r.gap_blocks + r.module_lost + r.out_of_sequence == 0)
			<< a.verdict();
	}
}

TEST(Accounting, InvalidFramesSayWhatTheCameraSent)
{
	Accounting a(1);
	a.expect("64 x 8 Mono8, 512 payload bytes");
	Frame f = frame(1, Outcome::invalid);
	f.info.size_x = 32;
	f.info.size_y = 16;
	f.info.bytes_received = 512;
	a.add(f);
	EXPECT_EQ(a.first_failure(), "frame 1 (block 1) invalid: the camera sent 32 x 16 Mono8, 512 "
				     "payload bytes received; the grab expects 64 x 8 Mono8, 512 "
				     "payload bytes");
}

TEST(Accounting, WrongBytesAreNeverTolerated)
{
	Accounting a(1);
	Frame f = frame(1);
	a.add(f);
	a.add_mismatch(f, "unlike the pattern");
	EXPECT_EQ(a.losses(), 1u);
	EXPECT_FALSE(a.ok(100));
	EXPECT_NE(a.verdict(100).find("with wrong bytes"), std::string::npos) << a.verdict(100);
}

TEST(Accounting, InterruptionAndOpenEndedRuns)
{
	Accounting cut(10);
	cut.add(frame(1));
	cut.interrupted();
	EXPECT_EQ(cut.exit_status(), 130);
	// One line: interrupted, and what was in by then (no FAILED after it).
	EXPECT_EQ(cut.verdict(), "INTERRUPTED: 1 of 10 frames delivered, complete, before a signal "
				 "ended the grab");
	Accounting cut_short(10); // not interrupted: the missing frames are the cause
	cut_short.add(frame(1));
	EXPECT_NE(cut_short.verdict().find("; first: only 1 of 10 frames delivered"),
		  std::string::npos)
		<< cut_short.verdict();

	Accounting open(0); // --frames 0: ended by the signal, nothing lost
	open.add(frame(1));
	open.add(frame(2));
	open.interrupted();
	EXPECT_EQ(open.exit_status(), 0);
	EXPECT_EQ(open.verdict(), "OK: 2 frames delivered, all complete, until interrupted");

	Accounting lossy(0);
	lossy.add(frame(1));
	lossy.add(frame(3));
	lossy.interrupted();
	EXPECT_EQ(lossy.exit_status(), 1);

	Accounting nothing(0);
	nothing.interrupted();
	EXPECT_EQ(nothing.exit_status(), 1); // no frame at all is no success

	Accounting failed(2);
	failed.add(frame(1));
	failed.add(frame(2));
	failed.fail("stop (slot 0) failed");
	EXPECT_EQ(failed.exit_status(), 1);
	EXPECT_NE(failed.verdict().find("stop (slot 0) failed"), std::string::npos);
}

TEST(Accounting, MergeAddsCameras)
{
	Accounting a(2), b(2), sum;
	a.add(frame(1));
	a.add(frame(2));
	b.add(frame(1));
	b.add(frame(3));
	sum.merge(a);
	sum.merge(b);
	EXPECT_EQ(sum.asked(), 4u);
	EXPECT_EQ(sum.complete(), 4u);
	EXPECT_EQ(sum.gap_blocks(), 1u);
	EXPECT_EQ(sum.first_failure(), b.first_failure());
}

} // namespace
