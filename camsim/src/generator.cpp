// Blocks and their GVSP packets.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "camsim/camsim.h"
#include "wire.h"

namespace camsim {

namespace {

constexpr uint8_t kLeader = 1, kTrailer = 2, kGeneric = 3, kMultipart = 7,
		  kGenDc = 8;
constexpr uint32_t kGenDcDescriptor = 64;

uint64_t mix(uint64_t x)
{
	x += 0x9E3779B97F4A7C15ull;
	x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
	x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
	return x ^ (x >> 31);
}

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
		return 0x0001;
	case Payload::image_chunk:
		return 0x4001;
	case Payload::raw:
		return 0x0002;
	case Payload::jpeg:
		return 0x0006;
	case Payload::multipart:
		return 0x000A;
	case Payload::gendc:
		return 0x000B;
	}
	return 0;
}

namespace {

// A diagonal gradient (so the PNGs show something) with low bits from a
// hash of the position, so that a byte placed anywhere else is caught.
uint8_t position_term(uint32_t x, uint32_t y, uint32_t c)
{
	uint64_t h = mix((uint64_t(y) << 20) ^ x ^ (uint64_t(c) << 62));
	return static_cast<uint8_t>(x + 2 * y + 85 * c + (h & 0x07));
}

// The block's flips of the low 3 bits, by place in an 8-byte word.
uint64_t block_flips(uint64_t block_id) { return mix(block_id ^ 0x494D47) & 0x0707070707070707ull; }

uint8_t flip_at(uint64_t flips, uint64_t lane) { return static_cast<uint8_t>(flips >> (8 * (lane & 7))); }

} // namespace

uint8_t image_byte(uint64_t block_id, uint32_t x, uint32_t y, uint32_t c, uint32_t bpp)
{
	uint8_t v = static_cast<uint8_t>(position_term(x, y, c) + 3 * block_id);
	return v ^ flip_at(block_flips(block_id), uint64_t(x) * bpp + c);
}

uint8_t data_byte(uint64_t block_id, uint64_t offset)
{
	return static_cast<uint8_t>(mix(mix(block_id) ^ (offset >> 3)) >> (8 * (offset & 7)));
}

uint32_t StreamConfig::bytes_per_pixel() const
{
	uint32_t bits = (pixel_format >> 16) & 0xFF;
	if (bits >= 9 && bits <= 15)
		return 2;
	return bits >> 3;
}

uint64_t StreamConfig::image_bytes() const
{
	return uint64_t(width) * height * bytes_per_pixel();
}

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
	if (payload == Payload::multipart)
		return static_cast<uint32_t>(ceil_div(image_bytes(), packet_size) * parts);
	return static_cast<uint32_t>(ceil_div(payload_size(), packet_size));
}

uint32_t StreamConfig::extra_packets() const
{
	return max_data_packets() -
	       static_cast<uint32_t>(ceil_div(payload_size(), packet_size));
}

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
	uint32_t kind = (pixel_format >> 24) & 0x7F, bits = (pixel_format >> 16) & 0xFF;
	if ((kind != 0x01 && kind != 0x02) || bits > 64) {
		char code[16];
		std::snprintf(code, sizeof code, "0x%08X", pixel_format);
		say("pixel format ", code, " is not a GenICam pixel format (mono or colour, ",
		    "8 to 64 bits per pixel)");
	} else if (bytes_per_pixel() == 0)
		say("pixel format has less than one byte per pixel");
	if (packet_size == 0 || packet_size > 8964)
		say("packet size ", packet_size, " must be 1 to 8964 bytes");
	if (payload_size() == 0 || payload_size() > 0xFFFFFFFFull)
		say("payload size ", payload_size(), " must be 1 to 2^32 - 1 bytes");
	if (!(fps > 0) || fps > 100000)
		say("frame rate ", fps, " must be above 0 and at most 100000");
	if (payload == Payload::multipart && (parts == 0 || parts > 8))
		say("multi-part blocks carry 1 to 8 parts, not ", parts);
	if (payload == Payload::jpeg && payload_size() < 4)
		say("JPEG blobs need at least 4 bytes");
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
		if (!(v >= 0 && v <= 1))
			p.push_back(std::string(name) + " must be a probability from 0 to 1");
	};
	prob("loss", loss);
	prob("leader loss", leader_loss);
	prob("trailer loss", trailer_loss);
	prob("reorder", reorder);
	prob("duplicate", duplicate);
	prob("resend loss", resend_loss);
	if (reorder > 0 && reorder_depth == 0)
		p.push_back("reorder depth must be at least 1");
	return p;
}

Generator::Generator(StreamConfig config) : config_(std::move(config)) {}

uint64_t Generator::next_id(uint64_t id) const
{
	uint64_t n = id + 1;
	if (!config_.extended_ids)
		n &= 0xFFFF;
	return n ? n : 1;
}

