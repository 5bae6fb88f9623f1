// One grab, the same for every front end (zqgev grab and demo, zqgevsrc,
// the Python module): where the frames come from (a device node of the
// kernel module, the module in user space on a network interface, or the
// module with the camera simulator in this process), the camera set up
// through Aravis where one is named, the pool planned, the slot started, the
// read loop with its stall and stop rules, and one Accounting of what was
// delivered.  A front end fills SessionSettings, opens a Session and either
// reads frame by frame into memory of its own (read()) or lets the session
// run the loop and sees each frame (run()).  Front ends print; the session
// tells what it does through SessionSettings::notice.
//
// Several sessions may live in one process, each in a slot of its own
// (open_simulated() opens several over one simulated network); each is used
// from one thread at a time, but accounting(), running() and request_stop()
// may be called from any thread.
//
// Live view and recording: a FrameObserver given to run() sees every
// finished frame and the running figures, on the reading thread, between
// two reads.  It must not block: an observer that shows or records frames
// copies what it needs (or hands the bytes to a thread of its own and
// copies them there before on_frame returns) and returns; the bytes are
// valid only during the call, since the block goes back to the module's
// pool at the next read.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "camsim/camsim.h"
#include "zqgev/accounting.h"
#include "zqgev/zqgev.h"

namespace zqgev {

// A camera controlled through Aravis for the whole grab (with a device
// node or an interface): set up in this order, read back, its stream
// pointed at this host, acquisition started once the slot runs, and
// stopped and control released at the end.  A grab that never starts
// acquisition puts back every feature it wrote.
struct CameraControl {
	std::string id; // IP address, Aravis id, serial or MAC; empty: none
	std::vector<std::pair<std::string, std::string>> features; // Name, Value
	std::optional<double> fps, exposure, gain;
	// The camera's packet size (the IP datagram); unset: the camera's own.
	std::optional<uint32_t> packet_size;
	bool auto_packet_size = false; // the largest that reaches this host
};

// How a frame's bytes reach the session.  For benchmarks that compare the
// ways; the default is the fastest the back end has.
enum class ReadMode {
	best, // lent in place where the back end can lend, else read_into
	into, // read straight into the session's frame buffer
	copy, // through the library's bounce buffer (and, on an interface,
	      // the packet ring copied out): the way before one-copy reading
};

struct SessionSettings {
	// Where the frames come from: exactly one of device, iface, simulate.
	std::string device; // a node of the kernel module, e.g. /dev/zqgev0
	std::string iface; // the module in user space on this interface
	bool simulate = false; // the module and camsim in this process
	CameraControl camera; // with device or iface

	unsigned slot = 0;
	// camera_ip: required without camera and simulate.  host_ip: the
	// stream destination, this host or a multicast group; by default the
	// interface's (iface) or the route's to the camera (camera).
	std::string camera_ip, host_ip;
	unsigned port = kDefaultStreamPort, control_port = kDefaultControlPort;
	// The geometry.  Without it (and without camera or simulate) the
	// module takes it from each leader and payload_size is required.
	// With camera it is set on the camera; with simulate it replaces the
	// simulated stream's.
	uint32_t width = 0, height = 0;
	std::string pixel_format; // with width and height: empty is Mono8
	uint32_t padding_x = 0, padding_y = 0;
	uint64_t payload_size = 0; // 0: from the geometry
	uint32_t packet_size = 0; // data bytes per packet; 0: kDefaultPacketSize
	uint32_t extra_packets = 0;
	bool chunk_data = false;
	bool resend = true;
	unsigned resend_threshold = kDefaultResendThreshold; // 0: the module's own
	std::optional<uint32_t> resend_budget;
	unsigned resend_retries = kDefaultResendRetries;
	// Image buffers of the slot; 0: plan_pool() for pool_ms of frames at
	// pool_fps (0: the simulated or the controlled camera's rate, else a 3
	// GB/s source), within pool_limit_mib.
	unsigned buffers = 0;
	double pool_fps = 0;
	double pool_ms = kDefaultPoolSeconds * 1000;
	uint64_t pool_limit_mib = kDefaultPoolLimit >> 20;
	// How long read() waits for a frame, at least 1 ms.
	uint64_t timeout_ms = kDefaultReadTimeoutMs;

