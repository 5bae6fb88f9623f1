// Blocks and their GVSP packets.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "camsim/camsim.h"
#include "gvsp/packet.h"

namespace camsim {

namespace {

// The gendc image starts right after this many bytes. payload_size() reserves them and fill()
// writes the descriptor into them, so both depend on this one value.
constexpr uint32_t kGenDcDescriptor = 64;

// A stateless 64-bit scrambler: equal input gives equal output, and unsigned arithmetic wraps by
// definition. Generator and Verifier rely on that to work out the same bytes independently, so
// changing a constant here changes the content of every block.
uint64_t mix(uint64_t x)
{
	x += 0x9E3779B97F4A7C15ull;
	x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
	x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
	return x ^ (x >> 31);
}

// A zero divisor gives 0, so problems() can still ask for packet counts after it has found a
// packet size of 0. Example: 10 bytes in packets of 4 give (10 + 3) / 4 = 3.
uint64_t ceil_div(uint64_t a, uint64_t b) { return b ? (a + b - 1) / b : 0; }

} // namespace

const char *payload_name(Payload p)
{
	switch (p) {
	case Payload::image:
		return "image";
	case Payload::image_chunk:
		return "chunk";
	case Payload::raw:
		return "raw";
	case Payload::jpeg:
		return "jpeg";
	case Payload::multipart:
		return "multipart";
	case Payload::gendc:
		return "gendc";
	}
	return "?";
}

std::optional<Payload> parse_payload(std::string_view name)
{
	// Parsing is the reverse of payload_name(), compared exactly and with case. A payload kind
	// missing from this list cannot be parsed, even if payload_name() knows it.
	for (Payload p : {Payload::image, Payload::image_chunk, Payload::raw,
			  Payload::jpeg, Payload::multipart, Payload::gendc})
		if (name == payload_name(p))
			return p;
	return std::nullopt;
}

uint16_t payload_type_code(Payload p)
{
	switch (p) {
	case Payload::image:
		return gvsp::pt::image;
	case Payload::image_chunk:
		return gvsp::pt::image_chunk;
	case Payload::raw:
		return gvsp::pt::raw;
	case Payload::jpeg:
		return gvsp::pt::jpeg;
	case Payload::multipart:
		return gvsp::pt::multipart;
	case Payload::gendc:
		return gvsp::pt::gendc;
	}
	return 0;
}

namespace {

// A diagonal gradient (so the PNGs show something) with low bits from a
// hash of the position, so that a byte placed anywhere else is caught.
uint8_t position_term(uint32_t x, uint32_t y, uint32_t c)
{
	// y is shifted by 20 bits so that it does not overlap x while x is below 2^20. Of c only the
	// low two bits survive the shift to bit 62; channels 0 and 4 share a hash and differ by the 85
	// * c term instead.
	uint64_t h = mix((uint64_t(y) << 20) ^ x ^ (uint64_t(c) << 62));
	// The sum wraps at 256. Example: x = 10, y = 5, c = 1 gives 10 + 10 + 85 = 105, plus 0 to 7
	// from the hash.
	return static_cast<uint8_t>(x + 2 * y + 85 * c + (h & 0x07));
}

// The block's flips of the low 3 bits, by place in an 8-byte word.
uint64_t block_flips(uint64_t block_id) { return mix(block_id ^ 0x494D47) & 0x0707070707070707ull; }

uint8_t flip_at(uint64_t flips, uint64_t lane) { return static_cast<uint8_t>(flips >> (8 * (lane & 7))); }

} // namespace

// The reference definition of an image byte. put_image() and Verifier::check() compute the same
// value many bytes at a time, so all three must change together. The flip lane comes from the
// byte's offset in its line, not in the payload, so it restarts on each line: x = 3 with 3 bytes
// per pixel and c = 1 is offset 10, lane 2.
uint8_t image_byte(uint64_t block_id, uint32_t x, uint32_t y, uint32_t c, uint32_t bpp)
{
	uint8_t v = static_cast<uint8_t>(position_term(x, y, c) + 3 * block_id);
	return v ^ flip_at(block_flips(block_id), uint64_t(x) * bpp + c);
}

uint8_t data_byte(uint64_t block_id, uint64_t offset)
{
	// The upper bits of the offset choose a hash word and the low three choose its byte, lowest
	// first. Offset 13 is byte 5 of word 1, a shift by 40.
	return static_cast<uint8_t>(mix(mix(block_id) ^ (offset >> 3)) >> (8 * (offset & 7)));
}

uint32_t StreamConfig::bytes_per_pixel() const { return gvsp::pixel::bytes_per_pixel(pixel_format); }

uint64_t StreamConfig::image_bytes() const
{
	// The cast comes first so that the whole product is formed in 64 bits; 65536 x 65536 would
	// already wrap to 0 in 32.
	return uint64_t(width) * height * bytes_per_pixel();
}

// The number of bytes fill() allocates, except for jpeg, where it is the upper limit. padding_x
// counts once per line and padding_y once per image: 10 x 4 at one byte per pixel with paddings 2
// and 3 gives 4 * 12 + 3 = 51.
uint64_t StreamConfig::payload_size() const
{
	uint64_t padded = uint64_t(height) * (uint64_t(width) * bytes_per_pixel() + padding_x) +
			  padding_y;
	switch (payload) {
	case Payload::image:
		return padded;
	case Payload::image_chunk:
		return padded + 8 + chunk_size + 8;
	case Payload::raw:
		return raw_size ? raw_size : image_bytes();
	case Payload::jpeg:
		return jpeg_max ? jpeg_max : image_bytes();
	case Payload::multipart:
		return image_bytes() * parts;
	case Payload::gendc:
		return kGenDcDescriptor + image_bytes();
	}
	return 0;
}

uint32_t StreamConfig::max_data_packets() const
{
	// Parts do not share packets, so rounding up happens per part. Three parts of 1000 bytes in
	// packets of 300 need 4 * 3 = 12 packets, while the joined 3000 bytes would fit in 10;
	// extra_packets() reports the difference, 2.
	if (payload == Payload::multipart)
		return static_cast<uint32_t>(ceil_div(image_bytes(), packet_size) * parts);
	return static_cast<uint32_t>(ceil_div(payload_size(), packet_size));
}

uint32_t StreamConfig::extra_packets() const
{
	return max_data_packets() -
	       static_cast<uint32_t>(ceil_div(payload_size(), packet_size));
}

// Collects every complaint instead of stopping at the first, and an empty list means the
// configuration passed. Later checks still run on values that earlier ones rejected, so the size
// helpers must cope with zeros.
std::vector<std::string> StreamConfig::problems() const
{
	std::vector<std::string> p;
	auto say = [&p](auto &&...parts_) {
		std::ostringstream s;
		(s << ... << parts_);
		p.push_back(s.str());
	};
	if (width == 0 || height == 0)
		say("geometry ", width, " x ", height, " is empty");
	uint32_t kind = gvsp::pixel::kind(pixel_format), bits = gvsp::pixel::bits(pixel_format);
	if ((kind != 0x01 && kind != 0x02) || bits > 64) {
		char code[16];
		std::snprintf(code, sizeof code, "0x%08X", pixel_format);
		say("pixel format ", code, " is not a GenICam pixel format (mono or colour, ",
		    "8 to 64 bits per pixel)");
	} else if (bytes_per_pixel() == 0)
		say("pixel format has less than one byte per pixel");
	if (packet_size == 0 || packet_size > 8964)
		say("packet size ", packet_size, " must be 1 to 8964 bytes");
	// The upper limit matters because chunk, part and trailer lengths are narrowed to 32 bits when
	// written.
	if (payload_size() == 0 || payload_size() > 0xFFFFFFFFull)
		say("payload size ", payload_size(), " must be 1 to 2^32 - 1 bytes");
	// Written as a negation so that a NaN rate is refused too; fps <= 0 would be false for NaN.
	if (!(fps > 0) || fps > 100000)
		say("frame rate ", fps, " must be above 0 and at most 100000");
	// fill() numbers part contents as (id << 3) | p, which has room for p from 0 to 7. A ninth
	// part would set a bit that belongs to the block id.
	if (payload == Payload::multipart && (parts == 0 || parts > 8))
		say("multi-part blocks carry 1 to 8 parts, not ", parts);
	// fill() writes two bytes of marker at each end of the blob.
	if (payload == Payload::jpeg && payload_size() < 4)
		say("JPEG blobs need at least 4 bytes");
	// The leader has packet id 0 and the trailer follows the last data packet, so the highest id
	// in a block is the data packet count plus 1.
	if (!extended_ids && max_data_packets() + 1 > 0xFFFFFF)
		say("a block needs more packet ids than the standard header has");
	if (first_block_id == 0 || (!extended_ids && first_block_id > 0xFFFF))
		say("first block id ", first_block_id, " is not a block id of this header");
	return p;
}

std::vector<std::string> Impairments::problems() const
{
	std::vector<std::string> p;
	auto prob = [&p](const char *name, double v) {
		// The negated range test also rejects NaN.
		if (!(v >= 0 && v <= 1))
			p.push_back(std::string(name) + " must be a probability from 0 to 1");
	};
	prob("loss", loss);
	prob("leader loss", leader_loss);
	prob("trailer loss", trailer_loss);
	prob("reorder", reorder);
	prob("duplicate", duplicate);
	prob("resend loss", resend_loss);
	prob("block swap", block_swap);
	prob("block loss", block_loss);
	if (reorder > 0 && reorder_depth == 0)
		p.push_back("reorder depth must be at least 1");
	return p;
}

Generator::Generator(StreamConfig config) : config_(std::move(config)) {}

uint64_t Generator::next_id(uint64_t id) const
{
	// Id 0 is skipped on wrap-around. With standard ids 65535 + 1 is masked to 0 and becomes 1;
	// extended ids do the same after the largest 64-bit value.
	uint64_t n = id + 1;
	if (!config_.extended_ids)
		n &= 0xFFFF;
	return n ? n : 1;
}

namespace {

uint64_t load64(const uint8_t *p)
{
	uint64_t v;
	// memcpy allows an unaligned p. The value is in host byte order, which is fine as long as both
	// sides of a comparison are loaded this way.
	std::memcpy(&v, p, 8);
	return v;
}

// Sixteen bytes as one value, added and xored lane by lane (SSE2, NEON).
typedef uint8_t Lanes16 __attribute__((vector_size(16)));

// Byte-wise sum of two words, no carry between bytes.
uint64_t add_bytes(uint64_t a, uint64_t b)
{
	// The low seven bits of each byte are added with the top bits cleared, so no carry can leave a
	// byte; the top bits are then added by xor. For one byte 0xFF + 0x02: 0x7F + 0x02 = 0x81, xor
	// 0x80 gives 0x01.
	constexpr uint64_t low7 = 0x7F7F7F7F7F7F7F7Full, high = ~low7;
	return ((a & low7) + (b & low7)) ^ ((a ^ b) & high);
}

// data_byte(id, at) for at in [from, to): a word of the hash gives eight
// bytes, least significant first.
void put_data(uint8_t *block, uint64_t id, uint64_t from, uint64_t to)
{
	const uint64_t seed = mix(id);
	uint64_t at = from;
	// Single bytes up to a multiple of 8, whole hash words after that, single bytes again for the
	// rest. From 5 to 20, bytes 5 to 7 go singly, 8 to 15 as one word and 16 to 19 singly. An
	// empty range writes nothing.
	for (; at < to && (at & 7); at++)
		block[at] = data_byte(id, at);
	for (; at + 8 <= to; at += 8) {
		const uint64_t w = mix(seed ^ (at >> 3));
		for (unsigned k = 0; k < 8; k++)
			block[at + k] = static_cast<uint8_t>(w >> (8 * k));
	}
	for (; at < to; at++)
		block[at] = data_byte(id, at);
}

} // namespace

// The image of part_id from the table of position terms at `at`, its lines
// followed by pad_x and the image by pad_y bytes of the block's data;
// returns the position after it.  Sixteen bytes at a time: the same sum
// and flips as image_byte().
static uint64_t put_image(uint8_t *out, const StreamConfig &c, const uint8_t *table,
			  uint64_t id, uint64_t at, uint64_t part_id, uint32_t pad_x,
			  uint32_t pad_y)
{
	const uint64_t flips = block_flips(part_id);
	const auto add = static_cast<uint8_t>(3 * part_id);
	uint8_t lanes[8];
	for (unsigned k = 0; k < 8; k++)
		lanes[k] = flip_at(flips, k);
	Lanes16 flip16, add16;
	// The eight flips are repeated twice. This fits because the vector loop starts each line at 0
	// and steps by 16, so lane k always meets flip k & 7.
	for (unsigned k = 0; k < 16; k++) {
		flip16[k] = lanes[k & 7];
		add16[k] = add;
	}
	const uint64_t line = uint64_t(c.width) * c.bytes_per_pixel();
	uint64_t pos = at;
	// The table has no padding, so it advances by the bare line while pos also skips pad_x. The
	// caller must have sized out for all lines and both paddings beyond `at`.
	for (uint32_t y = 0; y < c.height; y++, table += line) {
		uint8_t *o = out + pos;
		uint64_t i = 0;
		for (; i + 16 <= line; i += 16) {
			Lanes16 v;
			std::memcpy(&v, table + i, 16);
			v = (v + add16) ^ flip16;
			std::memcpy(o + i, &v, 16);
		}
		for (; i < line; i++)
			o[i] = static_cast<uint8_t>(table[i] + add) ^ lanes[i & 7];
		pos += line;
		if (pad_x) {
			put_data(out, id, pos, pos + pad_x);
			pos += pad_x;
		}
	}
	put_data(out, id, pos, pos + pad_y);
	return pos + pad_y;
}

Block Generator::block(uint64_t id) const
{
	Block b;
	fill(id, b);
	return b;
}

// Reuses the storage of b, so a caller can refill one Block repeatedly. resize() keeps old bytes,
// and therefore each case must write its whole payload. The content depends only on the
// configuration and the id.
void Generator::fill(uint64_t id, Block &b) const
{
	const StreamConfig &c = config_;
	b.id = id;
	b.payload_type = payload_type_code(c.payload);
	b.timestamp = id * 1000003ull;
	b.parts.clear();
	// Raw and jpeg blocks hold no image, so they do not cause the table to be built.
	const uint8_t *table =
		c.payload == Payload::raw || c.payload == Payload::jpeg ? nullptr :
									  position_table().data();

	switch (c.payload) {
	case Payload::image:
	case Payload::image_chunk: {
		b.payload.resize(c.payload_size());
		uint8_t *d = b.payload.data();
		uint64_t end = put_image(d, c, table, id, 0, id, c.padding_x, c.padding_y);
		if (c.payload == Payload::image_chunk) {
			// Image chunk tag, then one data chunk and its tag: each
			// tag is the chunk id and length, big-endian.
			gvsp::put_be32(d + end, 0x00000001);
			// The tag follows the data it describes, and its length leaves out the tag itself.
			// With a 51-byte padded image and a 16-byte chunk, the tags lie at 51 and 75 and the
			// payload ends at 83.
			gvsp::put_be32(d + end + 4, static_cast<uint32_t>(end));
			end += 8;
			put_data(d, id, end, end + c.chunk_size);
			end += c.chunk_size;
			gvsp::put_be32(d + end, 0x5A510001);
			gvsp::put_be32(d + end + 4, c.chunk_size);
		}
		break;
	}
	case Payload::raw:
		b.payload.resize(c.payload_size());
		put_data(b.payload.data(), id, 0, b.payload.size());
		break;
	case Payload::jpeg: {
		// A blob between half and all of the largest size, with the
		// start- and end-of-image markers of a JPEG stream.
		uint64_t max = c.payload_size();
		// The remainder runs from 0 to max - max / 2, so n lies between max / 2 and max inclusive:
		// 50 to 101 for max = 101. The next line lifts very small results to the 4 bytes the
		// markers need.
		uint64_t n = max / 2 + mix(id ^ 0x4A504547) % (max - max / 2 + 1);
		n = std::max<uint64_t>(n, 4);
		b.payload.resize(n);
		put_data(b.payload.data(), id, 0, n);
		// The markers must be written after put_data(), which would otherwise overwrite them.
		b.payload[0] = 0xFF;
		b.payload[1] = 0xD8;
		b.payload[n - 2] = 0xFF;
		b.payload[n - 1] = 0xD9;
		break;
	}
	case Payload::multipart: {
		b.payload.resize(c.payload_size());
		for (uint32_t p = 0; p < c.parts; p++) {
			uint64_t at = c.image_bytes() * p;
			// Each part is an image of its own content.
			put_image(b.payload.data(), c, table, id, at, (id << 3) | p, 0, 0);
			b.parts.push_back({at, c.image_bytes()});
		}
		break;
	}
	case Payload::gendc: {
		b.payload.resize(c.payload_size());
		// Container descriptor: signature, version, sizes, one component.
		uint8_t *d = b.payload.data();
		// Clears what an earlier block may have left in the descriptor bytes that are not set
		// below.
		std::memset(d, 0, kGenDcDescriptor);
		std::memcpy(d, "GNDC", 4);
		d[4] = 1; // version
		gvsp::put_be64(d + 8, b.payload.size());
		gvsp::put_be64(d + 16, kGenDcDescriptor);
		gvsp::put_be32(d + 24, 1); // components
		gvsp::put_be32(d + 28, c.pixel_format);
		gvsp::put_be32(d + 32, c.width);
		gvsp::put_be32(d + 36, c.height);
		gvsp::put_be64(d + 40, id);
		put_image(d, c, table, id, kGenDcDescriptor, id, 0, 0);
		break;
	}
	}
}

Bytes Generator::expected_read(uint64_t id) const
{
	Block b = block(id);
	const StreamConfig &c = config_;
	// Only the plain image payload loses its padding; all others are expected as sent. The loop
	// copies the pixel bytes of each line and steps by line plus padding, which also leaves out
	// the final padding_y.
	if (c.payload == Payload::image && (c.padding_x || c.padding_y)) {
		uint64_t line = uint64_t(c.width) * c.bytes_per_pixel();
		Bytes out;
		out.reserve(line * c.height);
		for (uint32_t y = 0; y < c.height; y++) {
			auto from = b.payload.begin() + static_cast<long>(y * (line + c.padding_x));
			out.insert(out.end(), from, from + static_cast<long>(line));
		}
		return out;
	}
	return b.payload;
}

const Bytes &Generator::position_table() const
{
	// Built on first use, with concurrent first callers waiting for the one build. The table holds
	// no block id, so it serves every block; a block adds only its own sum and flips.
	std::call_once(table_->once, [this] {
		const StreamConfig &c = config_;
		const uint32_t bpp = c.bytes_per_pixel();
		Bytes t(uint64_t(c.width) * bpp * c.height);
		uint8_t *p = t.data();
		for (uint32_t y = 0; y < c.height; y++)
			for (uint32_t x = 0; x < c.width; x++)
				for (uint32_t k = 0; k < bpp; k++)
					*p++ = position_term(x, y, k);
		table_->bytes = std::move(t);
	});
	return table_->bytes;
}

Verifier::Verifier(StreamConfig config) : gen_(std::move(config))
{
	const StreamConfig &c = gen_.config();
	// For other payloads line_ is not set; check() compares those with a fully generated block and
	// does not use it.
	if (c.payload != Payload::image)
		return;
	line_ = uint64_t(c.width) * c.bytes_per_pixel();
	gen_.position_table(); // made now: a check must not wait for it
}

namespace {

std::string differs_at(uint64_t at, uint8_t got, uint8_t want)
{
	return "byte " + std::to_string(at) + " is " + std::to_string(got) + ", not " +
	       std::to_string(want);
}

} // namespace

// Returns nothing on a match, otherwise the size mismatch or the first differing byte. Plain
// images are checked against the position table without generating the block.
std::optional<std::string> Verifier::check(uint64_t id, std::span<const uint8_t> data) const
{
	if (gen_.config().payload != Payload::image) {
		Bytes want = gen_.expected_read(id);
		if (data.size() != want.size())
			return std::to_string(data.size()) + " bytes, not " + std::to_string(want.size());
		for (size_t i = 0; i < want.size(); i++)
			if (data[i] != want[i])
				return differs_at(i, data[i], want[i]);
		return std::nullopt;
	}
	const Bytes &base = gen_.position_table();
	if (data.size() != base.size())
		return std::to_string(data.size()) + " bytes, not " + std::to_string(base.size());
	const uint64_t flips = block_flips(id);
	const auto add = static_cast<uint8_t>(3 * id);
	uint8_t lanes[8];
	for (unsigned k = 0; k < 8; k++)
		lanes[k] = flip_at(flips, k);
	const uint64_t flip_word = load64(lanes); // in memory order
	// The multiplication repeats add in all eight bytes: 6 becomes 0x0606060606060606.
	const uint64_t add_word = 0x0101010101010101ull * add;
	const uint8_t *d = data.data(), *b = base.data();
	for (uint64_t at = 0; at < base.size(); at += line_) {
		uint64_t i = 0;
		// A mismatch leaves i at the start of the differing word, and the byte loop below then
		// finds the exact position. The same loop checks the last bytes of a line that do not fill
		// a word.
		for (; i + 8 <= line_; i += 8)
			if (load64(d + at + i) != (add_bytes(load64(b + at + i), add_word) ^ flip_word))
				break;
		for (; i < line_; i++) {
			auto want = static_cast<uint8_t>(static_cast<uint8_t>(b[at + i] + add) ^
							 lanes[i & 7]);
			if (d[at + i] != want)
				return differs_at(at + i, d[at + i], want);
		}
	}
	return std::nullopt;
}

// The heads of a block's packets into `heads`, one WirePacket each.
void Generator::layout(const Block &b, Bytes &heads, std::vector<WirePacket> &out) const
{
	// Fills heads and out in sending order: leader, data, trailer. Packets refer to their heads by
	// offset, because heads may move in memory as it grows, and to their data by position in the
	// block's payload, which is not copied.
	const StreamConfig &c = config_;
	const uint32_t ps = c.packet_size;
	gvsp::Header h;
	h.mode = c.extended_ids ? gvsp::IdMode::Extended : gvsp::IdMode::Standard;
	h.block_id = c.extended_ids ? b.id : (b.id & 0xFFFF);
	const size_t hs = gvsp::header_size(h.mode);
	heads.clear();
	out.clear();

	// Leader.
	{
		gvsp::Leader l;
		l.payload_type = b.payload_type;
		l.timestamp = b.timestamp;
		l.body_size = 36;
		switch (c.payload) {
		case Payload::image:
		case Payload::image_chunk:
			l.pixel_format = c.pixel_format;
			l.size_x = c.width;
			l.size_y = c.height;
			l.padding_x = c.padding_x;
			l.padding_y = c.padding_y;
			break;
		case Payload::raw:
			l.data_size = b.payload.size();
			break;
		case Payload::jpeg:
			l.data_size = b.payload.size();
			l.tick_frequency = 1000000000ull;
			l.data_format = 0;
			break;
		case Payload::multipart:
			// Per part: pixel format, size x and y, data size.
			for (uint32_t k = 0; k < c.parts; k++)
				l.parts.push_back({c.pixel_format, c.width, c.height,
						   static_cast<uint32_t>(c.image_bytes())});
			l.body_size = 16 + 16 * c.parts;
			break;
		case Payload::gendc:
			l.data_size = b.payload.size(); // container size
			l.body_size = 24;
			break;
		}
		h.packet_id = 0;
		gvsp::Bytes p = gvsp::make_leader(h, l);
		if (c.payload == Payload::raw)
			gvsp::put_be64(p, hs + 12, b.payload.size()); // 64 bits at 12
		out.push_back({Packet::leader, 0, 0, static_cast<uint32_t>(p.size()), 0, 0});
		// The leader becomes the start of heads, which matches the head offset 0 recorded just
		// above. Its size has to be read before this move.
		heads = std::move(p);
	}

	// Data packets.
	const uint8_t format = c.payload == Payload::multipart ? gvsp::fmt::multipart :
			       c.payload == Payload::gendc     ? gvsp::fmt::gendc :
								 gvsp::fmt::generic;
	const size_t info = format == gvsp::fmt::multipart ? gvsp::multipart_info_size :
			    format == gvsp::fmt::gendc	   ? gvsp::gendc_info_size :
							     0;
	h.format = format;
	uint32_t pid = 1;
	// Cuts one payload range into packets and appends a head for each. pid runs on across calls,
	// so parts share one numbering. A length of 1000 with packets of 300 gives offsets 0, 300, 600
	// and 900, the last carrying 100 bytes; a length of 0 gives no packet.
	auto emit = [&](uint64_t at, uint64_t len, uint8_t part) {
		for (uint64_t off = 0; off < len; off += ps, pid++) {
			const uint64_t n = std::min<uint64_t>(ps, len - off);
			const size_t where = heads.size();
			heads.resize(where + hs + info);
			uint8_t *d = heads.data() + where;
			h.packet_id = pid;
			gvsp::write_header(d, h);
			if (format == gvsp::fmt::multipart)
				gvsp::write_multipart_info(d + hs, part, at + off);
			else if (format == gvsp::fmt::gendc)
				gvsp::write_gendc_info(d + hs, {static_cast<uint32_t>(n), at + off, 0});
			out.push_back({Packet::data, pid, static_cast<uint32_t>(where),
				       static_cast<uint32_t>(hs + info), at + off,
				       static_cast<uint32_t>(n)});
		}
	};
	if (c.payload == Payload::multipart) {
		// Every part starts in a packet of its own.
		for (size_t k = 0; k < b.parts.size(); k++)
			emit(b.parts[k].first, b.parts[k].second, static_cast<uint8_t>(k));
	} else {
		emit(0, b.payload.size(), 0);
	}

	// Trailer: carries the packet id after the last data packet.
	{
		gvsp::Trailer t;
		t.payload_type = b.payload_type;
		const bool chunk = c.payload == Payload::image_chunk;
		t.body_size = chunk ? 16 : 8;
		if (c.payload == Payload::image || chunk)
			t.size_y = c.height;
		if (chunk) {
			t.chunk_length = static_cast<uint32_t>(b.payload.size());
			t.chunk_layout_id = 1;
		}
		h.packet_id = pid;
		gvsp::Bytes p = gvsp::make_trailer(h, t);
		// The head offset is the size of heads before the trailer is appended, so this must come
		// before the insert.
		out.push_back({Packet::trailer, pid, static_cast<uint32_t>(heads.size()),
			       static_cast<uint32_t>(p.size()), 0, 0});
		heads.insert(heads.end(), p.begin(), p.end());
	}
}

// The packets in w point into w.block and w.heads by offset, so they hold only until w is filled
// again.
void Generator::wire_block(uint64_t id, WireBlock &w) const
{
	fill(id, w.block);
	layout(w.block, w.heads, w.packets);
}

// Unlike wire_block(), gives each packet its own contiguous copy of head and data. Leader and
// trailer have a data size of 0, so nothing is appended to them.
std::vector<Packet> Generator::packets(const Block &b) const
{
	Bytes heads;
	std::vector<WirePacket> wp;
	layout(b, heads, wp);
	std::vector<Packet> out;
	out.reserve(wp.size());
	for (const WirePacket &p : wp) {
		Packet q{p.kind, p.packet_id, {}};
		q.bytes.reserve(p.head_size + p.data_size);
		q.bytes.assign(heads.begin() + p.head_at, heads.begin() + p.head_at + p.head_size);
		q.bytes.insert(q.bytes.end(), b.payload.begin() + static_cast<long>(p.data_at),
			       b.payload.begin() + static_cast<long>(p.data_at + p.data_size));
		out.push_back(std::move(q));
	}
	return out;
}

} // namespace camsim
