// The live view's routes, JSON and sampler.
#include "server.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <httplib.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "web_assets.h"
#include "zqgev/zqgev.h"

namespace zqgev::view {

namespace {

// ---- a little JSON -------------------------------------------------------

std::string quote(std::string_view s)
{
	std::string o = "\"";
	for (unsigned char c : s) {
		switch (c) {
		case '"':
			o += "\\\"";
			break;
		case '\\':
			o += "\\\\";
			break;
		case '\n':
			o += "\\n";
			break;
		case '\t':
			o += "\\t";
			break;
		default:
			if (c < 0x20) {
				char b[8];
				std::snprintf(b, sizeof b, "\\u%04x", c);
				o += b;
			} else {
				o += char(c);
			}
		}
	}
	return o + "\"";
}

std::string num(double v)
{
	// JSON has no NaN or infinity, and one such number would make the whole answer unreadable to
	// the page. Finite values keep six significant digits, so 1234567.0 becomes 1.23457e+06;
	// counters go through the uint64_t overload, which keeps every digit.
	if (!std::isfinite(v))
		return "0";
	char b[32];
	std::snprintf(b, sizeof b, "%.6g", v);
	return b;
}

std::string num(uint64_t v) { return std::to_string(v); }

void error(httplib::Response &res, int status, const std::string &why)
{
	res.status = status;
	res.set_content("{\"error\": " + quote(why) + "}\n", "application/json");
}

// A query number: absent leaves `v` as it is; false with an error sent
// when it is not a whole number in [lo, hi].
bool query_number(const httplib::Request &req, httplib::Response &res, const char *name,
		  unsigned lo, unsigned hi, unsigned &v)
{
	if (!req.has_param(name))
		return true;
	const std::string s = req.get_param_value(name);
	unsigned n = 0;
	auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
	// from_chars takes no leading space or sign for an unsigned, and the end test refuses trailing
	// text such as "12px". A number too large for unsigned comes back as an error in ec. v is
	// written only after all tests pass, so the caller's default survives a refusal.
	if (s.empty() || ec != std::errc() || end != s.data() + s.size() || n < lo || n > hi) {
		error(res, 400,
		      std::string(name) + "=" + s + " is not a whole number from " +
			      std::to_string(lo) + " to " + std::to_string(hi));
		return false;
	}
	v = n;
	return true;
}

// The host part of a Host or Origin header's authority.
std::string host_of(std::string_view authority)
{
	if (authority.rfind("http://", 0) == 0)
		authority.remove_prefix(7);
	else if (authority.rfind("https://", 0) == 0)
		authority.remove_prefix(8);
	if (!authority.empty() && authority[0] == '[') {
		auto close = authority.find(']');
		return std::string(authority.substr(1, close == std::string_view::npos ? close : close - 1));
	}
	return std::string(authority.substr(0, authority.find(':')));
}

} // namespace

std::optional<ServeAddress> parse_serve(std::string_view text, std::string &why)
{
	ServeAddress a;
	std::string_view port = text;
	const auto colon = text.rfind(':');
	if (colon != std::string_view::npos) {
		a.host = std::string(text.substr(0, colon));
		port = text.substr(colon + 1);
		in_addr ip;
		if (a.host.empty() || inet_pton(AF_INET, a.host.c_str(), &ip) != 1) {
			why = "--serve " + std::string(text) + ": \"" + a.host +
			      "\" is not an IPv4 address (give [ADDR:]PORT, e.g. 8080 or "
			      "0.0.0.0:8080)";
			return std::nullopt;
		}
	}
	unsigned p = 0;
	auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
	// The value is parsed into an unsigned, wider than a port, so that 70000 arrives intact and
	// fails the range test instead of wrapping to 4464.
	if (port.empty() || ec != std::errc() || end != port.data() + port.size() || p > 65535) {
		why = "--serve " + std::string(text) + ": \"" + std::string(port) +
		      "\" is not a port from 0 to 65535 (give [ADDR:]PORT, e.g. 8080 or "
		      "0.0.0.0:8080)";
		return std::nullopt;
	}
	a.port = p;
	return a;
}

bool is_loopback(const std::string &host)
{
	in_addr ip;
	if (host == "localhost" || host == "::1")
		return true;
	return inet_pton(AF_INET, host.c_str(), &ip) == 1 && (ntohl(ip.s_addr) >> 24) == 127;
}

std::string open_warning(const ServeAddress &a)
{
	const std::string where = a.host == "0.0.0.0" ? "every network this host is on"
						      : "the network of " + a.host;
	return "warning: the view on " + a.host + ":" + std::to_string(a.port) +
	       " is open to " + where +
	       ": anyone who reaches it sees the images and can start and stop recordings "
	       "(there is no login)";
}

ViewServer::ViewServer(ViewOptions o) : o_(std::move(o)), http_(std::make_unique<httplib::Server>())
{
	// The zero of uptime(), and so of the samples' times and of the "time" in the statistics.
	began_ = std::chrono::steady_clock::now();
}

ViewServer::~ViewServer() { stop(); }

CameraFeed &ViewServer::add_camera(CameraInfo info)
{
	// The number of samples that cover history_s, rounded up and at least one: 300 s at 1 s gives
	// 300, at 0.7 s 429. The floor of 0.01 s is the one sampler() uses, so that the history's
	// length fits the real sampling rate and a period of 0 does not divide by zero.
	const size_t samples =
		size_t(std::max(1.0, std::ceil(o_.history_s / std::max(o_.period_s, 0.01))));
	// Each feed has its own allocation, so the reference returned here stays valid when later
	// cameras make the vector grow. The server's threads read feeds_ without a lock, which is why
	// it must not change after start().
	feeds_.push_back(std::make_unique<CameraFeed>(std::move(info), samples));
	return *feeds_.back();
}

double ViewServer::uptime() const
{
	return std::chrono::duration<double>(std::chrono::steady_clock::now() - began_).count();
}

std::string ViewServer::url() const
{
	std::string host = o_.address.host == "0.0.0.0" ? "127.0.0.1" : o_.address.host;
	return "http://" + host + ":" + std::to_string(port_) + "/";
}

std::string ViewServer::state_of(const CameraFeed &f) const
{
	const double idle = f.idle_seconds();
	// The end is tested first, since an ended feed also grows idle and would otherwise turn from
	// "ended" to "lost" after a while. A negative idle time means no frame has come yet. With
	// lost_after_s at 2, an idle time of 2.0 is still "streaming" and 2.5 is "lost".
	if (f.has_ended())
		return f.failed() ? "lost" : "ended";
	if (idle < 0)
		return "waiting";
	return idle > o_.lost_after_s ? "lost" : "streaming";
}

std::string ViewServer::cameras_json() const
{
	std::string s = "[";
	for (size_t i = 0; i < feeds_.size(); i++) {
		const CameraInfo &c = feeds_[i]->info();
		s += i ? ",\n " : "\n ";
		s += "{\"camera\": " + num(uint64_t(i)) + ", \"name\": " + quote(c.name) +
		     ", \"address\": " + quote(c.address) + ", \"receiver\": " + quote(c.receiver) +
		     ", \"width\": " + num(uint64_t(c.width)) +
		     ", \"height\": " + num(uint64_t(c.height)) +
		     ", \"pixel_format\": " + quote(c.pixel_format) +
		     ", \"payload_size\": " + num(c.payload_size) +
		     ", \"packet_size\": " + num(uint64_t(c.packet_size));
		// A value the camera did not give is sent as null, which the page can tell from a true 0.
		s += ", \"fps\": " + (c.has_fps ? num(c.fps) : std::string("null"));
		s += ", \"exposure_us\": " + (c.has_exposure ? num(c.exposure_us) : std::string("null"));
		s += ", \"gain\": " + (c.has_gain ? num(c.gain) : std::string("null"));
		// The same index is the camera's number in the frame route, where it selects from feeds_
		// again.
		s += ", \"frame\": \"/api/frame/" + num(uint64_t(i)) + ".jpg\"}";
	}
	return s + "\n]\n";
}

std::string ViewServer::stats_json(double since) const
{
	std::string s = "{\"time\": " + num(uptime()) + ", \"period\": " + num(o_.period_s) +
			", \"keep\": " + num(o_.history_s) + ", \"cameras\": [";
	for (size_t i = 0; i < feeds_.size(); i++) {
		const CameraFeed &f = *feeds_[i];
		const Counts c = f.counts();
		s += i ? ",\n " : "\n ";
		s += "{\"camera\": " + num(uint64_t(i)) + ", \"state\": " + quote(state_of(f)) +
		     ", \"idle_s\": " + (f.idle_seconds() < 0 ? "null" : num(f.idle_seconds())) +
		     ", \"ended\": " + (f.has_ended() ? quote(f.end_reason()) : "null");
		s += ",\n  \"counts\": {\"delivered\": " + num(c.delivered) +
		     ", \"complete\": " + num(c.complete) + ", \"incomplete\": " + num(c.incomplete) +
		     ", \"invalid\": " + num(c.invalid) + ", \"lost_blocks\": " + num(c.lost_blocks) +
		     ", \"read_errors\": " + num(c.read_errors) + ", \"timeouts\": " +
		     num(c.timeouts) + ", \"requested_packets\": " + num(c.requested) +
		     ", \"resent_packets\": " + num(c.resent) + ", \"missing_packets\": " +
		     num(c.missing) + ", \"bytes\": " + num(c.bytes) + ", \"losses\": " +
		     num(c.losses) + ", \"previews\": " + num(f.previews()) + "}";
		// The history is taken once and all columns are written from this copy, so they have equal
		// lengths and position j is the same sample in each, even if the sampler adds one
		// meanwhile. Two samples come out as "t": [1,2], "fps": [30,29.5].
		const std::vector<Sample> h = f.history(since);
		auto column = [&](const char *name, auto get) {
			s += '"';
			s += name;
			s += "\": [";
			for (size_t j = 0; j < h.size(); j++) {
				if (j)
					s += ',';
				s += num(get(h[j]));
			}
			s += ']';
		};
		s += ",\n  \"history\": {";
		column("t", [](const Sample &x) { return x.t; });
		s += ", ";
		column("fps", [](const Sample &x) { return x.fps; });
		s += ", ";
		column("mbps", [](const Sample &x) { return x.mbps; });
		s += ", ";
		column("requested", [](const Sample &x) { return x.requested; });
		s += ", ";
		column("resent", [](const Sample &x) { return x.resent; });
		s += ", ";
		column("incomplete", [](const Sample &x) { return x.incomplete; });
		s += ", ";
		column("lost", [](const Sample &x) { return x.lost; });
		s += "}}";
	}
	s += "\n],\n\"recording\": " + record_json() + "}\n";
	return s;
}

std::string ViewServer::record_json() const
{
	// This must not take record_m_: the start and stop handlers call it while holding that mutex,
	// and locking it twice would hang them. It also lets the statistics go on answering while a
	// stop request waits for the writer to close.
	if (!recorder_)
		return "{\"available\": false, \"recording\": false}";
	const Recorder::Status st = recorder_->status();
	return "{\"available\": true, \"recording\": " + std::string(st.recording ? "true" : "false") +
	       ", \"where\": " + quote(st.where) + ", \"frames\": " + num(st.frames) +
	       ", \"bytes\": " + num(st.bytes) + ", \"dropped\": " + num(st.dropped) +
	       ", \"error\": " + (st.error.empty() ? "null" : quote(st.error)) + "}";
}

void ViewServer::routes()
{
	httplib::Server &h = *http_;
	h.set_payload_max_length(64 * 1024);
	// The library's default adds SO_REUSEPORT, with which a second view on
	// the same port would bind too and take half the connections.
	h.set_socket_options([](socket_t sock) {
		int yes = 1;
		setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
	});
	// An idle kept-alive connection costs the library a wake-up every
	// 10 ms (it polls), about 90 a second for each a browser keeps open,
	// more than the pictures cost: a connection is kept only while the
	// next request follows at once (the picture loop's), the stats poll
	// once a second opens a new one.
	h.set_keep_alive_timeout(0);
	// A picture request may wait up to a second for its camera's next
	// frame: enough workers that a few open pages leave some for the rest.
	h.new_task_queue = [] { return new httplib::ThreadPool(16); };
	// Another site in the user's browser must neither read the view through
	// a name it rebinds to this host nor make it record: on the loopback
	// only loopback names are answered, and a request that says where it
	// comes from must come from the view's own page.
	const bool loopback = is_loopback(o_.address.host);
	// loopback is captured by value because the handler outlives routes(). Handled ends the
	// request with the answer set here; Unhandled lets the routes below have it.
	h.set_pre_routing_handler([loopback](const httplib::Request &req, httplib::Response &res) {
		const std::string host = host_of(req.get_header_value("Host"));
		// A request with no Host header passes, and the port is not compared. When the view
		// listens on another address, any host name is answered.
		if (loopback && !host.empty() && !is_loopback(host)) {
			error(res, 403, "this view answers only to 127.0.0.1 and localhost, not to \"" +
						host + "\"");
			return httplib::Server::HandlerResponse::Handled;
		}
		if (req.has_header("Origin") && req.method != "GET" && req.method != "HEAD") {
			const std::string origin = req.get_header_value("Origin");
			std::string_view o = origin;
			if (o.rfind("http://", 0) == 0)
				o.remove_prefix(7);
			if (o != req.get_header_value("Host")) {
				error(res, 403, "requests from the page of " + origin +
							" are refused: use the view's own page");
				return httplib::Server::HandlerResponse::Handled;
			}
		}
		// A camera's picture has the same address each time, so a cached answer would show an old
		// frame.
		res.set_header("Cache-Control", "no-store");
		// The library would compress every JSON answer with brotli at its
		// slowest setting (milliseconds of CPU for the statistics, each
		// second, per page): on a camera box CPU is dearer than the link.
		// The request is the library's own object, not a const one.
		const_cast<httplib::Request &>(req).headers.erase("Accept-Encoding");
		return httplib::Server::HandlerResponse::Unhandled;
	});
	h.set_exception_handler(
		[](const httplib::Request &, httplib::Response &res, std::exception_ptr ep) {
			// This text stays for anything thrown that is not a std::exception.
			std::string why = "internal error";
			try {
				std::rethrow_exception(ep);
			} catch (const std::exception &e) {
				why = e.what();
			} catch (...) {
			}
			error(res, 500, why);
		});
	h.set_error_handler([](const httplib::Request &req, httplib::Response &res) {
		// The library calls this for every error status, also for those a handler set itself, so
		// the tests for an empty body keep the handlers' own messages. The POST branch has no such
		// test; the POST handlers here send no 400 of their own, so it speaks only for requests
		// the library turned down.
		if (res.status == 404 && res.body.empty())
			error(res, 404, "nothing here: " + req.path + " (the API is /api/cameras, "
								       "/api/stats, /api/frame/N.jpg, /api/record)");
		else if (res.status == 400 && req.method == "POST")
			error(res, 400, "malformed request: a POST needs a Content-Length, 0 for no body "
					"(curl: -d '')");
		else if (res.body.empty())
			error(res, res.status, "malformed request (HTTP " + std::to_string(res.status) + ")");
	});

	auto asset = [&h](const char *path, const WebAsset &a) {
		// The asset is captured by reference, which holds because the assets are globals that
		// outlive the server. The path pointer is needed only during registration.
		h.Get(path, [&a](const httplib::Request &, httplib::Response &res) {
			res.set_content(reinterpret_cast<const char *>(a.data), a.size, a.type);
		});
	};
	asset("/", web_asset_index_html);
	asset("/index.html", web_asset_index_html);
	asset("/view.js", web_asset_view_js);
	asset("/view.css", web_asset_view_css);

	h.Get("/api/cameras", [this](const httplib::Request &, httplib::Response &res) {
		res.set_content(cameras_json(), "application/json");
	});
	h.Get("/api/stats", [this](const httplib::Request &req, httplib::Response &res) {
		double since = -1;
		if (req.has_param("since")) {
			const std::string s = req.get_param_value("since");
			char *end = nullptr;
			// strtod reports overflow, as for "1e999", only through errno and never clears it, so
			// an old error would refuse a good number. It also accepts "inf" and "nan", which the
			// isfinite test turns away, and *end catches trailing text.
			errno = 0;
			since = std::strtod(s.c_str(), &end);
			if (s.empty() || *end || errno || !std::isfinite(since)) {
				error(res, 400, "since=" + s + " is not a number of seconds");
				return;
			}
		}
		res.set_content(stats_json(since), "application/json");
	});
	// The pattern takes any text before .jpg, not just digits, so that "/api/frame/x.jpg" gets a
	// 400 that names the bad camera number instead of the general 404.
	h.Get(R"(/api/frame/([^/]*)\.jpg)", [this](const httplib::Request &req,
						   httplib::Response &res) {
		const std::string n = req.matches[1];
		unsigned cam = 0;
		auto [end, ec] = std::from_chars(n.data(), n.data() + n.size(), cam);
		if (n.empty() || ec != std::errc() || end != n.data() + n.size()) {
			error(res, 400, "\"" + n + "\" is not a camera number (cameras are 0 to " +
						std::to_string(feeds_.size() - 1) + ")");
			return;
		}
		if (cam >= feeds_.size()) {
			error(res, 404, "there is no camera " + n + ": this view has " +
						std::to_string(feeds_.size()) + " camera" +
						(feeds_.size() == 1 ? " (0)"
								    : "s (0 to " +
									      std::to_string(feeds_.size() - 1) +
									      ")"));
			return;
		}
		unsigned w = 0, hgt = 0, q = 80;
		// query_number has already sent the 400 when it returns false, and || stops at the first
		// failure, so one error is written. Width and height stay 0 when the request does not name
		// them.
		if (!query_number(req, res, "width", 1, 65535, w) ||
		    !query_number(req, res, "height", 1, 65535, hgt) ||
		    !query_number(req, res, "quality", 1, 100, q))
			return;
		PreviewSlot::Encoded e;
		std::string why;
		// The shortest time between pictures: 10 a second gives 100 ms. The floor of 0.1 avoids a
		// division by zero and limits the spacing to 10 s.
		const auto min_age = std::chrono::duration_cast<PreviewSlot::Clock::duration>(
			std::chrono::duration<double>(1.0 / std::max(o_.preview_fps, 0.1)));
		switch (feeds_[cam]->preview().take(w, hgt, int(q), min_age, std::chrono::seconds(1), e,
						     why)) {
		// A camera with no frame yet may have one soon, so the client is told to try again in a
		// second; a format that cannot be converted gets 415 and the reason, with no invitation to
		// retry.
		case PreviewSlot::Result::no_frame:
			res.set_header("Retry-After", "1");
			error(res, 503, "camera " + n + " has sent no frame yet");
			return;
		case PreviewSlot::Result::cannot_convert:
			error(res, 415, "camera " + n + ": " + why);
			return;
		case PreviewSlot::Result::ok:
			break;
		}
		// These values come from the same Encoded as the JPEG, so they describe this picture even
		// if a newer frame has arrived since.
		res.set_header("X-Block-Id", std::to_string(e.block_id));
		res.set_header("X-Frame-Sequence", std::to_string(e.sequence));
		res.set_header("X-Frame-Width", std::to_string(e.geometry.width));
		res.set_header("X-Frame-Height", std::to_string(e.geometry.height));
		res.set_header("X-Pixel-Format", pixel_format_name(e.geometry.pixel_format));
		res.set_content(reinterpret_cast<const char *>(e.jpeg.data()), e.jpeg.size(),
				"image/jpeg");
	});
	h.Get("/api/record", [this](const httplib::Request &, httplib::Response &res) {
		res.set_content(record_json() + "\n", "application/json");
	});
	h.Post("/api/record/start", [this](const httplib::Request &, httplib::Response &res) {
		// Held from the status check through the start. Of two pages that ask at once, the second
		// waits, then sees the recording running and gets the 409.
		std::lock_guard<std::mutex> lock(record_m_);
		if (!recorder_) {
			error(res, 501,
			      "this grab records nothing: start it with --record DIR to record from "
			      "the page");
			return;
		}
		const Recorder::Status st = recorder_->status();
		if (st.recording) {
			error(res, 409, "a recording is running already (to " + st.where +
						"): stop it before starting another");
			return;
		}
		try {
			// Caught here rather than in the general exception handler so that the message says
			// what failed; the status is 500 either way.
			recorder_->start();
		} catch (const std::exception &e) {
			error(res, 500, std::string("the recording did not start: ") + e.what());
			return;
		}
		res.set_content(record_json() + "\n", "application/json");
	});
	h.Post("/api/record/stop", [this](const httplib::Request &, httplib::Response &res) {
		std::lock_guard<std::mutex> lock(record_m_);
		if (!recorder_) {
			error(res, 501, "this grab records nothing: start it with --record DIR");
			return;
		}
		if (!recorder_->status().recording) {
			error(res, 409, "no recording is running");
			return;
		}
		// DirRecorder's stop returns only after the final numbers are stored, so the answer below
		// carries the finished recording's counts.
		recorder_->stop();
		res.set_content(record_json() + "\n", "application/json");
	});
	// The API's paths with the wrong method.
	for (const char *p : {"/api/cameras", "/api/stats", "/api/record", R"(/api/frame/.*)"})
		h.Post(p, [](const httplib::Request &req, httplib::Response &res) {
			error(res, 405, req.path + " is read with GET");
		});
	// Without these routes a GET would get the 404 for unknown paths, which hides that the path
	// exists and only the method is wrong.
	for (const char *p : {"/api/record/start", "/api/record/stop"})
		h.Get(p, [](const httplib::Request &req, httplib::Response &res) {
			error(res, 405, req.path + " takes a POST");
		});
}

void ViewServer::start()
{
	// The handlers must be in place before the listener thread runs, as the library reads them
	// without a lock while serving.
	routes();
	// The two bind calls report differently, one with the port or a negative number, the other
	// with a bool; both are brought to a port or -1. Binding happens on the caller's thread, so a
	// failure can be thrown from here before any thread exists.
	const int port = o_.address.port == 0 ? http_->bind_to_any_port(o_.address.host)
					      : (http_->bind_to_port(o_.address.host, int(o_.address.port))
							 ? int(o_.address.port)
							 : -1);
	if (port < 0) {
		// The library may fail without leaving an errno, and strerror(0) would then report success
		// in an error message.
		const int e = errno ? errno : EADDRINUSE;
		throw Error("cannot serve the view on " + o_.address.host + ":" +
				    std::to_string(o_.address.port) + ": " + std::strerror(e),
			    e);
	}
	port_ = unsigned(port);
	listener_ = std::thread([this] {
		http_->listen_after_bind();
		// Also set when listening fails at once. The wait below needs it, since is_running() would
		// then never become true and start() would hang.
		listener_done_ = true;
	});
	// The library's stop() does nothing until its loop runs: wait for
	// the loop, so that a stop right after the start is not lost.
	while (!http_->is_running() && !listener_done_)
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	sampler_ = std::thread([this] { sampler(); });
}

void ViewServer::sampler()
{
	std::unique_lock<std::mutex> lock(m_);
	auto next = std::chrono::steady_clock::now();
	const auto period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
		std::chrono::duration<double>(std::max(o_.period_s, 0.01)));
	while (!stopping_) {
		// The lock guards only stopping_. It is released while the feeds are sampled so that
		// stop() can set the flag without waiting for them.
		lock.unlock();
		const double t = uptime();
		for (auto &f : feeds_)
			f->sample(t);
		lock.lock();
		// The next time is counted from the previous due time, not from now, so the work does not
		// add up to a drift: with a period of 1 s and 0.1 s of work, samples stay due at 1, 2 and
		// 3 s. After a delay longer than a period the wait returns at once until the schedule is
		// caught up.
		next += period;
		cv_.wait_until(lock, next, [this] { return stopping_; });
	}
}

void ViewServer::stop()
{
	{
		std::lock_guard<std::mutex> lock(m_);
		// Set under m_ so that the sampler cannot test the flag, miss the notification and then
		// sleep out a whole period. It is never set back, so a ViewServer can run only once.
		stopping_ = true;
	}
	cv_.notify_all();
	// The previews are closed before the server stops, because a worker may be waiting up to a
	// second in take() and the listener's join waits for the workers.
	for (auto &f : feeds_)
		f->preview().close();
	if (http_)
		http_->stop();
	// The joinable tests let stop() run twice, as when the destructor follows an explicit call,
	// and also when start() was never called or failed to bind.
	if (listener_.joinable())
		listener_.join();
	if (sampler_.joinable())
		sampler_.join();
}

} // namespace zqgev::view
