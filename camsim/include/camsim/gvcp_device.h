// camsim as a GigE Vision device on the control channel: discovery, register
// and memory reads and writes over GVCP, the bootstrap registers, a small
// GenICam description (Width, Height, PixelFormat, PayloadSize,
// AcquisitionFrameRate, AcquisitionStart/Stop, the stream channel), control
// privilege with a heartbeat time-out.  A controller such as Aravis sets the
// stream up and starts it; GvcpServer then streams with camsim::Camera to
// the destination it set.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "camsim/camsim.h"

namespace camsim {

struct DeviceIdentity {
	std::string vendor = "zqgevmodule";
	std::string model = "camsim";
	std::string version = "26.7.0";
	std::string serial = "CAMSIM01";
	std::string user_name;
	uint8_t mac[6] = {0x02, 0x5a, 0x51, 0x00, 0x00, 0x01}; // locally administered
};

// GVCP ports and codes this device speaks.
namespace gvcp {
constexpr uint16_t port = 3956;
constexpr uint16_t discovery_cmd = 0x0002, discovery_ack = 0x0003;
constexpr uint16_t packetresend_cmd = 0x0040;
constexpr uint16_t readreg_cmd = 0x0080, readreg_ack = 0x0081;
constexpr uint16_t writereg_cmd = 0x0082, writereg_ack = 0x0083;
constexpr uint16_t readmem_cmd = 0x0084, readmem_ack = 0x0085;
constexpr uint16_t writemem_cmd = 0x0086, writemem_ack = 0x0087;
constexpr uint16_t status_success = 0x0000, status_not_implemented = 0x8001,
		   status_invalid_parameter = 0x8002, status_invalid_address = 0x8003,
		   status_write_protect = 0x8004, status_bad_alignment = 0x8005,
		   status_access_denied = 0x8006;
// Register addresses.
constexpr uint32_t reg_ccp = 0x0A00, reg_heartbeat = 0x0938;
constexpr uint32_t reg_scp = 0x0D00, reg_scps = 0x0D04, reg_scpd = 0x0D08, reg_scda = 0x0D18;
// Timestamp ticks per second: GevSCPD counts them.
constexpr uint64_t tick_frequency = 1000000000;
constexpr uint32_t reg_width = 0x10000, reg_height = 0x10004, reg_pixel_format = 0x10008,
		   reg_payload = 0x1000C, reg_frame_rate = 0x10010, reg_start = 0x10014,
		   reg_stop = 0x10018, reg_mode = 0x1001C, reg_status = 0x10020;
constexpr uint32_t xml_address = 0x100000;
// Stream channel packet size register: fire one test packet, and the IP
// header's don't-fragment bit (bits 0 and 1 in GigE Vision's numbering).
constexpr uint32_t scps_fire_test_packet = 0x80000000u, scps_do_not_fragment = 0x40000000u;
} // namespace gvcp

// The device's registers and its answer to each command; no sockets, no
// threads (GvcpServer serialises the calls).
class GvcpDevice {
public:
	using Clock = std::chrono::steady_clock;
	// ip, mask: the device's address (network order).  The initial stream
	// takes geometry, pixel format, frame rate and payload kind from
	// `initial`; the packet size is the camera's (data + 36).
	GvcpDevice(const StreamConfig &initial, const DeviceIdentity &id, uint32_t ip,
		   uint32_t mask);

	// The acknowledge to send back for one command from from_ip:from_port
	// (network order, host order), or nothing.  A PACKETRESEND_CMD is not
	// for it: nothing.
	std::optional<Bytes> handle(std::span<const uint8_t> cmd, uint32_t from_ip,
				    uint16_t from_port, Clock::time_point now);
	// Releases control when the controller's heartbeat time-out passed with
	// no command from it; true when it did.
	bool expire(Clock::time_point now);

	struct Stream {
		bool acquiring = false;
		uint32_t dest_ip = 0; // network order
		uint16_t dest_port = 0;
		StreamConfig config;
		uint64_t generation = 0; // grows at every start
		// GevSCPSDoNotFragment: the stream's IP datagrams carry the
		// don't-fragment bit (and one above the path MTU is not sent).
		bool do_not_fragment = false;
		// GevSCPD, in timestamp ticks (this device counts nanoseconds):
		// the delay the sender keeps between stream packets.
		uint32_t packet_delay = 0;
	};
	Stream stream() const;
	// A test packet asked for (fire-test-packet written): an IP datagram of
	// `size` bytes to dest_ip:dest_port, sent without fragmenting, so that
	// it arrives only when the path carries that size.  Taken once.
	struct TestPacket {
		uint32_t dest_ip = 0; // network order
		uint16_t dest_port = 0;
		uint32_t size = 0;
	};
	std::optional<TestPacket> take_test_packet();
	bool controlled() const { return controller_ip_ != 0; }
	const std::string &xml() const { return xml_; }
	// The source port the stream goes out of (SCSP).
	void set_source_port(uint16_t port) { source_port_ = port; }

	// One 32-bit register as READREG reads it; nullopt for an address that
	// is not there.
	std::optional<uint32_t> read_register(uint32_t address) const;

private:
	uint16_t write_register(uint32_t address, uint32_t value, uint32_t from_ip,
				uint16_t from_port);
	std::optional<Bytes> read_memory(uint32_t address, uint32_t count) const;
	bool may_write(uint32_t from_ip, uint16_t from_port) const;
	void release();
	uint32_t payload_size() const;
	Bytes discovery_payload() const;

	DeviceIdentity id_;
	uint32_t ip_, mask_;
	StreamConfig base_;
	std::string xml_, url_;
	uint32_t width_, height_, pixel_format_, frame_rate_mhz_;
	uint32_t ccp_ = 0, heartbeat_ms_ = 3000;
	uint32_t controller_ip_ = 0;
	uint16_t controller_port_ = 0;
	Clock::time_point last_seen_{};
	uint32_t scp_ = 0, scps_, scpd_ = 0, scda_ = 0;
	bool do_not_fragment_ = false;
	std::optional<TestPacket> test_packet_;
	uint16_t source_port_ = 0;
	bool acquiring_ = false;
	uint64_t generation_ = 0;
};

// GvcpServer: the device on real sockets.  GVCP on 0.0.0.0:3956 (bound to
// `interface` when set, so it hears discovery broadcasts), stream packets out
// of a UDP socket on `ip`; resend commands go to the streaming camera.
struct ServerOptions {
	StreamConfig stream;
	Impairments impairments;
	DeviceIdentity identity;
	uint32_t ip = 0; // network order, required
	uint32_t mask = 0xFFFFFF00u;
	std::string interface;
	uint16_t gvcp_port = gvcp::port;
	unsigned prefetch = 0; // Camera::set_prefetch
	unsigned batch = 8; // packets per sendmmsg, as UdpEndpoints::batch
	// Answers fire-test-packet with a test packet; false: a camera that
	// declares GevSCPSFireTestPacket but never sends one.
	bool test_packets = true;
};

struct ServerCounters {
	uint64_t commands = 0, discoveries = 0, acquisitions = 0, heartbeat_expiries = 0;
	Counters stream; // of the acquisitions so far
};

// Runs until *stop; throws std::runtime_error when the sockets cannot be
// made.  on_event, when set, gets one line per start, stop and control
// change.
ServerCounters serve(const ServerOptions &o, const std::atomic<bool> &stop,
		     const std::function<void(const std::string &)> &on_event = {});

} // namespace camsim
