/*
 * Plans how several cameras share one network link and puts the plan into words. plan_bandwidth
 * makes two passes: the first adds up what the cameras put on the wire, headers included, and the
 * second splits the link, less its margin, in proportion and turns each share into a packet delay
 * in the camera's own timestamp ticks. The split needs the finished total, so the passes cannot be
 * merged. The text methods format the stored plan, while rate_allowed works the other way, from a
 * delay to the payload rate it permits.
 */
#include "zqgev/bandwidth.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "zqgev/zqgev.h"

namespace zqgev {

std::string format_bit_rate(double b)
{
	char t[32];
	if (b >= 1e9)
		std::snprintf(t, sizeof t, "%.2f Gbit/s", b / 1e9);
	else if (b >= 1e6)
		std::snprintf(t, sizeof t, "%.0f Mbit/s", b / 1e6);
	else
		std::snprintf(t, sizeof t, "%.1f kbit/s", b / 1e3);
	return t;
}

// Payload bytes per second, or 0 when nothing can be sent. The delay runs from packet start to
// packet start, so the longer of wire time and delay sets the pace, not their sum.
double rate_allowed(uint32_t packet_size, uint32_t delay, uint64_t tick_frequency,
		    double link_rate)
{
	if (packet_size <= kStreamPacketHeaders || link_rate <= 0)
		return 0;
	double wire = double(packet_size + kEthernetOverhead) * 8 / link_rate;
	double gap = tick_frequency ? double(delay) / double(tick_frequency) : 0;
	return double(packet_size - kStreamPacketHeaders) / std::max(wire, gap);
}

BandwidthPlan plan_bandwidth(double link_rate, std::span<const LinkCamera> cams, double margin)
{
	// The negated comparison also turns away NaN, which fails every ordering test; the margin and
	// frame rate checks rely on the same.
	if (!(link_rate > 0) || !std::isfinite(link_rate))
		throw Error("the link rate must be above 0 bit/s");
	if (!(margin >= 0 && margin < 1))
		throw Error("the link margin must be from 0 to below 100%");
	if (cams.empty())
		throw Error("no cameras to plan");
	BandwidthPlan p;
	p.link_rate = link_rate;
	p.margin = margin;
	double total = 0;
	for (const LinkCamera &c : cams) {
		std::string who = c.name.empty() ? "a camera" : c.name;
		if (c.packet_size <= kStreamPacketHeaders || c.packet_size > 65535)
			throw Error(who + ": packet size " + std::to_string(c.packet_size) +
				    " carries no payload (37 to 65535 bytes)");
		if (!(c.fps > 0) || !std::isfinite(c.fps))
			throw Error(who + ": the frame rate is not known; give one");
		if (c.payload == 0)
			throw Error(who + ": the payload size is 0");
		if (c.tick_frequency == 0)
			throw Error(who + ": the timestamp tick frequency is 0");
		PlannedCamera pc;
		pc.name = c.name;
		uint64_t data = c.packet_size - kStreamPacketHeaders;
		// Rounds up to whole packets: with 1464 data bytes in each, a 3000-byte payload gives
		// (3000 + 1463) / 1464 = 3.
		uint64_t packets = (c.payload + data - 1) / data;
		// Leader and trailer make the two extra packets; their bytes enter the wire rate through
		// kLeaderTrailerWireBytes.
		pc.packets_per_frame = packets + 2;
		pc.payload_rate = c.fps * double(c.payload);
		double frame_wire = double(packets) * (c.packet_size + kEthernetOverhead) +
				    kLeaderTrailerWireBytes;
		pc.wire_rate = c.fps * frame_wire * 8;
		total += pc.wire_rate;
		p.cameras.push_back(pc);
	}
	p.used = total / link_rate;
	p.fits = p.used <= 1 - margin;
	// Delays are computed even when the plan does not fit. With 1 Gbit/s and a 10% margin, cameras
	// needing 300 and 150 Mbit/s get bursts of 600 and 300.
	const double budget = link_rate * (1 - margin);
	for (size_t i = 0; i < p.cameras.size(); i++) {
		PlannedCamera &pc = p.cameras[i];
		const LinkCamera &c = cams[i];
		// Every camera's burst is scaled alike: together they fill the
		// budget and no more, whichever frames overlap.
		pc.burst_rate = pc.wire_rate / total * budget;
		pc.share = pc.burst_rate / link_rate;
		double period = double(c.packet_size + kEthernetOverhead) * 8 / pc.burst_rate;
		// Rounding up keeps the burst at or below its share. The cap comes before the cast because
		// converting a double beyond the 32-bit range is undefined.
		double ticks = std::ceil(period * double(c.tick_frequency));
		pc.delay = ticks >= 4294967295.0 ? 0xFFFFFFFFu : static_cast<uint32_t>(ticks);
		pc.frame_time = double(pc.packets_per_frame) * double(pc.delay) /
				double(c.tick_frequency);
	}
	return p;
}

std::string BandwidthPlan::verdict() const
{
	double total = used * link_rate;
	char t[256];
	std::snprintf(t, sizeof t, "the cameras need %s, %.1f%% of the %s link; a %.0f%% margin leaves %s",
		      format_bit_rate(total).c_str(), used * 100, format_bit_rate(link_rate).c_str(),
		      margin * 100, format_bit_rate(link_rate * (1 - margin)).c_str());
	return t;
}

std::string BandwidthPlan::describe() const
{
	std::string s;
	char t[256];
	size_t w = 6;
	for (const PlannedCamera &c : cameras)
		w = std::max(w, c.name.size());
	std::snprintf(t, sizeof t, "%-*s %10s %12s %8s %12s %10s\n", int(w), "camera", "MB/s",
		      "on the wire", "allotted", "GevSCPD", "frame time");
	s += t;
	for (const PlannedCamera &c : cameras) {
		std::snprintf(t, sizeof t, "%-*s %10.1f %12s %7.1f%% %12u %8.1f ms\n", int(w),
			      c.name.c_str(), c.payload_rate / 1e6, format_bit_rate(c.wire_rate).c_str(),
			      c.share * 100, c.delay, c.frame_time * 1e3);
		s += t;
	}
	s += "link: " + verdict() + (fits ? ": fits\n" : ": does not fit\n");
	return s;
}

} // namespace zqgev
