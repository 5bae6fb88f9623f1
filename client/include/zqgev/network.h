// The network around a grab: the module over hostkernel attached to a real
// interface (PacketBridge), the membership of a multicast stream's group
// (StreamGroup), and a look at a camera's leaders on the wire
// (probe_leader).  Used by the grab session (zqgev/session.h).
//
// PacketBridge: the module over hostkernel attached to a real interface: an AF_PACKET
// socket with a TPACKET_V3 receive ring and a BPF filter for the stream
// hands the camera's packets to a hostkernel device of the interface's
// addresses; the resend frames the module transmits go out on the same
// interface.  A UDP socket holds the stream port, so the host's own stack
// answers the stream with no ICMP port-unreachable.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace hk {
struct NetDevice;
}

namespace zqgev {

struct InterfaceInfo {
	std::string name;
	int index = 0;
	uint8_t mac[6] = {};
	uint32_t ipv4 = 0; // network order; 0 when the interface has none
};
// Throws zqgev::Error with a plain message.
InterfaceInfo interface_info(const std::string &name);

class PacketBridge {
public:
	// cam_ip, host_ip network order; stream_port host order.  Throws
	// zqgev::Error (EPERM with a plain message without CAP_NET_RAW).
	// copy_rx: copy each packet out of the receive ring into a socket
	// buffer of its own (the way before zero-copy reception), for
	// benchmarks that compare.
	PacketBridge(const InterfaceInfo &iface, uint32_t cam_ip, uint32_t host_ip,
		     uint16_t stream_port, bool copy_rx = false);
	~PacketBridge();
	PacketBridge(const PacketBridge &) = delete;
	PacketBridge &operator=(const PacketBridge &) = delete;

	void start(); // the receive thread
	void stop();

	uint64_t frames_in() const { return in_; }
	uint64_t frames_out() const { return out_; }
	uint64_t ring_drops() const;

private:
	void run();
	void forward_transmitted();

	InterfaceInfo iface_;
	hk::NetDevice *dev_ = nullptr;
	int packet_ = -1, udp_ = -1;
	void *ring_ = nullptr;
	size_t ring_size_ = 0, block_size_ = 0, block_count_ = 0;
	std::thread thread_;
	bool copy_rx_ = false;
	std::atomic<bool> stop_{false};
	std::atomic<uint64_t> in_{0}, out_{0};
};

// Membership of a multicast group on the interface that reaches the camera,
// for as long as the object lives: a network card passes a group's packets
// up only when the host has joined the group, and the module's hook sees
// nothing the card filtered out.  Nothing to join for a unicast address.
class StreamGroup {
public:
	// group, cam_ip network order.  Throws zqgev::Error when the group is
	// multicast and cannot be joined.
	StreamGroup(uint32_t group, uint32_t cam_ip);
	~StreamGroup();
	StreamGroup(const StreamGroup &) = delete;
	StreamGroup &operator=(const StreamGroup &) = delete;
	bool joined() const { return fd_ >= 0; }
	// The interface joined on (empty when none).
	const std::string &iface() const { return iface_; }

private:
	int fd_ = -1;
	std::string iface_;
};

// What a camera's leaders say, seen on the wire: when the module marks
// frames invalid, the block information carries the grab's geometry, not
// the leader's; a packet socket shows the next leader as the camera sent it
// (before the module takes it, in the kernel and in user space alike).
// The next GVSP leader from cam_ip (network order) to stream_port (host
// order), described ("640 x 480 Mono8", "payload type 0x0006, 1234 bytes"),
// waiting up to wait_ms; an empty optional with `why` set when none came or
// the socket could not be opened (CAP_NET_RAW).
std::optional<std::string> probe_leader(uint32_t cam_ip, uint16_t stream_port,
					unsigned wait_ms, std::string &why);

} // namespace zqgev
