// Packet classification, the id mode, block ids 0, and how leaders,
// trailers and payload packets move blocks between current, pending and
// look-ahead (one table of packet scripts with the roles after them).
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine_fixture.h"
#include "hostkernel/harness.h"
#include "slot_fixture.h"

namespace gevt
{
namespace
{

using zqt::BlockPackets;
using zqt::Header;
using zqt::IdMode;
namespace fmt = zqt::fmt;
namespace pt = zqt::pt;

class ProcessTest : public EngineTest
{
      protected:
	BlockPackets block(uint64_t id, IdMode m = IdMode::Standard)
	{
		return zqt::make_block(image_block(id, setup, m));
	}
	// True when no role holds a block and all buffers are back on the clean queue, which shows
	// that a packet was handled without taking a buffer.
	bool engine_holds_nothing() const
	{
		return !g().current && !g().pending && !g().lookahead &&
		       deque_size(&q().clean_queue) == setup.buffer_count &&
		       deque_size(&q().ready_queue) == 0;
	}
};

// Works on a copy, like with_format below, so the packet passed in keeps its valid header.
Bytes with_status(Bytes p, uint16_t status)
{
	zqt::set_status(p, status);
	return p;
}

Bytes with_format(Bytes p, uint8_t format)
{
	zqt::set_format(p, format);
	return p;
}

// Calls the engine without the fixture's feed() to reach the null cases. A result of 1 means the
// packet is passed on, and the id mode stays unknown because no header was read.
TEST_F(ProcessTest, NoGrabParameterOrNoBytesIsPassedOn)
{
	start(GrabSetup{});
	Bytes p = block(1).leader;
	EXPECT_EQ(gev_process(nullptr, nullptr, p.data(), p.size()), 1u);
	EXPECT_EQ(zqt::process_locked(kSlot, nullptr, p.size()), 1u);
	EXPECT_EQ(g().id_mode, BLOCK_ID_UNKNOWN);
}

// The packet is a function because the table is built before a grab exists; it receives the setup
// at run time. A result of 1 is passed on, 0 is consumed.
struct ClassCase {
	const char *name;
	std::function<Bytes(const GrabSetup &)> packet;
	uint32_t result;
	uint8_t id_mode_after;
};

void PrintTo(const ClassCase &c, std::ostream *os)
{
	*os << c.name;
}

class ClassificationTest : public ProcessTest,
			   public ::testing::WithParamInterface<ClassCase>
{
};

// Each case is the first packet after start(), so the id mode can come from nothing else. An
// unknown mode has the same 8-byte header and 16-bit id mask as the standard one; the extended
// mode has 20 bytes and the full 64-bit mask.
TEST_P(ClassificationTest, FirstPacketOfAGrab)
{
	const ClassCase &c = GetParam();
	start(GrabSetup{});
	EXPECT_EQ(feed(c.packet(setup)), c.result);
	EXPECT_EQ(g().id_mode, c.id_mode_after);
	EXPECT_EQ(g().header_size, c.id_mode_after == BLOCK_ID_64 ? 20 : 8);
	EXPECT_EQ(g().block_id_mask,
		  c.id_mode_after == BLOCK_ID_64 ? ~0ull : 0xFFFFull);
	EXPECT_TRUE(engine_holds_nothing());
}

// A free function, since the lambdas in the tables below have no test object whose block() they
// could call.
zqt::BlockPackets std_block(uint64_t id, const GrabSetup &s,
			    IdMode m = IdMode::Standard)
{
	return zqt::make_block(image_block(id, s, m));
}

// The cases show the order of the checks. Error status and format 0 leave the mode unknown, so
// they are decided before it is learned. Formats 5 and 12 are consumed but have already taught the
// mode. Block id 0 is looked at after that, and its answer depends on the packet: leader and
// payload are passed on, the trailer is consumed.
INSTANTIATE_TEST_SUITE_P(
	Classes, ClassificationTest,
	::testing::Values(
		ClassCase{"ErrorStatusIsPassedOn",
			  [](const GrabSetup &s) {
				  return with_status(std_block(1, s).leader,
						     zqt::status::error);
			  },
			  1, BLOCK_ID_UNKNOWN},
		ClassCase{"FormatZeroIsConsumedBeforeTheModeIsLearned",
			  [](const GrabSetup &s) {
				  return with_format(
					  std_block(1, s, IdMode::Extended)
						  .data[0],
					  fmt::none);
			  },
			  0, BLOCK_ID_UNKNOWN},
		ClassCase{"UnsupportedFormatTeachesTheStandardMode",
			  [](const GrabSetup &s) {
				  return with_format(std_block(1, s).data[0],
						     5);
			  },
			  0, BLOCK_ID_16},
		ClassCase{"UnsupportedFormatTeachesTheExtendedMode",
			  [](const GrabSetup &s) {
				  return with_format(
					  std_block(1, s, IdMode::Extended)
						  .data[0],
					  12);
			  },
			  0, BLOCK_ID_64},
		ClassCase{"LeaderOfBlockZeroIsPassedOn",
			  [](const GrabSetup &s) {
				  return std_block(0, s).leader;
			  },
			  1, BLOCK_ID_16},
		ClassCase{"TrailerOfBlockZeroIsConsumed",
			  [](const GrabSetup &s) {
				  return std_block(0, s).trailer;
			  },
			  0, BLOCK_ID_16},
		ClassCase{"PayloadOfBlockZeroIsPassedOn",
			  [](const GrabSetup &s) {
				  return std_block(0, s).data[0];
			  },
			  1, BLOCK_ID_16},
		ClassCase{"PayloadWithPacketIdZeroIsPassedOn",
			  [](const GrabSetup &s) {
				  // Built by hand because the data packets of a generated block are numbered from
				  // 1.
				  Header h;
				  h.block_id = 1;
				  h.packet_id = 0;
				  return zqt::make_generic(h,
							   zqt::pattern(100));
			  },
			  1, BLOCK_ID_16},
		ClassCase{"TrailerOfABlockNoBufferHoldsIsConsumed",
			  [](const GrabSetup &s) {
				  return std_block(4, s).trailer;
			  },
			  0, BLOCK_ID_16}),
	[](const auto &tp) { return std::string(tp.param.name); });

// Unlike the error status in the table above, this one does not stop the packet: the leader opens
// block 1 as usual.
TEST_F(ProcessTest, DataOverrunStatusIsProcessed)
{
	start(GrabSetup{});
	EXPECT_EQ(feed(with_status(block(1).leader, zqt::status::data_overrun)),
		  0u);
	ASSERT_NE(g().current, nullptr);
	EXPECT_EQ(g().current->block_id, 1u);
}

// The id is too wide for 16 bits, so block and payload match at the end only if the extended
// header is used throughout.
TEST_F(ProcessTest, ExtendedModeHoldsForTheRestOfTheGrab)
{
	start(GrabSetup{});
	const uint64_t id = 0x0102030405060708ull;
	BlockPackets b = block(id, IdMode::Extended);
	EXPECT_EQ(feed(b.data[0]), 0u); // byte 4 = 0x83, no block for it yet
	EXPECT_EQ(g().id_mode, BLOCK_ID_64);
	EXPECT_EQ(g().header_size, 20);
	// The bit is not looked at again.
	for (Bytes p : b.all()) {
		// Clears the top bit of byte 4 (0x83 becomes 0x03), which marks the extended header. p is
		// a copy, and the packets must still be read with the 20-byte header learned before.
		p[4] &= 0x7F;
		feed(p);
	}
	std::vector<Delivered> got = delivered();
	ASSERT_EQ(got.size(), 1u);
	EXPECT_EQ(got[0].info.block_id, id);
	EXPECT_EQ(got[0].status, IMAGE_OK);
	EXPECT_EQ(got[0].payload, source_payload(id, 3000));
}

// The mode and the expected block id belong to one grab. If the 64-bit mode outlived the restart,
// the standard packets of the second grab would be read with the wrong header size.
TEST_F(ProcessTest, SecondStartLearnsTheIdModeAgain)
{
	start(GrabSetup{});
	feed_all(block(1, IdMode::Extended).all());
	ASSERT_EQ(g().id_mode, BLOCK_ID_64);
	stop();
	start(GrabSetup{});
	EXPECT_EQ(g().id_mode, BLOCK_ID_UNKNOWN);
	EXPECT_EQ(g().expected_block_id, 0u);
	feed_all(block(1).all());
	EXPECT_EQ(g().id_mode, BLOCK_ID_16);
	// One and not two, because stop() discarded the block taken or waiting in the first grab.
	EXPECT_EQ(delivered().size(), 1u);
}

// Which block each role holds after a packet; 0: none.
struct Roles {
	uint64_t pending = 0;
	uint64_t current = 0;
	uint64_t lookahead = 0;
	bool operator==(const Roles &) const = default;
};

std::ostream &operator<<(std::ostream &os, const Roles &r)
{
	return os << "{pending " << r.pending << ", current " << r.current
		  << ", lookahead " << r.lookahead << "}";
}

// A packet, and the roles it must leave when given.
struct Step {
	Bytes packet;
	std::optional<Roles> roles;
};

struct Outcome {
	uint64_t id;
	uint16_t status;
	uint32_t missing;
	bool operator==(const Outcome &) const = default;
};

std::ostream &operator<<(std::ostream &os, const Outcome &o)
{
	return os << "{block " << o.id << ", status " << o.status
		  << ", missing " << o.missing << "}";
}

// script yields packets with the roles to check on the way; delivered lists the blocks on the
// ready queue once the script has ended, in order.
struct RoleCase {
	const char *name;
	std::function<std::vector<Step>(const GrabSetup &)> script;
	std::vector<Outcome> delivered;
};

void PrintTo(const RoleCase &c, std::ostream *os)
{
	*os << c.name;
}

class RoleTest : public ProcessTest,
		 public ::testing::WithParamInterface<RoleCase>
{
      protected:
	Roles roles() const
	{
		// An empty role reads as 0, which cannot be confused with a block because the scripts
		// number their blocks from 1.
		auto id = [](const ImageBuffer *b) {
			return b ? b->block_id : 0;
		};
		return {id(g().pending), id(g().current), id(g().lookahead)};
	}
};

// The default setup gives three packets per block and four buffers, enough for three open blocks
// and one delivered. The queue is read after the last packet, so blocks still open in a role do
// not appear in the outcome.
TEST_P(RoleTest, PacketsMoveBlocksBetweenTheRoles)
{
	start(GrabSetup{});
	const std::vector<Step> script = GetParam().script(setup);
	for (size_t i = 0; i < script.size(); i++) {
		feed(script[i].packet);
		if (script[i].roles) {
			EXPECT_EQ(roles(), *script[i].roles)
				<< "after packet " << i;
		}
	}
	std::vector<Outcome> got;
	for (const Delivered &d : delivered())
		got.push_back(
			{d.info.block_id, d.status, d.info.missing_packets});
	EXPECT_EQ(got, GetParam().delivered);
}

// Attaches the expected roles to the last packet alone, leaving the ones before it unchecked. The
// list must not be empty, because back() is used on it.
std::vector<Step> steps(const std::vector<Bytes> &packets, Roles after)
{
	std::vector<Step> out;
	for (const Bytes &p : packets)
		out.push_back({p, std::nullopt});
	out.back().roles = after;
	return out;
}

std::vector<Step> then(std::vector<Step> a, const std::vector<Step> &b)
{
	a.insert(a.end(), b.begin(), b.end());
	return a;
}

INSTANTIATE_TEST_SUITE_P(
	Scripts, RoleTest,
	::testing::Values(
		RoleCase{"LeaderMovesCurrentToPendingAndDeliversTheOldPending",
			 [](const GrabSetup &s) {
				 // Block 5 has one of its three packets when leader 6 moves it to pending. Leader
				 // 7 then needs that place for block 6, so block 5 is delivered incomplete with 2
				 // missing.
				 BlockPackets b5 = std_block(5, s),
					      b6 = std_block(6, s);
				 return then(steps({b5.leader, b5.data[0],
						    b6.leader, b6.data[0]},
						   {5, 6, 0}),
					     steps({std_block(7, s).leader},
						   {6, 7, 0}));
			 },
			 {{5, IMAGE_INCOMPLETE, 2}}},
		RoleCase{"LeaderOfAnUnrelatedBlockMovesTheLookAheadToPending",
			 [](const GrabSetup &s) {
				 // Block 1 is complete and leaves all roles empty, so the packet of block 2 opens
				 // the look-ahead. Leader 9 does not belong to block 2, which moves to pending as
				 // the older block while 9 becomes current.
				 return then(
					 then(steps(std_block(1, s).all(),
						    {0, 0, 0}),
					      steps({std_block(2, s).data[0]},
						    {0, 0, 2})),
					 steps({std_block(9, s).leader},
					       {2, 9, 0}));
			 },
			 {{1, IMAGE_OK, 0}}},
		RoleCase{"LeaderKeepsTheLookAheadOfItsSuccessor",
			 [](const GrabSetup &s) {
				 BlockPackets b1 = std_block(1, s);
				 // Block 3 follows the look-ahead block 2,
				 // which moves up; 2's late leader then finds
				 // it open.
				 return then(
					 steps({b1.leader, b1.data[0],
						std_block(2, s).data[0]},
					       {0, 1, 2}),
					 then(steps({std_block(3, s).data[0]},
						    {1, 2, 3}),
					      steps({std_block(2, s).leader},
						    {1, 2, 3})));
			 },
			 {}},
		RoleCase{"PayloadOfTheBlockAfterTheLookAheadPromotesIt",
			 [](const GrabSetup &s) {
				 // Block 2's leader is lost.
				 return then(
					 steps(std_block(1, s).all(),
					       {0, 0, 0}),
					 then(steps({std_block(2, s).data[0]},
						    {0, 0, 2}),
					      steps({std_block(3, s).data[0]},
						    {0, 2, 3})));
			 },
			 {{1, IMAGE_OK, 0}}},
		RoleCase{"IncompleteLookAheadTrailerMakesItCurrent",
			 [](const GrabSetup &s) {
				 // Block 2 lost its leader and has one packet of three. Its trailer cannot
				 // complete it, so it becomes current, block 1 moves to pending to make room, and
				 // nothing is delivered.
				 BlockPackets b1 = std_block(1, s),
					      b2 = std_block(2, s);
				 return steps({b1.leader, b1.data[0],
					       b2.data[0], b2.trailer},
					      {1, 2, 0});
			 },
			 {}}),
	[](const auto &tp) { return std::string(tp.param.name); });

// The trailer's packet id tells how many data packets the block really used. Of ten, 1 and 2 have
// arrived and eight are missing. Trailer id 3 means 3 to 10 were never sent, so 8 - 8 = 0 and the
// block is delivered as complete. Trailer id 11 directly follows 10, nothing is discounted, and it
// stays pending with 8 missing.
TEST_F(ProcessTest, TrailerIdDiscountsTheIdsTheBlockDoesNotUse)
{
	GrabSetup s;
	s.payload_size = 10000; // ten packets
	start(s);
	BlockPackets b = block(1);
	struct Case {
		uint32_t trailer_id;
		uint32_t missing_after;
	};
	for (Case c : {Case{3, 0}, Case{11, 8}}) {
		SCOPED_TRACE(c.trailer_id);
		feed(b.leader);
		feed(b.data[0]);
		feed(b.data[1]);
		Bytes t = b.trailer;
		// Overwrites the packet id, the three bytes at offset 5 of the standard header.
		zqt::put_be24(t, 5, c.trailer_id);
		feed(t);
		std::vector<Delivered> got = delivered();
		if (c.missing_after == 0) {
			ASSERT_EQ(got.size(), 1u);
			EXPECT_EQ(got[0].status, IMAGE_OK);
		} else {
			EXPECT_TRUE(got.empty());
			ASSERT_NE(g().pending, nullptr);
			EXPECT_EQ(g().pending->missing_packets,
				  c.missing_after);
		}
		// A new grab for each case, since both use block id 1 and a delivered block is not opened
		// again.
		stop();
		start(s);
	}
}

// All three data packets of block 2 are in before its trailer, so it can be delivered at once.
// Block 1 goes out ahead of it, incomplete, which keeps the ready queue in block order.
TEST_F(ProcessTest, CompleteLookAheadTrailerDeliversTheOlderCurrentFirst)
{
	start(GrabSetup{});
	BlockPackets b1 = block(1), b2 = block(2);
	feed(b1.leader);
	feed(b1.data[0]); // block 1 stays incomplete in current
	for (const Bytes &p : b2.data)
		feed(p); // look-ahead block 2, complete
	feed(b2.trailer);
	std::vector<Delivered> got = delivered();
	ASSERT_EQ(got.size(), 2u);
	EXPECT_EQ(got[0].info.block_id, 1u);
	EXPECT_EQ(got[0].status, IMAGE_INCOMPLETE);
	EXPECT_EQ(got[1].info.block_id, 2u);
	EXPECT_EQ(got[1].status, IMAGE_OK);
}

TEST_F(ProcessTest, TrailerSizeCorrectionForgivesPacketsPastTheShorterEnd)
{
	// 640 x 480 8-bit, 1000-byte packets: 308 per block; a trailer of
	// 240 lines needs 154 of them.
	GrabSetup s;
	s.payload_size = 307200;
	s.width = 640;
	s.height = 480;
	start(s);
	ASSERT_EQ(g().packets_per_block, 308u);
	zqt::Trailer tr;
	tr.size_y = 240;
	Bytes t = zqt::make_trailer(Header{}, tr);
	// 640 x 240 is 153600 bytes or 154 packets, so 308 - 154 = 154 are forgiven. From 200 missing
	// that leaves 46. With 100 missing the subtraction would go below zero, so the count is left
	// alone.
	for (uint32_t missing : {200u, 100u}) {
		ImageBuffer b{};
		b.size_x = 640;
		b.size_y = 480;
		b.pixel_format = zqt::pixfmt::mono8;
		b.missing_packets = missing;
		// Called directly on a local buffer, past the queues; the 8 skips the standard header,
		// which process_trailer does not expect.
		process_trailer(t.data() + 8, &g(), &b);
		EXPECT_EQ(b.trailer_size_y, 240u);
		EXPECT_EQ(b.missing_packets,
			  missing >= 154 ? missing - 154 : missing);
	}
}

// 3000 bytes in packets of 1000 give ids 1 to 3. Id 4 is consumed but not stored, so three packets
// are still missing and no byte is counted.
TEST_F(ProcessTest, FixedSizeBlockRefusesPacketIdsPastItsEnd)
{
	start(GrabSetup{});
	feed(block(1).leader);
	Header h;
	h.block_id = 1;
	h.packet_id = 4;
	EXPECT_EQ(feed(zqt::make_generic(h, zqt::pattern(1000))), 0u);
	EXPECT_EQ(g().current->missing_packets, 3u);
	EXPECT_EQ(g().current->bytes_received, 0u);
}

// The raw payload type in the leader switches the grab to variable size. Id 9 is then not refused
// but put into the last of the three slots, map entry 2 at offset 2000.
TEST_F(ProcessTest, VariableSizeBlockTakesHighIdsIntoTheLastSlot)
{
	start(GrabSetup{});
	zqt::Block raw = image_block(1, setup);
	raw.payload_type = pt::raw;
	feed(zqt::make_block(raw).leader);
	ASSERT_EQ(g().variable_size, 1);
	Header h;
	h.block_id = 1;
	h.packet_id = 9;
	Bytes data = zqt::pattern(1000, 5);
	EXPECT_EQ(feed(zqt::make_generic(h, data)), 0u);
	const ImageBuffer &b = *g().current;
	EXPECT_EQ(b.packet_map[2], PACKET_RECEIVED);
	EXPECT_EQ(b.bytes_received, 1000u);
	EXPECT_TRUE(std::equal(data.begin(), data.end(), b.payload + 2000));
}

// The packet carries 1000 bytes in both cases. For a payload of 2500, slot 3 starts at 2000 and
// takes 500. With an extra packet id, slot 4 starts at 3000, the very end, and takes none. The
// packet is marked received either way.
TEST_F(ProcessTest, GenericCopyStopsAtTheSlotAndThePayloadEnd)
{
	struct Case {
		const char *name;
		uint32_t payload;
		uint16_t extra_packets;
		uint32_t id;
		uint32_t bytes;
		uint32_t max_offset;
	};
	// 2500 bytes: the last slot holds 500.  With an extra packet id the
	// slot of id 4 lies past the payload: nothing is copied.
	for (Case c : {Case{"last slot", 2500, 0, 3, 500, 2500},
		       Case{"slot past the payload", 3000, 1, 4, 0, 0}}) {
		SCOPED_TRACE(c.name);
		GrabSetup s;
		s.payload_size = c.payload;
		s.extra_packets = c.extra_packets;
		start(s);
		feed(block(1).leader);
		Header h;
		h.block_id = 1;
		h.packet_id = c.id;
		EXPECT_EQ(feed(zqt::make_generic(h, zqt::pattern(1000))), 0u);
		EXPECT_EQ(g().current->bytes_received, c.bytes);
		EXPECT_EQ(g().current->max_offset, c.max_offset);
		EXPECT_EQ(g().current->packet_map[c.id - 1], PACKET_RECEIVED);
		stop();
	}
}

// Formats 7 and 8 carry their own byte offset, so it is checked against the payload of 3000. 100
// bytes at 2901 end at 3001 and are refused, at 2900 they end at exactly 3000 and are taken. An
// offset of 2^32 would look like 0 if cut to 32 bits. Refused packets leave the map entry missing,
// which lets the same packet id be accepted at the end.
TEST_F(ProcessTest, MultiPartAndGenDcDataPastThePayloadIsRefused)
{
	start(GrabSetup{});
	zqt::Block mp = image_block(1, setup);
	mp.payload_type = pt::multipart;
	feed(zqt::make_block(mp).leader);
	Header h;
	h.block_id = 1;
	h.packet_id = 1;
	struct Case {
		const char *name;
		Bytes packet;
	};
	const Bytes data = zqt::pattern(100);
	for (const Case &c : {
		     Case{"format 7 ends past the payload",
			  zqt::make_multipart(h, 2901, data)},
		     Case{"format 7 offset past 2^32",
			  zqt::make_multipart(h, 0x100000000ull, data)},
		     Case{"format 8 offset past the payload",
			  zqt::make_gendc(h, {100, 3001, 0}, data)},
		     Case{"format 8 ends past the payload",
			  zqt::make_gendc(h, {100, 2901, 0}, data)},
		     Case{"format 8 shorter than its data size",
			  zqt::make_gendc(h, {101, 0, 0}, data)},
	     }) {
		SCOPED_TRACE(c.name);
		EXPECT_EQ(feed(c.packet), 0u);
		EXPECT_EQ(g().current->packet_map[0], PACKET_MISSING);
		EXPECT_EQ(g().current->bytes_received, 0u);
	}
	EXPECT_EQ(feed(zqt::make_multipart(h, 2900, data)), 0u);
	EXPECT_EQ(g().current->max_offset, 3000u);
}

// The block counts as variable only when 0x40 and 0x10 are both set: 0x50 and 0xF0 have both, 0x40
// and 0x10 alone do not.
TEST_F(ProcessTest, GenDcFlagsSetTheVariableSize)
{
	start(GrabSetup{});
	Header h;
	h.block_id = 1;
	h.packet_id = 1;
	struct Case {
		uint8_t flags;
		uint8_t variable;
	};
	for (Case c :
	     {Case{0x50, 1}, Case{0x40, 0}, Case{0x10, 0}, Case{0xF0, 1}}) {
		SCOPED_TRACE(int(c.flags));
		// Preset to the opposite of the expected value, so a packet that left the field untouched
		// would fail the check.
		g().variable_size = 1 - c.variable;
		feed(zqt::make_gendc(h, {10, 0, c.flags}, zqt::pattern(10)));
		EXPECT_EQ(g().variable_size, c.variable);
	}
}

} // namespace
} // namespace gevt
