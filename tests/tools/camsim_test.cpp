// camsim's packets decode as a receiver reads them, its impairments follow
// the seed, and it answers resend commands in both forms.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <deque>
#include <map>

#include "camsim/camsim.h"
#include "camsim/udp_transport.h"
#include "gvsp/bytes.h"

namespace {

using camsim::Bytes;
using camsim::Payload;


// A receiver's reading of one GVSP packet, written from the packet layouts
// independently of camsim.
struct Decoded {
	bool extended;
	uint16_t status, flags;
	uint8_t format;
	uint64_t block_id;
	uint32_t packet_id;
	// Points into the packet given to decode(), so it is valid only as long as those bytes live;
	// the other fields are copies.
	const uint8_t *body;
	size_t body_len;
};

// Both header forms keep the format in the low half of byte 4 and the extended mark in its top
// bit, so that byte is read before anything else. The standard header is 8 bytes with a 16-bit
// block id in bytes 2 and 3; the extended one is 20 bytes, uses those two bytes for flags, and
// carries a 64-bit block id at 8 and a 32-bit packet id at 16.
Decoded decode(const Bytes &p)
{
	Decoded d{};
	// at() throws on a packet shorter than five bytes, so the empty result of a receive that timed
	// out fails the test here.
	d.extended = (p.at(4) & 0x80) != 0;
	d.status = gvsp::get_be16(&p[0]);
	d.format = p[4] & 0x0F;
	size_t h = d.extended ? 20 : 8;
	if (d.extended) {
		d.flags = gvsp::get_be16(&p[2]);
		d.block_id = gvsp::get_be64(&p.at(8));
		d.packet_id = gvsp::get_be32(&p.at(16));
	} else {
		d.block_id = gvsp::get_be16(&p[2]);
		// The 32-bit read starts at the format byte, so the mask drops it: 03 00 00 02 is format
		// 3, packet 2.
		d.packet_id = gvsp::get_be32(&p[4]) & 0xFFFFFF;
	}
	d.body = p.data() + h;
	d.body_len = p.size() - h;
	return d;
}

// Puts a block back together from its data packets by the placement rule
// of each packet format.
Bytes reassemble(const std::vector<camsim::Packet> &pk, size_t size, uint32_t packet_size)
{
	// A byte that no packet covers keeps this filler, so a hole shows up in the comparison with
	// the payload unless the payload has 0xEE there. Leaders and trailers match no branch below
	// and are skipped.
	Bytes out(size, 0xEE);
	for (const camsim::Packet &p : pk) {
		Decoded d = decode(p.bytes);
		// These packets carry no offset; the place follows from the id. Data starts at id 1, so
		// with 100-byte packets id 4 goes to offset 300.
		if (d.format == 3) {
			std::copy(d.body, d.body + d.body_len,
				  out.begin() + long(d.packet_id - 1) * packet_size);
		} else if (d.format == 7) {
			// The offset has 48 bits: the upper 16 at byte 2 of the body and the lower 32 at byte
			// 4. The data follows after 8 bytes.
			uint64_t off = uint64_t(gvsp::get_be16(d.body + 2)) << 32 | gvsp::get_be32(d.body + 4);
			std::copy(d.body + 8, d.body + d.body_len, out.begin() + long(off));
		} else if (d.format == 8) {
			// Here the body states its own data length and a 64-bit offset in a 16-byte prefix.
			// The length is checked against what arrived before it is used for the copy.
			uint32_t n = gvsp::get_be32(d.body);
			uint64_t off = gvsp::get_be64(d.body + 4);
			EXPECT_EQ(n, d.body_len - 16);
			std::copy(d.body + 16, d.body + 16 + n, out.begin() + long(off));
		}
	}
	return out;
}

// The numbers in many tests come from here: 64 x 6 pixels of one byte are 384 bytes, sent as three
// packets of 100 and one of 84. With leader and trailer a block is 6 packets, with ids 0 to 5.
camsim::StreamConfig small(Payload p)
{
	camsim::StreamConfig s;
	s.payload = p;
	s.width = 64;
	s.height = 6;
	s.packet_size = 100;
	return s;
}

TEST(CamsimPackets, StandardImageBlock)
{
	camsim::Generator g(small(Payload::image));
	camsim::Block b = g.block(5);
	auto pk = g.packets(b);
	ASSERT_EQ(pk.size(), 1 + 4 + 1u); // 384 bytes in packets of 100

	Decoded l = decode(pk[0].bytes);
	EXPECT_FALSE(l.extended);
	EXPECT_EQ(l.format, 1);
	EXPECT_EQ(l.block_id, 5u);
	EXPECT_EQ(l.packet_id, 0u);
	ASSERT_GE(l.body_len, 36u);
	EXPECT_EQ(gvsp::get_be16(l.body + 2), 0x0001);
	EXPECT_EQ(gvsp::get_be64(l.body + 4), b.timestamp);
	EXPECT_EQ(gvsp::get_be32(l.body + 12), camsim::pixel::mono8);
	EXPECT_EQ(gvsp::get_be32(l.body + 16), 64u);
	EXPECT_EQ(gvsp::get_be32(l.body + 20), 6u);
	EXPECT_EQ(gvsp::get_be16(l.body + 32), 0);

	for (uint32_t i = 1; i <= 4; i++) {
		Decoded d = decode(pk[i].bytes);
		EXPECT_EQ(d.format, 3);
		EXPECT_EQ(d.packet_id, i);
		EXPECT_EQ(d.body_len, i < 4 ? 100u : 84u);
	}
	Decoded t = decode(pk[5].bytes);
	EXPECT_EQ(t.format, 2);
	EXPECT_EQ(t.packet_id, 5u); // the id after the last data packet
	EXPECT_EQ(gvsp::get_be16(t.body + 2), 0x0001);
	EXPECT_EQ(gvsp::get_be32(t.body + 4), 6u);

	EXPECT_EQ(reassemble(pk, b.payload.size(), 100), b.payload);
	// The pattern: each pixel from its block id and position.
	EXPECT_EQ(b.payload[2 * 64 + 7], camsim::image_byte(5, 7, 2, 0));
	// Neighbouring blocks must differ, or data mixed up between them would go unseen.
	EXPECT_NE(g.block(6).payload, b.payload);
}

TEST(CamsimPackets, ExtendedHeaderCarries64BitIds)
{
	camsim::StreamConfig s = small(Payload::raw);
	s.extended_ids = true;
	// Needs more than 32 bits: an id cut to its low half would read back as 2 and fail below.
	s.first_block_id = 0x100000002ull;
	camsim::Generator g(s);
	auto pk = g.packets(g.block(s.first_block_id));
	for (const auto &p : pk) {
		Decoded d = decode(p.bytes);
		EXPECT_TRUE(d.extended);
		EXPECT_EQ(d.block_id, 0x100000002ull);
		EXPECT_EQ(d.flags, 0);
		// The standard form keeps its packet id in these three bytes; in the extended form they
		// stay zero, as the id has moved to byte 16.
		EXPECT_EQ(p.bytes[5] | p.bytes[6] | p.bytes[7], 0);
	}
	EXPECT_EQ(decode(pk.back().bytes).packet_id, pk.size() - 1);
	// Block id 0 is skipped when the counter wraps, in either width: the id after the highest one
	// is 1.
	EXPECT_EQ(g.next_id(0xFFFFFFFFFFFFFFFFull), 1u);
	camsim::Generator std16(small(Payload::image));
	EXPECT_EQ(std16.next_id(0xFFFF), 1u);
	EXPECT_EQ(std16.next_id(7), 8u);
}

// type is the payload type the leader announces, format the packet format of the data packets.
// They are separate: four of the six types share format 3.
struct TypeRow {
	Payload payload;
	uint16_t type;
	uint8_t format;
};

class CamsimPayload : public ::testing::TestWithParam<TypeRow> {};

// Every payload type: the leader's type and size fields, the packet
// format, and the data that reassembles into the block.
TEST_P(CamsimPayload, DecodesIntoTheBlock)
{
	const TypeRow &r = GetParam();
	camsim::StreamConfig s = small(r.payload);
	s.parts = 3;
	camsim::Generator g(s);
	for (uint64_t id : {1u, 2u, 77u}) {
		camsim::Block b = g.block(id);
		auto pk = g.packets(b);
		Decoded l = decode(pk.front().bytes);
		EXPECT_EQ(gvsp::get_be16(l.body + 2), r.type);
		// The bounds leave out the first and last packet, since leader and trailer have formats of
		// their own.
		for (size_t i = 1; i + 1 < pk.size(); i++)
			EXPECT_EQ(decode(pk[i].bytes).format, r.format);
		// Upper limits, not equalities: the size of a JPEG block changes with its id, while the
		// configuration gives one size and packet count for the whole stream.
		EXPECT_LE(pk.size() - 2, s.max_data_packets());
		EXPECT_LE(b.payload.size(), s.payload_size());
		EXPECT_EQ(reassemble(pk, b.payload.size(), s.packet_size), b.payload);
		// No padding is set here, so a reader gets the payload unchanged; PaddingIsSentAndNotRead
		// covers the case where the two differ.
		EXPECT_EQ(g.expected_read(id), b.payload);
		switch (r.payload) {
		case Payload::raw:
			EXPECT_EQ(gvsp::get_be64(l.body + 12), b.payload.size());
			// Offset 16 is the lower half of the 64-bit size at offset 12, so for a size below 4
			// GiB a reader taking only 32 bits gets the same number.
			EXPECT_EQ(gvsp::get_be32(l.body + 16), b.payload.size()); // as 32 bits
			break;
		case Payload::jpeg:
			EXPECT_EQ(gvsp::get_be64(l.body + 12), b.payload.size());
			// FF D8 opens a JPEG image and FF D9 closes it, so these bytes show that the blob is
			// whole at both ends.
			EXPECT_EQ(b.payload[0], 0xFF);
			EXPECT_EQ(b.payload[1], 0xD8);
			EXPECT_EQ(b.payload.back(), 0xD9);
			break;
		case Payload::image_chunk: {
			Decoded t = decode(pk.back().bytes);
			EXPECT_EQ(gvsp::get_be32(t.body + 8), b.payload.size()); // chunk length
			size_t img = 64 * 6;
			// A chunk's id and length follow its data, so the image's length lies 4 bytes behind
			// the 384 image bytes. The last 4 bytes of the payload are the length of the last
			// chunk, from which a reader can walk backwards.
			EXPECT_EQ(gvsp::get_be32(&b.payload[img + 4]), img); // image chunk tag
			EXPECT_EQ(gvsp::get_be32(&b.payload[b.payload.size() - 4]), s.chunk_size);
			break;
		}
		case Payload::multipart:
			// Each part starts in a packet of its own: 4 packets a part.
			EXPECT_EQ(pk.size() - 2, 12u);
			// Three parts of 384 bytes are 1152 bytes, which take 12 packets of 100 even when sent
			// without a break, so starting each part afresh costs none extra.
			EXPECT_EQ(s.extra_packets(), 12u - 12u);
			EXPECT_EQ(b.parts.size(), 3u);
			break;
		case Payload::gendc:
			EXPECT_EQ(std::string(b.payload.begin(), b.payload.begin() + 4), "GNDC");
			break;
		default:
			break;
		}
	}
}

INSTANTIATE_TEST_SUITE_P(
	Types, CamsimPayload,
	::testing::Values(TypeRow{Payload::image, 0x0001, 3}, TypeRow{Payload::image_chunk, 0x4001, 3},
			  TypeRow{Payload::raw, 0x0002, 3}, TypeRow{Payload::jpeg, 0x0006, 3},
			  TypeRow{Payload::multipart, 0x000A, 7}, TypeRow{Payload::gendc, 0x000B, 8}),
	[](const auto &row) { return std::string(camsim::payload_name(row.param.payload)); });

// extra_packets() is how many more packets the parts need than the same bytes would without a
// break. Each part ends with a packet of its own that may be partly empty, and those gaps can add
// up to a whole packet.
TEST(CamsimPackets, MultipartNeedsExtraPacketsWhenPartsDoNotFillPackets)
{
	camsim::StreamConfig s = small(Payload::multipart);
	s.width = 50; // 300-byte parts: 3 packets each, 9 for 900 bytes
	s.parts = 3;
	s.packet_size = 110;
	EXPECT_EQ(s.payload_size(), 900u);
	EXPECT_EQ(s.max_data_packets(), 9u);
	EXPECT_EQ(s.extra_packets(), 9u - 9u);
	// A 300-byte part fits exactly three packets, so packet_size counts the data alone; if the
	// 8-byte prefix of multipart packets came out of it, each part would need four.
	s.packet_size = 100;
	EXPECT_EQ(s.max_data_packets(), 9u);
	EXPECT_EQ(s.extra_packets(), 0u);
	s.packet_size = 120; // 3 per part but ceil(900 / 120) = 8
	EXPECT_EQ(s.max_data_packets(), 9u);
	EXPECT_EQ(s.extra_packets(), 1u);
}

TEST(CamsimPackets, PaddingIsSentAndNotRead)
{
	camsim::StreamConfig s = small(Payload::image);
	s.padding_x = 4;
	s.padding_y = 10;
	camsim::Generator g(s);
	camsim::Block b = g.block(3);
	// Each line goes out as 64 + 4 bytes and the block ends with 10 more: 6 * 68 + 10 = 418. The
	// reader gets 384.
	EXPECT_EQ(b.payload.size(), 6u * 68 + 10);
	Bytes r = g.expected_read(3);
	ASSERT_EQ(r.size(), 6u * 64);
	for (uint32_t y = 0; y < 6; y++)
		EXPECT_EQ(r[y * 64 + 9], camsim::image_byte(3, 9, y, 0));
	auto pk = g.packets(b);
	Decoded l = decode(pk.front().bytes);
	EXPECT_EQ(gvsp::get_be16(l.body + 32), 4);
	EXPECT_EQ(gvsp::get_be16(l.body + 34), 10);
}

TEST(CamsimConfig, RefusesWhatCannotBeStreamed)
{
	camsim::StreamConfig s;
	s.packet_size = 0;
	EXPECT_FALSE(s.problems().empty());
	// Back to the defaults before each case, so that only the field set next can cause the
	// refusal. The last line of the test shows that the defaults alone raise no problem.
	s = camsim::StreamConfig{};
	s.pixel_format = 0x01040000;
	EXPECT_FALSE(s.problems().empty());
	s = camsim::StreamConfig{};
	s.first_block_id = 0x10000; // beyond 16-bit ids
	EXPECT_FALSE(s.problems().empty());
	camsim::Impairments im;
	im.loss = 1.5;
	EXPECT_EQ(im.problems().size(), 1u);
	EXPECT_TRUE(camsim::StreamConfig{}.problems().empty());
}

// ---- Resend commands -------------------------------------------------------

TEST(CamsimResend, ParsesBothForms)
{
	// An 8-byte header with key, flags, command 0x0040, length and request id, then the block id
	// 0x1234 and the first and last packet id. The length leaves out the header: 0x0C is 12 of the
	// 20 bytes.
	const Bytes std_cmd = {0x42, 0x00, 0x00, 0x40, 0x00, 0x0C, 0x00, 0x01, 0x00, 0x00,
			       0x12, 0x34, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0x09};
	auto r = camsim::parse_resend(std_cmd);
	ASSERT_TRUE(r);
	EXPECT_FALSE(r->extended);
	EXPECT_EQ(r->req_id, 1);
	EXPECT_EQ(r->block_id, 0x1234u);
	EXPECT_EQ(r->first, 5u);
	EXPECT_EQ(r->last, 9u);
	EXPECT_EQ(camsim::make_resend(*r), std_cmd);

	// The extended form sets the flag 0x10 and puts the 64-bit block id behind the packet range.
	// The length grows to 0x14, which is 20 of the 28 bytes, and the place of the 16-bit id stays
	// zero.
	const Bytes ext = {0x42, 0x10, 0x00, 0x40, 0x00, 0x14, 0x00, 0x07, 0x00, 0x00,
			   0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01,
			   0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
	r = camsim::parse_resend(ext);
	ASSERT_TRUE(r);
	EXPECT_TRUE(r->extended);
	EXPECT_EQ(r->block_id, 0x0102030405060708ull);
	EXPECT_EQ(r->first, 1u);
	EXPECT_EQ(camsim::make_resend(*r), ext);

	// Each refused command is a fresh copy with one byte changed, so one case cannot hide another.
	Bytes bad = std_cmd;
	bad[0] = 0x43; // key
	EXPECT_FALSE(camsim::parse_resend(bad));
	bad = std_cmd;
	bad[3] = 0x41; // another command
	EXPECT_FALSE(camsim::parse_resend(bad));
	bad = std_cmd;
	bad[5] = 0x14; // extended length without the flag
	EXPECT_FALSE(camsim::parse_resend(bad));
	// Cut to 24 bytes while its length field still promises 28 in all: the field has to match what
	// arrived.
	EXPECT_FALSE(camsim::parse_resend(Bytes(ext.begin(), ext.begin() + 24)));
}

// Stands in for the network: packets pile up in sent until a test clears them, and commands are
// handed out in the order they were queued. An empty queue answers at once, whatever the timeout,
// which lets service() finish after it has handled all that is waiting.
struct Loopback final : camsim::Transport {
	std::vector<Bytes> sent;
	std::deque<Bytes> commands;
	void send(std::span<const uint8_t> g) override { sent.emplace_back(g.begin(), g.end()); }
	std::optional<Bytes> receive_command(std::chrono::milliseconds) override
	{
		if (commands.empty())
			return std::nullopt;
		Bytes b = commands.front();
		commands.pop_front();
		return b;
	}
};

struct ResendRow {
	const char *name;
	bool extended;
};

class CamsimAnswers : public ::testing::TestWithParam<ResendRow> {};

TEST_P(CamsimAnswers, WithTheRequestedPacketsFlaggedAsRetransmissions)
{
	camsim::StreamConfig s = small(Payload::image);
	s.extended_ids = GetParam().extended;
	if (s.extended_ids)
		s.first_block_id = 0x1000000AAull;
	Loopback net;
	camsim::Camera cam(s, {}, net);
	uint64_t id = cam.send_block();
	ASSERT_EQ(net.sent.size(), 6u);
	// Kept before sent is cleared, as the resent packets are compared with these originals.
	std::vector<Bytes> first = net.sent;
	net.sent.clear();

	camsim::ResendRequest r;
	r.extended = s.extended_ids;
	// A standard command has room for 16 bits of the block id only.
	r.block_id = s.extended_ids ? id : (id & 0xFFFF);
	r.first = 2;
	r.last = 3;
	net.commands.push_back(camsim::make_resend(r));
	// The range includes both ends, so first equal to last asks for one packet, and 0 is the
	// leader's id.
	r.first = r.last = 0; // the leader
	net.commands.push_back(camsim::make_resend(r));
	cam.service();

	ASSERT_EQ(net.sent.size(), 3u);
	// Answers follow the order of the commands, not of the ids: the leader was asked for last.
	const uint32_t want_ids[] = {2, 3, 0};
	for (size_t i = 0; i < 3; i++) {
		Decoded d = decode(net.sent[i]);
		EXPECT_EQ(d.packet_id, want_ids[i]);
		// A resent packet is marked in a place that depends on the form: bit 0 of the flags in the
		// extended header, and the status word in the standard one, which has no flags.
		if (s.extended_ids) {
			EXPECT_EQ(d.flags, 0x0001);
			EXPECT_EQ(d.status, 0);
		} else {
			EXPECT_EQ(d.status, 0x0100);
		}
		// Otherwise the very packet sent first.
		Bytes a = net.sent[i], b = first[want_ids[i]];
		// The first four bytes hold the status and the flags or block id, where the resend mark
		// sits. They are blanked in both copies; from byte 4 on the packets must be identical.
		a[0] = a[1] = a[2] = a[3] = b[0] = b[1] = b[2] = b[3] = 0;
		EXPECT_EQ(a, b);
	}
	camsim::Counters c = cam.counters();
	EXPECT_EQ(c.resend_commands, 2u);
	EXPECT_EQ(c.packets_resent, 3u);
	EXPECT_EQ(c.unavailable, 0u);

	// A block it no longer holds, a range past the trailer, not a resend.
	r.block_id = r.block_id + 5;
	r.first = 1;
	r.last = 2;
	net.commands.push_back(camsim::make_resend(r));
	r.block_id -= 5;
	r.first = 4;
	r.last = 1000;
	net.commands.push_back(camsim::make_resend(r));
	// Command 0x0080 is no resend, so it must be counted apart and answered with no stream packet.
	net.commands.push_back(Bytes{0x42, 0x01, 0x00, 0x80, 0x00, 0x00, 0x00, 0x02});
	net.sent.clear();
	cam.service();
	// c is a copy taken earlier, so the counters are read again; they run on from the first round.
	c = cam.counters();
	// Counts commands, not packets: one asked for two packets of a block not held, the other for
	// ids 4 to 1000, and together they make 2. The second is still served as far as the block
	// reaches.
	EXPECT_EQ(c.unavailable, 2u);
	EXPECT_EQ(c.other_commands, 1u);
	EXPECT_EQ(net.sent.size(), 2u); // data packet 4 and the trailer (5)
}

INSTANTIATE_TEST_SUITE_P(Forms, CamsimAnswers,
			 ::testing::Values(ResendRow{"Standard", false}, ResendRow{"Extended", true}),
			 [](const auto &row) { return std::string(row.param.name); });

// The camera sends each block from buffers it used before (those of the
// oldest block it holds for resends): what goes out must stay the
// generator's packets, whatever the block before left in them.
TEST(CamsimCamera, SendsTheGeneratorsPacketsFromReusedBuffers)
{
	for (Payload p : {Payload::image, Payload::jpeg, Payload::multipart, Payload::gendc}) {
		SCOPED_TRACE(camsim::payload_name(p));
		camsim::StreamConfig s = small(p);
		s.padding_x = p == Payload::image ? 3 : 0;
		Loopback net;
		// The last argument is how many blocks are held for resends. With two held, six blocks go
		// round the buffers several times.
		camsim::Camera cam(s, {}, net, 2);
		const camsim::Generator &gen = cam.generator();
		for (int i = 0; i < 6; i++) {
			net.sent.clear();
			uint64_t id = cam.send_block();
			std::vector<Bytes> want;
			// Built afresh from the block id, so nothing left in the camera's buffers can reach
			// the expected packets. JPEG matters here because its size changes from block to
			// block.
			for (const camsim::Packet &k : gen.packets(gen.block(id)))
				want.push_back(k.bytes);
			ASSERT_EQ(net.sent, want) << "block " << id;
		}
	}
}

// ---- Impairments -----------------------------------------------------------

std::vector<Bytes> stream_with(const camsim::Impairments &im, int blocks = 10)
{
	// Each call makes a new camera, so its random choices start from the seed again and equal
	// impairments give equal streams.
	camsim::StreamConfig s = small(Payload::image);
	Loopback net;
	camsim::Camera cam(s, im, net);
	for (int i = 0; i < blocks; i++)
		cam.send_block();
	return net.sent;
}

TEST(CamsimImpairments, FollowTheSeed)
{
	camsim::Impairments im;
	im.loss = 0.2;
	im.reorder = 0.2;
	im.duplicate = 0.1;
	auto a = stream_with(im);
	EXPECT_EQ(a, stream_with(im));
	im.seed = 2;
	EXPECT_NE(a, stream_with(im));
	EXPECT_EQ(stream_with({}).size(), 60u); // 10 blocks of 6 packets
}

// One impairment and what ten blocks then send. The rows use probability 1, so the counts are
// exact whatever the seed.
struct ImpairRow {
	const char *name;
	camsim::Impairments im;
	size_t packets; // sent for 10 blocks of leader, 4 data, trailer
	int leaders, trailers;
};

class CamsimImpairment : public ::testing::TestWithParam<ImpairRow> {};

TEST_P(CamsimImpairment, ChangesTheStreamAsNamed)
{
	auto sent = stream_with(GetParam().im);
	EXPECT_EQ(sent.size(), GetParam().packets);
	int leaders = 0, trailers = 0;
	for (const Bytes &p : sent) {
		leaders += decode(p).format == 1;
		trailers += decode(p).format == 2;
	}
	EXPECT_EQ(leaders, GetParam().leaders);
	EXPECT_EQ(trailers, GetParam().trailers);
}

// Takes a pointer to the member, so that a table row can set one field within an expression and
// leave the others at their defaults.
camsim::Impairments with(double camsim::Impairments::*field, double v)
{
	camsim::Impairments im;
	im.*field = v;
	return im;
}

// loss touches data packets only, which leaves leader and trailer of ten blocks: 20. leader_loss
// and trailer_loss each take one packet a block, 60 - 10 = 50, and duplicate sends all 60 twice.
INSTANTIATE_TEST_SUITE_P(
	Table, CamsimImpairment,
	::testing::Values(ImpairRow{"AllDataLost", with(&camsim::Impairments::loss, 1), 20, 10, 10},
			  ImpairRow{"LeadersLost", with(&camsim::Impairments::leader_loss, 1), 50, 0, 10},
			  ImpairRow{"TrailersLost", with(&camsim::Impairments::trailer_loss, 1), 50, 10, 0},
			  ImpairRow{"AllDuplicated", with(&camsim::Impairments::duplicate, 1), 120, 20, 20}),
	[](const auto &row) { return std::string(row.param.name); });

TEST(CamsimImpairments, ReorderingKeepsEveryPacket)
{
	camsim::Impairments im;
	im.reorder = 0.5;
	auto sent = stream_with(im);
	ASSERT_EQ(sent.size(), 60u);
	bool out_of_order = false;
	for (size_t i = 1; i < sent.size(); i++) {
		Decoded a = decode(sent[i - 1]), b = decode(sent[i]);
		// Only packets of the same block are compared: from one block to the next the id falls
		// from the trailer's 5 to the leader's 0 even in perfect order.
		if (a.block_id == b.block_id && b.packet_id < a.packet_id)
			out_of_order = true;
	}
	EXPECT_TRUE(out_of_order);
	EXPECT_EQ(decode(sent[0]).format, 1); // leaders stay first
}

// ---- UDP transport ---------------------------------------------------------

TEST(CamsimUdp, StreamsAndAnswersOverLoopback)
{
	int rx = socket(AF_INET, SOCK_DGRAM, 0);
	ASSERT_GE(rx, 0);
	sockaddr_in a{};
	a.sin_family = AF_INET;
	a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	ASSERT_EQ(bind(rx, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
	socklen_t len = sizeof a;
	// The bind asked for port 0, so the kernel chose one; it is read back here because the camera
	// has to be told where to stream.
	getsockname(rx, reinterpret_cast<sockaddr *>(&a), &len);

	camsim::UdpEndpoints ep;
	ep.cam_ip = htonl(INADDR_LOOPBACK);
	ep.host_ip = htonl(INADDR_LOOPBACK);
	// The endpoints take addresses in network byte order but ports in host order, hence the
	// conversion here and none on the addresses.
	ep.host_stream_port = ntohs(a.sin_port);
	ep.gvcp_port = 0; // any free port
	camsim::UdpTransport net(ep);
	ASSERT_NE(net.gvcp_port(), 0);
	camsim::Camera cam(small(Payload::image), {}, net);
	uint64_t id = cam.send_block();

	// Waits at most two seconds and returns no bytes on a timeout, so a lost packet fails the test
	// instead of hanging it.
	auto recv_one = [&] {
		pollfd p{rx, POLLIN, 0};
		if (poll(&p, 1, 2000) != 1)
			return Bytes{};
		Bytes b(9000);
		ssize_t n = recv(rx, b.data(), b.size(), 0);
		b.resize(n > 0 ? size_t(n) : 0);
		return b;
	};
	for (int i = 0; i < 6; i++)
		ASSERT_EQ(decode(recv_one()).packet_id, uint32_t(i));

	// A resend command to the GVCP port, as the module would send it.
	camsim::ResendRequest r;
	r.block_id = id;
	r.first = r.last = 3;
	Bytes cmd = camsim::make_resend(r);
	sockaddr_in to{};
	to.sin_family = AF_INET;
	to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	to.sin_port = htons(net.gvcp_port());
	// Sent from the receiving socket because its address is the host_ip given to the transport; a
	// command from elsewhere is ignored, as the second half shows.
	ASSERT_EQ(sendto(rx, cmd.data(), cmd.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to),
		  ssize_t(cmd.size()));
	cam.service(std::chrono::milliseconds(500));
	// The received bytes are gone after this statement, so only the copied fields of d may be
	// used, not its body.
	Decoded d = decode(recv_one());
	EXPECT_EQ(d.packet_id, 3u);
	EXPECT_EQ(d.status, 0x0100);

	// The same command from another host is not answered.
	int other = socket(AF_INET, SOCK_DGRAM, 0);
	sockaddr_in o{};
	o.sin_family = AF_INET;
	o.sin_addr.s_addr = htonl(0x7F000002); // 127.0.0.2
	ASSERT_EQ(bind(other, reinterpret_cast<sockaddr *>(&o), sizeof o), 0);
	ASSERT_EQ(sendto(other, cmd.data(), cmd.size(), 0, reinterpret_cast<sockaddr *>(&to),
			 sizeof to),
		  ssize_t(cmd.size()));
	cam.service(std::chrono::milliseconds(300));
	// The transport drops the foreign command and counts it itself; the camera never sees it, so
	// its own counter stays at 1.
	EXPECT_EQ(net.foreign_commands(), 1u);
	EXPECT_EQ(cam.counters().resend_commands, 1u);
	pollfd p{rx, POLLIN, 0};
	EXPECT_EQ(poll(&p, 1, 100), 0); // nothing more was sent
	close(other);
	close(rx);
}

TEST(CamsimUdp, PlainErrorWhenThePortIsTaken)
{
	camsim::UdpEndpoints ep;
	ep.cam_ip = htonl(INADDR_LOOPBACK);
	ep.host_ip = htonl(INADDR_LOOPBACK);
	ep.host_stream_port = 9;
	ep.gvcp_port = 0;
	camsim::UdpTransport first(ep);
	// The first transport is still open and holds this port, which is what makes the second bind
	// fail.
	ep.gvcp_port = first.gvcp_port();
	try {
		camsim::UdpTransport second(ep);
		FAIL();
	} catch (const std::runtime_error &e) {
		EXPECT_NE(std::string(e.what()).find("cannot bind the GVCP socket to 127.0.0.1:"),
			  std::string::npos)
			<< e.what();
	}
}

} // namespace

namespace {

// The verifier agrees with the generator for every payload, names the
// first byte that differs, catches another block's bytes, and is timed
// (printed, not asserted) on full-HD Mono8 frames.
TEST(CamsimVerifier, AgreesWithTheGeneratorAndFindsEveryDifference)
{
	for (Payload p : {Payload::image, Payload::image_chunk, Payload::raw, Payload::jpeg,
			  Payload::multipart, Payload::gendc}) {
		camsim::StreamConfig s = small(p);
		// Three bytes a pixel make lines of 183 bytes, 22 groups of 8 and 7 left over, so a
		// comparison by whole words has to deal with the rest.
		s.width = 61; // lines that are no multiple of 8 bytes
		s.pixel_format = camsim::pixel::rgb8;
		if (p == Payload::image)
			s.padding_x = 5;
		camsim::Verifier v(s);
		for (uint64_t id : {1ull, 2ull, 0xFFFFull}) {
			Bytes want = v.generator().expected_read(id);
			EXPECT_EQ(v.check(id, want), std::nullopt) << camsim::payload_name(p) << " " << id;
			Bytes bad = want;
			// A single bit near the end: the check has to reach the last bytes and report the
			// exact offset.
			bad[want.size() - 3] ^= 0x01;
			auto d = v.check(id, bad);
			ASSERT_TRUE(d) << camsim::payload_name(p);
			EXPECT_NE(d->find("byte " + std::to_string(want.size() - 3)), std::string::npos)
				<< *d;
			bad.pop_back();
			EXPECT_TRUE(v.check(id, bad)) << "short data";
		}
		Bytes other = v.generator().expected_read(7);
		if (p != Payload::jpeg) { // JPEG blobs differ in size already
			// Block 7's data offered as block 8 has the right size and a valid pattern, so only
			// the dependence on the id can give it away.
			EXPECT_TRUE(v.check(8, other)) << camsim::payload_name(p);
		}
	}
}

TEST(CamsimVerifier, KeepsUpWithTheStream)
{
	camsim::StreamConfig s;
	s.width = 1920;
	s.height = 1080;
	camsim::Verifier v(s);
	// Built before the clock starts, so the time covers the checks alone.
	std::vector<Bytes> frames;
	for (uint64_t id = 1; id <= 4; id++)
		frames.push_back(v.generator().expected_read(id));
	const int rounds = 100;
	auto t0 = std::chrono::steady_clock::now();
	// Counting the agreeing frames uses each result and shows that the timed work was done in
	// full: 100 rounds of 4 frames must give 400.
	int equal = 0;
	for (int r = 0; r < rounds; r++)
		for (uint64_t id = 1; id <= 4; id++)
			equal += !v.check(id, frames[id - 1]);
	double sec = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
	EXPECT_EQ(equal, rounds * 4);
	double bytes = double(rounds) * 4 * frames[0].size();
	std::printf("verifier: %d frames of 1920 x 1080 Mono8 in %.3f s: %.2f GB/s on one core\n",
		    rounds * 4, sec, bytes / sec / 1e9);
	// For comparison: rebuilding each frame, as the verifier did before.
	t0 = std::chrono::steady_clock::now();
	// One round only, so the rate printed below is taken over four frames, not 400.
	for (uint64_t id = 1; id <= 4; id++)
		equal += v.generator().expected_read(id) == frames[id - 1];
	sec = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
	std::printf("rebuilding each frame: %.2f GB/s\n", 4 * frames[0].size() / sec / 1e9);
}

} // namespace
