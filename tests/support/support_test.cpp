// Self-test of the test support: the builder's byte layouts, frame
// checksums and parsing, and the pcap file format.  Anything these get
// wrong would mislead every suite that uses them.
#include <cstdio>
#include <cstring>
#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "frames.h"
#include "gvsp_builder.h"
#include "pcap.h"

namespace zqt {
namespace {

// The block id keeps 23 45 and the packet id AB CD EF. This form shows a retransmission as the
// status value 0x0100, in the first two bytes.
TEST(GvspBuilder, StandardHeaderLayout)
{
	Header h;
	h.block_id = 0x12345; // only the low 16 bits fit
	h.packet_id = 0x1ABCDEF; // only the low 24 bits fit
	h.format = fmt::multipart;
	h.retransmission = true;
	EXPECT_EQ(make_header(h),
		  (Bytes{0x01, 0x00, 0x23, 0x45, 0x07, 0xAB, 0xCD, 0xEF}));
}

// Here the status keeps its own value, and the retransmission and dropped marks share the flags
// word as 0x0003. Byte 4 is 0x80, the mark of extended ids, combined with format 8. The three
// bytes after it stay 0 because the packet id moves to the last four bytes.
TEST(GvspBuilder, ExtendedHeaderLayout)
{
	Header h;
	h.mode = IdMode::Extended;
	h.status = status::data_overrun;
	h.block_id = 0x0102030405060708ull;
	h.packet_id = 0xA0B0C0D0;
	h.format = fmt::gendc;
	h.retransmission = true;
	h.device_dropped = true;
	EXPECT_EQ(make_header(h),
		  (Bytes{0x80, 0x0D, 0x00, 0x03, 0x88, 0, 0, 0, 1, 2, 3, 4, 5,
			 6, 7, 8, 0xA0, 0xB0, 0xC0, 0xD0}));
}

TEST(GvspBuilder, LeaderFieldsByPayloadType)
{
	struct Case {
		uint16_t type;
		size_t body;
	};
	// The body length depends on the payload type alone; the unknown type 0x1234 gets the same 12
	// bytes as the types without further fields.
	const Case cases[] = {{pt::image, 36},	    {pt::extended_chunk, 36},
			      {pt::image_chunk, 36}, {pt::raw, 20},
			      {pt::jpeg, 32},	    {pt::jpeg2000_chunk, 32},
			      {pt::chunk, 12},	    {pt::multipart, 12},
			      {pt::multipart_chunk, 12}, {pt::gendc, 12},
			      {0x1234, 12}};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.type);
		Leader l;
		l.payload_type = c.type;
		l.timestamp = 0x1122334455667788ull;
		l.pixel_format = 0x01080001;
		l.size_x = 640;
		l.size_y = 480;
		l.offset_x = 3;
		l.offset_y = 4;
		l.padding_x = 5;
		l.padding_y = 6;
		l.data_size = 0x0000000100000002ull;
		l.data_format = 0xDF;
		Header h;
		h.format = fmt::generic; // the leader builder sets its own
		const Bytes p = make_leader(h, l);
		ASSERT_EQ(p.size(), 8 + c.body);
		EXPECT_EQ(p[4], fmt::leader);
		EXPECT_EQ(get_be24(&p[5]), 0u);
		const uint8_t *b = &p[8];
		EXPECT_EQ(get_be16(b + 2), c.type);
		EXPECT_EQ(get_be64(b + 4), l.timestamp);
		if (is_image_like(c.type)) {
			EXPECT_EQ(get_be32(b + 12), 0x01080001u);
			EXPECT_EQ(get_be32(b + 16), 640u);
			EXPECT_EQ(get_be32(b + 20), 480u);
			EXPECT_EQ(get_be32(b + 24), 3u);
			EXPECT_EQ(get_be32(b + 28), 4u);
			EXPECT_EQ(get_be16(b + 32), 5u);
			EXPECT_EQ(get_be16(b + 34), 6u);
		} else if (c.type == pt::raw) {
			// Offset 16 holds the low half of the 64-bit data_size, which is 2 for
			// 0x0000000100000002.
			EXPECT_EQ(get_be32(b + 16), 2u);
		} else if (is_jpeg(c.type)) {
			EXPECT_EQ(get_be64(b + 12), l.data_size);
			EXPECT_EQ(get_be32(b + 28), 0xDFu);
		} else {
			for (size_t i = 12; i < c.body; i++)
				EXPECT_EQ(b[i], 0) << i;
		}
	}
}

