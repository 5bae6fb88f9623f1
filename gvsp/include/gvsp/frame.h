// Ethernet/IPv4/UDP frames around GVSP packets, and the GVCP
// PACKETRESEND_CMD that a receiver sends back, built and taken apart.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "gvsp/bytes.h"
#include "gvsp/codes.h"

namespace gvsp {

using Mac = std::array<uint8_t, 6>;

// IPv4 address a.b.c.d as the 32-bit value that holds its bytes in network
// order in memory (how the module and GrabCommand store addresses).
uint32_t ipv4(uint8_t a, uint8_t b, uint8_t c, uint8_t d);
// The 4 bytes of such a value, first octet first.
std::array<uint8_t, 4> ipv4_bytes(uint32_t addr);
std::string ipv4_string(uint32_t addr);
bool is_multicast(uint32_t addr);

// The headers of one Ethernet/IPv4/UDP frame, as make_frame writes them.
struct FrameDescription {
	Mac eth_dst{0x02, 0x00, 0x00, 0x00, 0x00, 0x02};
	Mac eth_src{0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
	uint32_t ip_src = 0; // network order
	uint32_t ip_dst = 0; // network order
	uint16_t src_port = 20202;
	uint16_t dst_port = 50010;
	uint16_t ip_id = 1;
	uint8_t ttl = 64;
	uint8_t tos = 0;
	uint8_t protocol = 17;
	Bytes ip_options; // appended to the IPv4 header, padded to 4 bytes
	bool udp_checksum_zero = false; // send UDP checksum 0 (none)
	bool dont_fragment = false;
	bool more_fragments = false;
	uint16_t fragment_offset = 0; // in 8-byte units
};


// Ethernet + IPv4 (correct header checksum) + UDP (correct checksum unless
// udp_checksum_zero) + payload.
Bytes make_frame(const FrameDescription &frame, std::span<const uint8_t> udp_payload);

// One's-complement checksum of IPv4 header bytes (checksum field included:
// a valid header sums to 0).
uint16_t ip_checksum(std::span<const uint8_t> bytes);
// UDP checksum over the pseudo header and the UDP datagram whose checksum
// field is taken as 0; 0 is returned as 0xFFFF.
uint16_t udp_checksum(uint32_t ip_src, uint32_t ip_dst,
		      std::span<const uint8_t> udp_datagram);

// A received or transmitted Ethernet/IPv4/UDP frame, taken apart.
struct UdpFrame {
	std::string error; // empty when the frame parsed
	Mac eth_dst{};
	Mac eth_src{};
	uint16_t ethertype = 0;
	uint8_t version_ihl = 0;
	uint8_t tos = 0;
	uint16_t ip_total_length = 0;
	uint16_t ip_id = 0;
	uint16_t ip_frag = 0; // flags and fragment offset
	uint8_t ttl = 0;
	uint8_t protocol = 0;
	uint16_t ip_checksum = 0;
	uint32_t ip_src = 0; // network order
	uint32_t ip_dst = 0; // network order
	bool ip_checksum_ok = false;
	uint16_t src_port = 0;
	uint16_t dst_port = 0;
	uint16_t udp_length = 0;
	uint16_t udp_checksum = 0;
	bool udp_checksum_ok = false; // a checksum of 0 (none) counts as false
	Bytes payload; // UDP payload, udp_length - 8 bytes
	size_t frame_size = 0;
};
UdpFrame parse_udp_frame(std::span<const uint8_t> frame);

// A GVCP PACKETRESEND_CMD: key, flags, command, length, request id,
// stream channel, block id 16, first and last packet id 32; with flag 0x10
// a block id 64 at 20.
struct ResendCommand {
	uint8_t key = 0;
	uint8_t flags = 0;
	uint16_t command = 0;
	uint16_t length = 0;
	uint16_t req_id = 0;
	uint16_t stream_channel = 0;
	bool extended = false; // flags bit 0x10: 64-bit block id at 20
	uint16_t block_id16 = 0; // command bytes 10..11
	uint64_t block_id = 0; // block_id16 in standard form, bytes 20..27 else
	uint32_t first_packet_id = 0;
	uint32_t last_packet_id = 0;
};
// The fields as they stand, checking only that the command is as long as
// its form (20 bytes, 28 extended); empty, or why it cannot be read.
std::string read_resend_command(std::span<const uint8_t> gvcp, ResendCommand &out);
// The standard (20 bytes, flags 0) or the extended (28 bytes, flags 0x10)
// form, with key 0x42, the command code and the length field set; the
// standard form carries the low 16 bits of the block id.
Bytes make_resend_command(bool extended, uint16_t req_id, uint16_t stream_channel,
			  uint64_t block_id, uint32_t first, uint32_t last);

// A GVCP PACKETRESEND_CMD frame, taken apart.
struct ResendFrame : UdpFrame, ResendCommand {
};
// error is set when the frame is not Ethernet/IPv4/UDP or the command is
// shorter than its form needs; checksums are reported, not required.
ResendFrame parse_resend_frame(std::span<const uint8_t> frame);

// Multicast groups go to 01:00:5E and the low 23 bits of the group.
Mac multicast_mac(uint32_t group);

// Hex dump "42 00 00 40 ..." for messages.
std::string hex(std::span<const uint8_t> bytes);

} // namespace gvsp