Block Generator::block(uint64_t id) const
{
	const StreamConfig &c = config_;
	Block b;
	b.id = id;
	b.payload_type = payload_type_code(c.payload);
	b.timestamp = id * 1000003ull;
	uint32_t bpp = c.bytes_per_pixel();

	auto put_image = [&](Bytes &out, uint64_t at, uint64_t part_id, uint32_t pad_x,
			     uint32_t pad_y) {
		uint64_t pos = at;
		const uint64_t flips = block_flips(part_id);
		const auto add = static_cast<uint8_t>(3 * part_id);
		uint8_t lanes[8];
		for (unsigned k = 0; k < 8; k++)
			lanes[k] = flip_at(flips, k);
		const uint64_t line = uint64_t(c.width) * bpp;
		const uint8_t *t = position_table().data();
		for (uint32_t y = 0; y < c.height; y++, t += line) {
			uint8_t *o = out.data() + pos;
			for (uint64_t i = 0; i < line; i++)
				o[i] = static_cast<uint8_t>(t[i] + add) ^ lanes[i & 7];
			pos += line;
			for (uint32_t k = 0; k < pad_x; k++, pos++)
				out[pos] = data_byte(id, pos);
		}
		for (uint32_t k = 0; k < pad_y; k++, pos++)
			out[pos] = data_byte(id, pos);
		return pos;
	};

	switch (c.payload) {
	case Payload::image:
	case Payload::image_chunk: {
		b.payload.resize(c.payload_size());
		uint64_t end = put_image(b.payload, 0, id, c.padding_x, c.padding_y);
		if (c.payload == Payload::image_chunk) {
			// Image chunk tag, then one data chunk and its tag: each
			// tag is the chunk id and length, big-endian.
			wire::be32(&b.payload[end], 0x00000001);
			wire::be32(&b.payload[end + 4], static_cast<uint32_t>(end));
			end += 8;
			for (uint32_t k = 0; k < c.chunk_size; k++)
				b.payload[end + k] = data_byte(id, end + k);
			end += c.chunk_size;
			wire::be32(&b.payload[end], 0x5A510001);
			wire::be32(&b.payload[end + 4], c.chunk_size);
		}
		break;
	}
	case Payload::raw:
		b.payload.resize(c.payload_size());
		for (uint64_t i = 0; i < b.payload.size(); i++)
			b.payload[i] = data_byte(id, i);
		break;
	case Payload::jpeg: {
		// A blob between half and all of the largest size, with the
		// start- and end-of-image markers of a JPEG stream.
		uint64_t max = c.payload_size();
		uint64_t n = max / 2 + mix(id ^ 0x4A504547) % (max - max / 2 + 1);
		n = std::max<uint64_t>(n, 4);
		b.payload.resize(n);
		for (uint64_t i = 0; i < n; i++)
			b.payload[i] = data_byte(id, i);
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
			put_image(b.payload, at, (id << 3) | p, 0, 0);
			b.parts.push_back({at, c.image_bytes()});
		}
		break;
	}
	case Payload::gendc: {
		b.payload.resize(c.payload_size());
		// Container descriptor: signature, version, sizes, one component.
		uint8_t *d = b.payload.data();
		std::memcpy(d, "GNDC", 4);
		d[4] = 1; // version
		wire::be64(d + 8, b.payload.size());
		wire::be64(d + 16, kGenDcDescriptor);
		wire::be32(d + 24, 1); // components
		wire::be32(d + 28, c.pixel_format);
		wire::be32(d + 32, c.width);
		wire::be32(d + 36, c.height);
		wire::be64(d + 40, id);
		put_image(b.payload, kGenDcDescriptor, id, 0, 0);
		break;
	}
	}
	return b;
}

Bytes Generator::expected_read(uint64_t id) const
{
	Block b = block(id);
	const StreamConfig &c = config_;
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
	if (c.payload != Payload::image)
		return;
	line_ = uint64_t(c.width) * c.bytes_per_pixel();
	gen_.position_table(); // made now: a check must not wait for it
}

