// Big-endian fields and Ethernet/IPv4/UDP frames.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace camsim::wire {

inline void be16(uint8_t *p, uint16_t v)
{
	p[0] = static_cast<uint8_t>(v >> 8);
	p[1] = static_cast<uint8_t>(v);
}
inline void be32(uint8_t *p, uint32_t v)
{
	be16(p, static_cast<uint16_t>(v >> 16));
	be16(p + 2, static_cast<uint16_t>(v));
}
inline void be64(uint8_t *p, uint64_t v)
{
	be32(p, static_cast<uint32_t>(v >> 32));
	be32(p + 4, static_cast<uint32_t>(v));
}
inline uint16_t get16(const uint8_t *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline uint32_t get32(const uint8_t *p) { return uint32_t(get16(p)) << 16 | get16(p + 2); }
inline uint64_t get64(const uint8_t *p) { return uint64_t(get32(p)) << 32 | get32(p + 4); }

// Addresses of one UDP flow; IPv4 addresses in network order.
struct Flow {
	uint8_t src_mac[6] = {};
	uint8_t dst_mac[6] = {};
	uint32_t src_ip = 0;
	uint32_t dst_ip = 0;
	uint16_t src_port = 0;
	uint16_t dst_port = 0;
};

// A complete Ethernet frame with valid IPv4 and UDP checksums.
std::vector<uint8_t> udp_frame(const Flow &f, uint16_t ip_id,
			       std::span<const uint8_t> payload);

struct ParsedUdp {
	Flow flow;
	std::span<const uint8_t> payload;
	bool checksums_ok = false;
};
// An Ethernet/IPv4/UDP frame; nullopt for anything else.
std::optional<ParsedUdp> parse_udp_frame(std::span<const uint8_t> frame);

} // namespace camsim::wire
