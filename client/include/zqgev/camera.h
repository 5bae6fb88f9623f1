// libzqgev camera control: GigE Vision cameras through Aravis (GenICam over
// GVCP).  Discovery, exclusive control with Aravis's heartbeat, features by
// name, the stream channel and acquisition.  Control only: the stream is
// received by the module, never by Aravis.
//
// Failures throw zqgev::Error with a sentence that names the camera and the
// feature.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "zqgev/zqgev.h"

namespace zqgev {

// A camera counts its stream packet size (GevSCPSPacketSize) as the IP
// datagram: IPv4 (20) + UDP (8) + GVSP header (8, or 20 with extended ids)
// + data.  The module counts data bytes.
constexpr uint32_t kIpUdpHeaderBytes = 20 + 8;
constexpr uint32_t stream_header_bytes(bool extended_ids)
{
	return kIpUdpHeaderBytes + (extended_ids ? 20 : 8);
}
// Data bytes per stream packet of a camera packet size; 0 when the packet
// has no room for data.
constexpr uint32_t stream_data_bytes(uint32_t camera_packet_size, bool extended_ids = false)
{
	return camera_packet_size > stream_header_bytes(extended_ids)
		       ? camera_packet_size - stream_header_bytes(extended_ids)
		       : 0;
}
constexpr uint32_t camera_packet_size(uint32_t data_bytes, bool extended_ids = false)
{
	return data_bytes + stream_header_bytes(extended_ids);
}

// How this host reaches an address: the interface, this host's address on
// it and the path MTU.
struct Route {
	std::string iface;
	uint32_t local_ip = 0; // network order
	uint32_t mtu = 0;
};
// ip in network order; iface non-empty: the route through that interface.
// Throws Error when there is none.
Route route_to(uint32_t ip, const std::string &iface = {});

// A camera as discovery and its bootstrap registers show it.
struct CameraInfo {
	std::string id; // Aravis's device id
	std::string vendor, model, serial, mac;
	uint32_t ip = 0; // network order
	Route route;
	// The stream channel's current destination and packet size, read from
	// the camera; stream_known is false when the camera did not answer.
	bool stream_known = false;
	uint32_t stream_ip = 0; // network order
	unsigned stream_port = 0;
	uint32_t packet_size = 0;
	// GevSCPD, the delay between stream packets, and the ticks per second
	// it counts in (0 when the camera does not say).
	uint32_t packet_delay = 0;
	uint64_t tick_frequency = 0;
	// An application (this one's other parts included) holds control.
	bool controlled_elsewhere = false;
};

// Discovers GigE Vision cameras on all interfaces (or on iface) and reads
// each one's stream channel and control privilege with plain register reads:
// no control is taken, so a listing never disturbs a camera in use or one
// that a controller is about to take.
std::vector<CameraInfo> discover_cameras(const std::string &iface = {});

class Camera {
public:
	// id: an IPv4 address, Aravis's device id, the serial number or the MAC
	// address.  Takes exclusive control (Aravis keeps the heartbeat going
	// while the object lives); throws Error when the camera is not found or
	// another application controls it.  iface non-empty: reach it there.
	explicit Camera(const std::string &id, const std::string &iface = {});
	// Stops an acquisition this object started and releases control.
	~Camera();
	Camera(const Camera &) = delete;
	Camera &operator=(const Camera &) = delete;

	const CameraInfo &info() const;
	// "10.0.0.2 (Vendor Model, serial S)"
	std::string describe() const;

	bool has(const std::string &feature) const;
	// The value as text (enumerations by entry name).
	std::string get(const std::string &feature) const;
	int64_t get_integer(const std::string &feature) const;
	// Sets a feature from text and returns the value read back.  Integers
	// and floats are checked against the feature's range, enumerations
	// against their entries; a command is executed.  Throws Error, having
	// written nothing, when the feature does not exist, is not writable or
	// the value does not fit.
	std::string set(const std::string &feature, const std::string &value);
	// Checks feature=value as set() would (existence, access, parse; not the
	// range, which may depend on other features) without writing.
	void check_settable(const std::string &feature, const std::string &value) const;
	// The first of the names that the camera has; empty when none.
	std::string first_of(std::initializer_list<const char *> names) const;
	// The frame rate the camera keeps (AcquisitionFrameRate, or ...Abs,
	// where no AcquisitionFrameRateEnable turns it off); 0 when it runs free
	// or does not say.  What a receiver sizes its pool for.
	double frame_rate() const;

	struct Geometry {
		uint32_t width = 0, height = 0, pixel_format = 0;
		uint64_t payload_size = 0;
	};
	Geometry geometry() const;

	// GevSCPSPacketSize: the camera's packet size (IP datagram bytes).
	uint32_t packet_size() const;
	// Sets it after checking it against the path MTU; returns the value read
	// back.
	uint32_t set_packet_size(uint32_t bytes);
	// The camera has GevSCPSFireTestPacket and answers it with a test
	// packet (which packet size negotiation needs).  Leaves the packet size and
	// stream destination as they were.
	bool sends_test_packets();
	// The largest packet size that reaches this host, by Aravis's test
	// packets (see sends_test_packets), never above the path MTU; returns
	// the size now set.
	uint32_t auto_packet_size();
	// The stream carries 64-bit block ids (extended GVSP header).
	bool extended_ids() const;
	// The data bytes per packet that the module is to count.
	uint32_t data_bytes() const { return stream_data_bytes(packet_size(), extended_ids()); }

	// GevSCDA and GevSCPHostPort of stream channel 0.  ip network order.
	void set_stream_destination(uint32_t ip, unsigned port);
	uint32_t stream_destination() const;
	unsigned stream_port() const;

	// Fills a grab's camera address, geometry, payload and packet size from
	// the camera's current features.
	void configure(GrabConfig &g) const;

	void start_acquisition();
	void stop_acquisition();
	bool acquiring() const;

	// Control was lost: Aravis's heartbeat failed, or probe() got no answer.
	bool lost() const;
	// Reads a register; marks the camera lost when it does not answer.
	bool probe();
	// Stops acquisition (if started here) and releases control; after it
	// only info() and lost() are of use.  Never throws; idempotent.  A lost
	// camera's Aravis device (its socket and heartbeat thread) is let go in
	// a thread of its own within some seconds, without waiting here.
	void release();

private:
	struct Impl;
	std::unique_ptr<Impl> p_;
};

} // namespace zqgev
