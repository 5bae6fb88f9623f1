/*
 * Carries camera traffic over a hostkernel network device: outgoing GVSP bytes become Ethernet
 * frames for hk::receive(), and frames the device transmitted are parsed back into command
 * payloads. A collect() by one transport may fill the queue of another on the same device, whose
 * next receive_command() then returns it. Where both locks are needed, g_links_mutex is taken
 * before a transport's m_.
 */
#include "camsim/hostkernel_transport.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <vector>
#include <thread>

#include "hostkernel/harness.h"
#include "wire.h"

namespace camsim {

namespace {

// Several cameras may share one device: whoever collects the device's
// transmitted frames hands each to the camera it is addressed to.
std::mutex g_links_mutex;
std::map<hk::NetDevice *, std::vector<HostkernelTransport *>> g_links;

} // namespace

HostkernelTransport::HostkernelTransport(hk::NetDevice *dev,
					 const HostkernelEndpoints &ep)
	: dev_(dev), ep_(ep)
{
	std::lock_guard<std::mutex> g(g_links_mutex);
	g_links[dev_].push_back(this);
}

void HostkernelTransport::send(std::span<const uint8_t> gvsp)
{
	wire::Flow f;
	std::memcpy(f.src_mac, ep_.cam_mac, 6);
	std::memcpy(f.dst_mac, ep_.host_mac, 6);
	auto dst = reinterpret_cast<const uint8_t *>(&ep_.host_ip);
	// A first octet of 224 to 239 marks a multicast group. Its MAC keeps only the low 23 address
	// bits, so a second octet of 129 becomes 1.
	if ((dst[0] & 0xF0) == 0xE0) { // the group's MAC address
		uint8_t m[6] = {0x01, 0x00, 0x5E, static_cast<uint8_t>(dst[1] & 0x7F),
				dst[2], dst[3]};
		std::memcpy(f.dst_mac, m, 6);
	}
	f.src_ip = ep_.cam_ip;
	f.dst_ip = ep_.host_ip;
	f.src_port = ep_.cam_stream_port;
	f.dst_port = ep_.host_stream_port;
	uint16_t id;
	{
		// m_ is released again before hk::receive(), so stats() and collect() need not wait while
		// the device handles the frame.
		std::lock_guard<std::mutex> g(m_);
		id = ip_id_++;
	}
	Bytes frame = wire::udp_frame(f, id, gvsp);
	unsigned v = hk::receive(dev_, frame.data(), frame.size());
	std::lock_guard<std::mutex> g(m_);
	s_.frames_sent++;
	(v == 0 ? s_.consumed : s_.passed)++;
}

HostkernelTransport::~HostkernelTransport()
{
	std::lock_guard<std::mutex> g(g_links_mutex);
	auto &v = g_links[dev_];
	v.erase(std::remove(v.begin(), v.end(), this), v.end());
	if (v.empty())
		g_links.erase(dev_);
}

void HostkernelTransport::collect()
{
	std::lock_guard<std::mutex> links(g_links_mutex);
	for (Bytes &fr : hk::take_transmitted(dev_)) {
		auto p = wire::parse_udp_frame(fr);
		// Frames that do not parse or match no camera stay with the collecting transport, which
		// counts them as foreign.
		HostkernelTransport *to = this;
		if (p) {
			for (HostkernelTransport *t : g_links[dev_])
				if (p->flow.dst_ip == t->ep_.cam_ip && p->flow.dst_port == t->ep_.gvcp_port)
					to = t;
		}
		std::lock_guard<std::mutex> g(to->m_);
		if (!p || p->flow.dst_ip != to->ep_.cam_ip || p->flow.dst_port != to->ep_.gvcp_port) {
			to->s_.foreign_frames++;
			continue;
		}
		// A real network stack drops what fails its checksums.
		if (!p->checksums_ok) {
			to->s_.bad_frames++;
			continue;
		}
		to->s_.commands++;
		to->queue_.emplace_back(p->payload.begin(), p->payload.end());
	}
}

std::optional<Bytes> HostkernelTransport::receive_command(std::chrono::milliseconds wait)
{
	auto deadline = std::chrono::steady_clock::now() + wait;
	for (;;) {
		// Collecting comes before the deadline check, so a wait of zero still polls once.
		collect();
		{
			std::lock_guard<std::mutex> g(m_);
			if (!queue_.empty()) {
				Bytes b = std::move(queue_.front());
				queue_.pop_front();
				return b;
			}
		}
		if (std::chrono::steady_clock::now() >= deadline)
			return std::nullopt;
		std::this_thread::sleep_for(std::chrono::microseconds(200));
	}
}

HostkernelTransport::Stats HostkernelTransport::stats() const
{
	std::lock_guard<std::mutex> g(m_);
	return s_;
}

} // namespace camsim
