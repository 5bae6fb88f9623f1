// The live view's HTTP server: one page and a JSON API over the cameras'
// feeds (docs/view.md).  It runs in threads of its own; the grab only
// writes to the feeds, which never wait for the server.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "history.h"

namespace httplib {
class Server;
}

namespace zqgev::view {

// Where the server listens: --serve [ADDR:]PORT.
struct ServeAddress {
	std::string host = "127.0.0.1";
	unsigned port = 8080; // 0: any free port
};
constexpr unsigned kDefaultPort = 8080;
// nullopt with `why` set when the text is not [IPv4 ADDR:]PORT.
std::optional<ServeAddress> parse_serve(std::string_view text, std::string &why);
bool is_loopback(const std::string &host);
// The warning printed for an address other than the loopback's.
std::string open_warning(const ServeAddress &a);

// What records the grab's frames, started and stopped from the page.  The
// recording's place is the command line's, never the page's.
class Recorder {
public:
	virtual ~Recorder() = default;
	struct Status {
		bool recording = false;
		std::string where; // the directory (or file) recorded to
		uint64_t frames = 0, bytes = 0, dropped = 0;
		std::string error; // the last failure, empty when none
	};
	// Throws std::runtime_error with a sentence for the user when it
	// cannot start (the view refuses a second recording before asking).
	virtual void start() = 0;
	virtual void stop() = 0;
	virtual Status status() const = 0;
};

struct ViewOptions {
	ServeAddress address;
	double period_s = 1.0; // one plot sample a period
	double history_s = 300; // how much the plots keep
	double preview_fps = 10; // at most this many pictures a second per camera
	double lost_after_s = 2; // no frame for this long: the camera shows as lost
	std::string title = "zqgev view";
};

class ViewServer {
public:
	explicit ViewServer(ViewOptions o);
	~ViewServer();
	ViewServer(const ViewServer &) = delete;
	ViewServer &operator=(const ViewServer &) = delete;

	// Before start(): cameras are numbered from 0 in the order added.
	CameraFeed &add_camera(CameraInfo info);
	void set_recorder(Recorder *r) { recorder_ = r; }

	// Binds and starts serving; throws zqgev::Error (EADDRINUSE, ...) with
	// the address when it cannot bind.
	void start();
	// Ends the server's threads; waiting viewers get their answers first.
	void stop();
	unsigned port() const { return port_; }
	std::string url() const;

	const ViewOptions &options() const { return o_; }
	size_t cameras() const { return feeds_.size(); }
	CameraFeed &camera(size_t i) { return *feeds_[i]; }

	// The JSON bodies of the API (public for tests).
	std::string cameras_json() const;
	std::string stats_json(double since) const;
	std::string record_json() const;
	double uptime() const;

private:
	void routes();
	void sampler();
	std::string state_of(const CameraFeed &f) const;

	ViewOptions o_;
	std::vector<std::unique_ptr<CameraFeed>> feeds_;
	Recorder *recorder_ = nullptr;
	std::mutex record_m_; // one start or stop at a time
	std::unique_ptr<httplib::Server> http_;
	std::thread listener_, sampler_;
	std::atomic<bool> listener_done_{false};
	std::mutex m_;
	std::condition_variable cv_;
	bool stopping_ = false;
	unsigned port_ = 0;
	std::chrono::steady_clock::time_point began_;
};

} // namespace zqgev::view
