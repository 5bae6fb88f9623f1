// One grab session: plan (settings checked, the grab's record and pool
// chosen), open (back end, camera, start), the read loop, and the
// accounting that every front end reports from.
//
// Built with ZQGEV_NODE_ONLY (the test VM's slim command) it has only the
// device-node back end.
#include "zqgev/session.h"

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <sstream>

#include "zqgev/network.h"
#ifndef ZQGEV_NODE_ONLY
#include "zqgev/in_process.h"
#include "zqgev/simulator.h"
#endif
#ifdef ZQGEV_WITH_CAMERA
#include "zqgev/camera.h"
#endif

namespace zqgev {

namespace {

using Clock = std::chrono::steady_clock;

// The longest single read: a stop, an interrupt and a camera that stopped
// answering are noticed within this.
constexpr uint64_t kReadSliceMs = 100;

// run()'s wait for a lent block in a kernel module's node: a signal ends it
// at once (request_stop() sends one), so it need not wake ten times a
// second to look for a stop, which fifty mostly idle readers paid for; a
// controlled camera is still asked after a second without frames.
constexpr uint64_t kLongWaitMs = 1000;
constexpr int kWakeSignal = SIGURG;

void on_wake_signal(int) {}

// The no-op handler, without SA_RESTART so that the wait returns; never
// in place of a handler of the program's own.
bool wake_signal_ready()
{
	static const bool ready = [] {
		struct sigaction old {};
		if (sigaction(kWakeSignal, nullptr, &old) != 0 || (old.sa_flags & SA_SIGINFO) ||
		    (old.sa_handler != SIG_DFL && old.sa_handler != SIG_IGN))
			return false;
		struct sigaction sa {};
		sa.sa_handler = on_wake_signal;
		sigemptyset(&sa.sa_mask);
		return sigaction(kWakeSignal, &sa, nullptr) == 0;
	}();
	return ready;
}

// keep_last holds the last block lent only in a pool at least this big (the
// engine may hold three, the reader one more); a smaller one keeps a copy.
constexpr unsigned kLendLastMinBuffers = 8;

std::string join(const std::vector<std::string> &v)
{
	std::string s;
	for (const auto &x : v)
		s += (s.empty() ? "" : "; ") + x;
	return s;
}

[[noreturn]] void refuse(const std::string &what, int code = EINVAL)
{
	throw Error(what, code);
}

std::string number(double v)
{
	std::ostringstream s;
	s << v;
	return s.str();
}

// The slot's buffer count: the one given, or planned for frames of
// `payload` bytes at `rate` frames per second (0: unknown).
unsigned choose_pool(const SessionSettings &s, uint64_t payload, double rate, std::string &how)
{
	if (s.buffers) {
		how = std::to_string(s.buffers) + " buffers (given)";
		return s.buffers;
	}
	PoolPlan p = plan_pool(payload, s.pool_fps > 0 ? s.pool_fps : rate, s.pool_ms / 1000.0,
			       s.pool_limit_mib << 20);
	if (p.unusable()) {
		uint64_t fit = p.frames_within_limit(payload);
		refuse("pool limit " + std::to_string(s.pool_limit_mib) + " MiB holds " +
		       std::to_string(fit) + " frame" + (fit == 1 ? "" : "s") + " of " +
		       std::to_string(payload) +
		       " bytes: a grab needs at least 2 buffers; raise the pool limit or give "
		       "the buffer count");
	}
	how = p.describe();
	return p.buffers;
}

} // namespace

#ifdef ZQGEV_WITH_CAMERA
namespace {

// What a grab that never starts acquisition puts back, so that a refused
// grab leaves the camera as it found it: every feature it wrote, last first,
// to the value read before the first write (later values may depend on the
// ones written before them).  A feature whose value could not be read
// (write-only) and commands cannot be put back.
class PutBack {
public:
	explicit PutBack(Camera &cam) : cam_(cam) {}

	void read(const std::string &feature)
	{
		if (before_.count(feature))
			return;
		try {
			before_[feature] = cam_.get(feature);
		} catch (const Error &) {
			before_[feature] = std::nullopt;
		}
	}
	void read_destination() { dest_ = {cam_.stream_destination(), cam_.stream_port()}; }
	void writing(const std::string &feature)
	{
		auto b = before_.find(feature);
		if (b != before_.end() && b->second)
			undo_.push_back({feature, *b->second});
	}
	void writing_destination()
	{
		if (dest_)
			undo_.push_back({{}, {}});
	}
	bool empty() const { return undo_.empty(); }
	// Never throws.
	void run(const std::function<void(const std::string &, bool)> &tell)
	{
		for (auto u = undo_.rbegin(); u != undo_.rend(); ++u) {
			if (u->feature.empty()) {
				const auto [ip, port] = *dest_;
				std::string to = format_ipv4(ip) + ":" + std::to_string(port);
				try {
					if (cam_.stream_destination() == ip && cam_.stream_port() == port)
						continue;
					cam_.set_stream_destination(ip, port);
					tell("put the stream destination back to " + to, false);
				} catch (const Error &e) {
					tell("cannot put the stream destination back to " + to + ": " +
						     e.what(),
					     true);
				}
				continue;
			}
			try {
				if (cam_.get(u->feature) == u->value)
					continue;
				cam_.set(u->feature, u->value);
				tell("put " + u->feature + " back to " + u->value, false);
			} catch (const Error &e) {
				tell("cannot put " + u->feature + " back to " + u->value + ": " +
					     e.what(),
				     true);
			}
		}
		undo_.clear();
	}

private:
	struct Undo {
		std::string feature, value; // feature empty: the stream destination
	};
	Camera &cam_;
	std::map<std::string, std::optional<std::string>> before_;
	std::optional<std::pair<uint32_t, unsigned>> dest_;
	std::vector<Undo> undo_;
};

} // namespace
#endif

struct Session::Impl {
	SessionSettings s;
	std::function<void(const std::string &, bool)> tell;