	// The read loop (run()): frames to read (0: until stopped), and the
	// stall rule: no frame for stall_seconds ends the grab as failed.
	uint64_t frames = 0;
	unsigned stall_seconds = kDefaultStallSeconds;
	// Compare every complete frame with camsim's pattern for its block id
	// (always on with simulate): a difference counts as a loss.
	bool verify = false;
	// Refuse streams whose frames are not whole pixels of whole bytes
	// (packed or compressed): front ends that hand out pixel arrays.
	bool pixels_only = false;
	// Keep the last frame read (last()) until the next one, e.g. to save it
	// when the grab has ended.
	bool keep_last = false;
	ReadMode read_mode = ReadMode::best;

	// The simulated camera (simulate): its stream (width, height, ...
	// above override it when given) and impairments.
	camsim::StreamConfig sim_stream{};
	camsim::Impairments sim_impairments{};

	// Set from outside (a signal handler): ends a camera's set-up and the
	// read loop.  May be null.
	const std::atomic<bool> *interrupt = nullptr;
	// What the session does that a user may want to know ("set Width =
	// 640, reads back 640", "joined multicast group ..."); warning: true for
	// what may be a mistake.  Called on the session's thread.  May be empty.
	std::function<void(const std::string &text, bool warning)> notice;
};

// One finished frame as the read loop sees it.
struct FrameView {
	Outcome outcome = Outcome::error;
	int error = 0; // errno for Outcome::error
	GevBlockInfo info{};
	std::span<const uint8_t> bytes; // valid until the next read
	uint64_t index = 0; // 1-based among the frames delivered
	// What is wrong with it, for a message: invalid (what the camera sent
	// against what the grab expects) or unlike camsim's pattern; empty
	// otherwise.
	std::string problem;
	bool mismatch = false; // problem is a difference from the pattern
};

// The running figures of a grab.
struct RunningFigures {
	uint64_t delivered = 0, complete = 0, losses = 0;
	uint64_t bytes = 0; // delivered bytes
	double seconds = 0; // since the slot started
	double fps() const { return seconds > 0 ? delivered / seconds : 0; }
	double megabytes_per_second() const { return seconds > 0 ? bytes / seconds / 1e6 : 0; }
};

class FrameObserver {
public:
	virtual ~FrameObserver() = default;
	// Every frame delivered (and the time-outs in between, with
	// outcome timeout, so that a progress display stays alive).  Must not
	// block; an exception it throws ends the grab as failed.
	virtual void on_frame(const FrameView &frame, const RunningFigures &now) = 0;
};

class Session {
public:
	// Checks the settings, opens the back end, sets the camera up and
	// starts the slot (and the simulated camera, and the acquisition of a
	// controlled camera).  Throws Error with a sentence and errno: EINVAL
	// (also ERANGE, ENOENT, EMSGSIZE) for settings that cannot work, EINTR
	// when interrupted while setting up a camera.
	explicit Session(const SessionSettings &s);
	// Stops the grab and releases the back end and the camera.
	~Session();
	Session(const Session &) = delete;
	Session &operator=(const Session &) = delete;

	// ---- Frame by frame, into memory of the caller's own --------------
	struct Read {
		Outcome outcome = Outcome::error;
		int error = 0;
		GevBlockInfo info{};
		size_t size = 0; // bytes written to dst
	};
	// Waits up to the time-out for the next block and reads it into dst
	// (capacity bytes): one copy from the module, none after; the first
	// byte is written even when no block comes.  The wait is cut into
	// short reads so that abort() (checked between them) or request_stop()
	// ends it with Outcome::stopped.  Counted in accounting().  Throws
	// Error when the back end fails or a controlled camera stops
	// answering.
	Read read(void *dst, size_t capacity, const std::function<bool()> &abort = {});

