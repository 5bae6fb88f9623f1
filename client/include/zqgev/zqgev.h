// libzqgev: client library of zqgevmodule.
//
// One API over two back ends: a device node of the kernel module
// (open/ioctl/read/close on e.g. /dev/zqgev0) and the module linked into
// this program over hostkernel (see zqgev/in_process.h).  Grab settings are
// checked before any command is issued; commands that the module refuses
// throw zqgev::Error with the module's errno and a sentence saying why.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "zqgev_ioctl.h"

namespace zqgev {

constexpr unsigned kMaxSlots = GEV_MAX_CAMERAS;
// Largest data payload of one stream packet in a 9000-byte jumbo frame:
// 9000 - IPv4 (20) - UDP (8) - standard GVSP header (8).
constexpr uint32_t kMaxPacketSize = 9000 - 20 - 8 - 8;
constexpr uint32_t kMaxBufferCount = 1024;
// Pool memory one slot may ask for (buffer count x payload size).
constexpr uint64_t kMaxPoolBytes = 4ull << 30;
constexpr uint32_t kGvcpPort = 3956;
// Packet ids of the standard header are 24 bits wide.
constexpr uint32_t kMaxPacketsPerBlock = 0xFFFFFF;

// A failure of the library or a command the module refused.  code() is
// the positive errno value where there is one, else 0.
class Error : public std::runtime_error {
public:
	explicit Error(const std::string &what, int code = 0)
		: std::runtime_error(what), code_(code)
	{
	}
	int code() const { return code_; }

private:
	int code_;
};

// ---- Pixel formats --------------------------------------------------------

namespace pixel {
constexpr uint32_t mono8 = 0x01080001;
constexpr uint32_t mono10 = 0x01100003;
constexpr uint32_t mono12 = 0x01100005;
constexpr uint32_t mono16 = 0x01100007;
constexpr uint32_t mono10p = 0x010A0046; // packed: 10 bits a pixel
constexpr uint32_t mono12p = 0x010C0047; // packed: 12 bits a pixel
constexpr uint32_t bayer_rg8 = 0x01080009;
constexpr uint32_t bayer_gr8 = 0x01080008;
constexpr uint32_t bayer_gb8 = 0x0108000A;
constexpr uint32_t bayer_bg8 = 0x0108000B;
constexpr uint32_t rgb8 = 0x02180014;
constexpr uint32_t bgr8 = 0x02180015;
} // namespace pixel

// Bytes per pixel by the module's own rule (pixel-size byte / 8; 9 to 15
// bits count as 2 bytes); 0 for formats below one byte per pixel.
uint32_t bytes_per_pixel(uint32_t pixel_format);
// The format packs its pixels across byte boundaries (Mono10p, Mono12p,
// ...: bits per pixel not a multiple of 8).
bool packed_pixels(uint32_t pixel_format);
// Bytes of one line as the camera sends it, padding left out: width x bits
// per pixel / 8, rounded up (Mono12p: 640 pixels in 960 bytes).
uint64_t line_bytes(uint32_t width, uint32_t pixel_format);
// The payload of an image: height x (line_bytes + padding_x) + padding_y
// (Mono12p 640 x 480: 460800 bytes).
uint64_t image_payload(uint32_t width, uint32_t height, uint32_t pixel_format,
		       uint32_t padding_x = 0, uint32_t padding_y = 0);
// The names of the pixel formats, the one table of them that the command,
// the GStreamer element and the Python module take and show:
// "Mono8", "RGB8", ... or "0x%08X" for formats without a name here.
std::string pixel_format_name(uint32_t pixel_format);
// Accepts the names above (case-insensitive) and numbers (0x... or decimal).
std::optional<uint32_t> parse_pixel_format(std::string_view text);
// Every name parse_pixel_format() takes, "Mono8, Mono10, ...".
std::string pixel_format_names();
// Empty for a code that is a GenICam pixel format of at least one byte per
// pixel (mono or colour, 8 to 64 bits per pixel), else why it is not.
std::string pixel_format_problem(uint32_t pixel_format);

// IPv4 address text to the network-order 32-bit value the records hold.
std::optional<uint32_t> parse_ipv4(std::string_view text);
std::string format_ipv4(uint32_t network_order);

// ---- Our receivers' defaults -------------------------------------------------

// What zqgev grab and demo, the GStreamer element, the Python module and
// GrabConfig take when nothing is given.
constexpr unsigned kDefaultStreamPort = 50010; // the stream's port on this host
constexpr unsigned kDefaultControlPort = 50011; // source port of resend requests
constexpr uint32_t kDefaultPacketSize = 1400; // data bytes per stream packet
// How many more times a requested packet that did not come is asked for
// (the module's own default is 0).  A retry costs only when a packet and
// its retransmissions were lost: with 10 % of the retransmissions lost a
// packet stays lost at 0.1^(1 + retries), so over veth at 1 % loss (1000
// frames of 320 x 240, ~550 packets lost) 2 retries left a frame
// incomplete now and then (999 of 1000 with seed 6), 3 and 4 none in 18
// runs of 320 x 240 to 1024 x 1024 at 1 % and 5 % loss; 4 keeps a margin
// for frames of a few thousand packets.
constexpr unsigned kDefaultResendRetries = 4;
constexpr uint64_t kDefaultReadTimeoutMs = 1000;
// A grab with no frame for this long has stalled and fails.
constexpr unsigned kDefaultStallSeconds = 10;

// The resend threshold of our receivers (zqgev grab and demo, the GStreamer
// element, the Python module): 4, one above camsim's default reorder depth of 3, where a
// packet that comes late arrives before its gap is asked for and never turns
// its block's trailer scan off (at 1 to 3 it does, and frames stay
// incomplete).  A single lost packet then waits for the trailer scan, and the
// retries follow as at 0.  Measured over veth (1000 frames of 55 packets, 2
// retries): reordering 1 % without loss sent 586 resend commands at 0 and 21
// at 4, one for each packet that slipped past its trailer (22 did); 1 % loss
// came back whole at both; 5 % loss with 10 % of the retransmissions lost
// kept 997-999 frames complete at 0 and 994-998 at 4 (a block short of only
// its last 4 packets waits for the next leader to retry).  The module's own
// default, and GrabConfig's when no threshold is given, stays 0.
constexpr unsigned kDefaultResendThreshold = 4;

// ---- Grab settings --------------------------------------------------------

// Builds the GrabCommand of a grab, and the settings issued before the
// start (buffer count, resend threshold, resend retries).  Defaults as zqgev
// grab's: stream port kDefaultStreamPort, control port kDefaultControlPort,
// packet size kDefaultPacketSize, resend on with kDefaultResendRetries
// retries, read time-out kDefaultReadTimeoutMs, the payload size from the
// geometry.  problems() names everything that
// is wrong; command() throws an Error listing them.
class GrabConfig {
public:
	GrabConfig &slot(unsigned cam_nr);
	GrabConfig &camera_ip(uint32_t network_order);
	GrabConfig &camera_ip(std::string_view text);
	GrabConfig &host_ip(uint32_t network_order);
	GrabConfig &host_ip(std::string_view text);
	GrabConfig &stream_port(unsigned port);
	GrabConfig &control_port(unsigned port);
	// Fixed geometry: the module marks blocks of another geometry invalid.
	GrabConfig &geometry(uint32_t width, uint32_t height,
			     uint32_t pixel_format);
	// Line and image padding that the camera sends (part of the payload).
	GrabConfig &padding(uint32_t padding_x, uint32_t padding_y);
	// No geometry: the module takes it from each leader.
	GrabConfig &auto_geometry();
	// 0 (the default): from the geometry, height x (width x bytes per
	// pixel + padding_x) + padding_y; required without a geometry.
	GrabConfig &payload_size(uint64_t bytes);
	// The payload holds more than the image (chunk data): the geometry
	// must fit into it instead of filling it.
	GrabConfig &chunk_data(bool on = true);
	GrabConfig &packet_size(uint32_t bytes);
	// Resend on or off; max_packets is the per-block budget (default: every
	// packet of a block).
	GrabConfig &resend(bool on);
	GrabConfig &resend_budget(uint32_t max_packets);
	GrabConfig &resend_threshold(unsigned packet_ids);
	// How many more times a requested packet that did not come is asked
	// for, per block (default 2; the module's own default is 0).
	GrabConfig &resend_retries(unsigned n);
	GrabConfig &read_timeout_ms(uint64_t ms);
	GrabConfig &buffer_count(uint64_t n);
	// Packets a block carries beyond ceil(payload / packet size), e.g. one
	// per extra part of a multi-part block.
	GrabConfig &extra_packets(uint32_t n);
	GrabConfig &trailer_extra(bool on);