	// The back end.
#ifndef ZQGEV_NODE_ONLY
	std::shared_ptr<InProcessRig> rig;
	unsigned rig_index = 0;
	std::optional<InterfaceInfo> iface;
	std::unique_ptr<PacketBridge> bridge;
#endif
	std::unique_ptr<StreamGroup> group; // outlives the device: left after the stop
	std::unique_ptr<Device> device;
	Device *dev = nullptr;
#ifdef ZQGEV_WITH_CAMERA
	std::unique_ptr<Camera> cam;
	std::unique_ptr<PutBack> put_back;
	bool acquisition_started = false, lost_told = false;
	Clock::time_point last_probe{};
#endif

	// What was opened.
	GrabCommand cmd{};
	bool geometry = false;
	uint32_t width = 0, height = 0, pixel_format = 0;
	uint64_t payload = 0;
	uint32_t packet_size = 0;
	unsigned buffers = 0, threshold = 0;
	std::string pool, where;
	double sim_fps = 0;
	uint64_t ts_frequency = 0;
	std::optional<camsim::Verifier> verifier;

	// The read loop.
	mutable std::mutex m; // acc, bytes, began, ended
	Accounting acc;
	uint64_t bytes = 0;
	Clock::time_point began{}, ended{};
	bool running = false, dead = false, stopped = false;
	Statistics last_stats{};
	bool lend = false, copy = false;
	BorrowedFrame cur, last_lent;
	Frame f, last_f;
	std::span<const uint8_t> cur_bytes, last_bytes;
	FrameView last_view;
	std::string sent; // what the camera's leaders say, once frames are invalid
	struct Lender;
	std::shared_ptr<Lender> lender; // made at the first borrow()
	Clock::time_point last_frame_at{};
	// run()'s long waits: a kernel module's node, and the thread in one.
	bool on_node = false;
	std::mutex wait_m;
	bool waiting = false;
	pthread_t waiter{};

	void plan_from_settings(GrabConfig &g);
	void plan_rest(GrabConfig &g);
	void open_node();
	void join_group();
	void open_camera(GrabConfig &g);
	void open_and_start(const GrabConfig &g);
	void start_camera_acquisition();
	void check_camera();
	void check_simulator() const;
	void finish_camera();
	void set_geometry_expectation();
	void make_verifier();
	Outcome next(FrameView &v, const std::atomic<bool> &stop);

	// The reading thread marked as in a long wait, for request_stop().
	struct WaitMark {
		Impl &d;
		bool on;
		WaitMark(Impl &impl, bool mark) : d(impl), on(mark)
		{
			if (!on)
				return;
			std::lock_guard<std::mutex> g(d.wait_m);
			d.waiter = pthread_self();
			d.waiting = true;
		}
		void end()
		{
			if (!on)
				return;
			std::lock_guard<std::mutex> g(d.wait_m);
			d.waiting = false;
			on = false;
		}
		~WaitMark() { end(); }
	};
};

// What the frames borrow() lent need: the back end, which stop() hands
// over while frames are out, and, where the module's stop waits for lent
// blocks (in process), the slot's stop once the last comes back.
struct Session::Impl::Lender {
	Device *dev = nullptr;
	unsigned slot = 0;
	std::atomic<unsigned> out{0};
	bool stop_slot = false;
	std::unique_ptr<Device> device;
#ifndef ZQGEV_NODE_ONLY
	std::shared_ptr<InProcessRig> rig;
#endif

	~Lender()
	{
		if (!stop_slot)
			return;
		try {
			dev->stop(slot);
		} catch (const Error &) {
			// The grab ends with the back end all the same.
		}
	}
};

namespace {

// One frame of borrow(): the block and the back end it came from.
struct LentHolder {
	BorrowedFrame frame;
	std::shared_ptr<Session::Impl::Lender> lender;

