// The GVSP kit beyond what the builder's tests show: headers written in
// place over old bytes, the leader layouts that camsim sends (JPEG tick
// frequency, multi-part parts, GenDC container size), the resend command
// in both forms, and the pixel-format table.
#include <gtest/gtest.h>

#include "gvsp/frame.h"
#include "gvsp/packet.h"
#include "gvsp/pixel.h"

namespace gvsp {
namespace {

// Each buffer starts as 0xEE, so a byte that write_header skipped would keep that value and differ
// from make_header's result.
TEST(GvspKit, HeaderWrittenInPlaceOverwritesEveryByte)
{
	for (IdMode m : {IdMode::Standard, IdMode::Extended}) {
		Header h;
		h.mode = m;
		h.block_id = 0x0102030405060708ull;
		h.packet_id = 0x00ABCDEF;
		// The two headers take 8 and 20 bytes, so 24 leaves at least four filler bytes behind
		// either one to catch an overrun.
		uint8_t buf[24];
		std::fill(std::begin(buf), std::end(buf), 0xEE);
		ASSERT_EQ(write_header(buf, h), header_size(m));
		EXPECT_EQ(Bytes(buf, buf + header_size(m)), make_header(h));
		EXPECT_EQ(buf[header_size(m)], 0xEE) << "nothing written past the header";
	}
}

TEST(GvspKit, LeaderLayoutsOfJpegMultipartAndGenDc)
{
	Header h;
	Leader j;
	j.payload_type = pt::jpeg;
	j.data_size = 0x1122334455ull;
	j.tick_frequency = 1000000000ull;
	j.data_format = 7;
	Bytes p = make_leader(h, j);
	ASSERT_EQ(p.size(), 8u + 32);
	// Offsets are written as 8 header bytes plus the place in the body. The size needs more than
	// 32 bits, so a writer that dropped its high half would fail here.
	EXPECT_EQ(get_be64(&p[8 + 12]), 0x1122334455ull);
	EXPECT_EQ(get_be64(&p[8 + 20]), 1000000000ull);
	EXPECT_EQ(get_be32(&p[8 + 28]), 7u);

	Leader m;
	m.payload_type = pt::multipart;
	m.parts = {{pixel::mono8, 64, 32, 2048}, {pixel::rgb8, 16, 8, 384}};
	// The body has 16 bytes ahead of the part table and 16 per part, 48 in all; part 0 starts at
	// body offset 16 and part 1 at 32.
	m.body_size = 16 + 16 * 2;
	p = make_leader(h, m);
	ASSERT_EQ(p.size(), 8u + 48);
	EXPECT_EQ(get_be16(&p[8 + 12]), 2u);
	const uint8_t *second = &p[8 + 32];
	EXPECT_EQ(get_be32(second), pixel::rgb8);
	EXPECT_EQ(get_be32(second + 4), 16u);
	EXPECT_EQ(get_be32(second + 8), 8u);
	EXPECT_EQ(get_be32(second + 12), 384u);
	// The default body stops before the part table.
	m.body_size = 0;
	EXPECT_EQ(make_leader(h, m).size(), 8u + 12);

	Leader g;
	g.payload_type = pt::gendc;
	g.data_size = 4160;
	// The default body ends at offset 12, just where the 64-bit container size begins, so the size
	// needs a longer body.
	g.body_size = 24;
	p = make_leader(h, g);
	ASSERT_EQ(p.size(), 8u + 24);
	EXPECT_EQ(get_be64(&p[8 + 12]), 4160u);
}

TEST(GvspKit, ResendCommandBothFormsRoundTrip)
{
	struct Case {
		bool extended;
		uint64_t block;
		size_t size;
	};
	for (Case c : {Case{false, 0x1234, 20}, Case{true, 0x0102030405060708ull, 28}}) {
		SCOPED_TRACE(c.extended);
		Bytes g = make_resend_command(c.extended, 9, 1, c.block, 5, 17);
		ASSERT_EQ(g.size(), c.size);
		ResendCommand r;
		ASSERT_EQ(read_resend_command(g, r), "");
		EXPECT_EQ(r.key, gvcp::key);
		EXPECT_EQ(r.flags, c.extended ? gvcp::extended_ids : 0);
		EXPECT_EQ(r.command, gvcp::packetresend_cmd);
		// The length field leaves out the 8-byte command header: 20 - 8 = 12 in the standard form,
		// 28 - 8 = 20 in the extended one.
		EXPECT_EQ(r.length, c.size - 8);
		EXPECT_EQ(r.req_id, 9u);
		EXPECT_EQ(r.stream_channel, 1u);
		EXPECT_EQ(r.block_id, c.block);
		// An extended command leaves the 16-bit id field at 0 and carries the id only in its
		// 64-bit field.
		EXPECT_EQ(r.block_id16, c.extended ? 0u : c.block);
		EXPECT_EQ(r.first_packet_id, 5u);
		EXPECT_EQ(r.last_packet_id, 17u);
		// One byte short of its form.
		g.pop_back();
		EXPECT_NE(read_resend_command(g, r), "");
	}
}

TEST(GvspKit, PixelFormatTable)
{
	struct Case {
		uint32_t code;
		uint32_t bytes;
		const char *name;
	};
	for (Case c : {Case{pixel::mono8, 1, "Mono8"}, Case{pixel::mono10, 2, "Mono10"},
		       Case{pixel::mono12_packed, 2, nullptr}, Case{pixel::mono16, 2, "Mono16"},
		       Case{pixel::bayer_gb8, 1, nullptr}, Case{pixel::rgb8, 3, "RGB8"},
		       Case{0x01040000, 0, nullptr}}) {
		SCOPED_TRACE(c.code);
		EXPECT_EQ(pixel::bytes_per_pixel(c.code), c.bytes);
		const char *n = pixel::name_of(c.code);
		// A std::string must not be built from a null pointer, so a missing name is compared as ""
		// on both sides.
		EXPECT_EQ(n ? std::string(n) : "", c.name ? std::string(c.name) : "");
	}
	EXPECT_EQ(pixel::code_of("bayerrg8"), pixel::bayer_rg8);
	EXPECT_EQ(pixel::code_of("BGR8"), pixel::bgr8);
	// The whole name has to match; a known name with something after it finds nothing.
	EXPECT_EQ(pixel::code_of("Mono8x"), std::nullopt);
	// Stops the build if bytes_per_pixel can no longer be evaluated at compile time.
	static_assert(pixel::bytes_per_pixel(pixel::rgb8) == 3);
}

} // namespace
} // namespace gvsp