	std::vector<std::string> problems() const;
	bool valid() const { return problems().empty(); }
	GrabCommand command() const;

	unsigned slot() const { return slot_; }
	uint32_t payload_size() const { return static_cast<uint32_t>(payload()); }
	uint32_t packets_per_block() const;
	std::optional<uint16_t> buffer_count() const;
	std::optional<uint8_t> resend_threshold() const;
	uint8_t resend_retries() const { return static_cast<uint8_t>(retries_); }

private:
	uint64_t payload() const; // given, or from the geometry

	unsigned slot_ = 0;
	uint32_t cam_ip_ = 0, host_ip_ = 0;
	bool cam_ip_bad_ = false, host_ip_bad_ = false;
	std::string cam_ip_text_, host_ip_text_;
	unsigned stream_port_ = kDefaultStreamPort, control_port_ = kDefaultControlPort;
	bool geometry_set_ = false;
	uint32_t width_ = 0, height_ = 0, pixel_format_ = 0;
	uint32_t padding_x_ = 0, padding_y_ = 0;
	uint64_t payload_ = 0;
	bool chunk_data_ = false;
	uint32_t packet_size_ = kDefaultPacketSize;
	bool resend_ = true;
	std::optional<uint32_t> resend_budget_;
	std::optional<unsigned> threshold_;
	unsigned retries_ = kDefaultResendRetries;
	uint64_t read_timeout_ms_ = kDefaultReadTimeoutMs;
	std::optional<uint64_t> buffers_;
	uint32_t extra_packets_ = 0;
	bool trailer_extra_ = false;
};


// ---- Pool size -------------------------------------------------------------

// What a receiver chooses when the buffer count is not given: enough
// buffers to hold `seconds` of frames at `fps`, at least kMinPlannedBuffers,
// bounded by `memory_limit` bytes of pool (and kMaxBufferCount).  A frame
// rate of 0 stands for the fastest source there is: kAssumedSourceRate bytes
// per second.  The module's own default, for a start without a count, stays.
constexpr double kAssumedSourceRate = 3e9; // bytes/s: 25 Gbit/s Ethernet
constexpr uint32_t kMinPlannedBuffers = 16;
constexpr double kDefaultPoolSeconds = 0.050;
constexpr uint64_t kDefaultPoolLimit = 256ull << 20;

struct PoolPlan {
	uint32_t buffers = 0;
	uint64_t bytes = 0; // buffers x payload
	double fps = 0; // the rate planned for (assumed when 0 was given)
	bool assumed_fps = false;
	double seconds = 0;
	uint64_t limit = 0;
	bool limited = false; // the memory limit cut the count
	// The limit holds fewer than two frames: no pool a grab can run on.
	bool unusable() const { return limited && buffers < 2; }
	// Whole frames of `payload` bytes the limit holds.
	uint64_t frames_within_limit(uint64_t payload) const { return payload ? limit / payload : 0; }
	// "144 buffers (144.0 MiB): 50 ms of frames at 2861 fps (a 3 GB/s
	// source), limit 256 MiB"
	std::string describe() const;
};
PoolPlan plan_pool(uint64_t payload_size, double fps = 0,
		   double seconds = kDefaultPoolSeconds,
		   uint64_t memory_limit = kDefaultPoolLimit);

// ---- Frames and statistics -----------------------------------------------

enum class Outcome { ok, incomplete, invalid, timeout, stopped, error };
const char *outcome_name(Outcome o);

struct Frame {
	Outcome outcome = Outcome::error;
	int error = 0; // errno of the read for Outcome::error
	// The block information (GEV_IOC_GET_IMAGE_INFO right after the read);
	// all zero for timeout, stopped and error.
	GevBlockInfo info{};
	// The bytes the read delivered: an image without its line padding, the
	// data of a non-image block.  Empty for invalid blocks.
	std::vector<uint8_t> data;

