// Ethernet/IPv4/UDP frames around GVSP packets, and decoding of the frames
// the module transmits (GVCP PACKETRESEND_CMD).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "gvsp_builder.h"

namespace zqt {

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

// A GVCP PACKETRESEND_CMD frame, taken apart.
struct ResendFrame : UdpFrame {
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
// error is set when the frame is not Ethernet/IPv4/UDP or the command is
// shorter than its form needs; checksums are reported, not required.
ResendFrame parse_resend_frame(std::span<const uint8_t> frame);

// Hex dump "42 00 00 40 ..." for messages.
std::string hex(std::span<const uint8_t> bytes);

} // namespace zqt
