#include "source.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "camsim/camsim.h"
#include "packet_socket.h"
#include "rig.h"
#include "zqgev/in_process.h"

namespace zqgev::source {

namespace {

// The longest single read: stop and state changes wait no longer than this.
constexpr uint64_t kReadSliceMs = 100;

std::string join(const std::vector<std::string> &v)
{
	std::string s;
	for (const auto &x : v)
		s += (s.empty() ? "" : "; ") + x;
	return s;
}

[[noreturn]] void refuse(const std::string &what)
{
	throw Error(what, EINVAL);
}

} // namespace

struct Source::Impl {
	std::unique_ptr<tools::InProcessRig> rig;
	std::unique_ptr<tools::PacketBridge> bridge;
	std::unique_ptr<Device> device;
	Device *dev = nullptr;
	double fps = 0;
};

Source::Source(const Settings &s) : impl_(std::make_unique<Impl>())
{
	int backends = !s.device.empty() + !s.iface.empty() + s.simulate;
	if (backends != 1)
		refuse("give exactly one of device, iface and simulate");
	auto pf = parse_pixel_format(s.pixel_format.empty() ? "Mono8" : s.pixel_format);
	if (!pf)
		refuse("unknown pixel format \"" + s.pixel_format + "\"");
	if (bytes_per_pixel(*pf) == 0)
		refuse("pixel format " + pixel_format_name(*pf) +
		       " packs pixels below one byte: not supported");
	if (s.slot >= kMaxSlots)
		refuse("slot " + std::to_string(s.slot) + " does not exist: slots are 0 to 49");
	timeout_ms_ = s.timeout_ms;
	slot_ = s.slot;
	pixel_format_ = *pf;
	uint64_t slice = std::min<uint64_t>(s.timeout_ms, kReadSliceMs);

	if (s.simulate) {
		if (!s.camera_ip.empty() || !s.host_ip.empty())
			refuse("simulate takes no camera or host address: the simulated camera "
			       "has its own");
		tools::RigOptions o;
		o.stream.width = s.width ? s.width : 640;
		o.stream.height = s.height ? s.height : 480;
		o.stream.pixel_format = *pf;
		if (s.padding_x > 0xFFFF || s.padding_y > 0xFFFF)
			refuse("padding above 65535 bytes");
		o.stream.padding_x = static_cast<uint16_t>(s.padding_x);
		o.stream.padding_y = static_cast<uint16_t>(s.padding_y);
		o.stream.packet_size = s.packet_size;
		o.stream.fps = s.fps;
		o.impairments.loss = s.loss;
		o.impairments.reorder = s.reorder;
		o.impairments.seed = s.seed;
		o.resend = s.resend;
		o.resend_threshold = s.resend_threshold;
		o.buffers = s.buffers;
		o.slot = s.slot;
		o.read_timeout_ms = static_cast<uint32_t>(slice);
		if (!(s.fps > 0 && s.fps <= 10000))
			refuse("fps " + std::to_string(s.fps) + " is not between 0 and 10000");
		impl_->rig = std::make_unique<tools::InProcessRig>(o);
		impl_->dev = &impl_->rig->device();
		impl_->rig->start_camera();
		impl_->fps = s.fps;
		width_ = o.stream.width;
		height_ = o.stream.height;
		where_ = "the in-process module with camsim";
	} else {
		if (!s.width || !s.height)
			refuse("give the image's width and height");
		if (s.camera_ip.empty())
			refuse("give the camera's address (camera-ip)");
		std::optional<tools::InterfaceInfo> iface;
		if (!s.iface.empty())
			iface = tools::interface_info(s.iface);
		GrabConfig g;
		g.slot(s.slot)
			.stream_port(s.port)
			.control_port(s.control_port)
			.packet_size(s.packet_size)
			.resend(s.resend)
			.buffer_count(s.buffers)
			.read_timeout_ms(slice)
			.camera_ip(s.camera_ip)
			.geometry(s.width, s.height, *pf)
			.padding(s.padding_x, s.padding_y)
			.payload_size(uint64_t(s.height) *
					      (uint64_t(s.width) * bytes_per_pixel(*pf) + s.padding_x) +
				      s.padding_y);
		if (!s.host_ip.empty())
			g.host_ip(s.host_ip);
		else if (iface && iface->ipv4)
			g.host_ip(iface->ipv4);
		if (s.resend_threshold)
			g.resend_threshold(*s.resend_threshold);
		if (s.resend_budget)
			g.resend_budget(*s.resend_budget);
		if (auto p = g.problems(); !p.empty())
			refuse(join(p));
		GrabCommand cmd = g.command();
		if (iface) {
			impl_->bridge = std::make_unique<tools::PacketBridge>(*iface, cmd.cam_ip,
									      cmd.host_ip, cmd.cam_port);
			impl_->device = std::make_unique<Device>(open_in_process(s.slot));
			where_ = "the in-process module on " + iface->name;
		} else {
			impl_->device = std::make_unique<Device>(open_device_node(s.device));
			where_ = s.device;
		}
		impl_->device->start(g);
		impl_->dev = impl_->device.get();
		if (impl_->bridge)
			impl_->bridge->start();
		width_ = s.width;
		height_ = s.height;
	}
	frame_bytes_ = size_t(width_) * height_ * bytes_per_pixel(pixel_format_);
}

Source::~Source()
{
	stop();
}

void Source::stop()
{
	if (stopped_)
		return;
	stopped_ = true;
	if (impl_->rig) {
		impl_->rig->stop_camera();
		impl_->rig.reset(); // closing its node stops the slot
		impl_->dev = nullptr;
		return;
	}
	try {
		impl_->dev->stop(slot_);
	} catch (const Error &) {
		// Already stopped (the module stops a slot whose node closes).
	}
	if (impl_->bridge)
		impl_->bridge->stop();
	impl_->dev = nullptr;
	impl_->device.reset();
	impl_->bridge.reset();
}

double Source::simulated_fps() const
{
	return impl_->fps;
}

const camsim::Generator *Source::pattern() const
{
	return impl_->rig ? &impl_->rig->generator() : nullptr;
}

Statistics Source::statistics()
{
	if (stopped_)
		throw Error("the grab is stopped", EPIPE);
	return impl_->dev->statistics(slot_);
}

Read Source::read(void *dst, size_t capacity, const std::function<bool()> &abort)
{
	Read r;
	if (stopped_) {
		r.outcome = Outcome::stopped;
		return r;
	}
	using clock = std::chrono::steady_clock;
	auto deadline = clock::now() + std::chrono::milliseconds(timeout_ms_);
	FrameInfo f;
	for (;;) {
		if (abort && abort()) {
			r.outcome = Outcome::stopped;
			return r;
		}
		f = impl_->dev->read_into(slot_, dst, capacity);
		if (f.outcome != Outcome::timeout || clock::now() >= deadline)
			break;
	}
	r.outcome = f.outcome;
	r.error = f.error;
	r.info = f.info;
	r.size = f.size;
	switch (r.outcome) {
	case Outcome::ok:
		tally_.frames++, tally_.complete++;
		break;
	case Outcome::incomplete:
		tally_.frames++, tally_.incomplete++;
		break;
	case Outcome::invalid:
		tally_.frames++, tally_.invalid++;
		break;
	case Outcome::error:
		tally_.frames++, tally_.errors++;
		break;
	case Outcome::timeout:
		tally_.timeouts++;
		break;
	case Outcome::stopped:
		break;
	}
	return r;
}

} // namespace zqgev::source
