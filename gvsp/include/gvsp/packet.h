// GVSP packets: the header of every packet written in place, and readable
// construction of whole packets (leaders, trailers, payload packets) and
// blocks as a camera sends them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "gvsp/bytes.h"
#include "gvsp/codes.h"
#include "gvsp/pixel.h"

namespace gvsp {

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

// Writes the header_size(h.mode) bytes of the header at dst; returns them.
size_t write_header(uint8_t *dst, const Header &h);
Bytes make_header(const Header &h);
// Header followed by an arbitrary body; the format is taken as given.
Bytes make_packet(const Header &h, std::span<const uint8_t> body = {});

// One part of a multi-part leader.
struct PartInfo {
	uint32_t pixel_format = 0;
	uint32_t size_x = 0;
	uint32_t size_y = 0;
	uint32_t data_size = 0;
};

// Leader fields.  Image-like types (0x0001, 0x0005, 0x4001) write pixel
// format and geometry at 12..35; raw (0x0002) writes data_size as 32 bits
// at 16; JPEG types (0x0006/7, 0x4006/7) write data_size as 64 bits at 12,
// tick_frequency at 20 and data_format at 28; multi-part (0x000A) the part
// count at 12 and 16 bytes a part from 16 (pixel format, size x and y, data
// size); GenDC (0x000B) data_size (the container's) as 64 bits at 12; all
// others only type and timestamp.
struct Leader {
	uint16_t payload_type = pt::image;
	uint64_t timestamp = 0;
	uint32_t pixel_format = pixel::mono8;
	uint32_t size_x = 0;
	uint32_t size_y = 0;
	uint32_t offset_x = 0;
	uint32_t offset_y = 0;
	uint16_t padding_x = 0;
	uint16_t padding_y = 0;
	uint64_t data_size = 0;
	uint64_t tick_frequency = 0;
	uint32_t data_format = 0;
	std::vector<PartInfo> parts;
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

// What comes between the header and the data of a payload packet of
// format 7 (8 bytes: part index, 0, offset high 16, offset low 32) and of
// format 8 (16 bytes: data size 32, offset 64, flags 8, 3 bytes 0).
constexpr size_t multipart_info_size = 8;
constexpr size_t gendc_info_size = 16;
inline void write_multipart_info(uint8_t *dst, uint8_t part, uint64_t offset)
{
	dst[0] = part;
	dst[1] = 0;
	put_be16(dst + 2, static_cast<uint16_t>(offset >> 32));
	put_be32(dst + 4, static_cast<uint32_t>(offset));
}
struct GenDcInfo {
	uint32_t data_size = 0;
	uint64_t offset = 0;
	uint8_t flags = 0;
};
inline void write_gendc_info(uint8_t *dst, const GenDcInfo &info)
{
	put_be32(dst, info.data_size);
	put_be64(dst + 4, info.offset);
	dst[12] = info.flags;
	dst[13] = dst[14] = dst[15] = 0;
}

// Payload packets; the format is forced to the one named.
Bytes make_generic(Header h, std::span<const uint8_t> data); // format 3
Bytes make_multipart(Header h, uint64_t offset, std::span<const uint8_t> data);
Bytes make_gendc(Header h, const GenDcInfo &info, std::span<const uint8_t> data);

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
	uint32_t pixel_format = pixel::mono8;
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

} // namespace gvsp
