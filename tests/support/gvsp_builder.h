// GVSP packet builder for tests: readable construction of the UDP payload
// bytes of stream packets (headers, leaders, trailers, payload packets) and
// of whole blocks.  All multi-byte GVSP fields are written big-endian.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace zqt {

using Bytes = std::vector<uint8_t>;

// Big-endian access into a byte vector (the vector grows when needed).
void put_be16(Bytes &b, size_t off, uint16_t v);
void put_be24(Bytes &b, size_t off, uint32_t v);
void put_be32(Bytes &b, size_t off, uint32_t v);
void put_be64(Bytes &b, size_t off, uint64_t v);
uint16_t get_be16(const uint8_t *p);
uint32_t get_be24(const uint8_t *p);
uint32_t get_be32(const uint8_t *p);
uint64_t get_be64(const uint8_t *p);

// Header form; the values equal BLOCK_ID_16 and BLOCK_ID_64.
enum class IdMode : uint8_t { Standard = 1, Extended = 2 };
constexpr size_t header_size(IdMode m) { return m == IdMode::Standard ? 8 : 20; }

namespace fmt {
constexpr uint8_t none = 0;
constexpr uint8_t leader = 1;
constexpr uint8_t trailer = 2;
constexpr uint8_t generic = 3;
constexpr uint8_t multipart = 7;
constexpr uint8_t gendc = 8;
} // namespace fmt

namespace pt {
constexpr uint16_t image = 0x0001;
constexpr uint16_t raw = 0x0002;
constexpr uint16_t chunk = 0x0004;
constexpr uint16_t extended_chunk = 0x0005;
constexpr uint16_t jpeg = 0x0006;
constexpr uint16_t jpeg2000 = 0x0007;
constexpr uint16_t multipart = 0x000A;
constexpr uint16_t gendc = 0x000B;
constexpr uint16_t image_chunk = 0x4001;
constexpr uint16_t jpeg_chunk = 0x4006;
constexpr uint16_t jpeg2000_chunk = 0x4007;
constexpr uint16_t multipart_chunk = 0x400A;
} // namespace pt

namespace status {
constexpr uint16_t ok = 0x0000;
constexpr uint16_t resend = 0x0100; // standard form: retransmitted packet
constexpr uint16_t data_overrun = 0x800D;
constexpr uint16_t error = 0x8001; // any other error status
} // namespace status

namespace pflag {
constexpr uint16_t retransmission = 0x0001;
constexpr uint16_t device_dropped = 0x0002;
} // namespace pflag

namespace pixfmt {
constexpr uint32_t mono8 = 0x01080001;
constexpr uint32_t mono12 = 0x010C0006;
constexpr uint32_t mono16 = 0x01100007;
constexpr uint32_t rgb8 = 0x02180014;
} // namespace pixfmt

// The GVSP header.  Standard form: status, block id (low 16 bits), byte 4,
// packet id (low 24 bits).  Extended form: status, flags, byte 4 with bit 7
// set, 3 bytes 0, block id 64 at 8, packet id 32 at 16.
struct Header {
	IdMode mode = IdMode::Standard;
	uint16_t status = status::ok;
	uint16_t flags = 0; // extended form only
	uint64_t block_id = 1;
	uint32_t packet_id = 0;
	uint8_t format = fmt::generic; // low 4 bits of byte 4
	uint8_t byte4_extra = 0; // ORed into bits 4..6 of byte 4 (not read)
	bool retransmission = false; // status 0x0100 / flag 0x0001
	bool device_dropped = false; // extended flag 0x0002
};

Bytes make_header(const Header &h);
// Header followed by an arbitrary body; the format is taken as given.
Bytes make_packet(const Header &h, std::span<const uint8_t> body = {});

// Leader fields.  Image-like types (0x0001, 0x0005, 0x4001) write pixel
// format and geometry at 12..35; raw (0x0002) writes data_size as 32 bits
// at 16; JPEG types (0x0006/7, 0x4006/7) write data_size as 64 bits at 12
// and data_format at 28; all others only type and timestamp.
struct Leader {
	uint16_t payload_type = pt::image;
	uint64_t timestamp = 0;
	uint32_t pixel_format = pixfmt::mono8;
	uint32_t size_x = 0;
	uint32_t size_y = 0;
	uint32_t offset_x = 0;
	uint32_t offset_y = 0;
	uint16_t padding_x = 0;
	uint16_t padding_y = 0;
	uint64_t data_size = 0;
	uint32_t data_format = 0;
	// Bytes after the GVSP header; 0 = the type's default (36 image-like,
	// 20 raw, 32 JPEG, 12 others).  Fields beyond it are not written.
	size_t body_size = 0;
};
bool is_image_like(uint16_t payload_type);
bool is_jpeg(uint16_t payload_type);
size_t default_leader_body(uint16_t payload_type);
// Format forced to leader; packet id as in h (0 by default).
Bytes make_leader(Header h, const Leader &l);

