/*
 * Builds and parses Ethernet/IPv4/UDP frames around one checksum scheme: sum16() adds big-endian
 * words, pseudo() supplies the UDP starting sum from the addresses, and fold() completes it.
 * Building writes the checksums after the fields they cover; parsing rejects malformed lengths but
 * returns frames with wrong checksums, flagged for the caller.
 */
#include "wire.h"

#include <algorithm>
#include <cstring>

namespace camsim::wire {

namespace {

uint32_t sum16(const uint8_t *p, size_t n, uint32_t s = 0)
{
	for (size_t i = 0; i + 1 < n; i += 2)
		s += get16(p + i);
	// An odd last byte counts as the high half of a word: 01 02 03 sums to 0x0102 + 0x0300 =
	// 0x0402.
	if (n & 1)
		s += uint32_t(p[n - 1]) << 8;
	return s;
}

// Carries are added back until 16 bits remain, then inverted: 0x1FFFE becomes 0xFFFF and returns
// 0.
uint16_t fold(uint32_t s)
{
	while (s >> 16)
		s = (s & 0xFFFF) + (s >> 16);
	return static_cast<uint16_t>(~s);
}

uint32_t pseudo(uint32_t src, uint32_t dst, size_t udp_len)
{
	uint8_t ph[12];
	std::memcpy(ph, &src, 4);
	std::memcpy(ph + 4, &dst, 4);
	ph[8] = 0;
	ph[9] = 17;
	be16(ph + 10, static_cast<uint16_t>(udp_len));
	return sum16(ph, 12);
}

} // namespace

std::vector<uint8_t> udp_frame(const Flow &f, uint16_t ip_id,
			       std::span<const uint8_t> payload)
{
	size_t udp_len = 8 + payload.size();
	std::vector<uint8_t> fr(14 + 20 + udp_len, 0);
	uint8_t *e = fr.data();
	std::copy(f.dst_mac, f.dst_mac + 6, fr.begin());
	std::copy(f.src_mac, f.src_mac + 6, fr.begin() + 6);
	be16(e + 12, 0x0800);
	uint8_t *ip = e + 14;
	ip[0] = 0x45;
	be16(ip + 2, static_cast<uint16_t>(20 + udp_len));
	be16(ip + 4, ip_id);
	be16(ip + 6, 0x4000); // don't fragment
	ip[8] = 64;
	ip[9] = 17;
	std::memcpy(ip + 12, &f.src_ip, 4);
	std::memcpy(ip + 16, &f.dst_ip, 4);
	be16(ip + 10, fold(sum16(ip, 20)));
	uint8_t *u = ip + 20;
	be16(u, f.src_port);
	be16(u + 2, f.dst_port);
	be16(u + 4, static_cast<uint16_t>(udp_len));
	if (!payload.empty())
		std::memcpy(u + 8, payload.data(), payload.size());
	uint16_t c = fold(sum16(u, udp_len, pseudo(f.src_ip, f.dst_ip, udp_len)));
	// Zero in this field means no checksum was computed, so a computed zero is sent as 0xFFFF.
	be16(u + 6, c ? c : 0xFFFF);
	return fr;
}

std::optional<ParsedUdp> parse_udp_frame(std::span<const uint8_t> frame)
{
	if (frame.size() < 14 + 20 + 8)
		return std::nullopt;
	const uint8_t *e = frame.data();
	if (get16(e + 12) != 0x0800)
		return std::nullopt;
	const uint8_t *ip = e + 14;
	if ((ip[0] >> 4) != 4 || ip[9] != 17)
		return std::nullopt;
	size_t ihl = (ip[0] & 0x0F) * 4u;
	size_t total = get16(ip + 2);
	if (ihl < 20 || total < ihl + 8 || 14 + total > frame.size())
		return std::nullopt;
	const uint8_t *u = ip + ihl;
	size_t udp_len = get16(u + 4);
	if (udp_len < 8 || ihl + udp_len > total)
		return std::nullopt;
	ParsedUdp p;
	std::memcpy(p.flow.dst_mac, e, 6);
	std::memcpy(p.flow.src_mac, e + 6, 6);
	std::memcpy(&p.flow.src_ip, ip + 12, 4);
	std::memcpy(&p.flow.dst_ip, ip + 16, 4);
	p.flow.src_port = get16(u);
	p.flow.dst_port = get16(u + 2);
	// This view borrows from frame, which must outlive it. Its length comes from the UDP header,
	// leaving out Ethernet padding.
	p.payload = frame.subspan(14 + ihl + 8, udp_len - 8);
	// Summing an intact header together with its stored checksum folds to 0.
	bool ip_ok = fold(sum16(ip, ihl)) == 0;
	bool udp_ok = get16(u + 6) == 0 ||
		      fold(sum16(u, udp_len, pseudo(p.flow.src_ip, p.flow.dst_ip, udp_len))) == 0;
	p.checksums_ok = ip_ok && udp_ok;
	return p;
}

} // namespace camsim::wire
