// Whole packet sequences through the engine: which blocks come out of the
// ready queue (in what state, with what data and block information), what
// the stream counters say, and which resend requests went to the camera.
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "engine_fixture.h"

namespace gevt
{
namespace
{

using zqt::BlockPackets;
using zqt::IdMode;
namespace pt = zqt::pt;
namespace fmt = zqt::fmt;

// Expected in size_x for payload types without image geometry; size_y then holds the number of
// data bytes.
constexpr uint32_t kNotImage = 0xFFFFFFFF;
// It stands in a packet list between real packets. With a single buffer its place matters: the
// next block can only get that buffer after a read.
const Bytes kRead{}; // a reader takes every ready block here

// The defaults describe an undisturbed block, so a case states only what differs. The methods
// below change a copy and return it, which lets them be chained on complete().
struct ExpectBlock {
	uint64_t id = 0;
	uint16_t status = IMAGE_OK;
	uint32_t missing = 0;
	// Left empty, the byte count isn't compared at all.
	std::optional<uint32_t> bytes_received;
	uint32_t lost_before = 0;
	uint32_t requested = 0;
	uint32_t resent = 0;
	uint32_t late = 0;
	Bytes source; // what the camera sent, from offset 0
	// Each pair is a start and an end offset with the end excluded: {0, 1000} covers bytes 0 to
	// 999.
	std::vector<std::pair<size_t, size_t>> intact; // ranges equal to source
	std::function<void(const GevBlockInfo &)> info; // type-specific fields