	~LentHolder()
	{
		bool held = frame.lent();
		frame = BorrowedFrame(); // gives the block back
		if (held)
			lender->out--;
	}
};

void check_common(const SessionSettings &s)
{
	int backends = !s.device.empty() + !s.iface.empty() + s.simulate;
	if (backends != 1)
		refuse("give exactly one of device, iface and simulate");
#ifdef ZQGEV_NODE_ONLY
	if (s.device.empty())
		refuse("this build reads only through a device node of the kernel module");
#endif
	if (s.slot >= kMaxSlots)
		refuse("slot " + std::to_string(s.slot) + " does not exist: slots are 0 to " +
		       std::to_string(kMaxSlots - 1));
	if (s.timeout_ms == 0)
		refuse("read time-out 0 ms: a read waits at least 1 ms for a frame");
	if (!(s.pool_fps >= 0 && s.pool_fps <= 1e7))
		refuse("pool fps " + number(s.pool_fps) + " is not between 0 and 10000000");
	if (!(s.pool_ms >= 0.001 && s.pool_ms <= 1e6))
		refuse("pool time " + number(s.pool_ms) + " ms is not between 0.001 and 1000000");
	if (s.pool_limit_mib < 1 || s.pool_limit_mib > 4096)
		refuse("pool limit " + std::to_string(s.pool_limit_mib) +
		       " MiB is not between 1 and 4096");
	if (s.stall_seconds == 0)
		refuse("stall time 0 s: give at least 1 s");
	if (!s.pixel_format.empty() && !parse_pixel_format(s.pixel_format))
		refuse("unknown pixel format \"" + s.pixel_format + "\": use " +
		       pixel_format_names() + " or a GenICam code such as 0x01080001");
	if (!s.camera.id.empty() && s.simulate)
		refuse("simulate takes no camera: the simulated camera is built in");
	if (!s.camera.id.empty() && !s.camera_ip.empty())
		refuse("give a camera to control or a camera address, not both: the address "
		       "comes from the camera");
	if (s.camera.id.empty() && (!s.camera.features.empty() || s.camera.fps ||
				    s.camera.exposure || s.camera.gain ||
				    s.camera.auto_packet_size || s.camera.packet_size))
		refuse("camera features, frame rate, exposure, gain and packet size negotiation "
		       "need a camera to control");
	if (s.camera.auto_packet_size && (s.camera.packet_size || s.packet_size))
		refuse("give a packet size or packet size negotiation, not both");
}

uint32_t format_of(const SessionSettings &s)
{
	return *parse_pixel_format(s.pixel_format.empty() ? "Mono8" : s.pixel_format);
}

} // namespace

void Session::Impl::set_geometry_expectation()
{
	if (!geometry)
		return;
	acc.expect(std::to_string(width) + " x " + std::to_string(height) + " " +
		   pixel_format_name(pixel_format) +
		   ((s.padding_x || s.padding_y) ? " with padding " + std::to_string(s.padding_x) +
							   "/" + std::to_string(s.padding_y)
						 : "") +
		   ", " + std::to_string(payload) + " payload bytes");
}

// The bytes camsim's generator makes for each block id, from the grab's
// geometry, so that a frame can be compared with what was sent.
void Session::Impl::make_verifier()
{
	camsim::StreamConfig c;
#ifndef ZQGEV_NODE_ONLY
	if (rig) {
		c = rig->generator(rig_index).config();
	} else
#endif
	{
		if (!s.verify)
			return;
		if (!geometry || s.chunk_data)
			refuse("checking frames against camsim's pattern needs the geometry (width, "
			       "height, pixel format) of an image stream without chunk data");
		if (s.padding_x > 0xFFFF || s.padding_y > 0xFFFF)
			refuse("camsim sends no padding above 65535 bytes");
		c.width = width;
		c.height = height;
		c.pixel_format = pixel_format;
		c.padding_x = static_cast<uint16_t>(s.padding_x);
		c.padding_y = static_cast<uint16_t>(s.padding_y);
		c.packet_size = packet_size;
		if (c.payload_size() != payload)
			refuse("camsim sends " + std::to_string(c.payload_size()) +
			       " bytes per block with this geometry, not " + std::to_string(payload));
	}
	try {
		verifier.emplace(c);
	} catch (const std::bad_alloc &) {
		// The grab can run; it fails before its first read.
		acc.fail("out of memory for camsim's pattern of " +
			 std::to_string(c.payload_size()) + " bytes");
		dead = true;
	}
}

void Session::Impl::join_group()
{
	// A multicast stream: joined for the whole grab (PacketBridge joins it
	// for an interface).
	group = std::make_unique<StreamGroup>(cmd.host_ip, cmd.cam_ip);
	if (group->joined())
		tell("joined multicast group " + format_ipv4(cmd.host_ip) + " on " +
			     (group->iface().empty() ? "?" : group->iface()),
		     false);
}

#ifdef ZQGEV_WITH_CAMERA
// Takes control of the camera, sets what was asked for, in order, and points
// its stream at this host; the grab takes the rest from the camera's
// features.
void Session::Impl::open_camera(GrabConfig &g)
{
	const CameraControl &c = s.camera;
	if (s.payload_size || s.padding_x || s.padding_y || s.chunk_data)
		refuse("with a camera to control the payload is the camera's: give no payload "
		       "size, padding or chunk data");
	std::optional<uint32_t> group_ip;
	if (!s.host_ip.empty()) {
		group_ip = parse_ipv4(s.host_ip);
		if (!group_ip)
			refuse("host address \"" + s.host_ip + "\" is not an IPv4 address");
	}
	std::string iface_name;
#ifndef ZQGEV_NODE_ONLY
	if (iface)
		iface_name = iface->name;
#endif
	cam = std::make_unique<Camera>(c.id, iface_name);
	put_back = std::make_unique<PutBack>(*cam);
	auto interrupted = [&] {
		if (s.interrupt && s.interrupt->load())
			refuse("interrupted while setting up the camera", EINTR);
	};
	const Route &r = cam->info().route;
	tell("camera " + cam->describe() + " via " + (r.iface.empty() ? "?" : r.iface) + " (" +
		     format_ipv4(r.local_ip) + ", path MTU " + std::to_string(r.mtu) +
		     "), control taken",
	     false);

	// Everything asked for, in order; checked before anything is written.
	std::vector<std::pair<std::string, std::string>> todo;
	if (s.width)
		todo.push_back({"Width", std::to_string(s.width)});
	if (s.height)
		todo.push_back({"Height", std::to_string(s.height)});
	if (!s.pixel_format.empty())
		todo.push_back({"PixelFormat", pixel_format_name(format_of(s))});
	todo.insert(todo.end(), c.features.begin(), c.features.end());
	auto add = [&](std::initializer_list<const char *> names, const char *what, double v) {
		std::string feature = cam->first_of(names);
		if (feature.empty()) {
			std::string all;
			for (const char *n : names)
				all += (all.empty() ? "" : " or ") + std::string(n);
			refuse("camera " + format_ipv4(cam->info().ip) + " has no " + all + " for " +
				       what,
			       ENOENT);
		}
		todo.push_back({feature, number(v)});
	};
	if (c.fps) {
		if (cam->has("AcquisitionFrameRateEnable"))
			todo.push_back({"AcquisitionFrameRateEnable", "true"});
		add({"AcquisitionFrameRate", "AcquisitionFrameRateAbs"}, "the frame rate", *c.fps);
	}
	if (c.exposure)
		add({"ExposureTime", "ExposureTimeAbs"}, "the exposure time", *c.exposure);
	if (c.gain)
		add({"Gain", "GainRaw"}, "the gain", *c.gain);
	for (const auto &[name, value] : todo)
		cam->check_settable(name, value);
	std::optional<uint32_t> packet = c.packet_size;
	if (!packet && s.packet_size)
		packet = s.packet_size;
	if (packet) {
		if (r.mtu && *packet > r.mtu)
			refuse("packet size " + std::to_string(*packet) +
				       " does not fit the path MTU of " + std::to_string(r.mtu) +
				       " bytes to " + format_ipv4(cam->info().ip) +
				       (r.iface.empty() ? "" : " on " + r.iface) +
				       " (the camera's packet size counts the IP datagram)",
			       EMSGSIZE);
		cam->check_settable("GevSCPSPacketSize", std::to_string(*packet));
	}
	interrupted();

	for (const auto &[name, value] : todo)
		put_back->read(name);
	if (packet || c.auto_packet_size)
		put_back->read("GevSCPSPacketSize");
	put_back->read_destination();
	for (const auto &[name, value] : todo) {
		put_back->writing(name);
		std::string back = cam->set(name, value);
		tell("set " + name + " = " + value + ", reads back " + back, false);
	}
	if (c.auto_packet_size) {
		// The test packet goes to a port of ours for a moment.
		put_back->writing_destination();
		put_back->writing("GevSCPSPacketSize");
		if (cam->sends_test_packets())
			tell("negotiated GevSCPSPacketSize " + std::to_string(cam->auto_packet_size()) +
				     " (path MTU " + std::to_string(r.mtu) + ")",
			     false);
		else
			tell("the camera sends no test packets, so no packet size negotiation: "
			     "GevSCPSPacketSize stays " +
				     std::to_string(cam->packet_size()),
			     false);
	} else if (packet) {
		put_back->writing("GevSCPSPacketSize");
		uint32_t ps = cam->set_packet_size(*packet);
		tell("set GevSCPSPacketSize = " + std::to_string(*packet) + ", reads back " +
			     std::to_string(ps),
		     false);
	}
	uint32_t ps = cam->packet_size();
	if (r.mtu && ps > r.mtu)
		refuse("the camera's packet size " + std::to_string(ps) +
			       " does not fit the path MTU of " + std::to_string(r.mtu) +
			       " bytes: give a packet size of " + std::to_string(r.mtu) + " or less",
		       EMSGSIZE);
	uint32_t data = cam->data_bytes();
	if (!data)
		refuse("the camera's packet size " + std::to_string(ps) + " leaves no room for data");

	uint32_t host = group_ip ? *group_ip : r.local_ip;
	put_back->writing_destination();
	cam->set_stream_destination(host, s.port);
	interrupted();

	cam->configure(g);
	g.host_ip(host);
	Camera::Geometry geo = cam->geometry();
	uint32_t bpp = bytes_per_pixel(geo.pixel_format);
	uint64_t image = uint64_t(geo.width) * geo.height * bpp;
	payload = geo.payload_size;
	packet_size = data;
	pixel_format = geo.pixel_format;
	if (bpp && image <= geo.payload_size) {
		geometry = true;
		width = geo.width;
		height = geo.height;
	} else if (s.pixels_only) {
		refuse("the camera's " + pixel_format_name(geo.pixel_format) +
		       " frames are packed or compressed: not supported here");
	}
	tell("camera streams " + std::to_string(geo.width) + " x " + std::to_string(geo.height) +
		     " " + pixel_format_name(geo.pixel_format) + ", PayloadSize " +
		     std::to_string(geo.payload_size) + ", GevSCPSPacketSize " +
		     std::to_string(ps) + " (" + std::to_string(data) + " data bytes per packet" +
		     (cam->extended_ids() ? ", extended ids" : "") + ") to " + format_ipv4(host) +
		     ":" + std::to_string(s.port),
	     false);
	if (cam->has("GevTimestampTickFrequency")) {
		int64_t fr = cam->get_integer("GevTimestampTickFrequency");
		ts_frequency = fr > 0 ? static_cast<uint64_t>(fr) : 0;
	}
}

void Session::Impl::start_camera_acquisition()
{
	if (!cam)
		return;
	cam->start_acquisition();
	acquisition_started = true;
	last_probe = Clock::now();
	tell("acquisition started", false);
}

// Aravis's heartbeat notices a silent camera only after some seconds: while
// no frames come, ask the camera directly, once a second.
void Session::Impl::check_camera()
{
	if (!cam)
		return;
	auto now = Clock::now();
	if (!cam->lost() && now - last_frame_at >= std::chrono::seconds(1) &&
	    now - last_probe >= std::chrono::seconds(1)) {
		last_probe = now;
		cam->probe();
	}
	if (cam->lost()) {
		lost_told = true;
		throw Error("camera " + format_ipv4(cam->info().ip) +
				    " stopped answering on its control channel",
			    ENODEV);
	}
}

void Session::Impl::finish_camera()
{
	if (!cam)
		return;
	if (!cam->lost() && cam->acquiring()) {
		try {
			cam->stop_acquisition();
			tell("acquisition stopped", false);
		} catch (const Error &e) {
			tell(e.what(), true);
		}
	}
	// Acquisition never started: the grab was refused (by the camera, the
	// module or an interrupt), so it leaves no trace on the camera.  A
	// camera that no longer answers is not waited for, feature by feature.
	if (!acquisition_started && put_back && !put_back->empty() && cam->probe())
		put_back->run(tell);
	if (cam->lost()) {
		std::string what = "camera " + format_ipv4(cam->info().ip) +
				   " stopped answering on its control channel";
		if (!lost_told)
			tell(what, true);
		std::lock_guard<std::mutex> g(m);
		acc.fail(what);
		cam->release();
	} else {
		cam->release();
		tell("control of the camera released", false);
	}
	cam.reset();
}
#else
void Session::Impl::open_camera(GrabConfig &)
{
	refuse("camera control is not built in (libaravis-0.8 was not found)", ENOENT);
}
void Session::Impl::start_camera_acquisition() {}
void Session::Impl::check_camera() {}
void Session::Impl::finish_camera() {}
#endif

// A simulated camera that stopped streaming on its own (out of memory).
void Session::Impl::check_simulator() const
{
#ifndef ZQGEV_NODE_ONLY
	if (rig) {
		std::string why = rig->camera_failure(rig_index);
		if (!why.empty())
			throw Error(why, ENOMEM);
	}
#endif
}

Session::Session(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Plan, without a camera to set up: the grab's record, pool and pattern from
// the settings alone, every one checked before anything is opened.
void Session::Impl::plan_from_settings(GrabConfig &g)
{
	if (s.camera_ip.empty())
		refuse("give the camera's address");
	g.camera_ip(s.camera_ip);
	if (!s.host_ip.empty())
		g.host_ip(s.host_ip);
#ifndef ZQGEV_NODE_ONLY
	else if (iface && iface->ipv4)
		g.host_ip(iface->ipv4);
#endif
	packet_size = s.packet_size ? s.packet_size : kDefaultPacketSize;
	g.packet_size(packet_size);
	geometry = s.width || s.height || !s.pixel_format.empty();
	if (geometry) {
		width = s.width;
		height = s.height;
		pixel_format = format_of(s);
		if (s.pixels_only && (bytes_per_pixel(pixel_format) == 0 || packed_pixels(pixel_format)))
			refuse("pixel format " + pixel_format_name(pixel_format) +
			       " packs its pixels: not supported here");
		g.geometry(width, height, pixel_format).padding(s.padding_x, s.padding_y);
	} else {
		if (s.pixels_only)
			refuse("give the image's width and height");
		g.auto_geometry().padding(s.padding_x, s.padding_y);
		if (!s.payload_size)
			refuse("give the geometry (width, height, pixel format) or the payload size");
	}
	g.payload_size(s.payload_size);
	payload = g.payload_size();
}

// The rest of the plan, once the geometry is known (from the settings or the
// camera): the pool, the grab's record, what frames must look like.
void Session::Impl::plan_rest(GrabConfig &g)
{
	double rate = 0;
#ifdef ZQGEV_WITH_CAMERA
	if (cam)
		rate = s.camera.fps ? *s.camera.fps : cam->frame_rate();
#endif
	buffers = choose_pool(s, payload, rate, pool);
	g.buffer_count(buffers);
	if (auto p = g.problems(); !p.empty())
		refuse(join(p));
	cmd = g.command();
	set_geometry_expectation();
	make_verifier();
}

// Open: the device node (its minor told when it is not the slot's).
void Session::Impl::open_node()
{
	if (s.device.empty() || device)
		return;
	device = std::make_unique<Device>(open_device_node(s.device));
	on_node = true;
	struct stat sb {};
	if (::stat(s.device.c_str(), &sb) == 0 && S_ISCHR(sb.st_mode) && minor(sb.st_rdev) != s.slot)
		tell("note: " + s.device + " has minor " + std::to_string(minor(sb.st_rdev)) +
			     ", so closing it stops slot " + std::to_string(minor(sb.st_rdev)) +
			     ", not slot " + std::to_string(s.slot) + "; a node with minor " +
			     std::to_string(s.slot) + " stops this grab if the program dies",
		     true);
}

// Open, the rest: the back end, the start of the slot, then the stream
// (the interface's bridge, the camera's acquisition).
void Session::Impl::open_and_start(const GrabConfig &g)
{
#ifndef ZQGEV_NODE_ONLY
	if (iface) {
		bridge = std::make_unique<PacketBridge>(*iface, cmd.cam_ip, cmd.host_ip, cmd.cam_port,
							s.read_mode == ReadMode::copy);
		// Lent as a node: frames out do not hold the stop.  A minor that
		// names no slot: a frame released after a later grab of the slot
		// started closes it, and must not stop that.
		device = std::make_unique<Device>(open_in_process_node(kMaxSlots + s.slot));
		where = "the in-process module on " + iface->name;
	} else
#endif
	{
		open_node();
		join_group();
		where = s.device;
	}
#ifdef ZQGEV_WITH_CAMERA
	if (cam)
		where += " from camera " + cam->describe();
#endif
	device->start(g);
	dev = device.get();
#ifndef ZQGEV_NODE_ONLY
	if (bridge)
		bridge->start();
#endif
	start_camera_acquisition();
}

Session::Session(const SessionSettings &settings) : impl_(std::make_unique<Impl>())
{
	Impl &d = *impl_;
	d.s = settings;
	const SessionSettings &s = d.s;
	d.tell = [&s](const std::string &t, bool warning) {
		if (s.notice)
			s.notice(t, warning);
	};
	check_common(s);
#ifndef ZQGEV_NODE_ONLY
	if (s.simulate) {
		// One simulated camera: open_simulated() does it.
		auto v = open_simulated(s, 1);
		impl_ = std::move(v.front()->impl_);
		return;
	}
#endif
	d.acc = Accounting(s.frames);
	d.threshold = s.resend_threshold;
	GrabConfig g;
	g.slot(s.slot)
		.stream_port(s.port)
		.control_port(s.control_port)
		.extra_packets(s.extra_packets)
		.chunk_data(s.chunk_data)
		.resend(s.resend)
		.resend_retries(s.resend_retries)
		.resend_threshold(s.resend_threshold)
		.read_timeout_ms(std::min<uint64_t>(s.timeout_ms, kReadSliceMs));
	if (s.resend_budget)
		g.resend_budget(*s.resend_budget);
#ifndef ZQGEV_NODE_ONLY
	if (!s.iface.empty())
		d.iface = interface_info(s.iface);
#endif
	try {
		if (s.camera.id.empty()) {
			d.plan_from_settings(g);
			d.plan_rest(g);
		} else {
			// The node first: a node that cannot be opened stops the
			// grab before anything is written to the camera.
			d.open_node();
			d.open_camera(g);
			d.plan_rest(g);
		}
		d.open_and_start(g);
	} catch (...) {
		if (d.dev) {
			try {
				d.dev->stop(s.slot);
			} catch (const Error &) {
			}
		}
		d.dev = nullptr;
		d.finish_camera();
		throw;
	}
	d.lend = s.read_mode == ReadMode::best && d.dev->can_borrow();
	d.copy = s.read_mode == ReadMode::copy;
	d.began = d.last_frame_at = Clock::now();
}

#ifndef ZQGEV_NODE_ONLY
std::vector<std::unique_ptr<Session>> open_simulated(const SessionSettings &settings,
						     unsigned cameras)
{
	check_common(settings);
	if (!settings.simulate)
		refuse("the simulated cameras need the simulator");
	RigOptions o;
	o.stream = settings.sim_stream;
	if (settings.width)
		o.stream.width = settings.width;
	if (settings.height)
		o.stream.height = settings.height;
	if (!settings.pixel_format.empty())
		o.stream.pixel_format = format_of(settings);
	if (settings.padding_x > 0xFFFF || settings.padding_y > 0xFFFF)
		refuse("padding above 65535 bytes");
	if (settings.padding_x)
		o.stream.padding_x = static_cast<uint16_t>(settings.padding_x);
	if (settings.padding_y)
		o.stream.padding_y = static_cast<uint16_t>(settings.padding_y);
	if (settings.packet_size)
		o.stream.packet_size = settings.packet_size;
	if (!settings.camera_ip.empty() || !settings.host_ip.empty())
		refuse("simulate takes no camera or host address: the simulated camera has its "
		       "own");
	if (!(o.stream.fps > 0 && o.stream.fps <= 100000))
		refuse("frame rate " + number(o.stream.fps) + " is not between 0 and 100000");
	if (auto why = pixel_format_problem(o.stream.pixel_format); !why.empty())
		refuse(why);
	if (packed_pixels(o.stream.pixel_format))
		refuse("pixel format " + pixel_format_name(o.stream.pixel_format) +
		       " packs its pixels: camsim sends whole bytes per pixel only");
	o.impairments = settings.sim_impairments;
	o.resend = settings.resend;
	o.resend_threshold = settings.resend_threshold;
	o.resend_retries = settings.resend_retries;
	o.slot = settings.slot;
	o.cameras = cameras;
	// Frames lent to a front end may outlive the grab (a buffer held
	// downstream past the element's stop), as over a device node.
	o.lend_as_node = true;
	o.read_timeout_ms = static_cast<uint32_t>(std::min<uint64_t>(settings.timeout_ms,
								     kReadSliceMs));
	std::string pool;
	o.buffers = choose_pool(settings, o.stream.payload_size(), o.stream.fps, pool);
	auto rig = std::make_shared<InProcessRig>(o);
	std::vector<std::unique_ptr<Session>> out;
	for (unsigned i = 0; i < cameras; i++) {
		auto d = std::make_unique<Session::Impl>();
		d->s = settings;
		d->s.slot = settings.slot + i;
		d->tell = [n = settings.notice](const std::string &t, bool warning) {
			if (n)
				n(t, warning);
		};
		d->rig = rig;
		d->rig_index = i;
		d->dev = &rig->device(i);
		d->cmd = rig->command(i);
		const camsim::StreamConfig &c = rig->generator(i).config();
		d->geometry = c.payload == camsim::Payload::image ||
			      c.payload == camsim::Payload::image_chunk;
		d->width = c.width;
		d->height = c.height;
		d->pixel_format = c.pixel_format;
		d->s.padding_x = c.padding_x;
		d->s.padding_y = c.padding_y;
		d->payload = c.payload_size();
		d->packet_size = c.packet_size;
		d->buffers = o.buffers;
		d->pool = pool;
		d->threshold = settings.resend_threshold;
		d->sim_fps = c.fps;
		// camsim stamps block b with b x 1000003 ticks.
		d->ts_frequency = static_cast<uint64_t>(1000003.0 * c.fps);
		d->where = "the in-process module with camsim";
		d->acc = Accounting(settings.frames);
		d->set_geometry_expectation();
		d->make_verifier();
		d->lend = settings.read_mode == ReadMode::best && d->dev->can_borrow();
		d->copy = settings.read_mode == ReadMode::copy;
		out.push_back(std::unique_ptr<Session>(new Session(std::move(d))));
	}
	rig->start_camera();
	auto now = Clock::now();
	for (auto &x : out)
		x->impl_->began = x->impl_->last_frame_at = now;
	return out;
}
#else
std::vector<std::unique_ptr<Session>> open_simulated(const SessionSettings &, unsigned)
{
	refuse("this build has no simulator");
}
#endif

Session::~Session()
{
	if (!impl_)
		return; // moved into another session
	try {
		stop();
	} catch (...) {
		// Nothing is left to tell.
	}
}

void Session::stop()
{
	Impl &d = *impl_;
	if (d.stopped)
		return;
	d.stopped = true;
	// Frames of borrow() still out keep the back end; in process the slot
	// stops when the last one comes back.
	bool defer = d.lender && d.lender->out.load() > 0 && d.dev &&
		     d.dev->backend().stop_waits_for_loans();
	d.cur = BorrowedFrame();
	d.last_lent = BorrowedFrame();
	d.last_view = FrameView();
	{
		std::lock_guard<std::mutex> g(d.m);
		if (d.ended == Clock::time_point{})
			d.ended = Clock::now();
	}
#ifndef ZQGEV_NODE_ONLY
	// The camera stops with the reader, so that its counts and the reader's
	// cover the same blocks (but for the one in flight).
	if (d.rig)
		d.rig->stop_camera(d.rig_index);
#endif
	if (d.dev) {
		try {
			d.last_stats = d.dev->statistics(d.s.slot);
			if (defer)
				d.lender->stop_slot = true;
			else
				d.dev->stop(d.s.slot);
		} catch (const Error &e) {
			std::lock_guard<std::mutex> g(d.m);
			d.acc.fail(e.what());
			d.tell(e.what(), true);
		}
	}
	d.finish_camera();
#ifndef ZQGEV_NODE_ONLY
	if (d.bridge)
		d.bridge->stop();
#endif
	if (d.lender) {
		d.lender->device = std::move(d.device);
#ifndef ZQGEV_NODE_ONLY
		d.lender->rig = d.rig;
#endif
		d.lender.reset();
	}
	d.dev = nullptr;
	d.device.reset();
	d.group.reset();
}

void Session::request_stop()
{
	stop_requested_ = true;
	if (!impl_)
		return;
	Impl &d = *impl_;
	std::lock_guard<std::mutex> g(d.wait_m);
	if (d.waiting)
		pthread_kill(d.waiter, kWakeSignal);
}

Statistics Session::statistics()
{
	Impl &d = *impl_;
	if (!d.dev)
		return d.last_stats;
	return d.dev->statistics(d.s.slot);
}

Session::Read Session::read(void *dst, size_t capacity, const std::function<bool()> &abort)
{
	Impl &d = *impl_;
	Read r;
	if (!d.dev || d.dead) {
		r.outcome = Outcome::stopped;
		return r;
	}
	auto deadline = Clock::now() + std::chrono::milliseconds(d.s.timeout_ms);
	FrameInfo f;
	for (;;) {
		if (stop_requested_ || (abort && abort()) ||
		    (d.s.interrupt && d.s.interrupt->load())) {
			r.outcome = Outcome::stopped;
			return r;
		}
		f = d.dev->read_into(d.s.slot, dst, capacity);
		if (f.outcome != Outcome::timeout)
			break;
		d.check_camera();
		if (Clock::now() >= deadline)
			break;
	}
	r.outcome = f.outcome;
	r.error = f.error;
	r.info = f.info;
	r.size = f.size;
	if (f.outcome != Outcome::timeout)
		d.last_frame_at = Clock::now();
	std::lock_guard<std::mutex> g(d.m);
	d.acc.add(f.outcome, f.error, f.info);
	d.bytes += f.size;
	return r;
}

bool Session::can_lend() const
{
	return impl_->dev && impl_->dev->can_borrow();
}

unsigned Session::lent_out() const
{
	return impl_->lender ? impl_->lender->out.load() : 0;
}

Session::Lent Session::borrow(const std::function<bool()> &abort)
{
	Impl &d = *impl_;
	BorrowedFrame f;
	f.outcome = Outcome::stopped;
	if (d.dev && !d.dead) {
		if (!d.dev->can_borrow())
			refuse(d.where + " cannot lend its blocks: read() reads them", EOPNOTSUPP);
		if (!d.lender) {
			d.lender = std::make_shared<Impl::Lender>();
			d.lender->dev = d.dev;
			d.lender->slot = d.s.slot;
		}
		auto deadline = Clock::now() + std::chrono::milliseconds(d.s.timeout_ms);
		for (;;) {
			if (stop_requested_ || (abort && abort()) ||
			    (d.s.interrupt && d.s.interrupt->load())) {
				f = BorrowedFrame();
				f.outcome = Outcome::stopped;
				break;
			}
			f = d.dev->borrow(d.s.slot);
			if (f.outcome != Outcome::timeout)
				break;
			d.check_camera();
			if (Clock::now() >= deadline)
				break;
		}
		if (f.outcome != Outcome::stopped) {
			if (f.outcome != Outcome::timeout)
				d.last_frame_at = Clock::now();
			std::lock_guard<std::mutex> g(d.m);
			d.acc.add(f.outcome, f.error, f.info);
			d.bytes += f.frame_info().size;
		}
	}
	auto h = std::make_shared<LentHolder>();
	h->lender = d.lender;
	if (f.lent())
		d.lender->out++;
	h->frame = std::move(f);
	return Lent(h, &h->frame);
}

// The next block of the slot into v, waiting up to the time-out in short
// reads: lent in place, read into the frame's buffer or copied through the
// library's.
Outcome Session::Impl::next(FrameView &v, const std::atomic<bool> &stop)
{
	auto deadline = Clock::now() + std::chrono::milliseconds(s.timeout_ms);
	for (;;) {
		if (stop || (s.interrupt && s.interrupt->load())) {
			v.outcome = Outcome::stopped;
			return v.outcome;
		}
		check_simulator();
		if (lend) {
			// The block lent before goes back first (in the same
			// call where the module can): a small pool needs it for
			// the block this borrow waits for.
			long wait_ms = -1;
			WaitMark mark(*this, on_node && wake_signal_ready());
			if (mark.on) {
				auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
						    deadline - Clock::now())
						    .count();
				wait_ms = std::clamp<long>(left, 1, kLongWaitMs);
				// A stop asked for before the wait was marked is
				// seen here; one after it sends the signal.
				if (stop)
					continue;
			}
			cur = dev->give_back_and_borrow(cur, s.slot, wait_ms);
			mark.end();
			f.outcome = cur.outcome;
			f.error = cur.error;
			f.info = cur.info;
			f.data.clear();
			if (cur.lent() && !cur.contiguous()) {
				f.data.resize(cur.frame_info().size);
				f.data.resize(cur.copy_to(f.data.data(), f.data.size()));
			}
			cur_bytes = cur.lent() && cur.contiguous()
					    ? std::span<const uint8_t>(cur.data(), cur.size())
					    : std::span<const uint8_t>(f.data);
		} else if (copy) {
			dev->read_frame(s.slot, f);
			cur_bytes = f.data;
		} else {
			f.data.resize(cmd.payload_size);
			FrameInfo fi = dev->read_into(s.slot, f.data.data(), f.data.size());
			f.outcome = fi.outcome;
			f.error = fi.error;
			f.info = fi.info;
			f.data.resize(fi.size);
			cur_bytes = f.data;
		}
		if (f.outcome != Outcome::timeout)
			break;
		check_camera();
		if (Clock::now() >= deadline)
			break;
	}
	v.outcome = f.outcome;
	v.error = f.error;
	v.info = f.info;
	v.bytes = cur_bytes;
	return v.outcome;
}

void Session::run(FrameObserver *observer)
{
	Impl &d = *impl_;
	if (!d.dev || d.dead)
		return;
	const SessionSettings &s = d.s;
	uint64_t delivered = 0;
	try {
		for (;;) {
			if (s.frames && delivered >= s.frames)
				break;
			if (s.interrupt && s.interrupt->load()) {
				std::lock_guard<std::mutex> g(d.m);
				d.acc.interrupted();
				break;
			}
			if (stop_requested_)
				break;
			FrameView v;
			Outcome o = d.next(v, stop_requested_);
			if (o == Outcome::timeout || o == Outcome::stopped) {
				if (o == Outcome::timeout) {
					std::lock_guard<std::mutex> g(d.m);
					d.acc.add(o, 0, v.info);
				}
				if (Clock::now() - d.last_frame_at >
				    std::chrono::seconds(s.stall_seconds)) {
					std::lock_guard<std::mutex> g(d.m);
					d.acc.fail("no frame for " + std::to_string(s.stall_seconds) +
						   " s after " + std::to_string(d.acc.delivered()) +
						   " frames");
					break;
				}
				if (observer && o == Outcome::timeout)
					observer->on_frame(v, running());
				continue;
			}
			if (o == Outcome::error && v.error == EINTR)
				continue; // a signal: the loop's test ends the run
			d.last_frame_at = Clock::now();
			if (o == Outcome::invalid && d.geometry && d.sent.empty()) {
				// The block information holds the grab's geometry; the
				// camera's own is in its next leader.
				std::string why;
				auto l = probe_leader(d.cmd.cam_ip, d.cmd.cam_port, 2000, why);
				d.sent = l ? *l + " (its leader)" : "a geometry not shown (" + why + ")";
				std::lock_guard<std::mutex> g(d.m);
				d.acc.camera_sends(d.sent);
			}
			{
				std::lock_guard<std::mutex> g(d.m);
				d.acc.add(o, v.error, v.info);
				d.bytes += v.bytes.size();
				v.index = delivered = d.acc.delivered();
			}
			if (o == Outcome::invalid) {
				v.problem = "invalid: the camera sent " +
					    (d.sent.empty() ? describe_block(v.info)
							    : d.sent + ", " +
								      std::to_string(v.info.bytes_received) +
								      " payload bytes received");
				if (d.geometry)
					v.problem += "; the grab expects " + std::to_string(d.width) +
						     " x " + std::to_string(d.height) + " " +
						     pixel_format_name(d.pixel_format) + ", " +
						     std::to_string(d.payload) + " payload bytes";
			}
			if (d.verifier && o == Outcome::ok) {
				if (auto diff = d.verifier->check(v.info.block_id, v.bytes)) {
					v.problem = "differs from camsim's pattern: " + *diff;
					v.mismatch = true;
					std::lock_guard<std::mutex> g(d.m);
					d.acc.add_mismatch(v.info, "unlike camsim's pattern: " + *diff);
				}
			}
			if (observer)
				observer->on_frame(v, running());
			if (s.keep_last) {
				std::swap(d.last_f, d.f);
				// Holding the last block lent takes it from the engine;
				// only a pool with buffers to spare can afford that,
				// a small one keeps a copy.
				if (d.lend && d.buffers >= kLendLastMinBuffers)
					d.last_lent = std::move(d.cur);
				else if (d.lend && d.cur.lent() && d.cur.contiguous())
					d.last_f.data.assign(d.cur.data(), d.cur.data() + d.cur.size());
				d.last_bytes = d.lend && d.last_lent.lent() && d.last_lent.contiguous()
						       ? std::span<const uint8_t>(d.last_lent.data(),
										  d.last_lent.size())
						       : std::span<const uint8_t>(d.last_f.data);
				d.last_view = v;
				d.last_view.bytes = d.last_bytes;
			}
		}
	} catch (const std::bad_alloc &) {
		std::lock_guard<std::mutex> g(d.m);
		d.acc.fail("out of memory");
	} catch (const std::exception &e) {
		d.tell(e.what(), true);
		std::lock_guard<std::mutex> g(d.m);
		d.acc.fail(e.what());
	}
	// A block lent for this loop goes back now (the last one stays).
	d.cur = BorrowedFrame();
	if (s.interrupt && s.interrupt->load()) {
		std::lock_guard<std::mutex> g(d.m);
		d.acc.interrupted();
	}
	std::lock_guard<std::mutex> g(d.m);
	d.ended = Clock::now();
}

FrameView Session::last() const
{
	return impl_->last_view;
}

Accounting Session::accounting() const
{
	std::lock_guard<std::mutex> g(impl_->m);
	return impl_->acc;
}

RunningFigures Session::running() const
{
	const Impl &d = *impl_;
	std::lock_guard<std::mutex> g(d.m);
	RunningFigures r;
	r.delivered = d.acc.delivered();
	r.complete = d.acc.complete();
	r.losses = d.acc.losses();
	r.bytes = d.bytes;
	auto end = d.ended == Clock::time_point{} ? Clock::now() : d.ended;
	r.seconds = std::chrono::duration<double>(end - d.began).count();
	return r;
}

double Session::seconds() const
{
	return running().seconds;
}

unsigned Session::slot() const { return impl_->s.slot; }
uint32_t Session::width() const { return impl_->width; }
uint32_t Session::height() const { return impl_->height; }
uint32_t Session::pixel_format() const { return impl_->pixel_format; }
size_t Session::frame_bytes() const
{
	return size_t(impl_->width) * impl_->height * bytes_per_pixel(impl_->pixel_format);
}
uint64_t Session::payload_size() const { return impl_->payload; }
uint32_t Session::packet_size() const { return impl_->packet_size; }
const GrabCommand &Session::command() const { return impl_->cmd; }
unsigned Session::buffers() const { return impl_->buffers; }
const std::string &Session::pool() const { return impl_->pool; }
unsigned Session::resend_threshold() const { return impl_->threshold; }
double Session::simulated_fps() const { return impl_->sim_fps; }
uint64_t Session::timestamp_frequency() const { return impl_->ts_frequency; }
const std::string &Session::where() const { return impl_->where; }

const camsim::Generator *Session::pattern() const
{
#ifndef ZQGEV_NODE_ONLY
	if (impl_->rig)
		return &impl_->rig->generator(impl_->rig_index);
#endif
	return nullptr;
}

std::optional<Session::InterfaceCounts> Session::interface_counts() const
{
#ifndef ZQGEV_NODE_ONLY
	if (impl_->bridge)
		return InterfaceCounts{impl_->iface->name, impl_->bridge->frames_in(),
				       impl_->bridge->frames_out()};
#endif
	return std::nullopt;
}

std::optional<Session::SimulatedNetwork> Session::simulated() const
{
#ifndef ZQGEV_NODE_ONLY
	if (impl_->rig) {
		SimulatedNetwork n;
		n.camera = impl_->rig->camera(impl_->rig_index).counters();
		auto ts = impl_->rig->transport(impl_->rig_index).stats();
		n.resend_commands = ts.commands + ts.bad_frames;
		n.bad_checksums = ts.bad_frames;
		n.passed_on = ts.passed;
		n.failure = impl_->rig->camera_failure(impl_->rig_index);
		return n;
	}
#endif
	return std::nullopt;
}

} // namespace zqgev
