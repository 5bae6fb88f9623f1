// camsim's device on real sockets: the control channel served in this
// thread, the stream sent by camsim::Camera in a thread of its own while a
// controller has acquisition running.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "camsim/gvcp_device.h"
#include "camsim/udp_transport.h"
#include "wire.h"

namespace camsim {

namespace {

[[noreturn]] void fail(const std::string &what)
{
	throw std::runtime_error(what + ": " + std::strerror(errno));
}

std::string addr(uint32_t ip, uint16_t port)
{
	char b[INET_ADDRSTRLEN] = {};
	inet_ntop(AF_INET, &ip, b, sizeof b);
	return std::string(b) + ":" + std::to_string(port);
}

bool is_multicast(uint32_t ip) { return (ntohl(ip) >> 28) == 0xE; }

// A test packet: an IP datagram of t.size bytes with the don't-fragment bit
// set (the kernel refuses it when the path MTU is smaller, as a network
// drops it), out of a socket of its own so that the stream's packets keep
// their setting.  Its UDP payload: a GVSP header of block 0, which no
// receiver takes for a block, and a byte ramp.
void send_test_packet(uint32_t ip, const std::string &iface, const GvcpDevice::TestPacket &t)
{
	if (t.size < 28 + 8)
		return;
	int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	if (fd < 0)
		return;
	int pmtu = IP_PMTUDISC_DO;
	::setsockopt(fd, IPPROTO_IP, IP_MTU_DISCOVER, &pmtu, sizeof pmtu);
	if (!iface.empty())
		::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, iface.c_str(),
			     static_cast<socklen_t>(iface.size()));
	sockaddr_in a{};
	a.sin_family = AF_INET;
	a.sin_addr.s_addr = ip;
	if (::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) {
		Bytes b(t.size - 28, 0);
		for (size_t i = 8; i < b.size(); i++)
			b[i] = static_cast<uint8_t>(i);
		sockaddr_in to{};
		to.sin_family = AF_INET;
		to.sin_addr.s_addr = t.dest_ip;
		to.sin_port = htons(t.dest_port);
		::sendto(fd, b.data(), b.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
	}
	::close(fd);
}

// The stream camera's transport: packets out of the stream socket to the
// destination the controller set, resend commands from the control loop.
class StreamTransport final : public Transport {
public:
	StreamTransport(int fd, uint32_t ip, uint16_t port, unsigned batch)
		: fd_(fd), batch_(batch)
	{
		to_.sin_family = AF_INET;
		to_.sin_addr.s_addr = ip;
		to_.sin_port = htons(port);
	}
	void send(std::span<const uint8_t> gvsp) override
	{
		::sendto(fd_, gvsp.data(), gvsp.size(), 0, reinterpret_cast<sockaddr *>(&to_),
			 sizeof to_);
	}
	void send_batch(std::span<const std::span<const uint8_t>> packets) override
	{
		send_udp_batch(fd_, to_, packets);
	}
	void send_gather(std::span<const Gather> packets) override
	{
		send_udp_gather(fd_, to_, packets);
	}
	size_t batch_size() const override { return batch_; }
	std::optional<Bytes> receive_command(std::chrono::milliseconds wait) override
	{
		std::unique_lock<std::mutex> l(m_);
		if (q_.empty())
			cv_.wait_for(l, wait, [&] { return !q_.empty(); });
		if (q_.empty())
			return std::nullopt;
		Bytes b = std::move(q_.front());
		q_.pop_front();
		return b;
	}
	void push(Bytes b)
	{
		{
			std::lock_guard<std::mutex> l(m_);
			if (q_.size() < 1024)
				q_.push_back(std::move(b));
		}
		cv_.notify_one();
	}

private:
	int fd_;
	unsigned batch_;
	sockaddr_in to_{};
	std::mutex m_;
	std::condition_variable cv_;
	std::deque<Bytes> q_;
};

struct Streaming {
	std::unique_ptr<StreamTransport> transport;
	std::unique_ptr<Camera> camera;
	std::atomic<bool> stop{false};
	std::thread thread;
	uint64_t generation = 0;
	uint32_t dest_ip = 0;
};

} // namespace

ServerCounters serve(const ServerOptions &o, const std::atomic<bool> &stop,
		     const std::function<void(const std::string &)> &on_event)
{
	auto event = [&](const std::string &s) {
		if (on_event)
			on_event(s);
	};
	int ctl = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	if (ctl < 0)
		fail("cannot create the GVCP socket");
	int data = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	if (data < 0) {
		::close(ctl);
		fail("cannot create the stream socket");
	}
	struct Closer {
		int a, b;
		~Closer()
		{
			::close(a);
			::close(b);
		}
	} closer{ctl, data};
	int one = 1;
	::setsockopt(ctl, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
	::setsockopt(ctl, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
	if (!o.interface.empty()) {
		for (int fd : {ctl, data})
			if (::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, o.interface.c_str(),
					 static_cast<socklen_t>(o.interface.size())) != 0)
				fail("cannot bind to interface " + o.interface);
	}
	// Any address, so that discovery broadcasts arrive too.
	sockaddr_in a{};
	a.sin_family = AF_INET;
	a.sin_port = htons(o.gvcp_port);
	if (::bind(ctl, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
		fail("cannot bind the GVCP port " + std::to_string(o.gvcp_port));
	a.sin_addr.s_addr = o.ip;
	a.sin_port = 0;
	if (::bind(data, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
		fail("cannot bind the stream socket to " + addr(o.ip, 0));
	socklen_t len = sizeof a;
	::getsockname(data, reinterpret_cast<sockaddr *>(&a), &len);
	int sndbuf = 4 << 20;
	::setsockopt(data, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);

	GvcpDevice dev(o.stream, o.identity, o.ip, o.mask);
	dev.set_source_port(ntohs(a.sin_port));
	ServerCounters counters;
	Streaming run;
	bool was_controlled = false;
	auto stop_stream = [&](const char *why) {
		if (!run.camera)
			return;
		run.stop = true;
		run.thread.join();
		Counters c = run.camera->counters();
		counters.stream.blocks += c.blocks;
		counters.stream.packets_sent += c.packets_sent;
		counters.stream.resend_commands += c.resend_commands;
		counters.stream.packets_resent += c.packets_resent;
		counters.stream.unavailable += c.unavailable;
		event(std::string("acquisition stopped (") + why + "), " + std::to_string(c.blocks) +
		      " blocks sent");
		run.camera.reset();
		run.transport.reset();
	};

	uint8_t buf[2048];
	while (!stop) {
		pollfd p{ctl, POLLIN, 0};
		if (::poll(&p, 1, 50) > 0 && (p.revents & POLLIN)) {
			sockaddr_in from{};
			socklen_t fl = sizeof from;
			ssize_t n = ::recvfrom(ctl, buf, sizeof buf, 0,
					       reinterpret_cast<sockaddr *>(&from), &fl);
			if (n >= 8) {
				std::span<const uint8_t> cmd(buf, static_cast<size_t>(n));
				uint16_t code = wire::get16(&buf[2]);
				if (code == gvcp::packetresend_cmd) {
					// From the stream's receiver only (anyone for multicast).
					if (run.transport && (from.sin_addr.s_addr == run.dest_ip ||
							      is_multicast(run.dest_ip)))
						run.transport->push(Bytes(cmd.begin(), cmd.end()));
				} else {
					counters.commands++;
					if (code == gvcp::discovery_cmd)
						counters.discoveries++;
					auto reply = dev.handle(cmd, from.sin_addr.s_addr,
								ntohs(from.sin_port),
								GvcpDevice::Clock::now());
					if (reply)
						::sendto(ctl, reply->data(), reply->size(), 0,
							 reinterpret_cast<sockaddr *>(&from), fl);
					if (auto t = dev.take_test_packet(); t && o.test_packets)
						send_test_packet(o.ip, o.interface, *t);
				}
			}
		}
		if (dev.expire(GvcpDevice::Clock::now())) {
			counters.heartbeat_expiries++;
			event("heartbeat time-out: control released");
		}
		if (dev.controlled() != was_controlled) {
			was_controlled = dev.controlled();
			if (was_controlled)
				event("control taken");
			else
				event("control released");
		}
		GvcpDevice::Stream s = dev.stream();
		if (run.camera)
			run.camera->set_packet_delay(std::chrono::nanoseconds(
				static_cast<int64_t>(s.packet_delay * (1000000000 / gvcp::tick_frequency))));
		if (run.camera && (!s.acquiring || s.generation != run.generation))
			stop_stream(dev.controlled() ? "by the controller" : "control released");
		if (!run.camera && s.acquiring && s.generation != run.generation) {
			run.generation = s.generation;
			if (auto pr = s.config.problems(); !pr.empty()) {
				event("acquisition refused: " + pr.front());
				continue;
			}
			run.dest_ip = s.dest_ip;
			// The don't-fragment bit as the controller set it: set, a
			// datagram above the path MTU is not sent (a network would
			// drop it); clear, the bit stays off and such a datagram goes
			// out in fragments.
			int pmtu = s.do_not_fragment ? IP_PMTUDISC_DO : IP_PMTUDISC_DONT;
			::setsockopt(data, IPPROTO_IP, IP_MTU_DISCOVER, &pmtu, sizeof pmtu);
			run.transport = std::make_unique<StreamTransport>(data, s.dest_ip, s.dest_port,
								       o.batch);
			run.camera = std::make_unique<Camera>(s.config, o.impairments, *run.transport);
			run.camera->set_prefetch(o.prefetch);
			run.stop = false;
			counters.acquisitions++;
			event("acquisition started: " + std::to_string(s.config.width) + " x " +
			      std::to_string(s.config.height) + ", " +
			      std::to_string(s.config.payload_size()) + " bytes, packet size " +
			      std::to_string(s.config.packet_size + 36) + " to " +
			      addr(s.dest_ip, s.dest_port));
			run.camera->set_packet_delay(std::chrono::nanoseconds(
				static_cast<int64_t>(s.packet_delay * (1000000000 / gvcp::tick_frequency))));
			run.thread = std::thread([&run] {
				// Inter-packet delays of microseconds: sleep to the
				// microsecond, not the default 50 us slack.
				::prctl(PR_SET_TIMERSLACK, 1000UL, 0, 0, 0);
				run.camera->stream(0, &run.stop);
			});
		}
	}
	stop_stream("camsim ends");
	return counters;
}

} // namespace camsim
