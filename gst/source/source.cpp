/*
 * Turns a set of settings into one running grab and hands out its frames. The constructor checks
 * the settings, then either builds a rig with a simulated camera or configures a grab for a real
 * one, received through a device node or through the in-process module fed by a packet bridge.
 * Both ways end with impl_->dev pointing at the started device, which read() and statistics() use.
 * read() waits in short slices so that it can notice an abort, a lost camera or its deadline.
 * stop() takes everything down in order and is final: a stopped source cannot be started again.
 */
#include "source.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "camsim/camsim.h"
#include "packet_socket.h"
#include "rig.h"
#include "zqgev/in_process.h"
#ifdef ZQGEV_WITH_CAMERA
#include "zqgev/camera.h"
#endif

namespace zqgev::source {

namespace {

// The longest single read: stop and state changes wait no longer than this.
constexpr uint64_t kReadSliceMs = 100;
// Used for the simulated camera and for a camera given by address. With a controlled camera, a
// packet size of 0 leaves the camera's own setting alone.
constexpr uint32_t kDefaultPacketSize = 1400;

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

// The slot's buffer count: the one given, or as zqgev grab plans it for
// frames of `payload` bytes at `rate` frames per second (0: unknown).
unsigned choose_pool(const Settings &s, uint64_t payload, double rate, std::string &how)
{
	// A given count wins outright; the pool time, rate and limit then play no part.
	if (s.buffers) {
		how = std::to_string(s.buffers) + " buffers (given)";
		return s.buffers;
	}
	// A pool_fps above 0 overrides the caller's rate. Units change here: 250 ms becomes 0.25 s,
	// and 64 MiB becomes 67108864 bytes.
	PoolPlan p = plan_pool(payload, s.pool_fps > 0 ? s.pool_fps : rate, s.pool_ms / 1000.0,
			       s.pool_limit_mib << 20);
	how = p.describe();
	return p.buffers;
}

} // namespace

// dev owns nothing: it points at the rig's device or at the one in device. If the constructor
// throws, ~Source() does not run and the members go in reverse order, so the device closes before
// the bridge and the camera goes last.
struct Source::Impl {
#ifdef ZQGEV_WITH_CAMERA
	std::unique_ptr<Camera> cam;
	std::chrono::steady_clock::time_point last_frame, last_probe;
#endif
	std::unique_ptr<tools::InProcessRig> rig;
	std::unique_ptr<tools::PacketBridge> bridge;
	std::unique_ptr<Device> device;
	Device *dev = nullptr;
	double fps = 0;
};

Source::Source(const Settings &s) : impl_(std::make_unique<Impl>())
{
	// Each choice that is made adds 1, so none gives 0 and two give 2, and both are refused.
	int backends = !s.device.empty() + !s.iface.empty() + s.simulate;
	if (backends != 1)
		refuse("give exactly one of device, iface and simulate");
	auto pf = parse_pixel_format(s.pixel_format.empty() ? "Mono8" : s.pixel_format);
	if (!pf)
		refuse("unknown pixel format \"" + s.pixel_format + "\"");
	auto check_format = [](uint32_t f) {
		if (bytes_per_pixel(f) == 0)
			refuse("pixel format " + pixel_format_name(f) +
			       " packs pixels below one byte: not supported");
	};
	check_format(*pf);
	uint32_t packet_size = s.packet_size ? s.packet_size : kDefaultPacketSize;
	// The ranges of grab's --pool-fps, --pool-ms and --pool-limit.
	if (!(s.pool_fps >= 0 && s.pool_fps <= 1e7))
		refuse("pool fps " + std::to_string(s.pool_fps) + " is not between 0 and 10000000");
	// Written as a negated range so that NaN, which fails every comparison, is refused as well.
	if (!(s.pool_ms >= 0.001 && s.pool_ms <= 1e6))
		refuse("pool time " + std::to_string(s.pool_ms) +
		       " ms is not between 0.001 and 1000000");
	if (s.pool_limit_mib < 1 || s.pool_limit_mib > 4096)
		refuse("pool limit " + std::to_string(s.pool_limit_mib) +
		       " MiB is not between 1 and 4096");
	if (s.slot >= kMaxSlots)
		refuse("slot " + std::to_string(s.slot) + " does not exist: slots are 0 to 49");
	timeout_ms_ = s.timeout_ms;
	slot_ = s.slot;
	pixel_format_ = *pf;
	// A timeout of 30 ms gives slices of 30 ms, one of 1000 ms gives slices of 100 ms, which
	// read() repeats until its deadline.
	uint64_t slice = std::min<uint64_t>(s.timeout_ms, kReadSliceMs);

	if (s.simulate) {
		if (!s.camera.empty())
			refuse("simulate takes no camera: the simulated camera is built in");
		if (!s.camera_ip.empty() || !s.host_ip.empty())
			refuse("simulate takes no camera or host address: the simulated camera "
			       "has its own");
		tools::RigOptions o;
		o.stream.width = s.width ? s.width : 640;
		o.stream.height = s.height ? s.height : 480;
		o.stream.pixel_format = *pf;
		// Must come before the casts to 16 bits, where 65536 would turn into 0.
		if (s.padding_x > 0xFFFF || s.padding_y > 0xFFFF)
			refuse("padding above 65535 bytes");
		o.stream.padding_x = static_cast<uint16_t>(s.padding_x);
		o.stream.padding_y = static_cast<uint16_t>(s.padding_y);
		o.stream.packet_size = packet_size;
		o.stream.fps = s.fps;
		o.impairments.loss = s.loss;
		o.impairments.reorder = s.reorder;
		o.impairments.seed = s.seed;
		o.resend = s.resend;
		o.resend_threshold = s.resend_threshold;
		o.resend_retries = s.resend_retries;
		// The payload size follows from the stream's geometry and padding, so those have to be set
		// by now.
		o.buffers = buffers_ = choose_pool(s, o.stream.payload_size(), s.fps, pool_);
		o.slot = s.slot;
		o.read_timeout_ms = static_cast<uint32_t>(slice);
		if (!(s.fps > 0 && s.fps <= 10000))
			refuse("fps " + std::to_string(s.fps) + " is not between 0 and 10000");
		impl_->rig = std::make_unique<tools::InProcessRig>(o);
		impl_->dev = &impl_->rig->device();
		impl_->rig->start_camera();
		// At 25 frames per second the timestamp frequency comes to 25000075 ticks per second.
		impl_->fps = s.fps;
		// camsim stamps block b with b x 1000003 ticks.
		timestamp_frequency_ = static_cast<uint64_t>(1000003.0 * s.fps);
		width_ = o.stream.width;
		height_ = o.stream.height;
		where_ = "the in-process module with camsim";
	} else {
		std::optional<tools::InterfaceInfo> iface;
		if (!s.iface.empty())
			iface = tools::interface_info(s.iface);
		GrabConfig g;
		g.slot(s.slot)
			.stream_port(s.port)
			.control_port(s.control_port)
			.resend(s.resend)
			.resend_retries(s.resend_retries)
			.read_timeout_ms(slice);
		if (!s.camera.empty()) {
			width_ = s.width;
			height_ = s.height;
			setup_camera(s, g, iface ? iface->name : std::string());
			// The camera may deliver another format than the one checked above, above all when
			// none was given and Mono8 was only assumed.
			check_format(pixel_format_);
		} else {
			if (!s.width || !s.height)
				refuse("give the image's width and height");
			if (s.camera_ip.empty())
				refuse("give the camera's address (camera-ip)");
			// Padding_x is added to each row and padding_y once at the end: 640 x 480 Mono8 with 4
			// and 8 gives 480 x 644 + 8 = 309128 bytes. The 64-bit casts keep large frames from
			// wrapping.
			g.packet_size(packet_size)
				.camera_ip(s.camera_ip)
				.geometry(s.width, s.height, *pf)
				.padding(s.padding_x, s.padding_y)
				.payload_size(uint64_t(s.height) * (uint64_t(s.width) *
									    bytes_per_pixel(*pf) +
								    s.padding_x) +
					      s.padding_y);
			// A given host address comes before the interface's own; with neither, the
			// configuration's host address is left unset here.
			if (!s.host_ip.empty())
				g.host_ip(s.host_ip);
			else if (iface && iface->ipv4)
				g.host_ip(iface->ipv4);
			width_ = s.width;
			height_ = s.height;
		}
		double rate = 0;
#ifdef ZQGEV_WITH_CAMERA
		if (impl_->cam)
			rate = impl_->cam->frame_rate();
#endif
		// Planned from the payload size in g, so this has to follow both branches above.
		buffers_ = choose_pool(s, g.payload_size(), rate, pool_);
		g.buffer_count(buffers_);
		g.resend_threshold(s.resend_threshold);
		if (s.resend_budget)
			g.resend_budget(*s.resend_budget);
		if (auto p = g.problems(); !p.empty())
			refuse(join(p));
		GrabCommand cmd = g.command();
		if (iface) {
			impl_->bridge = std::make_unique<tools::PacketBridge>(*iface, cmd.cam_ip,
									      cmd.host_ip, cmd.cam_port);
			impl_->device = std::make_unique<Device>(open_in_process(s.slot));
			where_ = "the in-process module on " + iface->name + where_;
		} else {
			impl_->device = std::make_unique<Device>(open_device_node(s.device));
			where_ = s.device + where_;
		}
		// Receivers start before senders: first the grab, then the bridge that feeds it, then the
		// camera, so that the first frames find the slot running.
		impl_->device->start(g);
		impl_->dev = impl_->device.get();
		if (impl_->bridge)
			impl_->bridge->start();
#ifdef ZQGEV_WITH_CAMERA
		if (impl_->cam) {
			try {
				impl_->cam->start_acquisition();
			} catch (...) {
				// The destructor does not run for a constructor that throws, so the grab, bridge
				// and camera are taken down here before the error goes on.
				stop();
				throw;
			}
			// Counting from now gives the camera a full second to deliver before check_camera()
			// first probes it.
			impl_->last_frame = impl_->last_probe = std::chrono::steady_clock::now();
		}
#endif
	}
	// The pixels alone, without padding: 640 x 480 Mono8 gives 307200 bytes.
	frame_bytes_ = size_t(width_) * height_ * bytes_per_pixel(pixel_format_);
	resend_threshold_ = s.resend_threshold;
}

Source::~Source()
{
	stop();
}

#ifdef ZQGEV_WITH_CAMERA
// Takes control of the camera, sets what was given (geometry, packet size)
// and points its stream at this host; the grab takes the rest from the
// camera's features, as zqgev grab --camera does.
void Source::setup_camera(const Settings &s, GrabConfig &g, const std::string &iface)
{
	if (!s.camera_ip.empty())
		refuse("give camera or camera-ip, not both: the camera's address comes from "
		       "the camera");
	if (s.padding_x || s.padding_y)
		refuse("padding comes from the camera with camera");
	impl_->cam = std::make_unique<Camera>(s.camera, iface);
	Camera &cam = *impl_->cam;
	if (s.width)
		cam.set("Width", std::to_string(s.width));
	if (s.height)
		cam.set("Height", std::to_string(s.height));
	// The constructor has already refused a name that does not parse, so the result can be
	// dereferenced.
	if (!s.pixel_format.empty())
		cam.set("PixelFormat", pixel_format_name(*parse_pixel_format(s.pixel_format)));
	const Route &r = cam.info().route;
	// The camera's own count, the IP datagram, as grab --camera takes it.
	if (s.packet_size)
		cam.set_packet_size(s.packet_size);
	// Read back rather than taken from the settings, since 0 there means the camera's own size. On
	// a path MTU of 1500, a size of 1500 passes and 1501 is refused; an MTU of 0 skips the check.
	uint32_t ps = cam.packet_size();
	if (r.mtu && ps > r.mtu)
		throw Error("the camera's packet size " + std::to_string(ps) +
				    " does not fit the path MTU of " + std::to_string(r.mtu) +
				    " bytes: give a packet size of " + std::to_string(r.mtu) +
				    " or less",
			    EMSGSIZE);
	if (!cam.data_bytes())
		throw Error("the camera's packet size " + std::to_string(ps) +
				    " leaves no room for data",
			    EINVAL);
	uint32_t host = r.local_ip;
	if (!s.host_ip.empty()) {
		auto h = parse_ipv4(s.host_ip);
		if (!h)
			refuse("host address \"" + s.host_ip + "\" is not an IPv4 address");
		host = *h;
	}
	cam.set_stream_destination(host, s.port);
	cam.configure(g);
	// Set after configure() so that the host address chosen above has the last word.
	g.host_ip(host);
	Camera::Geometry geo = cam.geometry();
	width_ = geo.width;
	height_ = geo.height;
	pixel_format_ = geo.pixel_format;
	// A payload may be larger than the bare pixels, but not smaller: 640 x 480 at 2 bytes needs
	// 614400. A format with 0 bytes per pixel passes here and is refused by the constructor
	// afterwards.
	if (uint64_t(width_) * height_ * bytes_per_pixel(pixel_format_) > geo.payload_size)
		refuse("the camera's " + pixel_format_name(pixel_format_) +
		       " frames are packed or compressed: not supported");
	where_ = " from camera " + cam.describe();
	if (cam.has("GevTimestampTickFrequency")) {
		int64_t f = cam.get_integer("GevTimestampTickFrequency");
		timestamp_frequency_ = f > 0 ? static_cast<uint64_t>(f) : 0;
	}
}
#else
void Source::setup_camera(const Settings &, GrabConfig &, const std::string &)
{
	refuse("camera control is not built in (libaravis-0.8 was not found)");
}
#endif

// Repeated calls do nothing. No lock is taken and dev is cleared, so a read() on another thread
// must have returned first; its abort callback is the way to end it early.
void Source::stop()
{
	if (stopped_)
		return;
	stopped_ = true;
#ifdef ZQGEV_WITH_CAMERA
	// The camera is told to stop while the grab still runs. A lost camera is not asked, but it is
	// released all the same.
	if (impl_->cam) {
		try {
			if (!impl_->cam->lost() && impl_->cam->acquiring())
				impl_->cam->stop_acquisition();
		} catch (const Error &) {
			// Gone: releasing is all that is left.
		}
		impl_->cam->release();
	}
#endif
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
	// Cleared before the device it points at is destroyed.
	impl_->dev = nullptr;
	impl_->device.reset();
	impl_->bridge.reset();
}

double Source::simulated_fps() const
{
	return impl_->fps;
}

// Null for a real camera and after stop(). The generator belongs to the rig, so a pointer fetched
// earlier must not be used once the source is stopped.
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

// The deadline is looked at only after a slice has timed out, so even a timeout of 0 makes one
// read. The wait can run over by up to a slice: 250 ms ends after the third slice, at about 300
// ms. A lost camera leaves here as an ENODEV error from check_camera(), not as an outcome.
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
		if (f.outcome != Outcome::timeout)
			break;
		check_camera();
		if (clock::now() >= deadline)
			break;
	}
#ifdef ZQGEV_WITH_CAMERA
	impl_->last_frame = clock::now();
#endif
	r.outcome = f.outcome;
	r.error = f.error;
	r.info = f.info;
	r.size = f.size;
	// frames is the sum of complete, incomplete, invalid and errors. Timeouts are counted apart,
	// and a stopped read is not counted.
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

// Aravis's heartbeat notices a silent camera only after some seconds: while
// no frames come, ask the camera directly, once a second.
void Source::check_camera()
{
#ifdef ZQGEV_WITH_CAMERA
	if (!impl_->cam)
		return;
	auto now = std::chrono::steady_clock::now();
	if (!impl_->cam->lost() && now - impl_->last_frame >= std::chrono::seconds(1) &&
	    now - impl_->last_probe >= std::chrono::seconds(1)) {
		impl_->last_probe = now;
		impl_->cam->probe();
	}
	// Tested after the probe, so that a loss it brings to light is reported in the same call.
	if (impl_->cam->lost())
		throw Error("camera " + impl_->cam->describe() +
				    " stopped answering on its control channel",
			    ENODEV);
#endif
}

} // namespace zqgev::source