	// ---- Frame by frame, lent in place ----------------------------------
	// The back end lends its blocks (a node of a module that lends, the
	// in-process module).
	bool can_lend() const;
	// Waits as read() does and lends the next block in place: no copy after
	// the module's own.  Always a handle; its outcome says what came, and
	// lent() holds for ok and incomplete frames.  The block stays the
	// program's, its bytes valid, until the last copy of the handle goes,
	// on any thread, also after stop() or the session's end: the back end
	// lives until then (in process, where a stop waits for lent blocks, the
	// slot stops when the last one comes back).  Blocks held are blocks the
	// module cannot fill: see lent_out().  Counted in accounting().  Throws
	// as read() does, and Error (EOPNOTSUPP) where the back end cannot lend.
	using Lent = std::shared_ptr<BorrowedFrame>;
	Lent borrow(const std::function<bool()> &abort = {});
	// Handles of borrow() whose block is still out (thread-safe).
	unsigned lent_out() const;

	// ---- The read loop --------------------------------------------------
	// Reads until frames() are in, the interrupt is set (accounting:
	// interrupted), request_stop() is called, the grab stalls or fails;
	// each frame is counted, checked (verify) and shown to the observer.
	// Failures end up in accounting(), never as exceptions.
	void run(FrameObserver *observer = nullptr);
	// The last frame run() read (keep_last): valid until stop().
	FrameView last() const;

	// Thread-safe: ends a read() or run() within one short read; run()'s
	// longer waits in a kernel module's node are woken at once (SIGURG to
	// the reading thread, where the program has no handler of its own).
	void request_stop();
	// Stops the grab (and the camera's acquisition): idempotent; reads
	// afterwards return Outcome::stopped.  The module's statistics of the
	// slot are taken just before.
	void stop();

	// A copy of what was delivered so far (thread-safe).
	Accounting accounting() const;
	RunningFigures running() const;
	// The module's statistics of the slot (after stop(): the last taken).
	Statistics statistics();
	// Seconds from the start to the end of the read loop (or now).
	double seconds() const;

	// ---- What was opened -----------------------------------------------
	unsigned slot() const;
	uint32_t width() const; // 0 when the leaders tell
	uint32_t height() const;
	uint32_t pixel_format() const;
	// Bytes a complete image delivers (width x height x bytes per pixel).
	size_t frame_bytes() const;
	uint64_t payload_size() const;
	uint32_t packet_size() const; // data bytes per packet
	const GrabCommand &command() const;
	unsigned buffers() const;
	// "16 buffers (4.7 MiB): 50 ms of frames at 30 fps, limit 256 MiB" or
	// "5 buffers (given)".
	const std::string &pool() const;
	unsigned resend_threshold() const;
	// camsim's frame rate with simulate, else 0.
	double simulated_fps() const;
	// Ticks per second of the block timestamps where known, else 0.
	uint64_t timestamp_frequency() const;
	// The pattern camsim sends with simulate; nullptr otherwise.
	const camsim::Generator *pattern() const;
	// "/dev/zqgev0", "the in-process module on eth1", "... from camera X".
	const std::string &where() const;
	// What the interface's packet bridge counted (an interface only).
	struct InterfaceCounts {
		std::string iface;
		uint64_t packets_in = 0, resend_frames_out = 0;
	};
	std::optional<InterfaceCounts> interface_counts() const;
	// What the simulated camera and network counted (the simulator only).
	struct SimulatedNetwork {
		camsim::Counters camera;
		uint64_t resend_commands = 0; // the module sent
		uint64_t bad_checksums = 0; // of them, dropped on the way
		uint64_t passed_on = 0; // packets the module passed to the stack
		std::string failure; // why the simulated camera stopped, if it did
	};
	std::optional<SimulatedNetwork> simulated() const;

	struct Impl;

private:
	friend std::vector<std::unique_ptr<Session>> open_simulated(const SessionSettings &,
								    unsigned);
	explicit Session(std::unique_ptr<Impl> impl);
	std::unique_ptr<Impl> impl_;
	std::atomic<bool> stop_requested_{false};
};

// `cameras` simulated cameras on one in-process network, each its own
// session in slot s.slot + i (seed s.sim_impairments.seed + i); every
// camera streams once all are open.  Throws Error as Session does.
std::vector<std::unique_ptr<Session>> open_simulated(const SessionSettings &s, unsigned cameras);

} // namespace zqgev
