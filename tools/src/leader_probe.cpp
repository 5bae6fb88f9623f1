/*
 * Listens on a packet socket for the next leader of one camera's stream and puts it into words.
 * probe_leader() filters IPv4 packets by source address and UDP port until the deadline, and
 * describe_leader() returns an empty string for packets that are not leaders, which keeps the loop
 * going.
 */
#include "leader_probe.h"

#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "gvsp/bytes.h"
#include "gvsp/codes.h"
#include "zqgev/zqgev.h"

namespace zqgev::tools {

namespace {

// A leader's description, or empty for anything else.  g: GVSP bytes.
std::string describe_leader(const uint8_t *g, size_t n)
{
	if (n < 8)
		return {};
	bool extended = g[4] & gvsp::extended_id_bit;
	size_t h = gvsp::header_size(extended ? gvsp::IdMode::Extended : gvsp::IdMode::Standard);
	if ((g[4] & 0x0F) != gvsp::fmt::leader || n < h + 12)
		return {};
	const uint8_t *l = g + h;
	uint16_t type = static_cast<uint16_t>(gvsp::get_be16(l + 2));
	char b[160];
	// The mask drops the top two bits, so 0x4001 also counts as an image; the fields read below
	// end at byte 35, hence the 36.
	if ((type & 0x3FFF) == 0x0001 && n >= h + 36) {
		uint32_t pf = gvsp::get_be32(l + 12), w = gvsp::get_be32(l + 16),
			 ht = gvsp::get_be32(l + 20);
		uint32_t px = gvsp::get_be16(l + 32), py = gvsp::get_be16(l + 34);
		std::snprintf(b, sizeof b, "%u x %u %s", w, ht, pixel_format_name(pf).c_str());
		std::string s = b;
		if (px || py)
			s += " with padding " + std::to_string(px) + "/" + std::to_string(py);
		return s;
	}
	std::snprintf(b, sizeof b, "payload type 0x%04X", type);
	return b;
}

} // namespace

std::optional<std::string> probe_leader(uint32_t cam_ip, uint16_t stream_port,
					unsigned wait_ms, std::string &why)
{
	int fd = ::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_IP));
	if (fd < 0) {
		why = errno == EPERM ? "seeing the camera's leaders needs CAP_NET_RAW"
				     : std::string("no packet socket: ") + std::strerror(errno);
		return std::nullopt;
	}
	auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
	uint8_t buf[2048];
	for (;;) {
		// Recomputed each round, so other traffic and interrupted polls do not start the wait
		// afresh.
		auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
			deadline - std::chrono::steady_clock::now());
		if (left.count() <= 0)
			break;
		pollfd p{fd, POLLIN, 0};
		if (::poll(&p, 1, static_cast<int>(left.count())) <= 0)
			continue;
		ssize_t r = ::recv(fd, buf, sizeof buf, 0);
		// 28 is the shortest IPv4 header, 20 bytes, plus 8 of UDP; a failed recv() returns -1 and
		// is skipped here too.
		if (r < 28)
			continue;
		const uint8_t *ip = buf;
		// The low nibble counts 32-bit words: 5 gives 20 bytes.
		size_t ihl = size_t(ip[0] & 0x0F) * 4;
		uint32_t src;
		// Copied as it lies, in network order, to match cam_ip.
		std::memcpy(&src, ip + 12, 4);
		if ((ip[0] >> 4) != 4 || ip[9] != IPPROTO_UDP || src != cam_ip ||
		    size_t(r) < ihl + 8)
			continue;
		const uint8_t *udp = ip + ihl;
		if (gvsp::get_be16(udp + 2) != stream_port)
			continue;
		std::string d = describe_leader(udp + 8, size_t(r) - ihl - 8);
		if (!d.empty()) {
			::close(fd);
			return d;
		}
	}
	::close(fd);
	why = "no leader from the camera within " + std::to_string(wait_ms) + " ms";
	return std::nullopt;
}

} // namespace zqgev::tools
