/*
 * Watches a camera's stream from outside the module and keeps this host in the stream's multicast
 * group. probe_leader reads IPv4 packets from a packet socket, filters them by sender and port,
 * and passes the UDP payload to describe_leader until one turns out to be a leader or the time is
 * up. StreamGroup works apart from that: it finds the interface that leads to the camera, joins
 * the group there, and holds the socket for as long as the object lives.
 */
#include "zqgev/network.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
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

namespace zqgev {

namespace {

// A leader's description, or empty for anything else.  g: GVSP bytes.
std::string describe_leader(const uint8_t *g, size_t n)
{
	// The ID mode flag sits in byte 4 and decides the header's length, so the shortest header must
	// be present before anything is read.
	if (n < 8)
		return {};
	bool extended = g[4] & gvsp::extended_id_bit;
	size_t h = gvsp::header_size(extended ? gvsp::IdMode::Extended : gvsp::IdMode::Standard);
	if ((g[4] & 0x0F) != gvsp::fmt::leader || n < h + 12)
		return {};
	const uint8_t *l = g + h;
	uint16_t type = static_cast<uint16_t>(gvsp::get_be16(l + 2));
	char b[160];
	// The mask drops the type's two top bits, so 0x4001 counts as an image just as 0x0001 does.
	// The last field read, py, ends at byte 36 of the leader, hence the length check.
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

// Addresses are compared in network order, the port in host order. On failure the result is empty
// and why holds the reason.
std::optional<std::string> probe_leader(uint32_t cam_ip, uint16_t stream_port,
					unsigned wait_ms, std::string &why)
{
	// SOCK_DGRAM strips the link header, so each packet starts at its IP header.
	int fd = ::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_IP));
	if (fd < 0) {
		why = errno == EPERM ? "seeing the camera's leaders needs CAP_NET_RAW"
				     : std::string("no packet socket: ") + std::strerror(errno);
		return std::nullopt;
	}
	// A fixed deadline keeps unrelated packets from prolonging the wait.
	auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
	uint8_t buf[2048];
	for (;;) {
		auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
			deadline - std::chrono::steady_clock::now());
		if (left.count() <= 0)
			break;
		pollfd p{fd, POLLIN, 0};
		if (::poll(&p, 1, static_cast<int>(left.count())) <= 0)
			continue;
		ssize_t r = ::recv(fd, buf, sizeof buf, 0);
		// 28 bytes are the smallest IPv4 header (20) plus a UDP header (8).
		if (r < 28)
			continue;
		const uint8_t *ip = buf;
		// The length field counts 32-bit words: 5 means 20 bytes.
		size_t ihl = size_t(ip[0] & 0x0F) * 4;
		uint32_t src;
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

StreamGroup::StreamGroup(uint32_t group, uint32_t cam_ip)
{
	if ((ntohl(group) >> 28) != 0xE)
		return;
	const std::string g = format_ipv4(group);
	int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	if (fd < 0)
		throw Error("cannot create a socket to join multicast group " + g + ": " +
				    std::strerror(errno),
			    errno);
	// errno is saved first because close may change it. The destructor does not run when the
	// constructor throws, so the socket is closed here.
	auto fail = [&](const std::string &what) {
		int e = errno;
		::close(fd);
		throw Error(what + ": " + std::strerror(e), e);
	};
	// The route to the camera tells the interface: this host's address on
	// it, then its name and index.
	sockaddr_in to{};
	to.sin_family = AF_INET;
	to.sin_addr.s_addr = cam_ip;
	to.sin_port = htons(kGvcpPort);
	// Connecting a UDP socket sends nothing; it makes the kernel choose the route and the local
	// address.
	if (::connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0)
		fail("cannot join multicast group " + g + ": no route to the camera " +
		     format_ipv4(cam_ip));
	sockaddr_in me{};
	socklen_t len = sizeof me;
	if (::getsockname(fd, reinterpret_cast<sockaddr *>(&me), &len) != 0)
		fail("cannot join multicast group " + g + ": no local address towards " +
		     format_ipv4(cam_ip));
	ifaddrs *list = nullptr;
	if (::getifaddrs(&list) == 0) {
		for (ifaddrs *a = list; a; a = a->ifa_next)
			if (a->ifa_addr && a->ifa_addr->sa_family == AF_INET &&
			    reinterpret_cast<sockaddr_in *>(a->ifa_addr)->sin_addr.s_addr ==
				    me.sin_addr.s_addr) {
				iface_ = a->ifa_name;
				break;
			}
		::freeifaddrs(list);
	}
	// Only the membership is wanted of this socket: unconnected again, it
	// holds no port that matters and reads nothing.
	sockaddr unspec{};
	unspec.sa_family = AF_UNSPEC;
	::connect(fd, &unspec, sizeof unspec);
	ip_mreqn m{};
	m.imr_multiaddr.s_addr = group;
	m.imr_address = me.sin_addr;
	// Index 0 lets the kernel pick the interface by imr_address.
	m.imr_ifindex = iface_.empty() ? 0 : static_cast<int>(::if_nametoindex(iface_.c_str()));
	if (::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) != 0)
		fail("cannot join multicast group " + g +
		     (iface_.empty() ? "" : " on " + iface_));
	fd_ = fd;
}

StreamGroup::~StreamGroup()
{
	if (fd_ >= 0)
		::close(fd_); // the membership ends with the socket
}

} // namespace zqgev
