// camsim on a real network: stream packets go out of a UDP socket, GVCP
// commands come in on a UDP socket bound to the GVCP port.  Commands are
// taken only from the stream's receiver (any sender for a multicast stream).
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <string>

#include "camsim/camsim.h"

namespace camsim {

struct UdpEndpoints {
	uint32_t cam_ip = 0; // local address to send from and listen on; 0 = any
	uint16_t cam_stream_port = 0; // 0 = any
	uint32_t host_ip = 0; // stream destination, network order
	uint16_t host_stream_port = 0;
	uint16_t gvcp_port = 3956; // 0 = any free port (see gvcp_port())
	std::string device; // bind both sockets to this interface when set
	// Packets per sendmmsg (1 to 64); the camera answers commands between
	// batches.  Small enough that a resend command waits at most a few
	// packets for its answer, as with a real camera: a block sent whole
	// before the commands are read answers them only after the receiver has
	// seen the trailer and the next block.
	unsigned batch = 8;
};

class UdpTransport final : public Transport {
public:
	// Throws std::runtime_error with a plain message when a socket cannot
	// be made or bound.
	explicit UdpTransport(const UdpEndpoints &ep);
	~UdpTransport() override;
	UdpTransport(const UdpTransport &) = delete;
	UdpTransport &operator=(const UdpTransport &) = delete;

	void send(std::span<const uint8_t> gvsp) override;
	// One sendmmsg for the lot (the system queue permitting).
	void send_batch(std::span<const std::span<const uint8_t>> packets) override;
	// The same with each packet's head and data as two iovecs.
	void send_gather(std::span<const Gather> packets) override;
	size_t batch_size() const override { return ep_.batch; }
	std::optional<Bytes> receive_command(std::chrono::milliseconds wait) override;
	uint16_t gvcp_port() const { return gvcp_port_; }
	uint64_t send_errors() const { return send_errors_; }
	// Commands from another address than the stream's (unicast) receiver,
	// ignored.
	uint64_t foreign_commands() const { return foreign_; }

private:
	int stream_ = -1;
	int gvcp_ = -1;
	uint16_t gvcp_port_ = 0;
	UdpEndpoints ep_;
	uint64_t send_errors_ = 0;
	uint64_t foreign_ = 0;
};

// Sends packets to `to` with as few sendmmsg calls as the socket's queue
// allows, waiting for room as a camera's transmitter would; returns the
// packets that failed otherwise (e.g. port unreachable), which are dropped.
uint64_t send_udp_batch(int fd, const struct sockaddr_in &to,
			std::span<const std::span<const uint8_t>> packets);
uint64_t send_udp_gather(int fd, const struct sockaddr_in &to, std::span<const Gather> packets);

} // namespace camsim
