#include "camera_grab.h"

#include <atomic>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <map>
#include <optional>
#include <ostream>
#include <sstream>

#include "zqgev/camera.h"

namespace zqgev::tools {

namespace {

// Ctrl-C while the camera is being set up (and after the grab, while it is
// being stopped): noted, so that control is still released.  run_grab puts
// its own handler in place for the grab and restores this one.
std::atomic<bool> g_setup_interrupted{false};
void on_setup_signal(int) { g_setup_interrupted = true; }

// Bad input is 2, a camera that fails is 1.
int exit_code(const Error &e)
{
	switch (e.code()) {
	case EINVAL:
	case ERANGE:
	case ENOENT:
	case ENODEV:
	case EMSGSIZE:
		return 2;
	default:
		return 1;
	}
}

std::string fixed_number(double v)
{
	std::ostringstream s;
	s << v;
	return s.str();
}

// Ctrl-C while setting up: the run ends there (exit 1), the camera put back.
struct SetupInterrupted {};

// What a run that never starts acquisition puts back, so that a refused run
// leaves the camera as it found it: every feature the grab wrote, last
// first, to the value read before the first write (later values may depend
// on the ones written before them).  A feature whose value could not be read
// (write-only) and commands cannot be put back.
class PutBack {
public:
	PutBack(Camera &cam, const char *me) : cam_(cam), me_(me) {}

	// Before anything is written.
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
	void read_destination()
	{
		dest_ = {cam_.stream_destination(), cam_.stream_port()};
	}
	// Just before feature is written (or the destination, below).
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
	// Never throws: what cannot be put back is told on err.
	void run(std::ostream &out, std::ostream &err)
	{
		for (auto u = undo_.rbegin(); u != undo_.rend(); ++u) {
			if (u->feature.empty()) {
				put_back_destination(out, err);
				continue;
			}
			try {
				if (cam_.get(u->feature) == u->value)
					continue;
				cam_.set(u->feature, u->value);
				out << me_ << ": put " << u->feature << " back to " << u->value << "\n";
			} catch (const Error &e) {
				err << me_ << ": cannot put " << u->feature << " back to " << u->value
				    << ": " << e.what() << "\n";
			}
		}
		undo_.clear();
	}

private:
	void put_back_destination(std::ostream &out, std::ostream &err)
	{
		const auto [ip, port] = *dest_;
		std::string to = format_ipv4(ip) + ":" + std::to_string(port);
		try {
			if (cam_.stream_destination() == ip && cam_.stream_port() == port)
				return;
			cam_.set_stream_destination(ip, port);
			out << me_ << ": put the stream destination back to " << to << "\n";
		} catch (const Error &e) {
			err << me_ << ": cannot put the stream destination back to " << to << ": "
			    << e.what() << "\n";
		}
	}

