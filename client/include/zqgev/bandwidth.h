// The bandwidth plan of cameras that share one link to the host: what each
// camera sends, the share of the link it gets, and the inter-packet delay
// (GevSCPD) that keeps it inside that share even when every camera sends a
// frame at the same moment.  A pure function: no camera is touched.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace zqgev {

// Ethernet's cost of one IP datagram on the wire beyond the datagram:
// header 14, frame check 4, preamble 8, inter-frame gap 12.
constexpr uint32_t kEthernetOverhead = 38;
// IPv4 20 + UDP 8 + GVSP header 8: the part of GevSCPSPacketSize that is
// not payload.
constexpr uint32_t kStreamPacketHeaders = 36;
// A leader and a trailer on the wire, once per frame (the larger of the
// image forms, each at least Ethernet's 64-byte minimum).
constexpr uint32_t kLeaderTrailerWireBytes = 110 + 84;
constexpr double kDefaultLinkMargin = 0.10;

struct LinkCamera {
	std::string name;
	uint32_t packet_size = 0; // GevSCPSPacketSize: IP datagram bytes
	double fps = 0; // frames per second the camera sends
	uint64_t payload = 0; // bytes per frame (PayloadSize)
	uint64_t tick_frequency = 1000000000; // GevSCPD counts these per second
};

struct PlannedCamera {
	std::string name;
	uint64_t packets_per_frame = 0; // data packets, leader and trailer
	double payload_rate = 0; // frame bytes per second (fps x payload)
	double wire_rate = 0; // bits per second on the wire, headers included
	double share = 0; // of the link's rate
	double burst_rate = 0; // bits per second while it sends a frame
	uint32_t delay = 0; // GevSCPD, in the camera's ticks
	double frame_time = 0; // seconds to send one frame at that delay
};

struct BandwidthPlan {
	double link_rate = 0; // bits per second
	double margin = 0; // of the link kept free
	double used = 0; // sum of wire rates / link rate
	bool fits = false; // used <= 1 - margin
	std::vector<PlannedCamera> cameras;

	// "the cameras need 1.20 Gbit/s, 120.0% of the 1.00 Gbit/s link; 10%
	// margin leaves 900 Mbit/s"
	std::string verdict() const;
	// One table row a camera and the link's line, for people.
	std::string describe() const;
};

// Plans cameras on a link of `link_rate` bits per second with `margin` of
// it kept free: each camera's share is its wire rate's part of the sum,
// scaled to what the margin leaves, so that the cameras together never
// send faster than that, and its delay is the start-to-start time of its
// packets at that rate (a camera that adds the delay after each packet's
// own time on the wire sends slower still).  Throws Error for a link rate
// or margin out of range, or a camera without packet size, frame rate or
// payload.
BandwidthPlan plan_bandwidth(double link_rate, std::span<const LinkCamera> cameras,
			     double margin = kDefaultLinkMargin);

// Payload bytes per second that a packet size and delay allow on a link of
// `link_rate` bits per second: one packet's payload each delay, or each
// packet's time on the wire when that is longer.
double rate_allowed(uint32_t packet_size, uint32_t delay, uint64_t tick_frequency,
		    double link_rate);

// "1.00 Gbit/s", "250 Mbit/s", "64.0 kbit/s".
std::string format_bit_rate(double bits_per_second);

} // namespace zqgev
