// The ten commands and the read of a frame with its block information.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>

#include "zqgev/zqgev.h"

namespace zqgev {

namespace {

// Turns a back end's 0 or -errno answers into frames, statistics and Error exceptions. Command
// records mostly travel through command(), which copies them into memory of the back end, and
// check() throws on failure. Reads and borrows go through outcome_of() instead, so a time-out, a
// stop or an incomplete block comes back as an outcome and not as an exception. Starting a grab
// records the payload size that read_frame() falls back on later. Borrowed frames are counted per
// slot in lent_ and return through their Device, and stop() checks that count where the back end
// waits for loans.
std::string errno_text(long r)
{
	switch (-r) {
	case ENOENT:
		return "no such slot (ENOENT)";
	case EBUSY:
		return "the slot is already grabbing (EBUSY)";
	case ENOMEM:
		return "the module could not allocate the grab's buffers (ENOMEM)";
	case EINVAL:
		return "invalid request (EINVAL)";
	case ENOTTY:
		return "not a zqgevmodule device (ENOTTY)";
	case EFAULT:
		return "bad record address (EFAULT)";
	default:
		return std::strerror(static_cast<int>(-r)) +
		       (" (errno " + std::to_string(-r) + ")");
	}
}

// The outcome of a read's result; `consumed`: a block was taken, so its
// information is there to fetch.
Outcome outcome_of(long r, int &error, bool &consumed)
{
	error = 0;
	consumed = true;
	switch (r) {
	case 0:
		return Outcome::ok;
	case -EIO:
		return Outcome::incomplete;
	case -EINVAL:
		return Outcome::invalid;
	// Neither a time-out nor a stop takes a block, so callers return early and do not ask for
	// information.
	case -EAGAIN:
		consumed = false;
		return Outcome::timeout;
	case -EPIPE:
		consumed = false;
		return Outcome::stopped;
	default:
		// A result above 0 breaks the 0 or -errno rule and becomes EPROTO: 5 gives EPROTO, while
		// -ENODEV gives ENODEV.
		error = r < 0 ? static_cast<int>(-r) : EPROTO;
		consumed = r == -EFAULT; // the block was consumed
		return Outcome::error;
	}
}

} // namespace

// Fallback for back ends whose read() needs memory from their own alloc(): it reads into a bounce
// buffer and copies out. One that can read into plain memory overrides this and saves the copy.
// count must be at least 1, which Device::read_into ensures.
long Backend::read_into(void *dst, size_t count)
{
	void *b = alloc(count);
	if (!b)
		return -ENOMEM;
	std::memcpy(b, dst, 1); // the slot number
	long r = read(b, count);
	// Copies the full count whatever r is, so dst is overwritten even after a time-out.
	std::memcpy(dst, b, count);
	free(b);
	return r;
}

// Returns an empty string when the parameter cannot be read; Device::start then falls back to its
// plain error message.
std::string Backend::module_parameter(const char *name) const
{
	std::ifstream f(std::string("/sys/module/zqgevmodule/parameters/") + name);
	std::string v;
	if (!f || !std::getline(f, v))
		return {};
	return v;
}

long Backend::borrow(unsigned, long, Loan &)
{
	return -EOPNOTSUPP;
}

long Backend::give_back(const Loan &)
{
	return -EOPNOTSUPP;
}

// Default in two steps. The borrow is tried even if the give back failed, and the two results stay
// apart so that the caller can settle the old loan on its own.
long Backend::give_back_and_borrow(const Loan &back, long &back_result, unsigned slot,
				   long timeout_ms, Loan &loan)
{
	back_result = give_back(back);
	return borrow(slot, timeout_ms, loan);
}

Device::Device(std::unique_ptr<Backend> backend) : backend_(std::move(backend))
{
	// Tests the member, because the parameter has been moved from and is null by now.
	if (!backend_)
		throw Error("no back end given");
}

Device::~Device()
{
	// The buffer came from this back end's alloc() and must go back to it; backend_ is still alive
	// here, as members are destroyed after this body.
	if (buf_)
		backend_->free(buf_);
}

void *Device::alloc(size_t n, const char *what)
{
	void *u = backend_->alloc(n);
	if (!u)
		throw Error(std::string("out of memory for ") + what + " (" + std::to_string(n) +
				    " bytes)",
			    ENOMEM);
	return u;
}

// Sends a copy of the record in memory from the back end. With out given, the record is copied
// back whatever the result, so the caller must check r before using it.
long Device::command(unsigned cmd, const void *record, size_t size, void *out)
{
	void *u = alloc(size ? size : 1, "a command record");
	if (size)
		std::memcpy(u, record, size);
	long r = backend_->ioctl(cmd, u);
	if (out)
		std::memcpy(out, u, size);
	backend_->free(u);
	return r;
}

// Must run before a slot indexes payload_, buffers_ or lent_, and before it is narrowed to the
// 8-bit record field, where slot 256 would turn into 0.
void Device::check_slot(unsigned slot, const char *what)
{
	if (slot >= kMaxSlots)
		throw Error(std::string(what) + ": slot " + std::to_string(slot) +
				    " does not exist: slots are 0 to 49",
			    ENOENT);
}

void Device::check(long r, const char *what, unsigned slot)
{
	if (r == 0)
		return;
	std::string msg = std::string(what) + " (slot " + std::to_string(slot) +
			  ") failed: ";
	// The text of what matters here: only the exact word "stop" selects this message for EINVAL.
	if (std::strcmp(what, "stop") == 0 && r == -EINVAL)
		msg += "the slot is not grabbing (EINVAL)";
	else
		msg += errno_text(r);
	throw Error(msg + " on " + backend_->describe(), static_cast<int>(-r));
}

uint16_t Device::version()
{
	uint16_t v = 0;
	void *u = alloc(sizeof v, "a command record");
	long r = backend_->ioctl(GEV_IOC_GET_VERSION, u);
	std::memcpy(&v, u, sizeof v);
	backend_->free(u);
	if (r != 0)
		throw Error("version query failed: " + errno_text(r) + " on " +
				    backend_->describe(),
			    static_cast<int>(-r));
	return v;
}

void Device::start(const GrabConfig &config)
{
	GrabCommand g = config.command(); // refuses bad settings first
	// The pool and resend settings are not part of the start record, so they go out first. A
	// setter that fails throws, and the grab is not started. An unset count or threshold sends
	// nothing and leaves the module's value alone.
	if (auto n = config.buffer_count())
		set_buffer_count(g.cam_nr, *n);
	if (auto t = config.resend_threshold())
		set_resend_threshold(g.cam_nr, *t);
	set_resend_retries(g.cam_nr, config.resend_retries());
	start(g);
}

void Device::start(const GrabCommand &g)
{
	check_slot(g.cam_nr, "start");
	long r = command(GEV_IOC_START_GRAB, &g, sizeof g);
	if (r == -ENOMEM) {
		// Mostly the module's bound on its pools, which the user can
		// change: say what was asked and what the bound is.
		std::string limit = backend_->module_parameter("pool_limit_mb");
		if (!limit.empty()) {
			// buffers_ is 0 until a count was set through this Device; then only the size is
			// named. With 8 buffers of 307200 bytes the text reads "8 x 307200 bytes".
			std::string asked = buffers_[g.cam_nr]
						    ? std::to_string(buffers_[g.cam_nr]) + " x " +
							      std::to_string(g.payload_size) + " bytes"
						    : "buffers of " + std::to_string(g.payload_size) +
							      " bytes";
			throw Error("start (slot " + std::to_string(g.cam_nr) + ") failed: " +
					    errno_text(r) + ": " + asked +
					    " asked; the module's pools together may hold " + limit +
					    " MiB (its parameter pool_limit_mb) on " +
					    backend_->describe(),
				    ENOMEM);
		}
	}
	check(r, "start", g.cam_nr);
	// Recorded only after a successful start, so a refused grab does not change the default read
	// size.
	payload_[g.cam_nr] = g.payload_size;
}

void Device::stop(unsigned slot)
{
	check_slot(slot, "stop");
	// The in-process module's stop waits for every lent block: with one of
	// them still out here, it would wait for this very caller.
	if (lent_[slot] && backend_->stop_waits_for_loans())
		throw Error("stop (slot " + std::to_string(slot) + "): " +
				    std::to_string(lent_[slot].load()) + " borrowed frame" +
				    (lent_[slot] == 1 ? " is" : "s are") +
				    " not given back",
			    EBUSY);
	GrabCommand g;
	std::memset(&g, 0, sizeof g);
	g.cam_nr = static_cast<uint8_t>(slot);
	check(command(GEV_IOC_STOP_GRAB, &g, sizeof g), "stop", slot);
	// Reached only when the stop succeeded, since check() throws otherwise.
	backend_->stopped(slot);
}

void Device::set_resend(unsigned slot, bool on)
{
	check_slot(slot, "set resend");
	GevSetResend r{static_cast<uint8_t>(slot), static_cast<uint8_t>(on)};
	check(command(GEV_IOC_SET_RESEND, &r, sizeof r), "set resend", slot);
}

void Device::set_buffer_count(unsigned slot, uint16_t n)
{
	check_slot(slot, "set buffer count");
	GevSetBufferCount r{static_cast<uint8_t>(slot), 0, n};
	check(command(GEV_IOC_SET_BUFFER_COUNT, &r, sizeof r), "set buffer count",
	      slot);
	// Kept for the out-of-memory message in start(); a refused count is not recorded.
	buffers_[slot] = n;
}

void Device::set_resend_threshold(unsigned slot, uint8_t threshold)
{
	check_slot(slot, "set resend threshold");
	GevSetResendThreshold r{static_cast<uint8_t>(slot), threshold};
	check(command(GEV_IOC_SET_RESEND_THRESHOLD, &r, sizeof r),
	      "set resend threshold", slot);
}

void Device::set_resend_retries(unsigned slot, uint8_t n)
{
	check_slot(slot, "set resend retries");
	GevSetResendRetries r{static_cast<uint8_t>(slot), n};
	check(command(GEV_IOC_SET_RESEND_RETRIES, &r, sizeof r),
	      "set resend retries", slot);
}

void Device::set_test_drop(unsigned slot, uint16_t first, uint16_t count)
{
	check_slot(slot, "set test drop");
	GevSetTestDrop r{static_cast<uint8_t>(slot), 0, first, count};
	check(command(GEV_IOC_SET_TEST_DROP, &r, sizeof r), "set test drop", slot);
}

void Device::set_aux_value(unsigned slot, uint32_t value)
{
	check_slot(slot, "set aux value");
	GevSetAuxValue r{static_cast<uint8_t>(slot), {0, 0, 0}, value};
	check(command(GEV_IOC_SET_AUX_VALUE, &r, sizeof r), "set aux value", slot);
}

// Fetches the block information for the slot. The read functions call it right after a read that
// consumed a block; it throws if the command fails.
GevBlockInfo Device::image_info(unsigned slot)
{
	check_slot(slot, "image info");
	GevImageInfo i;
	std::memset(&i, 0, sizeof i);
	i.cam_nr = static_cast<uint8_t>(slot);
	check(command(GEV_IOC_GET_IMAGE_INFO, &i, sizeof i, &i), "image info",
	      slot);
	return i.info;
}

Statistics Device::statistics(unsigned slot)
{
	check_slot(slot, "statistics");
	GrabStatistics s;
	std::memset(&s, 0, sizeof s);
	s.cam_nr = static_cast<uint8_t>(slot);
	check(command(GEV_IOC_GET_STATISTICS, &s, sizeof s, &s), "statistics",
	      slot);
	Statistics out;
	out.block_count = s.block_count;
	out.lost_blocks = s.lost_blocks;
	out.lost_packets = s.lost_packets;
	out.frame_count = s.frame_count;
	out.frame_time_ms = s.frame_time_ms;
	out.device_dropped_blocks = s.device_dropped_blocks;
	out.no_buffer_blocks = s.no_buffer_blocks;
	return out;
}

Frame Device::read_frame(unsigned slot, size_t capacity)
{
	Frame f;
	read_frame(slot, f, capacity);
	return f;
}

// Fills a caller's Frame, whose data vector can keep its memory from one read to the next. One
// buffer, buf_, serves the reads of every slot, so a Device must run one read_frame at a time.
void Device::read_frame(unsigned slot, Frame &out, size_t capacity)
{
	check_slot(slot, "read");
	if (capacity == 0)
		capacity = payload_[slot];
	if (capacity == 0)
		throw Error("read (slot " + std::to_string(slot) +
				    "): no read size known: start the grab through "
				    "this device or give the buffer size",
			    EINVAL);
	if (buf_size_ < capacity) {
		if (buf_)
			backend_->free(buf_);
		// Cleared before alloc(), which may throw: otherwise the destructor would free the old
		// buffer a second time.
		buf_ = nullptr;
		buf_size_ = 0;
		buf_ = alloc(capacity, "the read buffer");
		buf_size_ = capacity;
	}
	auto *b = static_cast<uint8_t *>(buf_);
	// The slot number travels in the first byte of the buffer and is overwritten by the data.
	b[0] = static_cast<uint8_t>(slot);
	long r = backend_->read(buf_, capacity);

	bool consumed;
	out.outcome = outcome_of(r, out.error, consumed);
	out.info = GevBlockInfo{};
	out.data.clear();
	if (!consumed)
		return;
	out.info = image_info(slot);
	// Invalid and failed blocks keep their information but carry no data. The copy relies on
	// delivered_size() staying within capacity.
	if (out.outcome == Outcome::ok || out.outcome == Outcome::incomplete) {
		size_t n = delivered_size(out.info, capacity);
		out.data.assign(b, b + n);
	}
}

// Reads straight into the caller's memory, without buf_. The first byte of dst is overwritten with
// the slot number before the read, so dst changes even when no block arrives.
FrameInfo Device::read_into(unsigned slot, void *dst, size_t capacity)
{
	check_slot(slot, "read");
	if (!dst || capacity == 0)
		throw Error("read (slot " + std::to_string(slot) +
				    "): no buffer given to read into",
			    EINVAL);
	static_cast<uint8_t *>(dst)[0] = static_cast<uint8_t>(slot);
	long r = backend_->read_into(dst, capacity);

	FrameInfo out;
	bool consumed;
	out.outcome = outcome_of(r, out.error, consumed);
	if (!consumed)
		return out;
	out.info = image_info(slot);
	if (out.outcome == Outcome::ok || out.outcome == Outcome::incomplete)
		out.size = delivered_size(out.info, capacity);
	return out;
}

bool Device::can_borrow()
{
	return backend_->can_lend();
}

BorrowedFrame Device::borrow(unsigned slot, long timeout_ms)
{
	check_slot(slot, "borrow");
	if (!backend_->can_lend())
		throw Error("borrow (slot " + std::to_string(slot) + "): " +
				    backend_->describe() +
				    " cannot lend its blocks (a module without lending):"
				    " read_into reads them",
			    EOPNOTSUPP);
	Loan loan;
	long r = backend_->borrow(slot, timeout_ms, loan);
	return lent_frame(slot, r, loan);
}

BorrowedFrame Device::give_back_and_borrow(BorrowedFrame &frame, unsigned slot, long timeout_ms)
{
	// Without a loan of this Device, a valid slot and a lending back end, the exchange cannot be
	// done in one call. Assigning an empty frame gives back what it holds through its own Device,
	// and borrow() then reports a bad slot or missing lending.
	if (frame.device_ != this || slot >= kMaxSlots || !backend_->can_lend()) {
		frame = BorrowedFrame();
		return borrow(slot, timeout_ms);
	}
	Loan back = frame.loan_;
	// Detached before the assignment, which would otherwise give the block back here and the back
	// end a second time.
	frame.device_ = nullptr;
	frame = BorrowedFrame();
	Loan loan;
	long back_r = 0;
	long r = backend_->give_back_and_borrow(back, back_r, slot, timeout_ms, loan);
	// The old loan is settled by its own result, back_r; r belongs to the new borrow, which may
	// time out although the give back worked.
	loan_ended(back, back_r);
	return lent_frame(slot, r, loan);
}

BorrowedFrame Device::lent_frame(unsigned slot, long r, const Loan &loan)
{
	BorrowedFrame out;
	bool consumed;
	out.outcome = outcome_of(r, out.error, consumed);
	if (!consumed)
		return out;
	out.info = loan.info;
	// Only these two outcomes hand out a block that must be given back, so only they set device_
	// and raise the count that loan_ended() lowers.
	if (out.outcome == Outcome::ok || out.outcome == Outcome::incomplete) {
		out.loan_ = loan;
		out.device_ = this;
		lent_[slot]++;
	}
	return out;
}

long Device::give_back(const Loan &loan)
{
	long r = backend_->give_back(loan);
	loan_ended(loan, r);
	return r;
}

// Lowers the slot's count once a loan is over. Any other failure leaves it unchanged, as the block
// still counts as lent.
void Device::loan_ended(const Loan &loan, long r)
{
	// -EPIPE: the stop ended the loan; it is not this Device's any more.
	if ((r == 0 || r == -EPIPE) && loan.slot < kMaxSlots) {
		unsigned n = lent_[loan.slot].load();
		// A failed exchange reloads n, so the loop retries with the current count and stops at 0
		// instead of wrapping below it.
		while (n && !lent_[loan.slot].compare_exchange_weak(n, n - 1)) {
		}
	}
}

BorrowedFrame::BorrowedFrame(BorrowedFrame &&o) noexcept
	: outcome(o.outcome), error(o.error), info(o.info), device_(o.device_), loan_(o.loan_)
{
	// Only one frame may own the loan; without this both destructors would give it back.
	o.device_ = nullptr;
}

BorrowedFrame &BorrowedFrame::operator=(BorrowedFrame &&o) noexcept
{
	if (this != &o) {
		// The block held so far goes back first, or its loan would be lost. The result is dropped.
		if (device_)
			device_->give_back(loan_);
		outcome = o.outcome;
		error = o.error;
		info = o.info;
		device_ = o.device_;
		loan_ = o.loan_;
		o.device_ = nullptr;
	}
	return *this;
}

// device_ is a plain pointer, so the Device must outlive its borrowed frames.
BorrowedFrame::~BorrowedFrame()
{
	// The module knows every loan it made, so this one is its own.
	if (device_)
		device_->give_back(loan_);
}

// Returns 0 for a block stored line by line, even though it holds data; frame_info() gives the
// size without the gaps.
size_t BorrowedFrame::size() const
{
	if (!lent() || !contiguous())
		return 0;
	return static_cast<size_t>(loan_.bytes);
}

size_t BorrowedFrame::copy_to(void *dst, size_t capacity) const
{
	if (!lent())
		return 0;
	auto *d = static_cast<uint8_t *>(dst);
	if (contiguous()) {
		size_t n = std::min<size_t>(capacity, static_cast<size_t>(loan_.bytes));
		std::memcpy(d, loan_.payload, n);
		return n;
	}
	size_t done = 0;
	for (uint32_t i = 0; i < loan_.lines && done + loan_.line <= capacity; i++) {
		std::memcpy(d + done, loan_.payload + uint64_t(i) * loan_.stride, loan_.line);
		done += static_cast<size_t>(loan_.line);
	}
	return done;
}

void BorrowedFrame::give_back()
{
	if (!device_)
		throw Error("give back: this frame holds no borrowed block", EINVAL);
	Device *d = device_;
	// Cleared before the call, so that a refusal that throws does not make the destructor try
	// again.
	device_ = nullptr;
	long r = d->give_back(loan_);
	// -EPIPE means that a stop already ended the loan, which counts as given back.
	if (r != 0 && r != -EPIPE)
		throw Error("give back (slot " + std::to_string(loan_.slot) +
				    "): the module refused the block (" + errno_text(r) + ")",
			    static_cast<int>(-r));
}

FrameInfo BorrowedFrame::frame_info() const
{
	FrameInfo f;
	f.outcome = outcome;
	f.error = error;
	f.info = info;
	if (lent())
		f.size = contiguous() ? static_cast<size_t>(loan_.bytes)
				      : static_cast<size_t>(loan_.line) * loan_.lines;
	return f;
}

} // namespace zqgev
