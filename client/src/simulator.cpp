/*
 * Runs simulated cameras and the grabs that receive them in one process, one unit per slot. The
 * constructor checks the options, adds a network device and, for each camera, starts a grab and
 * builds a camera that sends through that device. Streaming waits for start_camera(), which gives
 * each unit a thread; stop_camera() raises the stop flags and joins the threads, which must happen
 * before a unit's camera is destroyed.
 */
#include "zqgev/simulator.h"

#include <cstring>

#include "hostkernel/harness.h"
#include "zqgev/in_process.h"

namespace zqgev {

namespace {

constexpr uint16_t kStreamPort = kDefaultStreamPort;
constexpr uint16_t kControlPort = kDefaultControlPort;

std::string join(const std::vector<std::string> &v)
{
	std::string s;
	for (const auto &x : v)
		s += (s.empty() ? "" : "; ") + x;
	return s;
}

} // namespace

GrabConfig grab_config_for(const camsim::StreamConfig &s)
{
	GrabConfig g;
	switch (s.payload) {
	case camsim::Payload::image:
		g.geometry(s.width, s.height, s.pixel_format).padding(s.padding_x, s.padding_y);
		break;
	case camsim::Payload::image_chunk:
		g.geometry(s.width, s.height, s.pixel_format)
			.padding(s.padding_x, s.padding_y)
			.chunk_data();
		break;
	default:
		g.auto_geometry();
		break;
	}
	g.payload_size(s.payload_size())
		.packet_size(s.packet_size)
		.extra_packets(s.extra_packets());
	return g;
}

InProcessRig::InProcessRig(const RigOptions &o)
{
	if (auto p = o.stream.problems(); !p.empty())
		throw Error("camsim settings refused: " + join(p), EINVAL);
	if (auto p = o.impairments.problems(); !p.empty())
		throw Error("camsim impairments refused: " + join(p), EINVAL);
	// The last slot used is slot + cameras - 1, so the sum may equal kMaxSlots: with 50 slots, 2
	// cameras from slot 48 fit and 3 do not.
	if (o.cameras == 0 || o.slot + o.cameras > kMaxSlots)
		throw Error("cameras " + std::to_string(o.cameras) + " from slot " +
				    std::to_string(o.slot) + " do not fit into slots 0 to 49",
			    EINVAL);

	static std::atomic<unsigned> n{0};
	std::string name = "zqgev-demo" + std::to_string(n++);
	const uint8_t host_mac[6] = {0x02, 0x5A, 0x51, 0x00, 0x00, 0x01};
	const uint32_t host_ip = *parse_ipv4("192.168.77.1");
	hk::NetDevice *dev = hk::add_device(name.c_str(), host_mac, host_ip);

	for (unsigned i = 0; i < o.cameras; i++) {
		auto u = std::make_unique<Unit>();
		u->slot = o.slot + i;
		camsim::HostkernelEndpoints ep;
		std::memcpy(ep.host_mac, host_mac, 6);
		// Addresses and ports follow the slot, not the camera's index, so
		// that rigs in one process (on slots of their own) never share a
		// stream filter.
		ep.cam_mac[5] = static_cast<uint8_t>(0x10 + u->slot);
		ep.host_ip = host_ip;
		ep.cam_ip = *parse_ipv4("192.168.77." + std::to_string(10 + u->slot));
		ep.host_stream_port = static_cast<uint16_t>(kStreamPort + 2 * u->slot);

		GrabConfig g = grab_config_for(o.stream);
		g.slot(u->slot)
			.camera_ip(ep.cam_ip)
			.host_ip(ep.host_ip)
			.stream_port(ep.host_stream_port)
			.control_port(kControlPort + 2 * u->slot)
			.resend(o.resend)
			.resend_retries(o.resend_retries)
			.buffer_count(o.buffers)
			.read_timeout_ms(o.read_timeout_ms);
		if (o.resend_threshold)
			g.resend_threshold(*o.resend_threshold);
		u->command = g.command();

		u->device = std::make_unique<Device>(open_in_process(u->slot));
		u->device->start(g);
		u->transport = std::make_unique<camsim::HostkernelTransport>(dev, ep);
		camsim::Impairments im = o.impairments;
		// With seed 7, cameras 0, 1 and 2 get seeds 7, 8 and 9 instead of sharing one.
		im.seed += i;
		u->camera = std::make_unique<camsim::Camera>(o.stream, im, *u->transport);
		units_.push_back(std::move(u));
	}
}

InProcessRig::~InProcessRig()
{
	stop_camera();
	// Closing a node (minor = slot) stops its grab; the last in-process
	// back end unloads the module.
	for (auto &u : units_) {
		// The camera was built on the transport, so it goes first.
		u->camera.reset();
		u->transport.reset();
		u->device.reset();
	}
}

void InProcessRig::start_camera(uint64_t blocks)
{
	// Assigning to a thread that is still joinable ends the process. A new start therefore needs
	// the full stop_camera(), which joins them all; stopping a single camera leaves started_ set.
	if (started_)
		return;
	started_ = true;
	for (auto &u : units_) {
		Unit *p = u.get();
		p->stop = false;
		p->failed = false;
		p->thread = std::thread([p, blocks] {
			// An exception leaving the thread would end the process, so it is kept as text in the
			// unit, written before failed is set.
			try {
				p->camera->stream(blocks, &p->stop);
			} catch (const std::bad_alloc &) {
				p->failure = "camsim: out of memory for its blocks";
				p->failed = true;
			} catch (const std::exception &e) {
				p->failure = std::string("camsim: ") + e.what();
				p->failed = true;
			}
		});
	}
}

void InProcessRig::stop_camera(unsigned i)
{
	Unit &u = *units_.at(i);
	u.stop = true;
	if (u.thread.joinable())
		u.thread.join();
}

void InProcessRig::stop_camera()
{
	for (unsigned i = 0; i < units_.size(); i++)
		stop_camera(i);
	started_ = false;
}

} // namespace zqgev