// Trailer fields.  0x0001: size_y at 4.  0x4001: size_y at 4, chunk_length
// at 8, chunk_layout_id at 12.  0x0005: chunk_length at 4, size_y at 8,
// chunk_layout_id at 12.  Others: only the type.
struct Trailer {
	uint16_t payload_type = pt::image;
	uint32_t size_y = 0;
	uint32_t chunk_length = 0;
	uint32_t chunk_layout_id = 0;
	// 0 = default (8 for 0x0001, 16 for 0x4001/0x0005, 4 for others).
	size_t body_size = 0;
};
size_t default_trailer_body(uint16_t payload_type);
Bytes make_trailer(Header h, const Trailer &t); // format forced to trailer

// Payload packets; the format is forced to the one named.
Bytes make_generic(Header h, std::span<const uint8_t> data); // format 3
// Format 7: 2 bytes 0, offset high 16, offset low 32, then data.
Bytes make_multipart(Header h, uint64_t offset, std::span<const uint8_t> data);
// Format 8: data size 32, offset 64, flags 8, 3 bytes 0, then data.
struct GenDcInfo {
	uint32_t data_size = 0;
	uint64_t offset = 0;
	uint8_t flags = 0;
};
Bytes make_gendc(Header h, const GenDcInfo &info,
		 std::span<const uint8_t> data);

// Changes to a built packet (the header form is read from byte 4 bit 7).
void set_retransmission(Bytes &packet, bool on = true);
void set_status(Bytes &packet, uint16_t status);
void set_format(Bytes &packet, uint8_t format); // any 4-bit value
Bytes truncated(Bytes packet, size_t len); // the first len bytes
void corrupt(Bytes &packet, size_t offset, uint8_t xor_mask = 0xFF);

// Deterministic test pattern: byte i of a pattern with seed s.
uint8_t pattern_byte(size_t i, uint32_t seed = 0);
void fill_pattern(std::span<uint8_t> dst, uint32_t seed = 0);
Bytes pattern(size_t n, uint32_t seed = 0);

// One block as a camera would send it.
struct Block {
	IdMode mode = IdMode::Standard;
	uint64_t block_id = 1;
	uint16_t payload_type = pt::image;
	uint64_t timestamp = 0;
	uint32_t pixel_format = pixfmt::mono8;
	uint32_t width = 0;
	uint32_t height = 0;
	uint32_t offset_x = 0;
	uint32_t offset_y = 0;
	uint16_t padding_x = 0;
	uint16_t padding_y = 0;
	uint32_t data_format = 0; // JPEG leaders
	// Leader data size for raw/JPEG; unset = payload.size().
	std::optional<uint64_t> data_size;
	Bytes payload;
	uint32_t packet_size = 1000; // payload bytes per data packet (GrabCommand)
	// 3 generic, 7 multi-part (offset = byte position), 8 GenDC.
	uint8_t packet_format = fmt::generic;
	uint8_t gendc_flags = 0;
	// Trailer; trailer_size_y unset = height.
	std::optional<uint32_t> trailer_size_y;
	uint32_t chunk_length = 0;
	uint32_t chunk_layout_id = 0;
	uint16_t status = status::ok; // every packet
	uint16_t flags = 0; // every packet, extended form
};

struct BlockPackets {
	Bytes leader; // packet id 0
	std::vector<Bytes> data; // data[i] has packet id i + 1
	Bytes trailer; // packet id data.size() + 1
	uint32_t trailer_packet_id() const
	{
		return static_cast<uint32_t>(data.size() + 1);
	}
	std::vector<Bytes> all() const; // leader, data in order, trailer
};
// ceil(payload / packet_size) data packets; an empty payload gives none.
BlockPackets make_block(const Block &b);
// Number of data packets make_block produces for this block.
uint32_t data_packet_count(const Block &b);

} // namespace zqt
