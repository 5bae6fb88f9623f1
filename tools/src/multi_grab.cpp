/*
 * Grabs from several cameras at once, each with its own session and reading thread, and sums them
 * up in one exit status. camera_from_file() and assign_defaults() prepare the settings;
 * run_multi_grab() refuses clashing ones, plans bandwidth, opens the outputs and starts the
 * cameras one by one. Frames reach a camera's Lane, which reports, records and saves them. The
 * main thread prints progress until the last reader ends, then joins, saves the last frames,
 * closes the writers and prints the tables. The mutex m guards the session list and the finished
 * count, g_print the output lines.
 */
#include "multi_grab.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <thread>

#include "grab.h"
#include "interrupt.h"
#include "report.h"
#ifndef ZQGEV_CLI_SLIM
#include "view_cmd.h"
#endif
#include "zqgev/recording.h"
#ifdef ZQGEV_WITH_CAMERA
#include "zqgev/camera.h"
#endif

namespace zqgev::tools {

namespace {

const char *const me = "zqgev grab";

// The whole text must be the number: "12x", an empty text and a value beyond T give nothing, and
// for an unsigned T so does "-1".
template <typename T> std::optional<T> number(std::string_view t)
{
	T v{};
	auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
	if (ec != std::errc() || end != t.data() + t.size() || t.empty())
		return std::nullopt;
	return v;
}

// std::stod stops at the first character it cannot use, so used is compared with the length to
// refuse "5fps"; its exceptions for no number or one out of range become an empty result.
std::optional<double> real(const std::string &t)
{
	try {
		size_t used = 0;
		double v = std::stod(t, &used);
		if (used != t.size())
			return std::nullopt;
		return v;
	} catch (const std::exception &) {
		return std::nullopt;
	}
}

// A name fit for a directory: the camera's name with anything but letters,
// digits, '-', '_' and '.' made '_'.
std::string dir_name(const std::string &name)
{
	std::string s = name;
	for (char &c : s)
		if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_' && c != '.')
			c = '_';
	// "." and ".." pass the filter above but would put the frames in out_dir itself or its parent.
	if (s.empty() || s == "." || s == "..")
		s = "camera";
	return s;
}

// One line at a time from several threads.
std::mutex g_print;

// What grab does with every frame of one camera: messages for the first
// invalid and unlike ones, the recording, saving.  On the camera's thread;
// never waits for a disk.
class Lane : public FrameObserver {
public:
	Lane(unsigned index, const MultiCamera &c, const MultiGrab &g, RecordingWriter *rec,
	     ImageWriter *img, std::ostream &err)
		: index_(index), c_(c), g_(g), rec_(rec), img_(img), err_(err),
		  dir_(g.out_dir + "/" + dir_name(c.name))
	{
	}
	void on_frame(const FrameView &v, const RunningFigures &) override
	{
		if (v.outcome == Outcome::timeout)
			return;
		// Each kind has its own count, so five invalid frames do not use up the messages for
		// mismatches. The count goes up even when problem is empty.
		bool tell = v.mismatch ? mismatch_told_++ < 5
				       : v.outcome == Outcome::invalid && invalid_told_++ < 5;
		if (tell && !v.problem.empty()) {
			std::lock_guard<std::mutex> l(g_print);
			err_ << me << ": " << c_.name << ": frame " << v.index << " (block "
			     << v.info.block_id << ") " << v.problem << "\n";
		}
		// index_ is the camera's place in the list RecordingWriter was built with, so the lanes
		// and that list must stay in the same order.
		if (rec_ && !v.bytes.empty() &&
		    (v.outcome == Outcome::ok || v.outcome == Outcome::incomplete))
			rec_->push(index_, v.outcome, v.info, v.bytes);
		// Without save_all only frame 1 is saved here; run_multi_grab() saves the last one once
		// the readers have ended.
		if (g_.save && (g_.save_all || v.index == 1))
			save(v);
	}
	void save(const FrameView &v)
	{
		if (!img_ || v.bytes.empty())
			return;
		// This size_x marks a block that is not an image; format_for() then picks raw whatever was
		// asked for.
		bool image = v.info.size_x != 0xFFFFFFFFu;
		ImageFormat f = format_for(g_.save_format, image, v.info.pixel_format);
		char name[64];
		std::snprintf(name, sizeof name, "/frame-%06llu.%s",
			      static_cast<unsigned long long>(v.index), extension(f));
		// push() does not wait here, so a full queue drops the frame. name starts with a slash,
		// giving for instance frame-000042.png inside dir_ for index 42.
		if (img_->push(dir_ + name, f, v.info.size_x, v.info.size_y, v.info.pixel_format,
			       v.bytes))
			queued_++;
	}
	const std::string &dir() const { return dir_; }
	uint64_t queued() const { return queued_; }

private:
	unsigned index_;
	const MultiCamera &c_;
	const MultiGrab &g_;
	RecordingWriter *rec_;
	ImageWriter *img_;
	std::ostream &err_;
	std::string dir_;
	uint64_t invalid_told_ = 0, mismatch_told_ = 0, queued_ = 0;
};

#ifdef ZQGEV_WITH_CAMERA
// What the plan needs of one camera, read with control taken for a moment
// (and given back): its packet size, frame rate, payload and tick rate as
// the grab will set them, and the interface that reaches it.
struct Probe {
	LinkCamera link;
	std::string iface;
	std::string delay_feature; // empty: the camera has none
	uint32_t delay_now = 0;
};

Probe probe_camera(const MultiCamera &c)
{
	const SessionSettings &s = c.session;
	Camera cam(s.camera.id, s.iface);
	Probe p;
	p.iface = !s.iface.empty() ? s.iface : cam.info().route.iface;
	p.link.name = c.name;
	// The order of precedence: the MTU, if known, when auto packet size is on, then the camera's
	// own setting, then the session's, and last the size the camera has now.
	std::optional<uint32_t> packet = s.camera.packet_size;
	if (!packet && s.packet_size)
		packet = s.packet_size;
	if (s.camera.auto_packet_size && cam.info().route.mtu)
		packet = cam.info().route.mtu; // at most what negotiation can reach
	p.link.packet_size = packet ? *packet : cam.packet_size();
	p.link.fps = s.camera.fps ? *s.camera.fps : cam.frame_rate();
	Camera::Geometry geo = cam.geometry();
	uint32_t pf = geo.pixel_format;
	if (!s.pixel_format.empty())
		if (auto f = parse_pixel_format(s.pixel_format))
			pf = *f;
	uint32_t w = s.width ? s.width : geo.width, h = s.height ? s.height : geo.height;
	// With any of the three overridden, the camera's reported payload may no longer apply and is
	// worked out: 640 x 480 at one byte a pixel is 307200. The cast makes the product 64-bit.
	p.link.payload = (s.width || s.height || !s.pixel_format.empty())
				 ? uint64_t(w) * h * bytes_per_pixel(pf)
				 : geo.payload_size;
	// The bootstrap registers as Aravis names them come first: every GigE
	// Vision device has them, whatever range its own description gives.
	std::string tick = cam.first_of({"ArvGevTimestampTickFrequency", "GevTimestampTickFrequency"});
	if (!tick.empty() && cam.get_integer(tick) > 0)
		p.link.tick_frequency = static_cast<uint64_t>(cam.get_integer(tick));
	p.delay_feature = cam.first_of({"ArvGevSCPD", "GevSCPD"});
	if (!p.delay_feature.empty())
		p.delay_now = static_cast<uint32_t>(cam.get_integer(p.delay_feature));
	return p;
}
#endif

// The plan for the cameras of each link, printed; their GevSCPD added to
// the features each session writes (and reads back).  Empty when it went
// well, else the one line that refuses the grab.
std::string apply_plan(MultiGrab &g, std::ostream &out, std::ostream &err)
{
#ifdef ZQGEV_WITH_CAMERA
	// Filled in the order of g.cameras, one entry each, so the same index serves both.
	std::vector<Probe> probes;
	for (const MultiCamera &c : g.cameras) {
		try {
			probes.push_back(probe_camera(c));
		} catch (const Error &e) {
			return c.name + ": " + e.what();
		}
	}
	std::map<std::string, std::vector<size_t>> links;
	for (size_t i = 0; i < probes.size(); i++)
		links[probes[i].iface].push_back(i);
	for (const auto &[iface, members] : links) {
		std::optional<double> rate = g.link_rate;
		if (!rate)
			rate = interface_speed(iface);
		if (!rate)
			return "the speed of " + (iface.empty() ? std::string("the link") : iface) +
			       " is not known: give --link-rate";
		std::vector<LinkCamera> cams;
		for (size_t i : members) {
			// Written as a negation so that NaN is refused along with 0.
			if (!(probes[i].link.fps > 0))
				return g.cameras[i].name +
				       ": the camera does not say its frame rate: give fps for the plan "
				       "(--fps, or fps = in its section), or --no-plan";
			cams.push_back(probes[i].link);
		}
		BandwidthPlan plan;
		try {
			plan = plan_bandwidth(*rate, cams, g.link_margin);
		} catch (const Error &e) {
			return std::string("bandwidth plan: ") + e.what();
		}
		out << me << ": bandwidth plan for " << (iface.empty() ? "the link" : iface) << " at "
		    << format_bit_rate(*rate) << (g.link_rate ? " (--link-rate)" : " (its speed)")
		    << ":\n"
		    << plan.describe() << std::flush;
		if (!plan.fits && !g.oversubscribe)
			return "the cameras do not fit " + (iface.empty() ? std::string("the link") : iface) +
			       ": " + plan.verdict() +
			       "; lower a frame rate, leave a camera out, or give --oversubscribe";
		if (!plan.fits)
			err << me << ": warning: " << plan.verdict()
			    << ", grabbing anyway (--oversubscribe): expect lost packets\n";
		// k counts within this link's plan, members[k] within g.cameras and probes.
		for (size_t k = 0; k < members.size(); k++) {
			MultiCamera &c = g.cameras[members[k]];
			if (probes[members[k]].delay_feature.empty()) {
				err << me << ": " << c.name
				    << ": warning: the camera has no GevSCPD: its packets keep their "
				       "own pace\n";
				continue;
			}
			c.session.camera.features.push_back(
				{probes[members[k]].delay_feature, std::to_string(plan.cameras[k].delay)});
		}
	}
	return {};
#else
	(void)g;
	(void)out;
	(void)err;
	// Without camera support the plan is passed over, not refused.
	return {};
#endif
}

} // namespace

// K, M and G in either case scale by powers of 1000: "2.5G" gives 2.5e9 bits a second, "1000"
// stays 1000. Zero, negative numbers, NaN and anything above 1e13 give nothing.
std::optional<double> parse_link_rate(const std::string &t)
{
	if (t.empty())
		return std::nullopt;
	double scale = 1;
	std::string num = t;
	char last = static_cast<char>(std::toupper(static_cast<unsigned char>(t.back())));
	if (last == 'K' || last == 'M' || last == 'G') {
		scale = last == 'K' ? 1e3 : last == 'M' ? 1e6 : 1e9;
		num = t.substr(0, t.size() - 1);
	}
	auto v = real(num);
	if (!v || !(*v > 0) || *v * scale > 1e13)
		return std::nullopt;
	return *v * scale;
}

std::optional<double> interface_speed(const std::string &iface)
{
	// A slash would lead the path out of the interface's directory.
	if (iface.empty() || iface.find('/') != std::string::npos)
		return std::nullopt;
	std::ifstream f("/sys/class/net/" + iface + "/speed");
	// The kernel gives megabits a second, and -1 or a read error when the link has no known speed;
	// 1000 becomes 1e9.
	long mbit = -1;
	if (!(f >> mbit) || mbit <= 0)
		return std::nullopt;
	return double(mbit) * 1e6;
}

const CameraFileRules &camera_file_rules()
{
	// Each key needs its branch in camera_from_file() as well: the chain there has no last else,
	// so a key without one would be ignored without a word.
	static const CameraFileRules r{{"camera", "camera-ip", "slot", "port", "control-port",
					"device", "width", "height", "pixel-format", "packet-size",
					"auto-packet-size", "fps", "exposure", "gain", "set", "buffers"},
				       {"set"},
				       ""};
	return r;
}

MultiCamera camera_from_file(const FileCamera &fc, const SessionSettings &common,
			     const std::string &file)
{
	MultiCamera c;
	c.name = fc.name;
	c.session = common;
	SessionSettings &s = c.session;
	// common's features are put back in front at the end; left here they would stand in the list
	// twice.
	s.camera.features.clear();
	for (const FileSetting &f : fc.settings) {
		// Builds the error and leaves the throw to the caller, with file and line in front, as in
		// "cams:12: fps = 0: give a number above 0".
		auto bad = [&](const std::string &what) {
			return Error(file + ":" + std::to_string(f.line) + ": " + f.key + " = " + f.value +
					     ": " + what,
				     EINVAL);
		};
		auto whole = [&](uint64_t lo, uint64_t hi) {
			auto v = number<uint64_t>(f.value);
			if (!v || *v < lo || *v > hi)
				throw bad("give a whole number from " + std::to_string(lo) + " to " +
					  std::to_string(hi));
			return *v;
		};
		auto positive = [&]() {
			// The negated test also refuses NaN, which std::stod accepts.
			auto v = real(f.value);
			if (!v || !(*v > 0))
				throw bad("give a number above 0");
			return *v;
		};
		const std::string &k = f.key;
		if (k == "camera")
			s.camera.id = f.value;
		else if (k == "camera-ip")
			s.camera_ip = f.value;
		else if (k == "slot")
			s.slot = static_cast<unsigned>(whole(0, kMaxSlots - 1));
		else if (k == "port")
			s.port = static_cast<unsigned>(whole(1, 65535));
		else if (k == "control-port")
			s.control_port = static_cast<unsigned>(whole(1, 65535));
		else if (k == "device")
			s.device = f.value;
		else if (k == "width")
			s.width = static_cast<uint32_t>(whole(1, 65535));
		else if (k == "height")
			s.height = static_cast<uint32_t>(whole(1, 65535));
		else if (k == "pixel-format") {
			if (!parse_pixel_format(f.value))
				throw bad("give one of " + pixel_format_names() + ", or a code");
			s.pixel_format = f.value;
		} else if (k == "packet-size")
			s.packet_size = static_cast<uint32_t>(whole(100, 9036));
		else if (k == "auto-packet-size") {
			if (f.value != "true" && f.value != "false" && f.value != "yes" && f.value != "no")
				throw bad("give true or false");
			s.camera.auto_packet_size = f.value == "true" || f.value == "yes";
		} else if (k == "fps")
			s.camera.fps = positive();
		else if (k == "exposure")
			s.camera.exposure = positive();
		else if (k == "gain") {
			auto v = real(f.value);
			if (!v)
				throw bad("give a number");
			s.camera.gain = *v;
		} else if (k == "set") {
			// Splits at the first '=' only: "A=B=C" sets A to "B=C" and "A=" gives an empty value,
			// while "=B" is refused for its missing name.
			auto eq = f.value.find('=');
			if (eq == std::string::npos || eq == 0)
				throw bad("give Name=Value");
			s.camera.features.push_back({f.value.substr(0, eq), f.value.substr(eq + 1)});
		} else if (k == "buffers")
			s.buffers = static_cast<unsigned>(whole(0, kMaxBufferCount));
	}
	// s began as a copy of common, so an id or address from there satisfies this too.
	if (s.camera.id.empty() && s.camera_ip.empty())
		throw Error(file + ":" + std::to_string(fc.line) + ": camera " + fc.name +
				    " has neither camera = ... (to control it) nor camera-ip = ...",
			    EINVAL);
	// The command line's features come first, the camera's own after.
	std::vector<std::pair<std::string, std::string>> all = common.camera.features;
	all.insert(all.end(), s.camera.features.begin(), s.camera.features.end());
	s.camera.features = std::move(all);
	return c;
}

// Spreads the common slot, ports and device over the cameras by position, leaving alone the slots
// and ports that slot_given and port_given mark. An index past the end of either list counts as
// not given.
void assign_defaults(std::vector<MultiCamera> &cams, const SessionSettings &common,
		     const std::vector<bool> &slot_given, const std::vector<bool> &port_given)
{
	for (size_t i = 0; i < cams.size(); i++) {
		SessionSettings &s = cams[i].session;
		bool sg = i < slot_given.size() && slot_given[i];
		bool pg = i < port_given.size() && port_given[i];
		if (!sg)
			s.slot = common.slot + static_cast<unsigned>(i);
		if (!pg) {
			// Steps of two leave room for a stream and a control port each: from 5000 and 5001,
			// the camera at index 2 gets 5004 and 5005. port_given covers both, so a camera with
			// its own port keeps the control port it has.
			s.port = common.port + 2 * static_cast<unsigned>(i);
			s.control_port = common.control_port + 2 * static_cast<unsigned>(i);
		}
		// The node of the camera's slot: closing a node stops the slot
		// of its minor number, so each camera needs its own.
		if (!common.device.empty() && s.device == common.device && cams.size() > 1) {
			// Replaces the trailing number, so the slot must be settled first: a path ending in
			// cam0 ends in cam3 for slot 3. A path without trailing digits stays as it is.
			std::string d = common.device;
			size_t digits = d.find_last_not_of("0123456789");
			if (digits != std::string::npos && digits + 1 < d.size())
				s.device = d.substr(0, digits + 1) + std::to_string(s.slot);
		}
	}
}

// g is taken by value, as apply_plan() adds features to it. The lanes and threads then refer into
// it, so g.cameras must not grow or move after the plan.
int run_multi_grab(MultiGrab g, std::ostream &out, std::ostream &err)
{
	auto refuse = [&](const std::string &what) {
		err << me << ": " << what << "\n";
		return 2;
	};
	if (g.cameras.empty())
		return refuse("no cameras");
	const size_t n = g.cameras.size();
	for (size_t i = 0; i < n; i++)
		for (size_t j = 0; j < i; j++) {
			const SessionSettings &a = g.cameras[i].session, &b = g.cameras[j].session;
			if (a.slot == b.slot)
				return refuse("cameras " + g.cameras[j].name + " and " + g.cameras[i].name +
					      " both on slot " + std::to_string(a.slot) +
					      ": give each its own");
			if (a.port == b.port)
				return refuse("cameras " + g.cameras[j].name + " and " + g.cameras[i].name +
					      " both stream to port " + std::to_string(a.port) +
					      ": give each its own");
			if (g.cameras[i].name == g.cameras[j].name)
				return refuse("two cameras are named " + g.cameras[i].name);
		}
	bool controlled = std::all_of(g.cameras.begin(), g.cameras.end(), [](const MultiCamera &c) {
		return !c.session.camera.id.empty();
	});
	if (g.save)
		if (std::string why = check_out_dir(g.out_dir); !why.empty())
			return refuse(why);

	// In place before the cameras are probed, so a signal during the plan sets the flag tested
	// below instead of killing the process.
	StopOnSignal stop;
	if (g.plan && controlled) {
		if (std::string why = apply_plan(g, out, err); !why.empty())
			return refuse(why);
	} else if (g.plan && n > 1) {
		out << me << ": no bandwidth plan: only cameras controlled here (--camera) get "
		       "their GevSCPD set\n";
	}
	if (StopOnSignal::requested())
		return 130;

	std::unique_ptr<RecordingWriter> rec;
	// With --serve the recording belongs to the view, set up further down, and rec stays null.
	if (!g.record_dir.empty() && g.serve.empty()) {
		std::vector<RecordedCamera> list;
		for (const MultiCamera &c : g.cameras)
			list.push_back({c.session.slot, c.name});
		try {
			rec = std::make_unique<RecordingWriter>(g.record_dir, list);
		} catch (const Error &e) {
			return refuse(std::string("--record: ") + e.what());
		}
	}
	std::unique_ptr<ImageWriter> img;
	if (g.save) {
		// Each camera's directory is tried before a session opens, since a later failed write
		// would only show up in the statistics.
		for (const MultiCamera &c : g.cameras)
			if (std::string why = check_out_dir(g.out_dir + "/" + dir_name(c.name)); !why.empty())
				return refuse(why);
		img = std::make_unique<ImageWriter>();
	}

	// Lanes keep bare pointers to rec and img, so they are declared after both and destroyed
	// before them.
	std::vector<std::unique_ptr<Lane>> lanes;
	for (size_t i = 0; i < n; i++)
		lanes.push_back(std::make_unique<Lane>(static_cast<unsigned>(i), g.cameras[i], g,
						       rec.get(), img.get(), err));
	// Each camera is read from the moment it streams: its pool holds only
	// some tens of milliseconds of frames, less than setting up the next
	// camera takes.
	std::vector<std::unique_ptr<Session>> sessions(n);
#ifndef ZQGEV_CLI_SLIM
	// --serve: camera i of the page is camera i of the command line; the
	// view goes before the sessions, whose counts it reads.
	std::unique_ptr<GrabServe> view;
	std::vector<FrameObserver *> observers(n);
	if (!g.serve.empty()) {
		try {
			view = std::make_unique<GrabServe>(view_options(g.serve, g.preview_fps));
		} catch (const OptionError &e) {
			return refuse(e.what);
		}
		if (!g.record_dir.empty()) {
			std::vector<RecordedCamera> list;
			for (const MultiCamera &c : g.cameras)
				list.push_back({c.session.slot, c.name});
			try {
				view->record_to(g.record_dir, std::move(list));
			} catch (const Error &e) {
				return refuse(std::string("--record: ") + e.what());
			}
		}
	}
#endif
	std::mutex m; // sessions[] while they open, finished
	std::condition_variable cv;
	size_t finished = 0;
	std::vector<std::thread> threads;
	// Body of a camera's thread: reads until the session's run ends, reports a failure at once,
	// and counts itself as finished last, because the main thread waits on that count.
	auto read_camera = [&](size_t i) {
		// Needs no lock: sessions[i] was set before this thread started and stays until it is
		// joined.
		Session &s = *sessions[i];
#ifndef ZQGEV_CLI_SLIM
		s.run(view ? observers[i] : lanes[i].get());
		if (view)
			view->ended(i, s, g.allow_loss);
#else
		s.run(lanes[i].get());
#endif
		Accounting a = s.accounting();
		if (!a.first_failure().empty() && !a.was_interrupted()) {
			{
				std::lock_guard<std::mutex> l(g_print);
				err << me << ": " << g.cameras[i].name << ": " << a.verdict(g.allow_loss)
				    << "\n"
				    << std::flush;
			}
			if (g.stop_all) {
				// The list may still be filling: entries of cameras not yet opened are null.
				std::lock_guard<std::mutex> l(m);
				for (auto &o : sessions)
					if (o)
						o->request_stop();
			}
		}
		std::lock_guard<std::mutex> l(m);
		finished++;
		cv.notify_all();
	};
	for (size_t i = 0; i < n; i++) {
		MultiCamera &c = g.cameras[i];
		SessionSettings &s = c.session;
		s.interrupt = &StopOnSignal::flag();
		// Asks the session to keep its final frame, which is saved after the readers end; with
		// save_all the lane has handled it already.
		s.keep_last = g.save && !g.save_all;
		std::string name = c.name;
		s.notice = [&out, &err, name](const std::string &text, bool warning) {
			std::lock_guard<std::mutex> l(g_print);
			(warning ? err : out) << me << ": " << name << ": " << text << "\n" << std::flush;
		};
		std::unique_ptr<Session> opened;
		try {
			opened = std::make_unique<Session>(s);
		} catch (const Error &e) {
			{
				std::lock_guard<std::mutex> l(g_print);
				err << me << ": " << c.name << ": " << e.what() << "\n";
			}
			// The cameras already started stop, and are released.
			{
				// Stopping must come before joining, or the readers would run on until their own
				// end.
				std::lock_guard<std::mutex> l(m);
				for (auto &o : sessions)
					if (o)
						o->request_stop();
			}
			for (std::thread &t : threads)
				t.join();
			sessions.clear();
			return start_failure(e, !s.camera.id.empty());
		}
		{
			const GrabCommand &cmd = opened->command();
			std::lock_guard<std::mutex> l(g_print);
			out << me << ": " << c.name << ": slot " << opened->slot() << " on "
			    << opened->where() << ", camera " << format_ipv4(cmd.cam_ip) << " to "
			    << format_ipv4(cmd.host_ip) << ":" << cmd.cam_port << ", payload "
			    << opened->payload_size() << " bytes, packet size " << opened->packet_size()
			    << ", pool " << opened->pool() << "\n"
			    << std::flush;
		}
		{
			std::lock_guard<std::mutex> l(m);
			// The lock is needed because a reader that failed may be walking the list to stop the
			// others.
			sessions[i] = std::move(opened);
		}
#ifndef ZQGEV_CLI_SLIM
		if (view) {
			view->add(*sessions[i], s);
			// Set before the thread starts, since read_camera() takes observers[i] without a lock.
			observers[i] = view->observer(i, lanes[i].get());
		}
#endif
		threads.emplace_back(read_camera, i);
	}
#ifndef ZQGEV_CLI_SLIM
	// By now each session is open, so the stop loop needs no null check.
	if (view && !view->start(me, out, err)) {
		{
			std::lock_guard<std::mutex> l(m);
			for (auto &o : sessions)
				o->request_stop();
		}
		for (std::thread &t : threads)
			t.join();
		return 1;
	}
#endif

	// The progress line: every camera's fps, MB/s and losses.
	const bool tty = ::isatty(STDERR_FILENO) == 1;
	// A terminal has one line redrawn every second; a log gets a new line every five.
	const auto period = tty ? std::chrono::seconds(1) : std::chrono::seconds(5);
	bool drawn = false;
	{
		std::unique_lock<std::mutex> l(m);
		while (finished < n) {
			cv.wait_for(l, period, [&] { return finished == n; });
			if (finished == n || !g.progress)
				continue;
			std::string line;
			for (size_t i = 0; i < n; i++) {
				RunningFigures f = sessions[i]->running();
				line += (i ? " | " : "") + g.cameras[i].name + " " + progress_note(f);
			}
			if (rec) {
				RecordingStats rs = rec->stats();
				if (rs.dropped)
					line += " | recording: " + std::to_string(rs.dropped) +
						" dropped for the disk";
			}
			// Taken while m is held, so no thread may lock m while holding g_print; the readers
			// close their printing scope before they lock m.
			std::lock_guard<std::mutex> p(g_print);
			// On a terminal the carriage return goes back to the start of the line, and the escape
			// sequence clears what a longer earlier line left behind.
			err << (tty ? "\r" : "") << line << (tty ? "\033[K" : "\n") << std::flush;
			drawn = tty;
		}
	}
	// finished reaches n just before the last thread returns, so the threads still need joining.
	for (std::thread &t : threads)
		t.join();
	if (drawn)
		err << "\n";

	for (size_t i = 0; i < n; i++) {
		// Frame 1 was saved as it came, so a grab of one frame does not write it again. The lane
		// is used from this thread now, which needs the join above.
		if (g.save && !g.save_all) {
			FrameView last = sessions[i]->last();
			if (last.index > 1)
				lanes[i]->save(last);
		}
		sessions[i]->stop();
	}
	ImageWriterStats saved;
	if (img) {
		// Comes after the last frames are queued: close() waits for the writes, so the counts read
		// next are final.
		img->close();
		saved = img->stats();
	}
	RecordingStats rs;
	std::string record_error;
#ifndef ZQGEV_CLI_SLIM
	if (view)
		if (auto st = view->stop_recording()) {
			out << me << ": the recording started from the page ended with the grab: "
			    << st->where << ", " << st->frames << " frames, " << st->bytes << " bytes, "
			    << st->dropped << " dropped for the disk\n";
			if (!st->error.empty())
				record_error = st->error;
		}
#endif
	if (rec) {
		try {
			rec->close();
		} catch (const Error &e) {
			record_error = e.what();
		}
		rs = rec->stats();
	}

	// One row group a camera, then the total.
	auto num = [](uint64_t v) { return std::to_string(v); };
	Accounting total;
	uint64_t frames = 0, bytes = 0;
	double seconds = 0;
	std::vector<std::string> failed;
	bool interrupted = false;
	for (size_t i = 0; i < n; i++) {
		Session &s = *sessions[i];
		Accounting a = s.accounting();
		RunningFigures f = s.running();
		Rows rows;
		add_frame_rows(rows, a);
		if (g.cameras[i].session.verify)
			rows.push_back({"Frames unlike camsim's pattern", num(a.mismatched())});
		rows.push_back({"", ""});
		add_statistics_rows(rows, s.statistics());
		rows.push_back({"", ""});
		add_throughput_rows(rows, f.seconds, f.delivered, f.bytes);
		if (rec) {
			rows.push_back({"Frames recorded", num(rs.frames_by_camera[i])});
			rows.push_back({"Frames dropped for the disk", num(rs.dropped_by_camera[i])});
		}
		out << "\n";
		print_table(out, "Camera " + g.cameras[i].name + " (slot " + num(s.slot()) + ")", rows);
		total.merge(a);
		frames += f.delivered;
		bytes += f.bytes;
		// The cameras ran side by side, so the total time is the longest, not the sum: 10 s and 12
		// s count as 12, while frames and bytes add up.
		seconds = std::max(seconds, f.seconds);
		// An interrupted camera is not listed as failed; both are noted, and the order of the
		// returns below decides.
		int rc = a.exit_status(g.allow_loss);
		if (rc == 130)
			interrupted = true;
		else if (rc != 0)
			failed.push_back(g.cameras[i].name);
	}
	Rows rows;
	rows.push_back({"Cameras", num(n)});
	add_frame_rows(rows, total);
	rows.push_back({"", ""});
	add_throughput_rows(rows, seconds, frames, bytes);
	if (rec) {
		rows.push_back({"", ""});
		rows.push_back({"Recording", g.record_dir});
		rows.push_back({"Frames recorded", num(rs.frames)});
		rows.push_back({"Bytes recorded", num(rs.bytes)});
		rows.push_back({"Frames dropped for the disk", num(rs.dropped)});
	}
	out << "\n";
	print_table(out, "Total", rows);
	if (g.save)
		out << saved.written << " frame files in " << g.out_dir << "/<camera>"
		    << (saved.dropped ? ", " + num(saved.dropped) + " not saved (the writer was behind)"
				      : std::string())
		    << (saved.first_error.empty() ? "" : " (" + saved.first_error + ")") << "\n";
	if (!record_error.empty())
		err << me << ": " << record_error << "\n";
	bool record_failed = !record_error.empty() || (rs.dropped && !g.allow_record_drops);
	if (rs.dropped && !g.allow_record_drops)
		err << me << ": " << rs.dropped
		    << " frames dropped for the disk (the recording could not keep up); "
		       "--allow-record-drops lets a grab pass with them\n";

	for (size_t i = 0; i < n; i++)
		out << g.cameras[i].name << ": " << sessions[i]->accounting().verdict(g.allow_loss)
		    << "\n";
	std::string cams = num(n) + (n == 1 ? " camera, " : " cameras, ") + total.delivery();
	// The first match decides: failed cameras, then the recording, then saving, each with 1, and
	// only then an interruption with 130. A signal therefore does not hide a failure.
	if (!failed.empty()) {
		std::string names;
		for (const std::string &f : failed)
			names += (names.empty() ? "" : ", ") + f;
		out << "FAILED: " << names << " (" << failed.size() << " of " << n
		    << (n == 1 ? " camera); " : " cameras); ") << cams << "\n";
		return 1;
	}
	if (record_failed) {
		out << "FAILED: the recording" << (record_error.empty() ? " dropped frames" : " failed")
		    << "; " << cams << "\n";
		return 1;
	}
	// Only failed writes count; frames the writer dropped for lack of room were reported above and
	// do not fail the grab.
	if (!saved.first_error.empty()) {
		out << "FAILED: frames not saved; " << cams << "\n";
		return 1;
	}
	if (interrupted) {
		out << "INTERRUPTED: " << cams << ", before a signal ended the grab\n";
		return 130;
	}
	out << "OK: " << cams << "\n";
	return 0;
}

} // namespace zqgev::tools
