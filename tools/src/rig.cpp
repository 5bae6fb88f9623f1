/*
 * Builds a whole receiving set-up in one process: a virtual network device, the grab on it and a
 * simulated camera that sends to it. One camsim stream description drives both ends, since
 * grab_config_for() derives the receiver's settings from what the camera will send. The
 * constructor starts the grab but sends nothing; start_camera() then streams on a thread that
 * stop_camera() ends and joins.
 */
#include "rig.h"

#include <cstring>

#include "hostkernel/harness.h"
#include "zqgev/in_process.h"

namespace zqgev::tools {

namespace {

constexpr uint16_t kStreamPort = 50010;
constexpr uint16_t kControlPort = 50011;

std::string join(const std::vector<std::string> &v)
{
	std::string s;
	for (const auto &x : v)
		s += (s.empty() ? "" : "; ") + x;
	return s;
}

} // namespace

// Payloads other than the two image kinds have no fixed geometry to announce, so they use
// auto_geometry(). The sizes set at the end apply to every kind.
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

InProcessRig::InProcessRig(const RigOptions &o) : slot_(o.slot)
{
	// Both checks come before the device is added, so refused settings leave nothing behind.
	if (auto p = o.stream.problems(); !p.empty())
		throw Error("camsim settings refused: " + join(p), EINVAL);
	if (auto p = o.impairments.problems(); !p.empty())
		throw Error("camsim impairments refused: " + join(p), EINVAL);

	static std::atomic<unsigned> n{0};
	// The counter gives each rig in the process a device name of its own.
	std::string name = "zqgev-demo" + std::to_string(n++);
	camsim::HostkernelEndpoints ep;
	const uint8_t host_mac[6] = {0x02, 0x5A, 0x51, 0x00, 0x00, 0x01};
	std::memcpy(ep.host_mac, host_mac, 6);
	ep.host_ip = *parse_ipv4("192.168.77.1");
	ep.cam_ip = *parse_ipv4("192.168.77.10");
	ep.host_stream_port = kStreamPort;
	hk::NetDevice *dev = hk::add_device(name.c_str(), host_mac, ep.host_ip);

	GrabConfig g = grab_config_for(o.stream);
	g.slot(o.slot)
		.camera_ip(ep.cam_ip)
		.host_ip(ep.host_ip)
		.stream_port(kStreamPort)
		.control_port(kControlPort)
		.resend(o.resend)
		.buffer_count(o.buffers)
		.read_timeout_ms(o.read_timeout_ms);
	if (o.resend_threshold)
		g.resend_threshold(*o.resend_threshold);
	command_ = g.command();

	device_ = std::make_unique<Device>(open_in_process(o.slot));
	device_->start(g);
	transport_ = std::make_unique<camsim::HostkernelTransport>(dev, ep);
	camera_ = std::make_unique<camsim::Camera>(o.stream, o.impairments, *transport_);
}

InProcessRig::~InProcessRig()
{
	// The thread uses camera_ and, through it, transport_, so it must have ended before members
	// go.
	stop_camera();
	// Closing the node (minor = slot) stops the grab; the last in-process
	// back end unloads the module.
	device_.reset();
}

void InProcessRig::start_camera(uint64_t blocks)
{
	// Stays a no-op after the stream has ended by itself, until stop_camera() joins the thread:
	// assigning to a std::thread that is still joinable would terminate the program.
	if (started_)
		return;
	started_ = true;
	stop_ = false;
	thread_ = std::thread([this, blocks] { camera_->stream(blocks, &stop_); });
}

void InProcessRig::stop_camera()
{
	stop_ = true;
	if (thread_.joinable())
		thread_.join();
	started_ = false;
}

} // namespace zqgev::tools
