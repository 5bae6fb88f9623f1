// The numbers of the GVSP stream protocol and of the GVCP packet-resend
// command, as a camera and a receiver put them on the wire.
#pragma once

#include <cstddef>
#include <cstdint>

namespace gvsp {

// Header form; the values equal the module's BLOCK_ID_16 and BLOCK_ID_64.
enum class IdMode : uint8_t { Standard = 1, Extended = 2 };
constexpr size_t header_size(IdMode m) { return m == IdMode::Standard ? 8 : 20; }
constexpr uint8_t extended_id_bit = 0x80; // byte 4 of the header

// Packet formats (low 4 bits of header byte 4).
namespace fmt {
constexpr uint8_t none = 0;
constexpr uint8_t leader = 1;
constexpr uint8_t trailer = 2;
constexpr uint8_t generic = 3;
constexpr uint8_t multipart = 7;
constexpr uint8_t gendc = 8;
} // namespace fmt

// Payload types of leaders and trailers.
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

// Packet status (header bytes 0..1).
namespace status {
constexpr uint16_t ok = 0x0000;
constexpr uint16_t resend = 0x0100; // standard form: retransmitted packet
constexpr uint16_t data_overrun = 0x800D;
constexpr uint16_t error = 0x8001; // any other error status
} // namespace status

// Extended-form packet flags (header bytes 2..3).
namespace pflag {
constexpr uint16_t retransmission = 0x0001;
constexpr uint16_t device_dropped = 0x0002;
} // namespace pflag

// GVCP: the command header's key, the packet-resend command and its flag
// for 64-bit block ids.
namespace gvcp {
constexpr uint8_t key = 0x42;
constexpr uint16_t packetresend_cmd = 0x0040;
constexpr uint8_t extended_ids = 0x10;
constexpr uint16_t port = 3956;
} // namespace gvcp

} // namespace gvsp