	bool is_image() const { return info.size_x != 0xFFFFFFFFu; }
};

struct Statistics {
	uint32_t block_count = 0;
	uint32_t lost_blocks = 0;
	uint32_t lost_packets = 0;
	uint32_t frame_count = 0;
	uint64_t frame_time_ms = 0;
	uint32_t device_dropped_blocks = 0;
	// Blocks that found no free buffer (a reader too slow for its pool).
	uint32_t no_buffer_blocks = 0;
	// frame_count x 1000 / frame_time_ms; 0 while the window is empty.
	double frame_rate() const
	{
		return frame_time_ms ? frame_count * 1000.0 / frame_time_ms : 0.0;
	}
};

// The number of bytes a read of `count` bytes delivers for this block.
size_t delivered_size(const GevBlockInfo &info, size_t count);

// What Device::read_into delivered: outcome and block information as in
// Frame, and the number of bytes written to the caller's buffer (0 for
// invalid blocks, time-outs, stops and errors).
struct FrameInfo {
	Outcome outcome = Outcome::error;
	int error = 0;
	GevBlockInfo info{};
	size_t size = 0;

	bool is_image() const { return info.size_x != 0xFFFFFFFFu; }
};

// A block lent in place by a back end that can (a device node, through its
// mapping of the pool, or the in-process module): where it lies, the shape
// read() would deliver it in, and what names the loan.  Programs use
// BorrowedFrame; back ends fill this.
struct Loan {
	const uint8_t *payload = nullptr;
	uint64_t bytes = 0; // one piece (stride 0)
	uint64_t line = 0, stride = 0; // else lines of `line` bytes, `stride` apart
	uint32_t lines = 0;
	uint32_t generation = 0; // in process
	uint16_t pool_index = 0; // in process
	uint8_t slot = 0;
	uint64_t map_offset = 0, block_offset = 0; // a device node
	GevBlockInfo info{};
};

class Device;

// A finished block that the module lends to the program instead of copying
// it out (Device::borrow): no copy after the module's own.  The bytes stay
// valid until the frame is given back, by give_back() or when it goes out
// of scope; the module's buffer then returns to the pool.  Over a device
// node the bytes are the node's read-only mapping of the pool; a stop of
// the slot ends the loan without waiting for it, and the bytes stay as
// they are until the frame goes.  In process a stop waits for the frame,
// so give every borrowed frame back before stopping there (Device::stop
// refuses while this Device has frames of the slot out).  Frames may be
// given back from any thread.  Must not outlive its Device.
class BorrowedFrame {
public:
	BorrowedFrame() = default;
	BorrowedFrame(BorrowedFrame &&o) noexcept;
	BorrowedFrame &operator=(BorrowedFrame &&o) noexcept;
	BorrowedFrame(const BorrowedFrame &) = delete;
	BorrowedFrame &operator=(const BorrowedFrame &) = delete;
	~BorrowedFrame();