TEST(GvspBuilder, TrailerFieldsByPayloadType)
{
	// at4, at8 and at12 are the 32-bit words expected at those body offsets. The inputs 480, 77
	// and 99 all differ, so swapped fields show up: extended_chunk puts 77 ahead of 480,
	// image_chunk puts it after.
	struct Case {
		uint16_t type;
		size_t body;
		uint32_t at4, at8, at12;
	};
	const Case cases[] = {{pt::image, 8, 480, 0, 0},
			      {pt::image_chunk, 16, 480, 77, 99},
			      {pt::extended_chunk, 16, 77, 480, 99},
			      {pt::raw, 4, 0, 0, 0}};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.type);
		Trailer t{c.type, 480, 77, 99, 0};
		Header h;
		h.mode = IdMode::Extended;
		h.packet_id = 11;
		const Bytes p = make_trailer(h, t);
		ASSERT_EQ(p.size(), 20 + c.body);
		EXPECT_EQ(p[4], 0x80 | fmt::trailer);
		EXPECT_EQ(get_be32(&p[16]), 11u);
		const uint8_t *b = &p[20];
		EXPECT_EQ(get_be16(b + 2), c.type);
		// The raw trailer's body is only 4 bytes, so reading a word at offset 4 would run past the
		// packet.
		if (c.body >= 8) {
			EXPECT_EQ(get_be32(b + 4), c.at4);
		}
		if (c.body >= 16) {
			EXPECT_EQ(get_be32(b + 8), c.at8);
			EXPECT_EQ(get_be32(b + 12), c.at12);
		}
	}
}

TEST(GvspBuilder, PayloadSubHeaders)
{
	const Bytes data{1, 2, 3};
	Header h;
	// The multi-part sub-header is 8 bytes: two zero bytes, then the offset in 48 bits.
	const Bytes mp = make_multipart(h, 0x123456789ABCull, data);
	EXPECT_EQ(mp, (Bytes{0, 0, 0, 1, 7, 0, 0, 0, 0, 0, 0x12, 0x34, 0x56, 0x78,
			     0x9A, 0xBC, 1, 2, 3}));
	// The GenDC sub-header is 16 bytes: size, 64-bit offset, one byte from the caller and three
	// zeros. The size is written as given, 0xAABBCCDD here, although only three data bytes follow.
	const Bytes gd = make_gendc(h, GenDcInfo{0xAABBCCDD, 0x0102030405060708ull, 0x50},
				    data);
	EXPECT_EQ(gd, (Bytes{0, 0, 0, 1, 8, 0, 0, 0, 0xAA, 0xBB, 0xCC, 0xDD, 1, 2,
			     3, 4, 5, 6, 7, 8, 0x50, 0, 0, 0, 1, 2, 3}));
}

