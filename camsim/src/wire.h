// Big-endian fields and Ethernet/IPv4/UDP frames, camsim's way of naming
// them; the GVSP kit (gvsp/) does the work.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "gvsp/bytes.h"

namespace camsim::wire {

inline void be16(uint8_t *p, uint16_t v) { gvsp::put_be16(p, v); }
inline void be32(uint8_t *p, uint32_t v) { gvsp::put_be32(p, v); }
inline void be64(uint8_t *p, uint64_t v) { gvsp::put_be64(p, v); }
inline uint16_t get16(const uint8_t *p) { return gvsp::get_be16(p); }
inline uint32_t get32(const uint8_t *p) { return gvsp::get_be32(p); }
inline uint64_t get64(const uint8_t *p) { return gvsp::get_be64(p); }

// Addresses of one UDP flow; IPv4 addresses in network order.
struct Flow {
	uint8_t src_mac[6] = {};
	uint8_t dst_mac[6] = {};
	uint32_t src_ip = 0;
	uint32_t dst_ip = 0;
	uint16_t src_port = 0;
	uint16_t dst_port = 0;
};

// A complete Ethernet frame with valid IPv4 and UDP checksums, don't
// fragment set.
std::vector<uint8_t> udp_frame(const Flow &f, uint16_t ip_id,
			       std::span<const uint8_t> payload);

struct ParsedUdp {
	Flow flow;
	std::span<const uint8_t> payload;
	bool checksums_ok = false; // a UDP checksum of 0 (none) counts as good
};
// An Ethernet/IPv4/UDP frame whose IPv4 total length covers its UDP
// datagram; nullopt for anything else.
std::optional<ParsedUdp> parse_udp_frame(std::span<const uint8_t> frame);

} // namespace camsim::wire
