// camsim on a hostkernel device: stream packets enter through hk::receive
// as Ethernet frames; the frames the module transmits on the device
// (hk::take_transmitted) are its GVCP commands to the camera.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>

#include "camsim/camsim.h"

namespace hk {
struct NetDevice;
}

namespace camsim {

struct HostkernelEndpoints {
	uint8_t cam_mac[6] = {0x02, 0x5A, 0x51, 0x00, 0x00, 0x10};
	uint8_t host_mac[6] = {};
	uint32_t cam_ip = 0; // network order
	uint32_t host_ip = 0; // network order: the host's address or a group
	uint16_t cam_stream_port = 20202; // source port of the stream
	uint16_t host_stream_port = 0;
	uint16_t gvcp_port = 3956;
};

class HostkernelTransport final : public Transport {
public:
	// Cameras with their own addresses may share one device.
	HostkernelTransport(hk::NetDevice *dev, const HostkernelEndpoints &ep);
	~HostkernelTransport() override;
	HostkernelTransport(const HostkernelTransport &) = delete;
	HostkernelTransport &operator=(const HostkernelTransport &) = delete;

	void send(std::span<const uint8_t> gvsp) override;
	std::optional<Bytes> receive_command(std::chrono::milliseconds wait) override;

	struct Stats {
		uint64_t frames_sent = 0;
		uint64_t consumed = 0; // the module dropped (took) the packet
		uint64_t passed = 0; // the module let it pass to the stack
		uint64_t commands = 0;
		uint64_t bad_frames = 0; // to the camera, but a bad checksum
		uint64_t foreign_frames = 0; // transmitted, not for the camera
	};
	Stats stats() const;

private:
	void collect();

	hk::NetDevice *dev_;
	HostkernelEndpoints ep_;
	uint16_t ip_id_ = 1;
	std::deque<Bytes> queue_;
	mutable std::mutex m_;
	Stats s_;
};

} // namespace camsim