TEST(GvspBuilder, PacketChanges)
{
	Header h;
	Bytes s = make_generic(h, Bytes{9, 9});
	set_retransmission(s);
	// The mark sits in the status word of a standard packet but in the flags word of an extended
	// one, where the status must stay 0, as checked further down.
	EXPECT_EQ(get_be16(&s[0]), status::resend);
	set_retransmission(s, false);
	EXPECT_EQ(get_be16(&s[0]), 0u);
	set_format(s, 0xE);
	EXPECT_EQ(s[4], 0x0E);
	corrupt(s, 8, 0x0F);
	// corrupt flips the bits of its mask, so the byte becomes the old value XOR 0x0F.
	EXPECT_EQ(s[8], 9 ^ 0x0F);
	EXPECT_EQ(truncated(s, 5).size(), 5u);

	h.mode = IdMode::Extended;
	Bytes e = make_generic(h, {});
	set_retransmission(e);
	EXPECT_EQ(get_be16(&e[0]), 0u);
	EXPECT_EQ(get_be16(&e[2]), pflag::retransmission);
	set_format(e, fmt::none);
	// Only the low four bits hold the format; bit 7 has to survive, or the packet would no longer
	// read as extended.
	EXPECT_EQ(e[4], 0x80);
}

// Puts the data packets of a block back together the way a receiver reads
// them, so the split, the ids and the offsets are all checked at once.
Bytes reassemble(const Block &b, const BlockPackets &bp)
{
	// Starts as zeros, so a range that no packet fills differs from the payload pattern when the
	// caller compares.
	Bytes out(b.payload.size(), 0);
	const size_t hs = header_size(b.mode);
	for (size_t i = 0; i < bp.data.size(); i++) {
		const Bytes &p = bp.data[i];
		const uint32_t id = b.mode == IdMode::Standard ? get_be24(&p[5])
							       : get_be32(&p[16]);
		// Data packets count from 1, since id 0 is the leader's.
		EXPECT_EQ(id, i + 1);
		EXPECT_EQ(p[4] & 0x0F, b.packet_format);
		size_t off, data;
		if (b.packet_format == fmt::multipart) {
			// The 48-bit offset is read as 16 high and 32 low bits. The cast comes before the
			// shift because shifting a 32-bit value by 32 is undefined.
			off = static_cast<size_t>(get_be16(&p[hs + 2])) << 32 |
			      get_be32(&p[hs + 4]);
			data = hs + 8;
		} else if (b.packet_format == fmt::gendc) {
			off = get_be64(&p[hs + 4]);
			data = hs + 16;
			EXPECT_EQ(get_be32(&p[hs]), p.size() - data);
		} else {
			// Generic packets carry no offset, so it follows from the id: packet 3 with 100-byte
			// packets starts at 200.
			off = (id - 1) * b.packet_size;
			data = hs;
		}
		EXPECT_LE(off + p.size() - data, out.size());
		std::copy(p.begin() + data, p.end(), out.begin() + off);
	}
	return out;
}

TEST(GvspBuilder, BlockSplitsPayloadIntoNumberedPackets)
{
	for (IdMode mode : {IdMode::Standard, IdMode::Extended}) {
		for (uint8_t f : {fmt::generic, fmt::multipart, fmt::gendc}) {
			SCOPED_TRACE(int(f));
			Block b;
			b.mode = mode;
			b.block_id = 0x4242;
			b.width = 50;
			b.height = 21;
			// 50 x 21 one-byte pixels make 1050 bytes: ten packets of 100 and a last one of 50.
			// With the leader as id 0 and data as 1 to 11, the trailer gets id 12 and the block
			// has 13 packets.
			b.payload = pattern(1050, 7);
			b.packet_size = 100;
			b.packet_format = f;
			const BlockPackets bp = make_block(b);
			ASSERT_EQ(bp.data.size(), 11u);
			EXPECT_EQ(bp.data.back().size(), header_size(mode) +
				  (f == fmt::multipart ? 8 : f == fmt::gendc ? 16 : 0) + 50);
			EXPECT_EQ(reassemble(b, bp), b.payload);
			const size_t hs = header_size(mode);
			const Bytes &t = bp.trailer;
			EXPECT_EQ(mode == IdMode::Standard ? get_be24(&t[5]) : get_be32(&t[16]),
				  12u);
			EXPECT_EQ(get_be32(&t[hs + 4]), 21u);
			EXPECT_EQ(get_be32(&bp.leader[hs + 16]), 50u);
			EXPECT_EQ(bp.all().size(), 13u);
		}
	}
}