	Outcome outcome = Outcome::error;
	int error = 0; // errno for Outcome::error
	GevBlockInfo info{}; // all zero for timeout, stopped and error

	// Holds a block of the module's (ok and incomplete frames).
	bool lent() const { return device_ != nullptr; }
	// The bytes as one piece: true unless padded lines are left out.
	bool contiguous() const { return loan_.stride == 0; }
	// The delivered bytes of a contiguous frame (as read_into would write
	// them); nullptr and 0 when nothing is lent or the frame is not
	// contiguous.
	const uint8_t *data() const { return lent() && contiguous() ? loan_.payload : nullptr; }
	size_t size() const;
	// A padded image: `lines()` lines of `line_bytes()`, `stride()` apart
	// from data_start().
	const uint8_t *data_start() const { return lent() ? loan_.payload : nullptr; }
	size_t line_bytes() const { return static_cast<size_t>(loan_.line); }
	size_t stride() const { return static_cast<size_t>(loan_.stride); }
	size_t lines() const { return loan_.lines; }
	// Copies the frame as read_into delivers it (padding left out) into
	// dst; returns the bytes written (at most capacity).
	size_t copy_to(void *dst, size_t capacity) const;
	// Returns the block to the module now.  Throws Error when the module
	// refuses it (it was given back already; in process, also when its
	// grab has ended).  Over a node, a grab that has ended took the block
	// back itself: nothing is thrown then.
	void give_back();
	// The same description of the frame as a read gives (no data).
	FrameInfo frame_info() const;
	bool is_image() const { return info.size_x != 0xFFFFFFFFu; }

private:
	friend class Device;
	Device *device_ = nullptr;
	Loan loan_{};
};

// ---- Back ends -------------------------------------------------------------

// How commands and reads reach the module.  Records and read buffers live in
// memory from alloc(): plain memory for a device node, hostkernel "user"
// memory for the in-process module.
class Backend {
public:
	virtual ~Backend() = default;
	// The module's result: 0 or a negative errno value.
	virtual long ioctl(unsigned cmd, void *record) = 0;
	virtual long read(void *buffer, size_t count) = 0;
	// A read into memory of the program's own (not from alloc()).  The
	// default reads into alloc() memory and copies; the library's back
	// ends read straight into dst.
	virtual long read_into(void *dst, size_t count);
	// Lends the slot's next block in place (timeout_ms < 0: the grab's read
	// time-out); the result is read()'s (0, -EIO: lent; -EINVAL: invalid,
	// only loan.info filled).  -EOPNOTSUPP: this back end cannot lend.
	// Safe to call from any thread, as give_back is.
	virtual long borrow(unsigned slot, long timeout_ms, Loan &loan);
	// 0, or -EINVAL for a loan the module does not know (any more); over a
	// node -EPIPE when the grab that lent it has ended (its loans with it).
	virtual long give_back(const Loan &loan);
	// give_back(back), its result in back_result, then borrow(slot,
	// timeout_ms, loan), whose result this is.  A node of a module with
	// the command for both makes one call of it.
	virtual long give_back_and_borrow(const Loan &back, long &back_result, unsigned slot,
					  long timeout_ms, Loan &loan);
	virtual bool can_lend() const { return false; }
	// The module's stop waits until lent blocks come back (in process).
	virtual bool stop_waits_for_loans() const { return false; }
	// The slot was stopped through this back end.
	virtual void stopped(unsigned slot) { (void)slot; }
	// nullptr when there is no memory for it.
	virtual void *alloc(size_t n) = 0;
	virtual void free(void *p) = 0;
	virtual std::string describe() const = 0;
	// The module's parameter `name` as its file under
	// /sys/module/zqgevmodule/parameters shows it; empty when unknown.
	virtual std::string module_parameter(const char *name) const;
};

// Opens a device node of the kernel module (O_RDWR).
std::unique_ptr<Backend> open_device_node(const std::string &path);

// A client of one open node.
class Device {
public:
	explicit Device(std::unique_ptr<Backend> backend);
	~Device();
	Device(const Device &) = delete;
	Device &operator=(const Device &) = delete;

