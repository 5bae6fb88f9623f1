// What the live view shows of a camera's stream: the counts the grab keeps
// (written by the grab with plain atomic stores, read by the server), and a
// ring of the last minutes, one sample a period.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "preview.h"
#include "zqgev/accounting.h"

namespace zqgev::view {

// The summary's counts, at one moment.
struct Counts {
	uint64_t delivered = 0, complete = 0, incomplete = 0, invalid = 0;
	uint64_t lost_blocks = 0, read_errors = 0, timeouts = 0;
	uint64_t requested = 0, resent = 0, missing = 0;
	uint64_t bytes = 0; // delivered
	uint64_t losses = 0;
};

Counts counts_of(const Accounting &a, uint64_t bytes);

// One period of the plots: rates over the period and what happened in it.
struct Sample {
	double t = 0; // seconds since the view started, at the period's end
	double fps = 0, mbps = 0; // MB/s: 10^6 bytes a second
	uint64_t requested = 0, resent = 0; // packets in the period
	uint64_t incomplete = 0, lost = 0; // frames in the period
};

// The last `capacity` samples, oldest first; the first add() only sets the
// base the next is counted from.
class History {
public:
	explicit History(size_t capacity = 300) : ring_(capacity ? capacity : 1) {}
	void add(double t, const Counts &c);
	// Samples with t > after, oldest first.
	std::vector<Sample> since(double after) const;
	size_t size() const { return size_; }

private:
	std::vector<Sample> ring_;
	size_t head_ = 0, size_ = 0; // head_: where the next one goes
	bool based_ = false;
	double last_t_ = 0;
	Counts last_{};
	bool frozen_ = false; // last_ holds the final totals
};

// What a camera is, for /api/cameras: set once by the front end.
struct CameraInfo {
	std::string name; // identity: model and serial, or "camsim (built-in)"
	std::string address; // where its stream comes from
	uint32_t width = 0, height = 0; // 0: taken from the leaders
	std::string pixel_format;
	uint64_t payload_size = 0;
	uint32_t packet_size = 0;
	double fps = 0, exposure_us = 0, gain = 0; // 0: not known
	bool has_fps = false, has_exposure = false, has_gain = false;
	std::string receiver = {}; // "slot 0 of /dev/zqgev0", "... of the in-process module on eth1"
};

// One camera of the view: the grab's side (frame(), ended()) never waits.
class CameraFeed {
public:
	using Clock = std::chrono::steady_clock;
	explicit CameraFeed(CameraInfo info, size_t history = 300)
		: info_(std::move(info)), history_(history)
	{
	}

	// The grab, after each frame is accounted: the totals and the frame's
	// bytes for the preview.
	void frame(const Accounting &a, uint64_t total_bytes, const Geometry &g,
		   uint64_t block_id, std::span<const uint8_t> bytes);
	// The grab, after a time-out (no frame): the totals only.
	void counts(const Accounting &a, uint64_t total_bytes);
	// Or, where the totals can be asked for from any thread (a grab
	// session's), the grab only tells of each frame (bytes empty for an
	// invalid block) and the server asks `source` for the totals.
	void seen(const Geometry &g, uint64_t block_id, std::span<const uint8_t> bytes);
	void set_source(std::function<Counts()> source);
	// The grab is over for this camera: "why" is its verdict or failure;
	// `last` the final totals (the source is not asked again).
	void ended(const std::string &why, bool failed);
	void ended(const std::string &why, bool failed, const Counts &last);

	const CameraInfo &info() const { return info_; }
	Counts counts() const;
	// Seconds since the last frame (-1: none yet).
	double idle_seconds() const;
	bool has_ended() const { return ended_.load(); }
	bool failed() const { return failed_.load(); }
	std::string end_reason() const;
	PreviewSlot &preview() { return preview_; }
	uint64_t previews() const { return preview_.taken(); }

	// The server's sampler, once a period.
	void sample(double t);
	std::vector<Sample> history(double after) const;

private:
	void store(const Accounting &a, uint64_t total_bytes);

	CameraInfo info_;
	std::atomic<uint64_t> delivered_{0}, complete_{0}, incomplete_{0}, invalid_{0},
		lost_blocks_{0}, read_errors_{0}, timeouts_{0}, requested_{0}, resent_{0},
		missing_{0}, bytes_{0}, losses_{0};
	std::atomic<int64_t> last_frame_ns_{-1};
	std::atomic<bool> ended_{false}, failed_{false};
	mutable std::mutex m_; // history_, end_reason_, source_ and last_
	std::function<Counts()> source_;
	Counts last_{};
	bool frozen_ = false; // last_ holds the final totals
	History history_;
	std::string end_reason_;
	PreviewSlot preview_;
};

} // namespace zqgev::view