	struct Undo {
		std::string feature, value; // feature empty: the stream destination
	};
	Camera &cam_;
	const char *me_;
	std::map<std::string, std::optional<std::string>> before_;
	std::optional<std::pair<uint32_t, unsigned>> dest_;
	std::vector<Undo> undo_;
};

} // namespace

bool parse_setting(const std::string &text, std::pair<std::string, std::string> &out)
{
	auto eq = text.find('=');
	if (eq == std::string::npos || eq == 0)
		return false;
	out = {text.substr(0, eq), text.substr(eq + 1)};
	return true;
}

int run_camera_grab(GrabOptions o, const CameraGrabOptions &c, std::ostream &out,
		    std::ostream &err)
{
	const char *me = "zqgev grab";
	if (!o.camera_ip.empty()) {
		err << me << ": give --camera or --camera-ip, not both\n";
		return 2;
	}
	if (o.payload_size || o.padding_x || o.padding_y || o.chunk_data) {
		err << me << ": with --camera the payload is the camera's: give no --payload-size, "
		       "--padding-x, --padding-y or --chunk-data\n";
		return 2;
	}
	if (c.auto_packet_size && c.packet_size) {
		err << me << ": give --packet-size or --auto-packet-size, not both\n";
		return 2;
	}
	if (o.device.empty() == o.iface.empty()) {
		err << me << ": give exactly one of --device NODE and --iface IF\n";
		return 2;
	}
	std::optional<uint32_t> group;
	if (!o.host_ip.empty()) {
		group = parse_ipv4(o.host_ip);
		if (!group) {
			err << me << ": host address \"" << o.host_ip << "\" is not an IPv4 address\n";
			return 2;
		}
	}

	g_setup_interrupted = false;
	struct sigaction sa {}, old_int{}, old_term{};
	sa.sa_handler = on_setup_signal;
	sigaction(SIGINT, &sa, &old_int);
	sigaction(SIGTERM, &sa, &old_term);
	struct RestoreSignals {
		struct sigaction i, t;
		~RestoreSignals()
		{
			sigaction(SIGINT, &i, nullptr);
			sigaction(SIGTERM, &t, nullptr);
		}
	} restore{old_int, old_term};

	std::unique_ptr<Camera> cam;
	try {
		cam = std::make_unique<Camera>(c.id, o.iface);
	} catch (const Error &e) {
		err << me << ": " << e.what() << "\n";
		return exit_code(e);
	}
	auto interrupted = [&] {
		if (!g_setup_interrupted)
			return false;
		err << me << ": interrupted while setting up the camera\n";
		return true;
	};

	int rc = 1;
	bool lost_reported = false;
	bool started = false;
	PutBack put_back(*cam, me);
	try {
		const Route &r = cam->info().route;
		out << me << ": camera " << cam->describe() << " via "
		    << (r.iface.empty() ? "?" : r.iface) << " (" << format_ipv4(r.local_ip)
		    << ", path MTU " << r.mtu << "), control taken\n";

		// Everything typed, in order; checked before anything is written.
		std::vector<std::pair<std::string, std::string>> todo = c.settings;
		auto add = [&](std::initializer_list<const char *> names, const char *option,
			       double v) {
			std::string f = cam->first_of(names);
			if (f.empty()) {
				std::string all;
				for (const char *n : names)
					all += (all.empty() ? "" : " or ") + std::string(n);
				throw Error("camera " + format_ipv4(cam->info().ip) + " has no " + all +
						    " for " + option,
					    ENOENT);
			}
			todo.push_back({f, fixed_number(v)});
		};
		if (c.fps) {
			if (cam->has("AcquisitionFrameRateEnable"))
				todo.push_back({"AcquisitionFrameRateEnable", "true"});
			add({"AcquisitionFrameRate", "AcquisitionFrameRateAbs"}, "--fps", *c.fps);
		}
		if (c.exposure)
			add({"ExposureTime", "ExposureTimeAbs"}, "--exposure", *c.exposure);
		if (c.gain)
			add({"Gain", "GainRaw"}, "--gain", *c.gain);
		for (const auto &[name, value] : todo)
			cam->check_settable(name, value);
		if (c.packet_size) {
			if (r.mtu && *c.packet_size > r.mtu)
				throw Error("packet size " + std::to_string(*c.packet_size) +
						    " does not fit the path MTU of " +
						    std::to_string(r.mtu) + " bytes to " +
						    format_ipv4(cam->info().ip) +
						    (r.iface.empty() ? "" : " on " + r.iface) +
						    " (--packet-size counts the IP datagram)",
					    EMSGSIZE);
			cam->check_settable("GevSCPSPacketSize", std::to_string(*c.packet_size));
		}
		if (interrupted())
			throw SetupInterrupted{};

		for (const auto &[name, value] : todo)
			put_back.read(name);
		if (c.packet_size || c.auto_packet_size)
			put_back.read("GevSCPSPacketSize");
		put_back.read_destination();
		for (const auto &[name, value] : todo) {
			put_back.writing(name);
			std::string back = cam->set(name, value);
			out << me << ": set " << name << " = " << value << ", reads back " << back
			    << "\n";
		}
		if (c.auto_packet_size) {
			// The test packet goes to a port of ours for a moment.
			put_back.writing_destination();
			put_back.writing("GevSCPSPacketSize");
			if (cam->sends_test_packets())
				out << me << ": negotiated GevSCPSPacketSize " << cam->auto_packet_size()
				    << " (path MTU " << r.mtu << ")\n";
			else
				out << me << ": the camera sends no test packets, so no packet size "
				    << "negotiation: GevSCPSPacketSize stays " << cam->packet_size()
				    << "\n";
		} else if (c.packet_size) {
			put_back.writing("GevSCPSPacketSize");
			uint32_t ps = cam->set_packet_size(*c.packet_size);
			out << me << ": set GevSCPSPacketSize = " << *c.packet_size << ", reads back "
			    << ps << "\n";
		}
		uint32_t ps = cam->packet_size();
		if (r.mtu && ps > r.mtu)
			throw Error("the camera's packet size " + std::to_string(ps) +
					    " does not fit the path MTU of " + std::to_string(r.mtu) +
					    " bytes: give --packet-size " + std::to_string(r.mtu) +
					    " or less",
				    EMSGSIZE);
		uint32_t data = cam->data_bytes();
		if (!data)
			throw Error("the camera's packet size " + std::to_string(ps) +
					    " leaves no room for data",
				    EINVAL);

		uint32_t host = group ? *group : r.local_ip;
		put_back.writing_destination();
		cam->set_stream_destination(host, o.port);
		if (interrupted())
			throw SetupInterrupted{};

		// The pool is sized for the camera's own frame rate where it keeps
		// one (not when a disabled rate leaves it running free).
		if (o.fps == 0)
			o.fps = cam->frame_rate();

		Camera::Geometry geo = cam->geometry();
		o.camera_ip = format_ipv4(cam->info().ip);
		o.host_ip = format_ipv4(host);
		o.packet_size = data;
		o.payload_size = geo.payload_size;
		uint32_t bpp = bytes_per_pixel(geo.pixel_format);
		uint64_t image = uint64_t(geo.width) * geo.height * bpp;
		if (bpp && image <= geo.payload_size) {
			o.width = geo.width;
			o.height = geo.height;
			o.pixel_format = std::to_string(geo.pixel_format);
			o.chunk_data = image < geo.payload_size;
		} else {
			o.width = o.height = 0; // packed or compressed: the leaders tell
			o.pixel_format.clear();
		}
		out << me << ": camera streams " << geo.width << " x " << geo.height << " "
		    << pixel_format_name(geo.pixel_format) << ", PayloadSize " << geo.payload_size
		    << ", GevSCPSPacketSize " << ps << " (" << data << " data bytes per packet"
		    << (cam->extended_ids() ? ", extended ids" : "") << ") to " << o.host_ip << ":"
		    << o.port << "\n"
		    << std::flush;

		GrabHooks hooks;
		hooks.started = [&] {
			cam->start_acquisition();
			started = true;
			out << me << ": acquisition started\n" << std::flush;
		};
		auto last_probe = std::chrono::steady_clock::now();
		hooks.check = [&](std::chrono::steady_clock::duration idle) -> std::string {
			// Aravis's heartbeat notices a silent camera after some
			// seconds; while no frames come, ask the camera directly.
			auto now = std::chrono::steady_clock::now();
			if (!cam->lost() && idle >= std::chrono::seconds(1) &&
			    now - last_probe >= std::chrono::seconds(1)) {
				last_probe = now;
				cam->probe();
			}
			if (!cam->lost())
				return {};
			lost_reported = true;
			return "camera " + format_ipv4(cam->info().ip) +
			       " stopped answering on its control channel: grab ended";
		};
		hooks.stopping = [&] {
			if (cam->lost() || !cam->acquiring())
				return;
			try {
				cam->stop_acquisition();
				out << me << ": acquisition stopped\n";
			} catch (const Error &e) {
				err << me << ": " << e.what() << "\n";
			}
		};
		rc = run_grab(o, out, err, hooks);
	} catch (const Error &e) {
		err << me << ": " << e.what() << "\n";
		rc = exit_code(e);
	} catch (const SetupInterrupted &) {
		rc = 1;
	}
	// Acquisition never started: the run was refused (by the camera, the
	// module or Ctrl-C), so it leaves no trace on the camera.  A camera that
	// no longer answers is not waited for, feature by feature.
	if (!started && !put_back.empty() && cam->probe())
		put_back.run(out, err);
	if (cam->lost()) {
		if (!lost_reported)
			err << me << ": camera " << format_ipv4(cam->info().ip)
			    << " stopped answering on its control channel\n";
		cam->release();
		return rc ? rc : 1;
	}
	cam->release();
	out << me << ": control of the camera released\n";
	return rc;
}

} // namespace zqgev::tools
