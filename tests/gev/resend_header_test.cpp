// The GVCP PACKETRESEND_CMD bytes, the request record and the request id.
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "qel_gev.h"

namespace
{

using Bytes = std::vector<uint8_t>;

// 40 bytes of 0xCC around the command, to see what it writes.
Bytes build(ResendPacketParameter &r, uint64_t block, uint32_t first,
	    uint32_t last, uint8_t mode)
{
	// The area is larger than the longest form checked here, 28 bytes, so a command that runs on
	// too far still lands inside it and shows up as changed 0xCC bytes.
	Bytes area(40, 0xCC);
	gev_set_resend_packet_header(area.data(), &r, block, first, last, mode);
	return area;
}

ResendPacketParameter record(uint16_t req_id)
{
	ResendPacketParameter r;
	std::memset(&r, 0, sizeof r);
	r.src_port = 50000;
	r.dst_port = 3956;
	r.stream_channel = 7;
	r.req_id = req_id;
	return r;
}

TEST(ResendCommand, StandardForm)
{
	ResendPacketParameter r = record(1);
	Bytes area = build(r, 0x1234, 5, 9, BLOCK_ID_16);
	// In order: key and flags, command 0x0040, length 0x000C, request id 1, channel 0, block id,
	// first and last packet, high byte first. The length leaves out the 8-byte header: 20 - 8 =
	// 12.
	const Bytes expect = {0x42, 0x00, 0x00, 0x40, 0x00, 0x0C, 0x00,
			      0x01, 0x00, 0x00, 0x12, 0x34, 0x00, 0x00,
			      0x00, 0x05, 0x00, 0x00, 0x00, 0x09};
	EXPECT_EQ(Bytes(area.begin(), area.begin() + 20), expect);
	EXPECT_EQ(Bytes(area.begin() + 20, area.end()), Bytes(20, 0xCC))
		<< "the standard command is 20 bytes";
	// The command carries the id found in the record, and the record is then moved on for the next
	// call.
	EXPECT_EQ(r.req_id, 2);
	// The record came in with channel 7, yet both the record and the command's channel bytes end
	// as 0.
	EXPECT_EQ(r.stream_channel, 0);
	EXPECT_EQ(r.block_id, 0x1234u);
	EXPECT_EQ(r.first_packet_id, 5u);
	EXPECT_EQ(r.last_packet_id, 9u);
	EXPECT_EQ(r.src_port, 50000);
	EXPECT_EQ(r.dst_port, 3956);

	area = build(r, 0x1234, 5, 9, BLOCK_ID_16);
	EXPECT_EQ(area[6], 0x00);
	EXPECT_EQ(area[7], 0x02);
	EXPECT_EQ(r.req_id, 3);
}

TEST(ResendCommand, StandardFormCarriesTheLow16BitsOfTheBlockId)
{
	ResendPacketParameter r = record(1);
	Bytes area = build(r, 0x123456789ABCull, 0x01020304, 0xA0B0C0D0,
			   BLOCK_ID_16);
	// Of 0x123456789ABC only 0x9ABC fits the 16-bit field, while the record keeps the whole id.
	EXPECT_EQ(area[10], 0x9A);
	EXPECT_EQ(area[11], 0xBC);
	EXPECT_EQ(Bytes(area.begin() + 12, area.begin() + 20),
		  (Bytes{0x01, 0x02, 0x03, 0x04, 0xA0, 0xB0, 0xC0, 0xD0}));
	EXPECT_EQ(r.block_id, 0x123456789ABCull);
}

TEST(ResendCommand, ExtendedForm)
{
	// An unknown id mode must give the same bytes as the 64-bit mode. The flag byte is 0x10, the
	// length is 28 - 8 = 0x14, the 16-bit block field stays zero, and the full id follows the
	// packet range.
	for (uint8_t mode : {uint8_t(BLOCK_ID_64), uint8_t(BLOCK_ID_UNKNOWN)}) {
		SCOPED_TRACE(int(mode));
		ResendPacketParameter r = record(0x0102);
		Bytes area = build(r, 0x0102030405060708ull, 1, 1, mode);
		const Bytes expect = {0x42, 0x10, 0x00, 0x40, 0x00, 0x14, 0x01,
				      0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
				      0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x01,
				      0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
		EXPECT_EQ(Bytes(area.begin(), area.begin() + 28), expect);
		EXPECT_EQ(Bytes(area.begin() + 28, area.end()),
			  Bytes(12, 0xCC));
		EXPECT_EQ(r.req_id, 0x0103);
	}
}

TEST(ResendCommand, RequestIdSkipsZero)
{
	// 0xFFFF itself is still sent. The plain increment would give 0, so the record goes on with 1.
	ResendPacketParameter r = record(0xFFFF);
	Bytes area = build(r, 1, 0, 0, BLOCK_ID_16);
	EXPECT_EQ(area[6], 0xFF);
	EXPECT_EQ(area[7], 0xFF);
	EXPECT_EQ(r.req_id, 1);
	build(r, 1, 0, 0, BLOCK_ID_16);
	EXPECT_EQ(r.req_id, 2);
}

} // namespace
