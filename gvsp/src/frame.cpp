/*
 * Turns header descriptions and payload bytes into complete Ethernet frames and reads such frames
 * back, in both directions through the same checksum helpers. Addresses travel as 32-bit values
 * whose memory already has network order, so they are copied and not converted. The parser stops
 * at the first thing it cannot accept, puts the reason in the error string and leaves the fields
 * read up to then filled in. Resend commands are layered on top: the frame parser extracts the UDP
 * payload, and the command reader then works on that payload. No state is kept between calls.
 */
#include "gvsp/frame.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace gvsp {

uint32_t ipv4(uint8_t a, uint8_t b, uint8_t c, uint8_t d)
{
	const uint8_t bytes[4] = {a, b, c, d};
	uint32_t v;
	std::memcpy(&v, bytes, 4);
	return v;
}

std::array<uint8_t, 4> ipv4_bytes(uint32_t addr)
{
	std::array<uint8_t, 4> b;
	std::memcpy(b.data(), &addr, 4);
	return b;
}

std::string ipv4_string(uint32_t addr)
{
	auto b = ipv4_bytes(addr);
	char s[16];
	std::snprintf(s, sizeof s, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
	return s;
}

bool is_multicast(uint32_t addr) { return (ipv4_bytes(addr)[0] & 0xF0) == 0xE0; }

namespace {

// A running sum can be passed in to chain pieces, but each piece before the last must have an even
// length, because pairing restarts at its first byte. An odd last byte counts as the high half of
// a word.
uint32_t sum16(std::span<const uint8_t> bytes, uint32_t sum = 0)
{
	size_t i = 0;
	for (; i + 1 < bytes.size(); i += 2)
		sum += static_cast<uint32_t>(bytes[i] << 8 | bytes[i + 1]);
	if (i < bytes.size())
		sum += static_cast<uint32_t>(bytes[i] << 8);
	return sum;
}

uint16_t fold(uint32_t sum)
{
	// One pass may carry again: 0x1FFFF becomes 0x10000, then 1.
	while (sum >> 16)
		sum = (sum & 0xFFFF) + (sum >> 16);
	return static_cast<uint16_t>(sum);
}

void put_addr(Bytes &b, size_t off, uint32_t addr)
{
	// Unlike put_be32 on a vector this does not grow it, so the 4 bytes must already exist.
	std::memcpy(&b[off], &addr, 4);
}

uint32_t get_addr(const uint8_t *p)
{
	uint32_t v;
	std::memcpy(&v, p, 4);
	return v;
}

} // namespace

uint16_t ip_checksum(std::span<const uint8_t> bytes)
{
	return static_cast<uint16_t>(~fold(sum16(bytes)));
}

uint16_t udp_checksum(uint32_t ip_src, uint32_t ip_dst,
		      std::span<const uint8_t> udp)
{
	Bytes pseudo(12, 0);
	put_addr(pseudo, 0, ip_src);
	put_addr(pseudo, 4, ip_dst);
	pseudo[9] = 17;
	put_be16(pseudo, 10, static_cast<uint16_t>(udp.size()));
	uint32_t sum = sum16(pseudo);
	// Works on a copy with the checksum field cleared, so the result is the same before the field
	// is filled in and after. parse_udp_frame relies on that to compare.
	Bytes d(udp.begin(), udp.end());
	if (d.size() >= 8) {
		d[6] = 0;
		d[7] = 0;
	}
	sum = sum16(d, sum);
	uint16_t c = static_cast<uint16_t>(~fold(sum));
	// A 0 on the wire means that no checksum was sent, so a computed 0 goes out as its
	// one's-complement equal 0xFFFF.
	return c == 0 ? 0xFFFF : c;
}

Bytes make_frame(const FrameDescription &s, std::span<const uint8_t> payload)
{
	Bytes opts = s.ip_options;
	// The header length is counted in 4-byte words: 5 option bytes become 8, ihl is 28 and the
	// first header byte 0x47.
	while (opts.size() % 4)
		opts.push_back(0); // end-of-options padding
	const size_t ihl = 20 + opts.size();
	const size_t udp_len = 8 + payload.size();
	Bytes f(14 + ihl + udp_len, 0);

	std::memcpy(&f[0], s.eth_dst.data(), 6);
	std::memcpy(&f[6], s.eth_src.data(), 6);
	put_be16(f, 12, 0x0800);

	const size_t ip = 14;
	f[ip] = static_cast<uint8_t>(0x40 | (ihl / 4));
	f[ip + 1] = s.tos;
	put_be16(f, ip + 2, static_cast<uint16_t>(ihl + udp_len));
	put_be16(f, ip + 4, s.ip_id);
	uint16_t frag = s.fragment_offset & 0x1FFF;
	if (s.dont_fragment)
		frag |= 0x4000;
	if (s.more_fragments)
		frag |= 0x2000;
	put_be16(f, ip + 6, frag);
	f[ip + 8] = s.ttl;
	f[ip + 9] = s.protocol;
	put_addr(f, ip + 12, s.ip_src);
	put_addr(f, ip + 16, s.ip_dst);
	std::copy(opts.begin(), opts.end(), f.begin() + ip + 20);
	// Must follow every other header write, options included, while the checksum field itself
	// still holds 0.
	put_be16(f, ip + 10, ip_checksum(std::span(f).subspan(ip, ihl)));

	const size_t udp = ip + ihl;
	put_be16(f, udp, s.src_port);
	put_be16(f, udp + 2, s.dst_port);
	put_be16(f, udp + 4, static_cast<uint16_t>(udp_len));
	std::copy(payload.begin(), payload.end(), f.begin() + udp + 8);
	// Needs ports, length and payload in place first. When skipped, the field keeps its initial 0.
	if (!s.udp_checksum_zero)
		put_be16(f, udp + 6,
			 udp_checksum(s.ip_src, s.ip_dst,
				      std::span(f).subspan(udp, udp_len)));
	return f;
}

UdpFrame parse_udp_frame(std::span<const uint8_t> f)
{
	UdpFrame r;
	r.frame_size = f.size();
	if (f.size() < 14 + 20 + 8) {
		r.error = "frame of " + std::to_string(f.size()) +
			  " bytes is too short for Ethernet/IPv4/UDP";
		return r;
	}
	std::memcpy(r.eth_dst.data(), &f[0], 6);
	std::memcpy(r.eth_src.data(), &f[6], 6);
	r.ethertype = get_be16(&f[12]);
	if (r.ethertype != 0x0800) {
		r.error = "EtherType is not IPv4";
		return r;
	}
	const uint8_t *ip = &f[14];
	r.version_ihl = ip[0];
	const size_t ihl = (ip[0] & 0x0F) * 4u;
	// The size test above only covered a header without options; this one makes sure that the UDP
	// header after the options is inside the frame too.
	if ((ip[0] >> 4) != 4 || ihl < 20 || 14 + ihl + 8 > f.size()) {
		r.error = "bad IPv4 version or header length";
		return r;
	}
	r.tos = ip[1];
	r.ip_total_length = get_be16(ip + 2);
	r.ip_id = get_be16(ip + 4);
	r.ip_frag = get_be16(ip + 6);
	r.ttl = ip[8];
	r.protocol = ip[9];
	r.ip_checksum = get_be16(ip + 10);
	r.ip_src = get_addr(ip + 12);
	r.ip_dst = get_addr(ip + 16);
	// With the stored checksum included, a valid header folds to 0xFFFF. A mismatch is only
	// recorded and parsing goes on.
	r.ip_checksum_ok = fold(sum16(f.subspan(14, ihl))) == 0xFFFF;
	if (r.protocol != 17) {
		r.error = "IPv4 protocol is not UDP";
		return r;
	}
	const uint8_t *udp = ip + ihl;
	r.src_port = get_be16(udp);
	r.dst_port = get_be16(udp + 2);
	r.udp_length = get_be16(udp + 4);
	r.udp_checksum = get_be16(udp + 6);
	// The payload is bounded by the UDP length and not by the frame's end, so Ethernet padding is
	// dropped: a 60-byte frame with UDP length 12 yields 4 payload bytes.
	if (r.udp_length < 8 || 14 + ihl + r.udp_length > f.size()) {
		r.error = "UDP length " + std::to_string(r.udp_length) +
			  " does not fit the frame";
		return r;
	}
	auto dgram = f.subspan(14 + ihl, r.udp_length);
	r.udp_checksum_ok = r.udp_checksum != 0 &&
			    udp_checksum(r.ip_src, r.ip_dst, dgram) == r.udp_checksum;
	r.payload.assign(dgram.begin() + 8, dgram.end());
	return r;
}

std::string read_resend_command(std::span<const uint8_t> c, ResendCommand &r)
{
	if (c.size() < 20)
		return "GVCP command of " + std::to_string(c.size()) + " bytes is shorter than 20";
	r.key = c[0];
	r.flags = c[1];
	r.command = get_be16(&c[2]);
	r.length = get_be16(&c[4]);
	r.req_id = get_be16(&c[6]);
	r.stream_channel = get_be16(&c[8]);
	r.block_id16 = get_be16(&c[10]);
	r.first_packet_id = get_be32(&c[12]);
	r.last_packet_id = get_be32(&c[16]);
	r.extended = (r.flags & gvcp::extended_ids) != 0;
	if (r.extended) {
		// On this failure the common fields are already stored, but block_id keeps its former
		// value.
		if (c.size() < 28)
			return "extended GVCP command of " + std::to_string(c.size()) +
			       " bytes is shorter than 28";
		r.block_id = get_be64(&c[20]);
	} else {
		r.block_id = r.block_id16;
	}
	return {};
}

Bytes make_resend_command(bool extended, uint16_t req_id, uint16_t stream_channel,
			  uint64_t block_id, uint32_t first, uint32_t last)
{
	Bytes g(extended ? 28 : 20, 0);
	g[0] = gvcp::key;
	g[1] = extended ? gvcp::extended_ids : 0;
	put_be16(&g[2], gvcp::packetresend_cmd);
	// The length field leaves out the 8-byte command header: 28 - 8 = 20 and 20 - 8 = 12.
	put_be16(&g[4], extended ? 20 : 12);
	put_be16(&g[6], req_id);
	put_be16(&g[8], stream_channel);
	if (!extended)
		put_be16(&g[10], static_cast<uint16_t>(block_id));
	put_be32(&g[12], first);
	put_be32(&g[16], last);
	if (extended)
		put_be64(&g[20], block_id);
	return g;
}

ResendFrame parse_resend_frame(std::span<const uint8_t> f)
{
	ResendFrame r;
	// Assigns only the UdpFrame half; the command half keeps its defaults unless the frame parsed.
	static_cast<UdpFrame &>(r) = parse_udp_frame(f);
	if (r.error.empty())
		r.error = read_resend_command(r.payload, r);
	return r;
}

Mac multicast_mac(uint32_t group)
{
	auto g = ipv4_bytes(group);
	return {0x01, 0x00, 0x5E, static_cast<uint8_t>(g[1] & 0x7F), g[2], g[3]};
}

std::string hex(std::span<const uint8_t> bytes)
{
	std::string s;
	// Room for a space, two digits and the terminating zero.
	char buf[4];
	for (size_t i = 0; i < bytes.size(); i++) {
		std::snprintf(buf, sizeof buf, i ? " %02X" : "%02X", bytes[i]);
		s += buf;
	}
	return s;
}

} // namespace gvsp
