// The module over hostkernel attached to a real interface: an AF_PACKET
// socket with a TPACKET_V3 receive ring and a BPF filter for the stream
// hands the camera's packets to a hostkernel device of the interface's
// addresses; the resend frames the module transmits go out on the same
// interface.  A UDP socket holds the stream port, so the host's own stack
// answers the stream with no ICMP port-unreachable.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

namespace hk {
struct NetDevice;
}

namespace zqgev::tools {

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
	PacketBridge(const InterfaceInfo &iface, uint32_t cam_ip, uint32_t host_ip,
		     uint16_t stream_port);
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

} // namespace zqgev::tools
