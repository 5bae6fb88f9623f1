// Grab setup: what a GrabCommand becomes in the GrabParameter, the packet
// offset table (its size computed without wrapping), the bytes-per-pixel
// rule, and the reset of counters and reception state.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hostkernel/harness.h"
#include "qel_gev.h"
#include "zqgev_ioctl.h"

namespace
{

GrabCommand command(uint32_t payload, uint16_t packet, uint16_t extra = 0,
		    uint8_t trailer_extra = 0)
{
	// Everything not passed in stays zero, width, height and pixel format included, so a command
	// made here asks for auto geometry unless the test fills those in.
	GrabCommand c;
	std::memset(&c, 0, sizeof c);
	c.payload_size = payload;
	c.packet_size = packet;
	c.extra_packets = extra;
	c.trailer_extra = trailer_extra;
	return c;
}

struct PacketsCase {
	const char *name;
	GrabCommand cmd;
	uint32_t
		packets_per_block; // after setup and the start's trailer packet
	std::vector<uint32_t> offsets; // empty: no table (out of memory)
};

void PrintTo(const PacketsCase &c, std::ostream *os)
{
	*os << c.name;
}

class PacketsPerBlock : public ::testing::TestWithParam<PacketsCase>
{
};

TEST_P(PacketsPerBlock, SetupThenOffsetTable)
{
	const PacketsCase &c = GetParam();
	GrabParameter g{};
	gev_setup_parameters(&g, &c.cmd);
	// The count must be final before the table is built, since the table gets one entry per
	// packet. For 1000 bytes in packets of 300 with 2 extra and the trailer packet: 4 + 2 + 1 = 7.
	if (g.trailer_extra) // the start command's step
		g.packets_per_block++;
	EXPECT_EQ(g.packets_per_block, c.packets_per_block);

	// Taken before the table exists, so the comparison at the end shows that closing gives back
	// exactly what was allocated.
	const size_t live = hk::live_allocations();
	const uint32_t rc = gev_init_extra_buffers(&g);
	// An empty list stands for the failure result: return value 1 and a null table pointer. A
	// packet count of zero takes this path too.
	if (c.offsets.empty()) {
		EXPECT_EQ(rc, 1u);
		EXPECT_EQ(g.packet_offsets, nullptr);
	} else {
		// These two must stop the test, because the comparison below reads through the pointer.
		ASSERT_EQ(rc, 0u);
		ASSERT_NE(g.packet_offsets, nullptr);
		EXPECT_EQ(std::vector<uint32_t>(g.packet_offsets,
						g.packet_offsets +
							g.packets_per_block),
			  c.offsets);
	}
	// Runs after a failed setup as well, so closing must accept a null table. It also has to leave
	// the pointer null.
	gev_close_extra_buffers(&g);
	EXPECT_EQ(g.packet_offsets, nullptr);
	EXPECT_EQ(hk::live_allocations(), live);
}

// Payload division rounds up: 1000 / 300 leaves 100 bytes, which need a fourth packet, while 900 /
// 300 is exactly 3. With packet size 0 there is nothing to divide by; a payload then counts as one
// packet and no payload as none. In the last case 0xFFFFFFFF one-byte packets plus 1 extra wrap to
// 0.
INSTANTIATE_TEST_SUITE_P(
	Commands, PacketsPerBlock,
	::testing::Values(
		PacketsCase{"RemainderAddsAPacket",
			    command(1000, 300),
			    4,
			    {0, 300, 600, 900}},
		PacketsCase{"ExactFit", command(900, 300), 3, {0, 300, 600}},
		PacketsCase{"ExtraAndTrailerPackets",
			    command(1000, 300, 2, 1),
			    7,
			    {0, 300, 600, 900, 1200, 1500, 1800}},
		PacketsCase{"PacketSizeZero", command(1000, 0), 1, {0}},
		PacketsCase{"PacketSizeZeroNoPayload", command(0, 0), 0, {}},
		PacketsCase{"ExtraOnly", command(0, 500, 2), 2, {0, 500}},
		// The count is 32-bit and wraps, like the offsets.
		PacketsCase{"CountWraps", command(0xFFFFFFFF, 1, 1), 0, {}}),
	[](const auto &tp) { return std::string(tp.param.name); });

TEST(OffsetTable, RunningSumWrapsAt32Bits)
{
	GrabParameter g{};
	GrabCommand c = command(0xFFFFFFFF, 0xFFFF, 2);
	gev_setup_parameters(&g, &c);
	// 0xFFFFFFFF is exactly 65537 x 65535, so there is no remainder packet, and the 2 extra
	// packets make 65539.
	ASSERT_EQ(g.packets_per_block, 65539u);
	ASSERT_EQ(gev_init_extra_buffers(&g), 0u);
	EXPECT_EQ(g.packet_offsets[1], 0xFFFFu);
	// This is the last offset that still fits in 32 bits, 0xFFFFFFFF. The next entry is the first
	// to wrap.
	EXPECT_EQ(g.packet_offsets[65537], 65537u * 0xFFFFu);
	EXPECT_EQ(g.packet_offsets[65538], 65534u) << "65538 x 65535 mod 2^32";
	gev_close_extra_buffers(&g);
}

TEST(OffsetTable, HugePacketCountIsAskedForInFullNotWrapped)
{
	// 0x40000001 entries are 4 GiB + 4 bytes; a 32-bit size would ask for
	// 4 bytes and then write a billion entries past them.  In softirq
	// context the allocator refuses anything that large outright.
	GrabParameter g{};
	// The fields are set by hand, without the setup step, because the test is about the table's
	// size alone.
	g.packet_size = 1000;
	g.packets_per_block = 0x40000001;
	const size_t live = hk::live_allocations();
	{
		// The scope covers just the call under test and ends before the checks.
		hk::SoftirqScope softirq;
		EXPECT_EQ(gev_init_extra_buffers(&g), 1u);
	}
	EXPECT_EQ(g.packet_offsets, nullptr);
	EXPECT_EQ(hk::live_allocations(), live);
}

TEST(OffsetTable, OutOfMemory)
{
	GrabParameter g{};
	g.packet_size = 1000;
	g.packets_per_block = 10;
	hk::fail_allocations(0, 2); // kmalloc and its vmalloc fallback
	EXPECT_EQ(gev_init_extra_buffers(&g), 1u);
	// Failure injection has to be off again before anything else allocates.
	hk::fail_allocations(0, 0);
	EXPECT_EQ(g.packet_offsets, nullptr);
	gev_close_extra_buffers(&g); // nothing to free, allowed
	EXPECT_EQ(g.packet_offsets, nullptr);
}

TEST(GrabSetup, TakesOverTheCommand)
{
	GrabCommand c = command(307200, 1400, 0, 1);
	c.width = 640;
	c.height = 480;
	c.pixel_format = 0x01080001;
	c.resend_enabled = 3;
	c.packet_resend_count = 77;
	GrabParameter g{};
	// A marker value: setup fills a record that already holds other state, and this field must
	// come through unchanged.
	g.buffer_count = 9; // not the setup's to touch
	gev_setup_parameters(&g, &c);
	EXPECT_EQ(g.width, 640u);
	EXPECT_EQ(g.height, 480u);
	EXPECT_EQ(g.pixel_format, 0x01080001u);
	EXPECT_EQ(g.payload_size, 307200u);
	EXPECT_EQ(g.packet_size, 1400);
	EXPECT_EQ(g.resend_enabled, 3);
	EXPECT_EQ(g.packet_resend_count, 77u);
	EXPECT_EQ(g.trailer_extra, 1);
	// 219 packets carry 306600 of the 307200 bytes, and the other 600 need one more. trailer_extra
	// is copied but not yet counted.
	EXPECT_EQ(g.packets_per_block, 220u)
		<< "the trailer packet is the start's";
	EXPECT_EQ(g.auto_geometry, 0);
	EXPECT_EQ(g.buffer_count, 9);
}

TEST(GrabSetup, AutoGeometryOnlyWhenAllThreeAreZero)
{
	struct Case {
		uint32_t w, h, pf;
		uint8_t expect;
	};
	// One case has all three at zero and the other three each have a single field set, so a rule
	// that looked at only one or two of the fields would fail here.
	for (Case k : {Case{0, 0, 0, 1}, Case{0, 480, 0, 0}, Case{640, 0, 0, 0},
		       Case{0, 0, 0x01080001, 0}}) {
		GrabCommand c = command(1000, 100);
		c.width = k.w;
		c.height = k.h;
		c.pixel_format = k.pf;
		GrabParameter g{};
		// Starting from 7, neither expected value can be left over: setup has to write the 0 as
		// well as the 1.
		g.auto_geometry = 7;
		gev_setup_parameters(&g, &c);
		EXPECT_EQ(g.auto_geometry, k.expect)
			<< k.w << " x " << k.h << " pf " << k.pf;
	}
}

TEST(BytesPerPixel, PixelSizeByteDecidesOverItsWholeRange)
{
	for (uint32_t bits = 0; bits < 256; bits++) {
		// Whole bytes are counted by rounding down, except that 9 to 15 bits take two bytes. So 12
		// bits give 2, but 4 bits give 0 and 17 bits give 2.
		uint32_t expect = bits >= 9 && bits <= 15 ? 2 : bits / 8;
		// The other bytes of the code play no part.
		for (uint32_t rest : {0x00000000u, 0xFF00FFFFu, 0x01000001u})
			EXPECT_EQ(gev_decodeBytesPerPixel(rest | bits << 16),
				  expect)
				<< "pixel size " << bits;
	}
	// Worked codes: the byte 0x08 is 8 bits and gives 1, 0x0C is 12 bits and gives 2, 0x30 is 48
	// bits and gives 6. Below 8 bits the result is 0, so a caller can't divide by it unchecked.
	EXPECT_EQ(gev_decodeBytesPerPixel(0x01080001), 1u);
	EXPECT_EQ(gev_decodeBytesPerPixel(0x010C0006), 2u);
	EXPECT_EQ(gev_decodeBytesPerPixel(0x01100007), 2u);
	EXPECT_EQ(gev_decodeBytesPerPixel(0x02180014), 3u);
	EXPECT_EQ(gev_decodeBytesPerPixel(0x02200016), 4u);
	EXPECT_EQ(gev_decodeBytesPerPixel(0x02300033), 6u);
	EXPECT_EQ(gev_decodeBytesPerPixel(0x01040000), 0u);
}

TEST(GrabReset, CountersStartAfreshOthersKeepTheirValue)
{
	GrabParameter g;
	// The fill makes every field nonzero, so a field the reset leaves out can be told from one it
	// clears.
	std::memset(&g, 0xA5, sizeof g);
	gev_init_grab_counters(&g);
	EXPECT_EQ(g.lost_blocks, 0u);
	EXPECT_EQ(g.lost_packets, 0u);
	EXPECT_EQ(g.block_count, 0u);
	EXPECT_EQ(g.device_dropped_blocks, 0u);
	EXPECT_EQ(g.dropped_block_id, 0u);
	EXPECT_EQ(g.dropped_blocks, 0u);
	// The one counter field that restarts at 1 instead of 0.
	EXPECT_EQ(g.device_drop_base, 1u);
	EXPECT_EQ(g.expected_block_id, 0xA5A5A5A5A5A5A5A5ull);
	EXPECT_EQ(g.payload_size, 0xA5A5A5A5u);
}

TEST(GrabReset, ReceptionStateIsLearnedAgain)
{
	GrabParameter g;
	std::memset(&g, 0xA5, sizeof g);
	ResendPacketParameter r;
	std::memset(&r, 0xA5, sizeof r);
	// The link has to be set after the fill and before the call: the reset writes through it, and
	// the fill pattern is no usable address.
	g.resend = &r;
	gev_init_grab_parameters(&g);
	EXPECT_EQ(g.block_id, 0u);
	EXPECT_EQ(g.last_block_id, 0u);
	EXPECT_EQ(g.current, nullptr);
	EXPECT_EQ(g.pending, nullptr);
	EXPECT_EQ(g.lookahead, nullptr);
	// Until a packet shows the mode, the record holds the standard form's values: an 8-byte header
	// and a 16-bit block id mask.
	EXPECT_EQ(g.id_mode, BLOCK_ID_UNKNOWN);
	EXPECT_EQ(g.header_size, 8);
	EXPECT_EQ(g.block_id_mask, 0xFFFFu);
	EXPECT_EQ(g.expected_block_id, 0u);
	EXPECT_EQ(g.variable_size, 0);
	// Request ids start at 1, in line with the rule that 0 is skipped when they wrap.
	EXPECT_EQ(r.req_id, 1);
	EXPECT_EQ(r.src_port, 0xA5A5) << "the ports are the start's";
	EXPECT_EQ(g.lost_blocks, 0xA5A5A5A5u) << "counters are reset apart";

	g.resend = nullptr; // a record without a resend link is allowed
	gev_init_grab_parameters(&g);
	EXPECT_EQ(g.id_mode, BLOCK_ID_UNKNOWN);
}

} // namespace
