// Stream counts, their history, and each camera's feed.
#include "history.h"

namespace zqgev::view {

// Carries a camera's running totals from the grab to its readers and turns them into a history of
// rates. The grab's side leaves totals in relaxed atomics, or a source function is installed and
// asked instead; CameraFeed::counts() hides which of the two is in use. sample() passes those
// totals to the History ring, which keeps the differences between successive readings. The feed's
// mutex guards the ring, the source, the final totals and the end reason.
Counts counts_of(const Accounting &a, uint64_t bytes)
{
	Counts c;
	c.delivered = a.delivered();
	c.complete = a.complete();
	c.incomplete = a.incomplete();
	c.invalid = a.invalid();
	c.lost_blocks = a.lost_blocks();
	c.read_errors = a.read_errors();
	c.timeouts = a.timeouts();
	c.requested = a.requested_packets();
	c.resent = a.resent_packets();
	c.missing = a.missing_packets();
	c.bytes = bytes;
	c.losses = a.losses();
	return c;
}

namespace {

// A total that has gone down gives 0 instead of wrapping to a huge unsigned difference.
uint64_t delta(uint64_t now, uint64_t before) { return now >= before ? now - before : 0; }

} // namespace

void History::add(double t, const Counts &c)
{
	// A time that has not advanced yields no sample, which also keeps dt above zero, but the base
	// below still moves to the new totals. With delivered going from 100 to 112 over 0.5 s, fps is
	// 24.
	if (based_ && t > last_t_) {
		const double dt = t - last_t_;
		Sample s;
		s.t = t;
		s.fps = double(delta(c.delivered, last_.delivered)) / dt;
		s.mbps = double(delta(c.bytes, last_.bytes)) / dt / 1e6;
		s.requested = delta(c.requested, last_.requested);
		s.resent = delta(c.resent, last_.resent);
		s.incomplete = delta(c.incomplete, last_.incomplete);
		s.lost = delta(c.lost_blocks, last_.lost_blocks);
		ring_[head_] = s;
		head_ = (head_ + 1) % ring_.size();
		if (size_ < ring_.size())
			size_++;
	}
	based_ = true;
	last_t_ = t;
	last_ = c;
}

std::vector<Sample> History::since(double after) const
{
	std::vector<Sample> v;
	// The oldest sample lies size_ places behind head_; adding the capacity first keeps the
	// subtraction from wrapping. With capacity 300, size 300 and head 5 it is slot 5, the next to
	// be overwritten.
	const size_t first = (head_ + ring_.size() - size_) % ring_.size();
	for (size_t i = 0; i < size_; i++) {
		const Sample &s = ring_[(first + i) % ring_.size()];
		if (s.t > after)
			v.push_back(s);
	}
	return v;
}

void CameraFeed::store(const Accounting &a, uint64_t total_bytes)
{
	// Relaxed order keeps each total whole but not the set: a reader may see some totals from this
	// frame and others from the one before.
	constexpr auto r = std::memory_order_relaxed;
	delivered_.store(a.delivered(), r);
	complete_.store(a.complete(), r);
	incomplete_.store(a.incomplete(), r);
	invalid_.store(a.invalid(), r);
	lost_blocks_.store(a.lost_blocks(), r);
	read_errors_.store(a.read_errors(), r);
	timeouts_.store(a.timeouts(), r);
	requested_.store(a.requested_packets(), r);
	resent_.store(a.resent_packets(), r);
	missing_.store(a.missing_packets(), r);
	bytes_.store(total_bytes, r);
	losses_.store(a.losses(), r);
}

void CameraFeed::frame(const Accounting &a, uint64_t total_bytes, const Geometry &g,
		       uint64_t block_id, std::span<const uint8_t> bytes)
{
	store(a, total_bytes);
	seen(g, block_id, bytes);
}

void CameraFeed::set_source(std::function<Counts()> source)
{
	std::lock_guard<std::mutex> lock(m_);
	source_ = std::move(source);
}

void CameraFeed::seen(const Geometry &g, uint64_t block_id, std::span<const uint8_t> bytes)
{
	last_frame_ns_.store(std::chrono::duration_cast<std::chrono::nanoseconds>(
				     Clock::now().time_since_epoch())
				     .count(),
			     std::memory_order_relaxed);
	if (!bytes.empty()) // an invalid block: the camera is there, its picture is not
		preview_.offer(g, block_id, bytes);
}

void CameraFeed::counts(const Accounting &a, uint64_t total_bytes) { store(a, total_bytes); }

void CameraFeed::ended(const std::string &why, bool failed, const Counts &last)
{
	{
		std::lock_guard<std::mutex> lock(m_);
		// Since counts() calls the source under this mutex, a call in progress finishes before the
		// source is dropped here.
		source_ = nullptr;
		last_ = last;
		frozen_ = true;
	}
	ended(why, failed);
}

void CameraFeed::ended(const std::string &why, bool failed)
{
	{
		std::lock_guard<std::mutex> lock(m_);
		end_reason_ = why;
	}
	// failed_ and the reason are set before ended_, so a reader that sees has_ended() true finds
	// both in place.
	failed_ = failed;
	ended_ = true;
	preview_.close();
}

Counts CameraFeed::counts() const
{
	{
		std::lock_guard<std::mutex> lock(m_);
		// The source runs with m_ held, so it must not call back into feed methods that lock it.
		if (source_)
			return source_();
		if (frozen_)
			return last_;
	}
	constexpr auto r = std::memory_order_relaxed;
	Counts c;
	c.delivered = delivered_.load(r);
	c.complete = complete_.load(r);
	c.incomplete = incomplete_.load(r);
	c.invalid = invalid_.load(r);
	c.lost_blocks = lost_blocks_.load(r);
	c.read_errors = read_errors_.load(r);
	c.timeouts = timeouts_.load(r);
	c.requested = requested_.load(r);
	c.resent = resent_.load(r);
	c.missing = missing_.load(r);
	c.bytes = bytes_.load(r);
	c.losses = losses_.load(r);
	return c;
}

double CameraFeed::idle_seconds() const
{
	const int64_t at = last_frame_ns_.load(std::memory_order_relaxed);
	if (at < 0)
		return -1;
	const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
				    Clock::now().time_since_epoch())
				    .count();
	return double(now - at) / 1e9;
}

std::string CameraFeed::end_reason() const
{
	std::lock_guard<std::mutex> lock(m_);
	return end_reason_;
}

void CameraFeed::sample(double t)
{
	// Read before locking, because counts() takes the same non-recursive mutex.
	const Counts c = counts();
	std::lock_guard<std::mutex> lock(m_);
	history_.add(t, c);
}

std::vector<Sample> CameraFeed::history(double after) const
{
	std::lock_guard<std::mutex> lock(m_);
	return history_.since(after);
}

} // namespace zqgev::view
