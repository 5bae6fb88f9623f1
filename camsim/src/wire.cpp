/*
 * Converts between camsim's Flow with a payload and whole Ethernet frames, leaving header layout
 * and checksums to the gvsp kit. Parsing adds its own length checks.
 */
#include "wire.h"

#include <cstring>

#include "gvsp/frame.h"

namespace camsim::wire {

std::vector<uint8_t> udp_frame(const Flow &f, uint16_t ip_id,
			       std::span<const uint8_t> payload)
{
	gvsp::FrameDescription d;
	std::memcpy(d.eth_dst.data(), f.dst_mac, 6);
	std::memcpy(d.eth_src.data(), f.src_mac, 6);
	d.ip_src = f.src_ip;
	d.ip_dst = f.dst_ip;
	d.src_port = f.src_port;
	d.dst_port = f.dst_port;
	d.ip_id = ip_id;
	d.dont_fragment = true;
	return gvsp::make_frame(d, payload);
}

std::optional<ParsedUdp> parse_udp_frame(std::span<const uint8_t> frame)
{
	const gvsp::UdpFrame u = gvsp::parse_udp_frame(frame);
	if (!u.error.empty())
		return std::nullopt;
	// The low nibble counts 32-bit words: 0x45 gives 20 bytes.
	const size_t ihl = (u.version_ihl & 0x0F) * 4u;
	const size_t total = u.ip_total_length;
	// Trailing Ethernet padding passes, since the frame may be longer than 14 + total.
	if (total < ihl + 8 || 14 + total > frame.size() || ihl + u.udp_length > total)
		return std::nullopt;
	ParsedUdp p;
	std::memcpy(p.flow.dst_mac, u.eth_dst.data(), 6);
	std::memcpy(p.flow.src_mac, u.eth_src.data(), 6);
	p.flow.src_ip = u.ip_src;
	p.flow.dst_ip = u.ip_dst;
	p.flow.src_port = u.src_port;
	p.flow.dst_port = u.dst_port;
	// A view into frame, valid only as long as the caller's buffer.
	p.payload = frame.subspan(14 + ihl + 8, u.udp_length - 8);
	p.checksums_ok = u.ip_checksum_ok && (u.udp_checksum == 0 || u.udp_checksum_ok);
	return p;
}

} // namespace camsim::wire
