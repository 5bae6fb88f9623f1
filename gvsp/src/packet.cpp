/*
 * Assembles stream packets as a header followed by a body, and cuts a whole payload into a leader,
 * data packets and a trailer. The packet builders take the header by value, set its format where
 * the packet kind demands one, and end up in write_header, the one place that knows both header
 * layouts. Leader and trailer bodies are first laid out in full and then cut or zero-extended to
 * the requested size. The functions that alter a finished packet work on its bytes alone and tell
 * the header form from bit 7 of byte 4.
 */
#include "gvsp/packet.h"

#include <algorithm>

namespace gvsp {

namespace {

uint8_t byte4(const Header &h)
{
	// The masks keep the extra bits from changing the format or bit 7, which only the mode may
	// set.
	uint8_t v = static_cast<uint8_t>((h.format & 0x0F) | (h.byte4_extra & 0x70));
	if (h.mode == IdMode::Extended)
		v |= 0x80;
	return v;
}

// Packets too short to have byte 4 count as standard form.
bool extended_packet(const Bytes &p) { return p.size() > 4 && (p[4] & 0x80); }

} // namespace

size_t write_header(uint8_t *b, const Header &h)
{
	uint16_t st = h.status;
	if (h.mode == IdMode::Standard) {
		// This form has no flags field, so a retransmission is marked in the status, and flags and
		// device_dropped are ignored.
		if (h.retransmission)
			st |= status::resend;
		put_be16(b, st);
		// Only the low 16 bits fit: block id 0x12345 is sent as 0x2345.
		put_be16(b + 2, static_cast<uint16_t>(h.block_id));
		b[4] = byte4(h);
		put_be24(b + 5, h.packet_id & 0xFFFFFF);
		return 8;
	}
	uint16_t fl = h.flags;
	if (h.retransmission)
		fl |= pflag::retransmission;
	if (h.device_dropped)
		fl |= pflag::device_dropped;
	put_be16(b, st);
	put_be16(b + 2, fl);
	b[4] = byte4(h);
	// Written explicitly because the destination may hold old data; make_header clears its buffer,
	// but a direct caller need not.
	b[5] = b[6] = b[7] = 0;
	put_be64(b + 8, h.block_id);
	put_be32(b + 16, h.packet_id);
	return 20;
}

Bytes make_header(const Header &h)
{
	Bytes b(header_size(h.mode), 0);
	write_header(b.data(), h);
	return b;
}

Bytes make_packet(const Header &h, std::span<const uint8_t> body)
{
	Bytes b = make_header(h);
	b.insert(b.end(), body.begin(), body.end());
	return b;
}

bool is_image_like(uint16_t t)
{
	return t == pt::image || t == pt::extended_chunk || t == pt::image_chunk;
}

bool is_jpeg(uint16_t t)
{
	return t == pt::jpeg || t == pt::jpeg2000 || t == pt::jpeg_chunk ||
	       t == pt::jpeg2000_chunk;
}

size_t default_leader_body(uint16_t t)
{
	if (is_image_like(t))
		return 36;
	if (t == pt::raw)
		return 20;
	if (is_jpeg(t))
		return 32;
	return 12;
}

Bytes make_leader(Header h, const Leader &l)
{
	h.format = fmt::leader;
	const size_t body = l.body_size ? l.body_size : default_leader_body(l.payload_type);
	Bytes b = make_header(h);
	Bytes full(36, 0); // largest leader layout, cut to body afterwards
	put_be16(full, 2, l.payload_type);
	put_be64(full, 4, l.timestamp);
	if (is_image_like(l.payload_type)) {
		put_be32(full, 12, l.pixel_format);
		put_be32(full, 16, l.size_x);
		put_be32(full, 20, l.size_y);
		put_be32(full, 24, l.offset_x);
		put_be32(full, 28, l.offset_y);
		put_be16(full, 32, l.padding_x);
		put_be16(full, 34, l.padding_y);
	} else if (l.payload_type == pt::raw) {
		put_be32(full, 16, static_cast<uint32_t>(l.data_size));
	} else if (is_jpeg(l.payload_type)) {
		put_be64(full, 12, l.data_size);
		put_be64(full, 20, l.tick_frequency);
		put_be32(full, 28, l.data_format);
	} else if (l.payload_type == pt::multipart) {
		put_be16(full, 12, static_cast<uint16_t>(l.parts.size()));
		for (size_t k = 0; k < l.parts.size(); k++) {
			// Part records can run past the initial 36 bytes, and put_be32 then grows the buffer:
			// the third part takes 48..63. They reach the packet only if body_size covers them, 16
			// + 16 * n bytes for n parts, since the default for this type is 12.
			const size_t at = 16 + 16 * k;
			put_be32(full, at, l.parts[k].pixel_format);
			put_be32(full, at + 4, l.parts[k].size_x);
			put_be32(full, at + 8, l.parts[k].size_y);
			put_be32(full, at + 12, l.parts[k].data_size);
		}
	} else if (l.payload_type == pt::gendc) {
		put_be64(full, 12, l.data_size);
	}
	// Cuts off fields beyond the body, or appends zeros when a larger body was asked for.
	full.resize(body, 0);
	b.insert(b.end(), full.begin(), full.end());
	return b;
}

size_t default_trailer_body(uint16_t t)
{
	if (t == pt::image)
		return 8;
	if (t == pt::image_chunk || t == pt::extended_chunk)
		return 16;
	return 4;
}

Bytes make_trailer(Header h, const Trailer &t)
{
	h.format = fmt::trailer;
	const size_t body = t.body_size ? t.body_size : default_trailer_body(t.payload_type);
	Bytes full(16, 0);
	put_be16(full, 2, t.payload_type);
	if (t.payload_type == pt::image) {
		put_be32(full, 4, t.size_y);
	} else if (t.payload_type == pt::image_chunk) {
		put_be32(full, 4, t.size_y);
		put_be32(full, 8, t.chunk_length);
		put_be32(full, 12, t.chunk_layout_id);
	} else if (t.payload_type == pt::extended_chunk) {
		put_be32(full, 4, t.chunk_length);
		put_be32(full, 8, t.size_y);
		put_be32(full, 12, t.chunk_layout_id);
	}
	full.resize(body, 0);
	Bytes b = make_header(h);
	b.insert(b.end(), full.begin(), full.end());
	return b;
}

Bytes make_generic(Header h, std::span<const uint8_t> data)
{
	h.format = fmt::generic;
	return make_packet(h, data);
}

Bytes make_multipart(Header h, uint64_t offset, std::span<const uint8_t> data)
{
	h.format = fmt::multipart;
	Bytes sub(multipart_info_size, 0);
	// The part index is 0 for every packet built here; write_multipart_info has to be called
	// directly for another part.
	write_multipart_info(sub.data(), 0, offset);
	sub.insert(sub.end(), data.begin(), data.end());
	return make_packet(h, sub);
}

Bytes make_gendc(Header h, const GenDcInfo &info, std::span<const uint8_t> data)
{
	h.format = fmt::gendc;
	Bytes sub(gendc_info_size, 0);
	write_gendc_info(sub.data(), info);
	sub.insert(sub.end(), data.begin(), data.end());
	return make_packet(h, sub);
}

void set_retransmission(Bytes &p, bool on)
{
	if (p.size() < 4)
		return;
	if (extended_packet(p)) {
		uint16_t fl = get_be16(&p[2]);
		// Touches just the one flag bit, so a device-dropped mark or an error status in the packet
		// survives being switched on and off.
		fl = on ? (fl | pflag::retransmission) : (fl & ~pflag::retransmission);
		put_be16(p, 2, fl);
	} else {
		uint16_t st = get_be16(&p[0]);
		st = on ? (st | status::resend) : (st & ~status::resend);
		put_be16(p, 0, st);
	}
}

// A packet shorter than 2 bytes grows to hold the status.
void set_status(Bytes &p, uint16_t st) { put_be16(p, 0, st); }

void set_format(Bytes &p, uint8_t format)
{
	grow(p, 5);
	// Keeping the high nibble preserves bit 7, and with it the header form that the other
	// functions read.
	p[4] = static_cast<uint8_t>((p[4] & 0xF0) | (format & 0x0F));
}

Bytes truncated(Bytes p, size_t len)
{
	if (p.size() > len)
		p.resize(len);
	return p;
}

void corrupt(Bytes &p, size_t offset, uint8_t xor_mask)
{
	// An offset past the end does nothing. Applying the same non-zero mask twice restores the
	// byte.
	if (offset < p.size())
		p[offset] ^= xor_mask;
}

uint8_t pattern_byte(size_t i, uint32_t seed)
{
	// Not periodic at any power of two that packet sizes use, so a packet
	// placed at the wrong offset shows.
	uint32_t x = static_cast<uint32_t>(i) * 2654435761u + seed * 40503u + 0x9E37u;
	// Brings high product bits down into the result. Without the shifts the low byte would depend
	// only on the low byte of i and repeat every 256 bytes.
	x ^= x >> 15;
	return static_cast<uint8_t>(x ^ (x >> 8));
}

void fill_pattern(std::span<uint8_t> dst, uint32_t seed)
{
	for (size_t i = 0; i < dst.size(); i++)
		dst[i] = pattern_byte(i, seed);
}

Bytes pattern(size_t n, uint32_t seed)
{
	Bytes b(n);
	fill_pattern(b, seed);
	return b;
}

std::vector<Bytes> BlockPackets::all() const
{
	std::vector<Bytes> v;
	v.reserve(data.size() + 2);
	v.push_back(leader);
	v.insert(v.end(), data.begin(), data.end());
	v.push_back(trailer);
	return v;
}

uint32_t data_packet_count(const Block &b)
{
	// Also keeps a packet size of 0 away from the division below.
	if (b.payload.empty() || b.packet_size == 0)
		return 0;
	// Rounds up: 2500 bytes at 1000 a packet give 3499 / 1000 = 3 packets.
	return static_cast<uint32_t>((b.payload.size() + b.packet_size - 1) / b.packet_size);
}

BlockPackets make_block(const Block &b)
{
	BlockPackets out;
	// One header serves the whole block and only its packet id and, in the default case below, its
	// format change. The builders get copies, so a format they force does not carry over to the
	// next packet.
	Header h;
	h.mode = b.mode;
	h.status = b.status;
	h.flags = b.flags;
	h.block_id = b.block_id;

	Leader l;
	l.payload_type = b.payload_type;
	l.timestamp = b.timestamp;
	l.pixel_format = b.pixel_format;
	l.size_x = b.width;
	l.size_y = b.height;
	l.offset_x = b.offset_x;
	l.offset_y = b.offset_y;
	l.padding_x = b.padding_x;
	l.padding_y = b.padding_y;
	l.data_size = b.data_size ? *b.data_size : b.payload.size();
	l.data_format = b.data_format;
	h.packet_id = 0;
	out.leader = make_leader(h, l);

	const uint32_t n = data_packet_count(b);
	for (uint32_t i = 0; i < n; i++) {
		// Widened before multiplying, so that the offset does not wrap at 32 bits where size_t is
		// larger.
		const size_t off = static_cast<size_t>(i) * b.packet_size;
		// The last packet takes what is left: of 2500 bytes, packet 3 starts at 2000 and has 500.
		// The rounded-up count keeps off below the payload size, so the subtraction cannot
		// underflow.
		const size_t len = std::min<size_t>(b.packet_size, b.payload.size() - off);
		std::span<const uint8_t> chunk(b.payload.data() + off, len);
		h.packet_id = i + 1;
		switch (b.packet_format) {
		case fmt::multipart:
			out.data.push_back(make_multipart(h, off, chunk));
			break;
		case fmt::gendc:
			out.data.push_back(make_gendc(
				h,
				GenDcInfo{static_cast<uint32_t>(len), off, b.gendc_flags},
				chunk));
			break;
		default:
			// Any other format value goes out as given with no info bytes before the data, which
			// also lets a block carry formats that have no builder.
			h.format = b.packet_format;
			out.data.push_back(make_packet(h, chunk));
			break;
		}
	}

	Trailer t;
	t.payload_type = b.payload_type;
	// An explicit 0 counts as set, so a trailer can report fewer lines than the leader announced.
	t.size_y = b.trailer_size_y ? *b.trailer_size_y : b.height;
	t.chunk_length = b.chunk_length;
	t.chunk_layout_id = b.chunk_layout_id;
	// Follows the last data packet: 4 after three packets, 1 when the payload is empty.
	h.packet_id = n + 1;
	out.trailer = make_trailer(h, t);
	return out;
}

} // namespace gvsp