	uint16_t version();
	// Issues the buffer count and resend threshold when set and the resend
	// retries, then starts.
	void start(const GrabConfig &config);
	void start(const GrabCommand &command);
	void stop(unsigned slot);
	void set_resend(unsigned slot, bool on);
	void set_buffer_count(unsigned slot, uint16_t n);
	void set_resend_threshold(unsigned slot, uint8_t threshold);
	// Lasts until the slot's grab stops.
	void set_resend_retries(unsigned slot, uint8_t n);
	void set_test_drop(unsigned slot, uint16_t first, uint16_t count);
	void set_aux_value(unsigned slot, uint32_t value);
	GevBlockInfo image_info(unsigned slot);
	Statistics statistics(unsigned slot);

	// Waits (up to the grab's read time-out) for the next block of the slot.
	// capacity: the read buffer's size; 0 = the payload size of the grab
	// started through this Device.
	Frame read_frame(unsigned slot, size_t capacity = 0);
	void read_frame(unsigned slot, Frame &out, size_t capacity = 0);
	// Reads the next block of the slot straight into dst (capacity bytes,
	// memory of the caller's own): one copy from the module, none after.
	// The buffer can be reused for every read; its first byte is
	// overwritten even when no block arrives.
	FrameInfo read_into(unsigned slot, void *dst, size_t capacity);
	// Waits (timeout_ms < 0: the grab's read time-out) for the next block
	// of the slot and lends it in place: no copy after the module's own.
	// Only where the back end can lend (can_borrow(): a node of a module
	// that lends, or the in-process module); throws Error otherwise.
	BorrowedFrame borrow(unsigned slot, long timeout_ms = -1);
	// frame = BorrowedFrame(); return borrow(slot, timeout_ms); in one
	// call to the module where it has the command for both (a reader's
	// loop: one crossing per frame less).  frame is empty afterwards.
	BorrowedFrame give_back_and_borrow(BorrowedFrame &frame, unsigned slot,
					   long timeout_ms = -1);
	bool can_borrow();
	// Frames of the slot borrowed through this Device and not given back.
	unsigned borrowed(unsigned slot) const { return slot < kMaxSlots ? lent_[slot].load() : 0; }

	Backend &backend() { return *backend_; }

private:
	long command(unsigned cmd, const void *record, size_t size,
		     void *out = nullptr);
	void *alloc(size_t n, const char *what); // throws Error (ENOMEM)
	void check(long r, const char *what, unsigned slot);
	void check_slot(unsigned slot, const char *what);
	friend class BorrowedFrame;
	long give_back(const Loan &loan);
	void loan_ended(const Loan &loan, long r);
	BorrowedFrame lent_frame(unsigned slot, long r, const Loan &loan);

	std::unique_ptr<Backend> backend_;
	void *buf_ = nullptr;
	size_t buf_size_ = 0;
	uint32_t payload_[kMaxSlots] = {};
	uint16_t buffers_[kMaxSlots] = {}; // as set through this device, 0: not
	std::atomic<unsigned> lent_[kMaxSlots] = {};
};

} // namespace zqgev
