/*
 * Carries the simulated camera's traffic over two UDP sockets: stream packets go out of one,
 * resend commands come in on the other. Single packets go through sendto; batches and
 * header-plus-data pairs share one sendmmsg loop, which the free functions also offer for a
 * caller's own socket. A full queue or an interrupted call is retried, while other send errors
 * cost that packet, are counted and do not stop the stream. Set-up errors throw instead.
 */
#include "camsim/udp_transport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace camsim {

namespace {

[[noreturn]] void fail(const std::string &what)
{
	// Reads errno, so nothing that may change it can run between the failed call and this one.
	throw std::runtime_error(what + ": " + std::strerror(errno));
}

// Returns a bound socket that the caller must close; on failure it closes the socket itself and
// throws. Port 0 lets the kernel choose one.
int udp_socket(const UdpEndpoints &ep, uint16_t port, const char *role)
{
	int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	if (s < 0)
		fail(std::string("cannot create the ") + role + " socket");
	if (!ep.device.empty() &&
	    setsockopt(s, SOL_SOCKET, SO_BINDTODEVICE, ep.device.c_str(),
		       static_cast<socklen_t>(ep.device.size())) < 0) {
		::close(s);
		fail("cannot bind the " + std::string(role) + " socket to " + ep.device);
	}
	sockaddr_in a{};
	a.sin_family = AF_INET;
	a.sin_addr.s_addr = ep.cam_ip;
	a.sin_port = htons(port);
	if (::bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) < 0) {
		// close may overwrite errno, and fail would then report the wrong cause.
		int e = errno;
		::close(s);
		errno = e;
		char ip[INET_ADDRSTRLEN];
		inet_ntop(AF_INET, &ep.cam_ip, ip, sizeof ip);
		fail(std::string("cannot bind the ") + role + " socket to " + ip + ":" +
		     std::to_string(port));
	}
	return s;
}

} // namespace