	ExpectBlock counts(uint32_t req, uint32_t res, uint32_t lt) const
	{
		ExpectBlock e = *this;
		e.requested = req;
		e.resent = res;
		e.late = lt;
		return e;
	}
	ExpectBlock lost_blocks_before(uint32_t n) const
	{
		ExpectBlock e = *this;
		e.lost_before = n;
		return e;
	}
	ExpectBlock any_byte_count() const
	{
		ExpectBlock e = *this;
		// For blocks whose data partly arrives before the leader, where the count doesn't cover
		// the whole payload.
		e.bytes_received.reset();
		return e;
	}
	ExpectBlock with_info(std::function<void(const GevBlockInfo &)> f) const
	{
		ExpectBlock e = *this;
		e.info = std::move(f);
		return e;
	}
};

// A complete block of n bytes, every byte as the camera sent it.
ExpectBlock complete(uint64_t id, uint32_t n = 3000)
{
	ExpectBlock e;
	e.id = id;
	e.bytes_received = n;
	// The same id and length always have to give the same bytes here and in the block builders,
	// since this copy is what the delivered payload is compared with.
	e.source = source_payload(id, n);
	e.intact = {{0, n}};
	return e;
}

// The packets come from a function of the setup, so the blocks are cut to the same configuration
// the engine is started with. Blocks and requests are compared in order, so each list is in the
// order expected from the engine.
struct StreamCase {
	std::string name;
	GrabSetup setup;
	std::function<std::vector<Bytes>(const GrabSetup &)> packets;
	std::vector<ExpectBlock> blocks;
	Counters counters;
	std::vector<Request> requests;
};

std::ostream &operator<<(std::ostream &os, const StreamCase &c)
{
	return os << c.name;
}

BlockPackets image(uint64_t id, const GrabSetup &s, IdMode m = IdMode::Standard)
{
	return zqt::make_block(image_block(id, s, m));
}

zqt::Block typed_block(uint64_t id, const GrabSetup &s, uint16_t type, size_t n,
		       uint8_t packet_format = fmt::generic)
{
	// Starts from the image block and replaces type, payload and packet format; all other fields
	// keep the image block's values, which is where the timestamp and the extended chunk's
	// geometry come from.
	zqt::Block b = image_block(id, s);
	b.payload_type = type;
	b.payload = source_payload(id, n);
	b.packet_format = packet_format;
	return b;
}

BlockPackets typed(uint64_t id, const GrabSetup &s, uint16_t type, size_t n,
		   uint8_t packet_format = fmt::generic)
{
	return zqt::make_block(typed_block(id, s, type, n, packet_format));
}

Bytes resent(Bytes p)
{
	// The packet is taken by value, so the flag goes on a copy and the block's own packet stays a
	// first transmission.
	zqt::set_retransmission(p);
	return p;
}

std::vector<Bytes> cat(std::initializer_list<std::vector<Bytes>> parts)
{
	// The order of the parts is the order of arrival at the engine.
	std::vector<Bytes> out;
	for (const auto &p : parts)
		out.insert(out.end(), p.begin(), p.end());
	return out;
}

GrabSetup resending()
{
	GrabSetup s;
	s.resend_enabled = 1;
	return s;
}

GrabSetup with(std::function<void(GrabSetup &)> f, GrabSetup s = GrabSetup{})
{
	// Changes a copy of the given setup, so it can build on resending() as well as on the
	// defaults.
	f(s);
	return s;
}

// Undisturbed streams of one and two blocks: only the first counter moves. The cases with losses
// show that it counts lost blocks too.
const Counters kOne{1, 0, 0, 0, 0};
const Counters kTwo{2, 0, 0, 0, 0};

std::vector<StreamCase> stream_cases()
{
	return {
		{"BlocksInOrder",
		 GrabSetup{},
		 [](const GrabSetup &s) {
			 // The base pattern for the sequences below: a block has the leader as packet 0, 3000
			 // bytes in data packets 1 to 3, and the trailer as packet 4. data[i] is therefore
			 // packet i + 1.
			 return cat({image(1, s).all(), image(2, s).all()});
		 },
		 {complete(1), complete(2)},
		 kTwo,
		 {}},

		{"PacketsReorderedWithinABlock",
		 GrabSetup{},
		 [](const GrabSetup &s) {
			 // Without resend a gap is simply filled when its packets turn up; no request goes out
			 // and nothing counts as late.
			 BlockPackets b = image(1, s);
			 return std::vector<Bytes>{b.leader, b.data[2],
						   b.data[0], b.data[1],
						   b.trailer};
		 },
		 {complete(1)},
		 kOne,
		 {}},

		{"ReorderedWithResendTheGapRequestIsAnsweredByLateFirstCopies",
		 resending(),
		 [](const GrabSetup &s) {
			 // Packet 3 right after the leader reveals the gap 1 to 2, which is asked for in one
			 // request, {1, 1, 2}. Both packets then arrive without the retransmission flag, so
			 // they count as late and not as resent, and the requested count ends at 0 although a
			 // request was sent.
			 BlockPackets b = image(1, s);
			 return std::vector<Bytes>{b.leader, b.data[2],
						   b.data[0], b.data[1],
						   b.trailer};
		 },
		 {complete(1).counts(0, 0, 2)},
		 kOne,
		 {{1, 1, 2}}},

		{"DuplicatesArePlacedOnce",
		 GrabSetup{},
		 [](const GrabSetup &s) {
			 // The byte count shows a second placement: it has to stay at 3000, although five data
			 // packets arrive.
			 BlockPackets b = image(1, s);
			 return std::vector<Bytes>{
				 b.leader,  b.data[0], b.data[0], b.data[1],
				 b.data[2], b.data[2], b.trailer};
		 },
		 {complete(1)},
		 kOne,
		 {}},

		{"DuplicatedLeaderOfTheCurrentBlockOpensNothing",
		 GrabSetup{},
		 [](const GrabSetup &s) {
			 // The second leader comes after packet 1 is placed. Opening the block again would
			 // lose that packet or deliver block 1 twice.
			 BlockPackets b = image(1, s);
			 return cat({{b.leader, b.data[0], b.leader, b.data[1],
				      b.data[2], b.trailer},
				     image(2, s).all()});
		 },
		 {complete(1), complete(2)},
		 kTwo,
		 {}},

		{"LateLeaderCopyOfThePendingBlockOpensNothing",
		 GrabSetup{},
		 [](const GrabSetup &s) {
			 // Block 2's leader arrives while block 1 still lacks packet 3. The repeated leader
			 // must not displace either block, and packet 3 must still find block 1.
			 BlockPackets b1 = image(1, s);
			 BlockPackets b2 = image(2, s);
			 return std::vector<Bytes>{
				 b1.leader,  b1.data[0], b1.data[1], b2.leader,
				 b1.leader,  b1.data[2], b2.data[0], b2.data[1],
				 b2.data[2], b2.trailer};
		 },
		 {complete(1), complete(2)},
		 kTwo,
		 {}},

		{"LostPacketWithoutResendGivesAnIncompleteBlock",
		 GrabSetup{},
		 [](const GrabSetup &s) {
			 // Packet 2 never comes. With resend off, the block isn't held back for it and leaves
			 // incomplete.
			 BlockPackets b = image(1, s);
			 return cat(
				 {{b.leader, b.data[0], b.data[2], b.trailer},
				  image(2, s).all()});
		 },
		 {[] {
			  ExpectBlock e = complete(1);
			  e.status = IMAGE_INCOMPLETE;
			  e.missing = 1;
			  e.bytes_received = 2000;
			  // Packet 2 would have filled bytes 1000 to 1999. That range is left out, since its
			  // content is not part of what is promised.
			  e.intact = {{0, 1000}, {2000, 3000}};
			  return e;
		  }(),
		  complete(2)},
		 {2, 0, 1, 0, 0},
		 {}},

		{"LostPacketRecoveredByRetransmission",
		 resending(),
		 [](const GrabSetup &s) {
			 // Packet 3 reveals that 2 is missing and the request goes out at once. The trailer
			 // doesn't end the block while the gap is open; the flagged copy closes it and counts
			 // as one requested and one resent packet.
			 BlockPackets b = image(1, s);
			 return std::vector<Bytes>{b.leader, b.data[0],
						   b.data[2], b.trailer,
						   resent(b.data[1])};
		 },
		 {complete(1).counts(1, 1, 0)},
		 kOne,
		 {{1, 2, 2}}},

		{"LateFirstTransmissionAfterTheRequest",
		 resending(),
		 [](const GrabSetup &s) {
			 // The same request as for a lost packet, but the answer is an unflagged first copy.
			 // It counts as late and takes the packet out of the requested count.
			 BlockPackets b = image(1, s);
			 return std::vector<Bytes>{b.leader, b.data[0],
						   b.data[2], b.data[1],
						   b.trailer};
		 },
		 {complete(1).counts(0, 0, 1)},
		 kOne,
		 {{1, 2, 2}}},

		{"LastPacketLostTheTrailerAsksForIt",
		 resending(),
		 [](const GrabSetup &s) {
			 // No later data packet exists to reveal the loss, so the gap is only seen when the
			 // trailer, packet 4, arrives after packet 2.
			 BlockPackets b = image(1, s);
			 return std::vector<Bytes>{b.leader, b.data[0],
						   b.data[1], b.trailer,
						   resent(b.data[2])};
		 },
		 {complete(1).counts(1, 1, 0)},
		 kOne,
		 {{1, 3, 3}}},

		// One buffer: block 2 reuses block 1's buffer, so a byte count
		// carried over from the buffer's last block would show.
		{"LeaderLostPayloadOpensALookAheadBlockAndAsksForTheLeader",
		 with([](GrabSetup &s) { s.buffer_count = 1; }, resending()),
		 [](const GrabSetup &s) {
			 // The leader is packet 0, hence the request {2, 0, 0}. It never comes, and the block
			 // is still delivered complete, since all its data arrived.
			 BlockPackets b = image(2, s);
			 return cat({image(1, s).all(),
				     {kRead, b.data[0], b.data[1], b.data[2],
				      b.trailer}});
		 },
		 {complete(1), complete(2)},
		 kTwo,
		 {{2, 0, 0}}},

		{"TrailerLostTheBlockLeavesWithTheNextTrailer",
		 GrabSetup{},
		 [](const GrabSetup &s) {
			 // Block 1 has all its data but nothing that ends it. It must come out before block 2
			 // and count as complete, with no packet missing for the lost trailer.
			 BlockPackets b = image(1, s);
			 return cat(
				 {{b.leader, b.data[0], b.data[1], b.data[2]},
				  image(2, s).all()});
		 },
		 {complete(1), complete(2)},
		 kTwo,
		 {}},

		// bytes_received counts from the leader on; the data stays.
		{"PayloadBeforeItsLeaderIsKeptWhenTheLeaderAdoptsTheBuffer",
		 GrabSetup{},
		 [](const GrabSetup &s) {
			 // Packet 1 arrives with no block 2 open and is placed ahead of its leader. The leader
			 // has to take over that buffer and not a fresh one, or the first 1000 bytes would be
			 // gone.
			 BlockPackets b = image(2, s);
			 return cat({image(1, s).all(),
				     {b.data[0], b.leader, b.data[1], b.data[2],
				      b.trailer}});
		 },
		 {complete(1), complete(2).any_byte_count()},
		 kTwo,
		 {}},

		{"NextBlockPayloadBeforeThisBlocksTrailer",
		 GrabSetup{},
		 [](const GrabSetup &s) {
			 // Block 2's first packet must not close block 1, whose trailer follows, and must
			 // survive until its own leader arrives.
			 BlockPackets a = image(1, s), b = image(2, s);
			 return std::vector<Bytes>{
				 a.leader,  a.data[0], a.data[1], a.data[2],
				 b.data[0], a.trailer, b.leader,  b.data[1],
				 b.data[2], b.trailer};
		 },
		 {complete(1), complete(2).any_byte_count()},
		 kTwo,
		 {}},

		{"BlocksAcrossThe16BitWrap",
		 GrabSetup{},
		 [](const GrabSetup &s) {
			 // In 16-bit mode the id 0 isn't used, so 1 directly follows 0xFFFF and no block is
			 // counted as lost.
			 return cat({image(0xFFFE, s).all(),
				     image(0xFFFF, s).all(),
				     image(1, s).all()});
		 },
		 {complete(0xFFFE), complete(0xFFFF), complete(1)},
		 {3, 0, 0, 0, 0},
		 {}},

		{"ABlockLostAcrossThe16BitWrapIsOneLostBlock",
		 GrabSetup{},
		 [](const GrabSetup &s) {
			 // Only 0xFFFF is missing. Plain 16-bit subtraction gives a distance of 3 from 0xFFFE
			 // to 1, which would mean two lost blocks; leaving out the id 0 brings it to 2, so
			 // one.
			 return cat(
				 {image(0xFFFE, s).all(), image(1, s).all()});
		 },
		 {complete(0xFFFE), complete(1).lost_blocks_before(1)},
		 {3, 1, 3, 0, 0},
		 {}},

		{"ExtendedIds",
		 GrabSetup{},
		 [](const GrabSetup &s) {
			 // Both ids need more than 32 bits. Cut to 32 bits they would be 0 and 1, which the
			 // check of the delivered ids would show.
			 return cat(
				 {image(0x100000000, s, IdMode::Extended).all(),
				  image(0x100000001, s, IdMode::Extended)
					  .all()});
		 },
		 {complete(0x100000000), complete(0x100000001)},
		 kTwo,
		 {}},

		{"ExtendedIdsLostBlock",
		 GrabSetup{},
		 [](const GrabSetup &s) {
			 // One id is skipped. The counters read: 2 delivered and 1 lost make 3 blocks, then 1
			 // lost block, then the 3 packets it would have had.
			 return cat(
				 {image(0x100000000, s, IdMode::Extended).all(),
				  image(0x100000002, s, IdMode::Extended)
					  .all()});
		 },
		 {complete(0x100000000),
		  complete(0x100000002).lost_blocks_before(1)},
		 {3, 1, 3, 0, 0},
		 {}},

		{"ExtendedIdsRetransmissionFlag",
		 resending(),
		 [](const GrabSetup &s) {
			 // The retransmission flag must be recognised in the extended header too, and the
			 // request must carry the full id.
			 BlockPackets b =
				 image(0x100000000, s, IdMode::Extended);
			 return std::vector<Bytes>{b.leader, b.data[0],
						   b.data[2], b.trailer,
						   resent(b.data[1])};
		 },
		 {complete(0x100000000).counts(1, 1, 0)},
		 kOne,
		 {{0x100000000, 2, 2}}},

		{"BlockWithoutABufferIsDroppedAndChargedAsLost",
		 with([](GrabSetup &s) { s.buffer_count = 1; }),
		 [](const GrabSetup &s) {
			 // Block 1 is unread and holds the only buffer, so block 2 has nowhere to go. The read
			 // frees the buffer for block 3, which reports the loss. The block counts both as lost
			 // and as dropped.
			 return cat({image(1, s).all(),
				     image(2, s).all(),
				     {kRead},
				     image(3, s).all()});
		 },
		 {complete(1),
		  complete(3).lost_blocks_before(1).with_info(
			  [](const GevBlockInfo &i) {
				  EXPECT_EQ(i.dropped_blocks_snapshot, 1u);
			  })},
		 {3, 1, 3, 1, 0},
		 {}},

		{"DeviceReportedDropInExtendedMode",
		 GrabSetup{},
		 [](const GrabSetup &s) {
			 // The ids jump from 10 to 13 and the flag on block 13 puts the gap down to the
			 // device. Blocks 11 and 12 are 2 lost blocks with 3 packets each, which gives 6 lost
			 // packets, and 2 delivered plus 2 lost give 4 blocks.
			 zqt::Block b = image_block(13, s, IdMode::Extended);
			 b.flags = zqt::pflag::device_dropped;
			 return cat({image(10, s, IdMode::Extended).all(),
				     zqt::make_block(b).all()});
		 },
		 {complete(10),
		  complete(13).lost_blocks_before(2).with_info(
			  [](const GevBlockInfo &i) {
				  EXPECT_EQ(i.device_dropped_snapshot, 2u);
			  })},
		 {4, 2, 6, 0, 2},
		 {}},

		{"TrailerExtraTheTrailerIdCoversTheExtraPacket",
		 with([](GrabSetup &s) { s.trailer_extra = 1; }),
		 [](const GrabSetup &s) { return image(1, s).all(); },
		 {complete(1)},
		 kOne,
		 {}},

		{"ImageLeaderDifferingFromTheConfigurationIsInvalid",
		 GrabSetup{},
		 [](const GrabSetup &s) {
			 // The status is the only thing that marks the mismatch: the data is still placed
			 // whole, the block isn't lost, and the block information shows the configured width
			 // of 100, not the leader's 120.
			 zqt::Block b = image_block(1, s);
			 b.width = 120;
			 return zqt::make_block(b).all();
		 },
		 {[] {
			 ExpectBlock e = complete(1);
			 e.status = IMAGE_INVALID;
			 e.info = [](const GevBlockInfo &i) {
				 EXPECT_EQ(i.size_x, 100u);
			 };
			 return e;
		 }()},
		 kOne,
		 {}},

		{"AutoGeometryAcceptsALeaderThatFillsThePayload",
		 with([](GrabSetup &s) {
			 // All three must be zero, or the engine would hold the leader against the configured
			 // geometry.
			 s.width = s.height = s.pixel_format = 0;
		 }),
		 [](const GrabSetup &s) {
			 // 100 x 30 pixels of one byte are 3000 bytes, exactly the payload.
			 zqt::Block b = image_block(1, s);
			 b.width = 100;
			 b.height = 30;
			 b.pixel_format = zqt::pixfmt::mono8;
			 return zqt::make_block(b).all();
		 },
		 {complete(1).with_info([](const GevBlockInfo &i) {
			 EXPECT_EQ(i.size_x, 100u);
			 EXPECT_EQ(i.size_y, 30u);
		 })},
		 kOne,
		 {}},

		{"AutoGeometryRejectsALeaderThatDoesNot",
		 with([](GrabSetup &s) {
			 s.width = s.height = s.pixel_format = 0;
		 }),
		 [](const GrabSetup &s) {
			 zqt::Block b = image_block(1, s);
			 b.width = 100;
			 b.height = 31;
			 b.pixel_format = zqt::pixfmt::mono8;
			 b.padding_x = 4;
			 return zqt::make_block(b).all();
		 },
		 {[] {
			 ExpectBlock e = complete(1);
			 e.status = IMAGE_INVALID;
			 e.info = [](const GevBlockInfo &i) {
				 // The rejected leader's padding of 4 must not reach the reader.
				 EXPECT_EQ(i.padding_x, 0);
			 };
			 return e;
		 }()},
		 kOne,
		 {}},

		{"ImageBlockInformation",
		 GrabSetup{},
		 [](const GrabSetup &s) {
			 // Offsets are passed on from the leader and have no part in the validity check: the
			 // status stays IMAGE_OK.
			 zqt::Block b = image_block(1, s);
			 b.offset_x = 16;
			 b.offset_y = 8;
			 return zqt::make_block(b).all();
		 },
		 {complete(1).with_info([](const GevBlockInfo &i) {
			 EXPECT_EQ(i.timestamp, 0x1122334455667789ull);
			 EXPECT_EQ(i.pixel_format, zqt::pixfmt::mono8);
			 EXPECT_EQ(i.size_x, 100u);
			 EXPECT_EQ(i.size_y, 30u);
			 EXPECT_EQ(i.offset_x, 16u);
			 EXPECT_EQ(i.offset_y, 8u);
			 EXPECT_EQ(i.payload_type, pt::image);
			 EXPECT_EQ(i.max_offset, 3000u);
		 })},
		 kOne,
		 {}},

		{"ChunkData0x0004",
		 GrabSetup{},
		 [](const GrabSetup &s) {
			 return typed(1, s, pt::chunk, 3000).all();
		 },
		 {complete(1).with_info([](const GevBlockInfo &i) {
			 // No geometry comes with this type, so the width holds the marker and the height the
			 // 3000 data bytes.
			 EXPECT_EQ(i.size_x, kNotImage);
			 EXPECT_EQ(i.size_y, 3000u);
			 EXPECT_EQ(i.payload_type, pt::chunk);
		 })},
		 kOne,
		 {}},

		{"ExtendedChunk0x0005",
		 GrabSetup{},
		 [](const GrabSetup &s) {
			 zqt::Block b =
				 typed_block(1, s, pt::extended_chunk, 3000);
			 // The chunk length differs from the payload's 3000 bytes, so the check can tell which
			 // of the two was reported. This type still has image geometry.
			 b.chunk_length = 2900;
			 b.chunk_layout_id = 0x55;
			 return zqt::make_block(b).all();
		 },
		 {complete(1).with_info([](const GevBlockInfo &i) {
			 EXPECT_EQ(i.size_x, 100u);
			 EXPECT_EQ(i.size_y, 30u);
			 EXPECT_EQ(i.chunk_length, 2900u);
			 EXPECT_EQ(i.chunk_layout_id, 0x55u);
			 EXPECT_EQ(i.payload_type, pt::extended_chunk);
		 })},
		 kOne,
		 {}},

		{"ImageWithChunkData0x4001",
		 GrabSetup{},
		 [](const GrabSetup &s) {
			 zqt::Block b =
				 typed_block(1, s, pt::image_chunk, 3000);
			 // The length and layout id are arbitrary distinct values; they need not match the
			 // payload size to be passed on.
			 b.chunk_length = 123;
			 b.chunk_layout_id = 0x77;
			 return zqt::make_block(b).all();
		 },
		 {complete(1).with_info([](const GevBlockInfo &i) {
			 EXPECT_EQ(i.size_y, 30u);
			 EXPECT_EQ(i.chunk_length, 123u);
			 EXPECT_EQ(i.chunk_layout_id, 0x77u);
		 })},
		 kOne,
		 {}},

		{"RawData0x0002",
		 GrabSetup{},
		 [](const GrabSetup &s) {
			 // 2500 bytes make packets of 1000, 1000 and 500. The short last packet shows in the
			 // highest offset, 2500, which stays below the buffer's 3000.
			 return typed(1, s, pt::raw, 2500).all();
		 },
		 {complete(1, 2500).with_info([](const GevBlockInfo &i) {
			 EXPECT_EQ(i.size_x, kNotImage);
			 EXPECT_EQ(i.size_y, 2500u);
			 EXPECT_EQ(i.max_offset, 2500u);
		 })},
		 kOne,
		 {}},

		{"RawDataShorterThanThePayloadTheTrailerIdEndsTheBlock",
		 GrabSetup{},
		 [](const GrabSetup &s) {
			 // Only two data packets exist, so the trailer is packet 3 and not 4. The engine has
			 // to take the block's end from that id; going by the configured payload, it would
			 // report a missing packet.
			 return typed(1, s, pt::raw, 1500).all();
		 },
		 {complete(1, 1500)},
		 kOne,
		 {}},

		{"Jpeg0x0006",
		 GrabSetup{},
		 [](const GrabSetup &s) {
			 zqt::Block b = typed_block(1, s, pt::jpeg, 2800);
			 // The format code is delivered in the pixel_format field, and the data size appears
			 // twice, as size_y and as chunk_length.
			 b.data_format = 0xABCD;
			 return zqt::make_block(b).all();
		 },
		 {complete(1, 2800).with_info([](const GevBlockInfo &i) {
			 EXPECT_EQ(i.size_x, kNotImage);
			 EXPECT_EQ(i.size_y, 2800u);
			 EXPECT_EQ(i.chunk_length, 2800u);
			 EXPECT_EQ(i.pixel_format, 0xABCDu);
		 })},
		 kOne,
		 {}},

		{"Jpeg2000WithChunk0x4007",
		 GrabSetup{},
		 [](const GrabSetup &s) {
			 // The type with chunk data is reported the same way as plain JPEG, and its own type
			 // code must be kept.
			 zqt::Block b =
				 typed_block(1, s, pt::jpeg2000_chunk, 2800);
			 b.data_format = 0x1234;
			 return zqt::make_block(b).all();
		 },
		 {complete(1, 2800).with_info([](const GevBlockInfo &i) {
			 EXPECT_EQ(i.size_y, 2800u);
			 EXPECT_EQ(i.chunk_length, 2800u);
			 EXPECT_EQ(i.pixel_format, 0x1234u);
			 EXPECT_EQ(i.payload_type, pt::jpeg2000_chunk);
		 })},
		 kOne,
		 {}},

		{"MultiPart0x000AFormat7",
		 GrabSetup{},
		 [](const GrabSetup &s) {
			 // Both the payload type and the packet format change here: the type decides what the
			 // leader says, the format how each data packet gives its place.
			 return typed(1, s, pt::multipart, 3000, fmt::multipart)
				 .all();
		 },
		 {complete(1).with_info([](const GevBlockInfo &i) {
			 EXPECT_EQ(i.size_x, kNotImage);
			 EXPECT_EQ(i.size_y, 3000u);
			 EXPECT_EQ(i.max_offset, 3000u);
		 })},
		 kOne,
		 {}},

		{"MultiPartWithChunk0x400AFormat7OutOfOrder",
		 GrabSetup{},
		 [](const GrabSetup &s) {
			 // The last packet comes first and sets the highest offset to 2500 at once. The
			 // packets that follow end at 2000 and 1000 and must not lower it.
			 BlockPackets b = typed(1, s, pt::multipart_chunk, 2500,
						fmt::multipart);
			 return std::vector<Bytes>{b.leader, b.data[2],
						   b.data[1], b.data[0],
						   b.trailer};
		 },
		 {complete(1, 2500).with_info([](const GevBlockInfo &i) {
			 EXPECT_EQ(i.max_offset, 2500u);
		 })},
		 kOne,
		 {}},

		{"GenDc0x000BFormat8",
		 GrabSetup{},
		 [](const GrabSetup &s) {
			 // With GenDC packets too, the data must land at the offsets it had at the camera; the
			 // 3000 bytes are compared in full.
			 return typed(1, s, pt::gendc, 3000, fmt::gendc).all();
		 },
		 {complete(1).with_info([](const GevBlockInfo &i) {
			 EXPECT_EQ(i.size_x, kNotImage);
			 EXPECT_EQ(i.size_y, 3000u);
			 EXPECT_EQ(i.payload_type, pt::gendc);
		 })},
		 kOne,
		 {}},

		{"UnknownPayloadType",
		 GrabSetup{},
		 [](const GrabSetup &s) {
			 return typed(1, s, 0x8001, 3000).all();
		 },
		 {complete(1).with_info([](const GevBlockInfo &i) {
			 // An unknown type gives zeros here and not the kNotImage marker. The timestamp and
			 // the type code are still reported, and the data is delivered like that of a known
			 // type.
			 EXPECT_EQ(i.size_x, 0u);
			 EXPECT_EQ(i.size_y, 0u);
			 EXPECT_EQ(i.pixel_format, 0u);
			 EXPECT_EQ(i.timestamp, 0x1122334455667789ull);
			 EXPECT_EQ(i.payload_type, 0x8001);
		 })},
		 kOne,
		 {}},
	};
}

class StreamTest : public EngineTest,
		   public ::testing::WithParamInterface<StreamCase>
{
};

void check_block(const Delivered &d, const ExpectBlock &e)
{
	// Names the block in each failure message, as a case can check several.
	SCOPED_TRACE("block " + std::to_string(e.id));
	EXPECT_EQ(d.info.block_id, e.id);
	EXPECT_EQ(d.status, e.status);
	EXPECT_EQ(d.info.missing_packets, e.missing);
	if (e.bytes_received) {
		EXPECT_EQ(d.info.bytes_received, *e.bytes_received);
	}
	EXPECT_EQ(d.info.lost_blocks_before, e.lost_before);
	EXPECT_EQ(d.info.requested_packets, e.requested);
	EXPECT_EQ(d.info.resent_packets, e.resent);
	EXPECT_EQ(d.info.late_packets, e.late);
	for (auto [from, to] : e.intact) {
		// Keeps the comparison inside the delivered payload. A failure leaves this function only,
		// so the test goes on with the next block.
		ASSERT_LE(to, d.payload.size());
		EXPECT_TRUE(std::equal(d.payload.begin() + from,
				       d.payload.begin() + to,
				       e.source.begin() + from))
			<< "payload bytes " << from << ".." << to;
	}
	// Reserved span bytes stay zero whatever the block went through.
	for (size_t off : {50, 51, 76, 77, 78, 79, 100, 101, 102, 103})
		EXPECT_EQ(d.span[off], 0) << "span byte " << off;
	// Calling an empty std::function would throw, so cases without extra checks are skipped.
	if (e.info)
		e.info(d.info);
}

TEST_P(StreamTest, BlocksCountersAndRequests)
{
	const StreamCase &c = GetParam();
	// The engine and the packets must get the same setup, or leaders and packet ids wouldn't fit
	// the configuration.
	start(c.setup);
	feed_all(c.packets(c.setup));

	std::vector<Delivered> got = delivered();
	// Stops here on a different number of blocks, because the loop uses the same index for both
	// lists.
	ASSERT_EQ(got.size(), c.blocks.size());
	for (size_t i = 0; i < got.size(); i++)
		check_block(got[i], c.blocks[i]);
	// Compared as a whole after the full sequence, so an unexpected extra request or a count
	// charged twice fails even when every block looks right.
	EXPECT_EQ(counters(), c.counters);
	EXPECT_EQ(requests(), c.requests);
}

// The case name becomes part of the test name, so it may hold only letters, digits and underscores
// and must not occur twice.
INSTANTIATE_TEST_SUITE_P(Sequences, StreamTest,
			 ::testing::ValuesIn(stream_cases()),
			 [](const auto &tp) { return tp.param.name; });

} // namespace
} // namespace gevt