namespace {

uint64_t load64(const uint8_t *p)
{
	uint64_t v;
	std::memcpy(&v, p, 8);
	return v;
}

// Byte-wise sum of two words, no carry between bytes.
uint64_t add_bytes(uint64_t a, uint64_t b)
{
	constexpr uint64_t low7 = 0x7F7F7F7F7F7F7F7Full, high = ~low7;
	return ((a & low7) + (b & low7)) ^ ((a ^ b) & high);
}

std::string differs_at(uint64_t at, uint8_t got, uint8_t want)
{
	return "byte " + std::to_string(at) + " is " + std::to_string(got) + ", not " +
	       std::to_string(want);
}

} // namespace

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
	const uint64_t add_word = 0x0101010101010101ull * add;
	const uint8_t *d = data.data(), *b = base.data();
	for (uint64_t at = 0; at < base.size(); at += line_) {
		uint64_t i = 0;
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

Bytes Generator::header(uint64_t id, uint32_t packet_id, uint8_t format) const
{
	Bytes h;
	if (config_.extended_ids) {
		h.assign(20, 0);
		h[4] = static_cast<uint8_t>(0x80 | format);
		wire::be64(&h[8], id);
		wire::be32(&h[16], packet_id);
	} else {
		h.assign(8, 0);
		wire::be16(&h[2], static_cast<uint16_t>(id));
		wire::be32(&h[4], packet_id & 0xFFFFFF);
		h[4] = format;
	}
	return h;
}

std::vector<Packet> Generator::packets(const Block &b) const
{
	const StreamConfig &c = config_;
	std::vector<Packet> out;
	const uint32_t ps = c.packet_size;

	// Leader.
	{
		Packet p{Packet::leader, 0, header(b.id, 0, kLeader)};
		size_t h = p.bytes.size();
		Bytes &l = p.bytes;
		size_t body = 36;
		if (c.payload == Payload::multipart)
			body = 16 + 16 * c.parts;
		else if (c.payload == Payload::gendc)
			body = 24;
		l.resize(h + body, 0);
		uint8_t *L = &l[h];
		wire::be16(L + 2, b.payload_type);
		wire::be64(L + 4, b.timestamp);
		switch (c.payload) {
		case Payload::image:
		case Payload::image_chunk:
			wire::be32(L + 12, c.pixel_format);
			wire::be32(L + 16, c.width);
			wire::be32(L + 20, c.height);
			wire::be16(L + 32, c.padding_x);
			wire::be16(L + 34, c.padding_y);
			break;
		case Payload::raw:
			wire::be64(L + 12, b.payload.size());
			break;
		case Payload::jpeg:
			wire::be64(L + 12, b.payload.size());
			wire::be64(L + 20, 1000000000ull); // tick frequency
			wire::be32(L + 28, 0); // data format
			break;
		case Payload::multipart:
			// Part count, then per part: pixel format, size x and y,
			// data size.
			wire::be16(L + 12, static_cast<uint16_t>(c.parts));
			for (uint32_t k = 0; k < c.parts; k++) {
				uint8_t *d = L + 16 + 16 * k;
				wire::be32(d, c.pixel_format);
				wire::be32(d + 4, c.width);
				wire::be32(d + 8, c.height);
				wire::be32(d + 12, static_cast<uint32_t>(c.image_bytes()));
			}
			break;
		case Payload::gendc:
			wire::be64(L + 12, b.payload.size()); // container size
			break;
		}
		out.push_back(std::move(p));
	}

	// Data packets.
	uint32_t pid = 1;
	auto emit = [&](uint64_t at, uint64_t len, uint8_t part) {
		for (uint64_t off = 0; off < len; off += ps, pid++) {
			uint64_t n = std::min<uint64_t>(ps, len - off);
			const uint8_t *src = b.payload.data() + at + off;
			uint8_t format = c.payload == Payload::multipart ? kMultipart :
					 c.payload == Payload::gendc	 ? kGenDc :
									   kGeneric;
			Packet p{Packet::data, pid, header(b.id, pid, format)};
			size_t h = p.bytes.size();
			if (format == kMultipart) {
				p.bytes.resize(h + 8, 0);
				p.bytes[h] = part;
				uint64_t o = at + off;
				wire::be16(&p.bytes[h + 2], static_cast<uint16_t>(o >> 32));
				wire::be32(&p.bytes[h + 4], static_cast<uint32_t>(o));
			} else if (format == kGenDc) {
				p.bytes.resize(h + 16, 0);
				wire::be32(&p.bytes[h], static_cast<uint32_t>(n));
				wire::be64(&p.bytes[h + 4], at + off);
			}
			p.bytes.insert(p.bytes.end(), src, src + n);
			out.push_back(std::move(p));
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
		Packet p{Packet::trailer, pid, header(b.id, pid, kTrailer)};
		size_t h = p.bytes.size();
		bool chunk = c.payload == Payload::image_chunk;
		p.bytes.resize(h + (chunk ? 16 : 8), 0);
		uint8_t *T = &p.bytes[h];
		wire::be16(T + 2, b.payload_type);
		if (c.payload == Payload::image || chunk)
			wire::be32(T + 4, c.height);
		if (chunk) {
			wire::be32(T + 8, static_cast<uint32_t>(b.payload.size()));
			wire::be32(T + 12, 1); // chunk layout id
		}
		out.push_back(std::move(p));
	}
	return out;
}

} // namespace camsim