UdpTransport::UdpTransport(const UdpEndpoints &ep) : ep_(ep)
{
	if (ep.host_ip == 0 || ep.host_stream_port == 0)
		throw std::runtime_error("the stream destination (host address and port) is not set");
	stream_ = udp_socket(ep, ep.cam_stream_port, "stream");
	// The destructor does not run for a constructor that throws, so the stream socket has to be
	// closed here.
	try {
		gvcp_ = udp_socket(ep, ep.gvcp_port, "GVCP");
	} catch (...) {
		::close(stream_);
		throw;
	}
	// Ask for the port actually bound, which differs from the requested one when that was 0.
	sockaddr_in a{};
	socklen_t len = sizeof a;
	getsockname(gvcp_, reinterpret_cast<sockaddr *>(&a), &len);
	gvcp_port_ = ntohs(a.sin_port);
	int big = 4 << 20;
	setsockopt(stream_, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
	if ((reinterpret_cast<const uint8_t *>(&ep.host_ip)[0] & 0xF0) == 0xE0) {
		unsigned char ttl = 4;
		setsockopt(stream_, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
	}
}

UdpTransport::~UdpTransport()
{
	::close(stream_);
	::close(gvcp_);
}

void UdpTransport::send(std::span<const uint8_t> gvsp)
{
	sockaddr_in to{};
	to.sin_family = AF_INET;
	to.sin_addr.s_addr = ep_.host_ip;
	to.sin_port = htons(ep_.host_stream_port);
	for (;;) {
		ssize_t r = ::sendto(stream_, gvsp.data(), gvsp.size(), 0,
				     reinterpret_cast<sockaddr *>(&to), sizeof to);
		if (r >= 0)
			return;
		if (errno == EINTR)
			continue;
		if (errno == ENOBUFS || errno == EAGAIN) {
			// The queue is full: wait for room, as a camera's
			// transmitter would.
			pollfd p{stream_, POLLOUT, 0};
			::poll(&p, 1, 10);
			// The poll's result is not needed: the next sendto shows whether there is room.
			continue;
		}
		// The receiver's port-unreachable answers show up here: the
		// camera keeps streaming regardless.
		send_errors_++;
		return;
	}
}

namespace {

// One sendmmsg call's worth of messages, iov_per iovecs each, from
// packets[done...]; fill(i, iov) sets message i's iovecs.
template <size_t iov_per, typename Fill>
uint64_t send_messages(int fd, const sockaddr_in &to, size_t count, Fill fill)
{
	// Bounds the arrays on the stack: 150 packets go out as 64, 64 and 22.
	constexpr size_t kMax = 64;
	mmsghdr m[kMax];
	iovec v[kMax][iov_per];
	uint64_t errors = 0;
	size_t done = 0;
	while (done < count) {
		size_t n = std::min(kMax, count - done);
		for (size_t i = 0; i < n; i++) {
			fill(done + i, v[i]);
			std::memset(&m[i], 0, sizeof m[i]);
			m[i].msg_hdr.msg_name = const_cast<sockaddr_in *>(&to);
			m[i].msg_hdr.msg_namelen = sizeof to;
			m[i].msg_hdr.msg_iov = v[i];
			m[i].msg_hdr.msg_iovlen = iov_per;
		}
		int r = ::sendmmsg(fd, m, static_cast<unsigned>(n), 0);
		if (r > 0) {
			// sendmmsg may stop early. The unsent rest, led by the message that failed, goes into
			// the next call, which then reports its error.
			done += static_cast<size_t>(r);
			continue;
		}
		if (r < 0 && errno == EINTR)
			continue;
		if (r < 0 && (errno == ENOBUFS || errno == EAGAIN)) {
			pollfd p{fd, POLLOUT, 0};
			::poll(&p, 1, 10);
			continue;
		}
		// The first packet failed (e.g. the receiver's port-unreachable
		// answer): the camera drops it and streams on.
		errors++;
		// Step over the failed packet, or the loop would try it forever.
		done++;
	}
	return errors;
}

} // namespace

uint64_t send_udp_batch(int fd, const sockaddr_in &to,
			std::span<const std::span<const uint8_t>> packets)
{
	return send_messages<1>(fd, to, packets.size(), [&](size_t i, iovec *v) {
		v[0].iov_base = const_cast<uint8_t *>(packets[i].data());
		v[0].iov_len = packets[i].size();
	});
}

uint64_t send_udp_gather(int fd, const sockaddr_in &to, std::span<const Gather> packets)
{
	// The kernel joins head and data into one datagram, so the data needs no copy behind its
	// header first.
	return send_messages<2>(fd, to, packets.size(), [&](size_t i, iovec *v) {
		v[0].iov_base = const_cast<uint8_t *>(packets[i].head.data());
		v[0].iov_len = packets[i].head.size();
		v[1].iov_base = const_cast<uint8_t *>(packets[i].data.data());
		v[1].iov_len = packets[i].data.size();
	});
}

void UdpTransport::send_batch(std::span<const std::span<const uint8_t>> packets)
{
	sockaddr_in to{};
	to.sin_family = AF_INET;
	to.sin_addr.s_addr = ep_.host_ip;
	to.sin_port = htons(ep_.host_stream_port);
	send_errors_ += send_udp_batch(stream_, to, packets);
}

void UdpTransport::send_gather(std::span<const Gather> packets)
{
	sockaddr_in to{};
	to.sin_family = AF_INET;
	to.sin_addr.s_addr = ep_.host_ip;
	to.sin_port = htons(ep_.host_stream_port);
	send_errors_ += send_udp_gather(stream_, to, packets);
}

// Gives nullopt on a time-out, an error or a foreign sender, so nullopt may come before the wait
// is over.
std::optional<Bytes> UdpTransport::receive_command(std::chrono::milliseconds wait)
{
	pollfd p{gvcp_, POLLIN, 0};
	int r = ::poll(&p, 1, static_cast<int>(wait.count()));
	if (r <= 0)
		return std::nullopt;
	Bytes b(1500);
	sockaddr_in from{};
	socklen_t len = sizeof from;
	// A datagram that poll announced can still be discarded by the kernel; without MSG_DONTWAIT
	// this call could then block past the wait.
	ssize_t n = ::recvfrom(gvcp_, b.data(), b.size(), MSG_DONTWAIT,
			       reinterpret_cast<sockaddr *>(&from), &len);
	if (n < 0)
		return std::nullopt;
	// Only the receiver of a unicast stream may ask for packets again;
	// anyone else could make the camera flood the link.
	bool multicast = (reinterpret_cast<const uint8_t *>(&ep_.host_ip)[0] & 0xF0) == 0xE0;
	if (!multicast && from.sin_addr.s_addr != ep_.host_ip) {
		foreign_++;
		return std::nullopt;
	}
	b.resize(static_cast<size_t>(n));
	return b;
}

} // namespace camsim