TEST(GvspBuilder, PatternIsSeededAndNotShortPeriodic)
{
	const Bytes a = pattern(4096, 1);
	EXPECT_NE(a, pattern(4096, 2));
	// Comparing the bytes with themselves shifted by a period finds a repeat. With a repeating
	// pattern, data placed at a wrong offset could still compare equal.
	for (size_t period : {1u, 2u, 4u, 8u, 256u, 1024u})
		EXPECT_FALSE(std::equal(a.begin(), a.end() - period, a.begin() + period))
			<< period;
}

TEST(Frames, IpChecksumMatchesKnownHeader)
{
	// A well-known example header: 192.168.0.1 -> 192.168.0.199.
	const Bytes h{0x45, 0x00, 0x00, 0x73, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11,
		      0x00, 0x00, 0xC0, 0xA8, 0x00, 0x01, 0xC0, 0xA8, 0x00, 0xC7};
	// The checksum field in bytes 10 and 11 is 0, as it must be while the sum is taken.
	EXPECT_EQ(ip_checksum(h), 0xB861);
}

TEST(Frames, BuildAndParseRoundTrip)
{
	FrameDescription s;
	s.ip_src = ipv4(192, 168, 1, 10);
	s.ip_dst = ipv4(192, 168, 1, 20);
	s.src_port = 20202;
	s.dst_port = 50010;
	s.ip_id = 0xBEEF;
	s.ttl = 7;
	s.ip_options = {0x94, 0x04, 0x00}; // router alert, padded to 4
	const Bytes payload = pattern(33);
	const Bytes f = make_frame(s, payload);
	// The three option bytes are padded to 4, so the IP header is 24 bytes, or 6 words, which is
	// the 6 in 0x46. In front of it are 14 Ethernet bytes; behind it come 8 of UDP and 33 of
	// payload.
	ASSERT_EQ(f.size(), 14u + 24 + 8 + 33);
	EXPECT_EQ(f[14], 0x46);
	const UdpFrame r = parse_udp_frame(f);
	ASSERT_EQ(r.error, "");
	EXPECT_TRUE(r.ip_checksum_ok);
	EXPECT_TRUE(r.udp_checksum_ok);
	EXPECT_EQ(r.ip_src, s.ip_src);
	EXPECT_EQ(ipv4_string(r.ip_dst), "192.168.1.20");
	EXPECT_EQ(r.ip_total_length, 24 + 8 + 33);
	EXPECT_EQ(r.ip_id, 0xBEEF);
	EXPECT_EQ(r.ttl, 7);
	EXPECT_EQ(r.udp_length, 41);
	EXPECT_EQ(r.payload, payload);

	Bytes bad = f;
	// Hits payload byte 5. The IP checksum covers the IP header alone, so only the UDP one may
	// fail.
	corrupt(bad, 14 + 24 + 8 + 5);
	EXPECT_FALSE(parse_udp_frame(bad).udp_checksum_ok);
	EXPECT_TRUE(parse_udp_frame(bad).ip_checksum_ok);
	corrupt(bad, 14 + 8); // TTL
	EXPECT_FALSE(parse_udp_frame(bad).ip_checksum_ok);

	s.udp_checksum_zero = true;
	s.more_fragments = true;
	s.fragment_offset = 3;
	const UdpFrame z = parse_udp_frame(make_frame(s, payload));
	EXPECT_EQ(z.udp_checksum, 0);
	// 0x2000 is the more-fragments bit and the low bits hold the fragment offset, 3.
	EXPECT_EQ(z.ip_frag, 0x2003);
	EXPECT_TRUE(z.ip_checksum_ok);
}

TEST(Frames, ParseResendCommandBothForms)
{
	FrameDescription s;
	s.ip_src = ipv4(10, 0, 0, 1);
	s.ip_dst = ipv4(10, 0, 0, 2);
	// The commands are spelled out byte by byte, so the parser is tested without relying on
	// make_resend_command.
	const Bytes std_cmd{0x42, 0x00, 0x00, 0x40, 0x00, 0x0C, 0x00, 0x07, 0x00, 0x00,
			    0x12, 0x34, 0, 0, 0, 5, 0, 0, 0, 9};
	ResendFrame r = parse_resend_frame(make_frame(s, std_cmd));
	ASSERT_EQ(r.error, "");
	EXPECT_FALSE(r.extended);
	EXPECT_EQ(r.key, 0x42);
	EXPECT_EQ(r.command, 0x40);
	EXPECT_EQ(r.length, 12);
	EXPECT_EQ(r.req_id, 7);
	EXPECT_EQ(r.block_id, 0x1234u);
	EXPECT_EQ(r.first_packet_id, 5u);
	EXPECT_EQ(r.last_packet_id, 9u);

	// Flag 0x10 selects the extended form: length 0x14 is 20, the 16-bit id field is 0, and the
	// block id fills the last 8 bytes.
	Bytes ext{0x42, 0x10, 0x00, 0x40, 0x00, 0x14, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 0, 1,
		  0, 0, 0, 2, 1, 2, 3, 4, 5, 6, 7, 8};
	r = parse_resend_frame(make_frame(s, ext));
	ASSERT_EQ(r.error, "");
	EXPECT_TRUE(r.extended);
	EXPECT_EQ(r.block_id, 0x0102030405060708ull);
	EXPECT_EQ(r.last_packet_id, 2u);

	// Cuts the 28-byte command in the middle of its 64-bit block id while the flag still announces
	// the extended form.
	ext.resize(24);
	EXPECT_NE(parse_resend_frame(make_frame(s, ext)).error, "");
	EXPECT_NE(parse_resend_frame(Bytes(30, 0)).error, "");
}

TEST(Pcap, FileHasEthernetHeaderAndRecords)
{
	// The process id in the name keeps test processes that run at the same time from sharing a
	// file.
	const auto path = std::filesystem::temp_directory_path() /
			  ("zqt_pcap_" + std::to_string(::getpid()) + ".pcap");
	ASSERT_TRUE(write_pcap(path.string(), {Bytes{1, 2, 3}, Bytes(60, 0xAA)}));
	std::ifstream in(path, std::ios::binary);
	const Bytes f((std::istreambuf_iterator<char>(in)), {});
	// Removed before the first assertion on the contents, so a failing test leaves no file behind.
	std::filesystem::remove(path);
	// A pcap file has a 24-byte header, and each frame follows a 16-byte record header.
	ASSERT_EQ(f.size(), 24u + 16 + 3 + 16 + 60);
	uint32_t magic, link, incl1, orig1;
	std::memcpy(&magic, &f[0], 4);
	std::memcpy(&link, &f[20], 4);
	// Two 4-byte time fields open the record header, so the stored length is at offset 8 and the
	// original length at 12; they are equal because nothing is cut off.
	std::memcpy(&incl1, &f[24 + 8], 4);
	std::memcpy(&orig1, &f[24 + 12], 4);
	EXPECT_EQ(magic, 0xA1B2C3D4u);
	EXPECT_EQ(link, 1u);
	EXPECT_EQ(incl1, 3u);
	EXPECT_EQ(orig1, 3u);
	EXPECT_EQ(f[24 + 16], 1);
	EXPECT_EQ(f.back(), 0xAA);
}

TEST(Pcap, UnwritablePathReportsFailure)
{
	// The directory does not exist, so opening fails whatever rights the test runs with.
	EXPECT_FALSE(write_pcap("/nonexistent-dir/x.pcap", {Bytes{1}}));
}

} // namespace
} // namespace zqt
