// Stream target: one running slot of the loaded module, configured from the
// input's first bytes, fed camera frames through hk::receive with reads,
// setting and query commands interleaved as the input says.  After every
// frame the engine invariants hold, every transmitted frame is a sound
// resend command and nothing was logged; at the end a stop gives back
// every allocation of the grab (end_input).
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "fuzz_common.h"
#include "qel_filter.h"
#include "qel_gev.h"
#include "qel_utils.h"

namespace zqf {
namespace {

// Bounds the work of one input.
constexpr unsigned kMaxFrames = 20000;

// Life of one run: start opens the file and starts the grab, step takes one operation from the
// input, finish stops the slot and closes the file. The operations use file_ and the slot's module
// state, so start must come first. cursor_ ties them together: leaders and whole blocks move it,
// other packets are addressed relative to it.
class StreamRun {
public:
	StreamRun(const SlotConfig &c, Session &s)
		: cfg_(c), dev_(s.dev), frame_description_(stream_frame_description(c)),
		  cursor_(c.first_block)
	{
	}

	void start();
	void step(Input &in);
	void finish();
	bool exhausted() const { return frames_ >= kMaxFrames; }

private:
	uint64_t select(uint8_t sel, bool move);
	// Block id 0 is stepped over: with a 16-bit mask, 0xFFFF + 1 gives 0 and the successor is 1.
	uint64_t successor(uint64_t b) const
	{
		uint64_t n = (b + 1) & cfg_.id_mask();
		return n ? n : 1;
	}
	zqt::Header header(uint64_t block_id, uint32_t packet_id) const;
	Bytes leader(uint64_t block_id, uint16_t type, uint8_t variant, uint8_t hflags);
	Bytes data(uint64_t block_id, uint32_t packet_id, uint8_t format, uint32_t len,
		   uint64_t offset, uint8_t flags);
	Bytes trailer(uint64_t block_id, uint32_t packet_id, uint16_t type, uint32_t size_y);

	unsigned send(const Bytes &gvsp, size_t linear = SIZE_MAX);
	void after_frame(const char *what);
	long command(unsigned code, void *rec);

	void op_raw(Input &in);
	void op_leader(Input &in);
	void op_data(Input &in);
	void op_trailer(Input &in);
	void op_block(Input &in);
	void op_answer(Input &in);
	void op_read(Input &in);
	void op_set(Input &in);
	void op_query(Input &in);
	void op_foreign(Input &in);
	void op_fail(Input &in);

	SlotConfig cfg_;
	hk::NetDevice *dev_;
	zqt::FrameDescription frame_description_;
	hk::File *file_ = nullptr;
	// select leaves this alone when it picks id 0, so relative selectors keep a usable starting
	// point.
	uint64_t cursor_;
	uint16_t ip_id_ = 1;
	unsigned frames_ = 0;
	std::vector<Request> requests_;
};

// The log is emptied after each command, whatever it returned, so that after_frame does not blame
// a command's line on the next packet.
long StreamRun::command(unsigned code, void *rec)
{
	long r = hk::ioctl(file_, code, rec);
	hk::take_log();
	return r;
}

void StreamRun::start()
{
	file_ = hk::open(ZQGEV_MAJOR, cfg_.slot);
	if (!file_)
		fail("open of minor %u failed", cfg_.slot);
	long r;
	GevSetBufferCount bc{cfg_.slot, 0, cfg_.buffer_count};
	if ((r = command(GEV_IOC_SET_BUFFER_COUNT, user_record(bc))) != 0)
		fail("SET_BUFFER_COUNT returned %ld", r);
	GrabCommand g = grab_command(cfg_);
	if ((r = command(GEV_IOC_START_GRAB, user_record(g))) != 0)
		fail("START_GRAB returned %ld", r);
	GevSetResendThreshold th{cfg_.slot, cfg_.resend_threshold};
	if ((r = command(GEV_IOC_SET_RESEND_THRESHOLD, user_record(th))) != 0)
		fail("SET_RESEND_THRESHOLD returned %ld", r);
	GevSetTestDrop td{cfg_.slot, 0, cfg_.test_drop_first, cfg_.test_drop_count};
	if ((r = command(GEV_IOC_SET_TEST_DROP, user_record(td))) != 0)
		fail("SET_TEST_DROP returned %ld", r);
	if (grab_state(cfg_.slot) != GRAB_RUNNING)
		fail("slot %u not running after its start", cfg_.slot);
	check_invariants(cfg_.slot, "after the start");
	check_slot_states("after the start");
}

void StreamRun::finish()
{
	// A failure armed by op_fail may still be pending; a count of 0 withdraws it, so the stop runs
	// with normal allocations.
	hk::fail_allocations(0, 0);
	GrabCommand g;
	std::memset(&g, 0, sizeof g);
	g.cam_nr = cfg_.slot;
	long r = command(GEV_IOC_STOP_GRAB, user_record(g));
	if (r != 0)
		fail("STOP_GRAB of the running slot returned %ld", r);
	// The checks come before hk::close, so what they see is the work of the stop and not of the
	// close.
	check_transmitted(dev_, cfg_.slot);
	check_idle(cfg_.slot, "after the stop");
	check_invariants(cfg_.slot, "after the stop");
	check_slot_states("after the stop");
	hk::close(file_);
	hk::take_log();
}

// Turns a selector byte into a block id relative to cursor_. With move set the result becomes the
// new cursor, unless it is 0, which sel_zero gives and also sel_previous at cursor 1.
uint64_t StreamRun::select(uint8_t sel, bool move)
{
	uint64_t id;
	switch (sel) {
	case sel_cursor:
		id = cursor_;
		break;
	case sel_next:
		id = successor(cursor_);
		break;
	case sel_previous:
		id = (cursor_ - 1) & cfg_.id_mask();
		break;
	case sel_skip_one:
		id = successor(successor(cursor_));
		break;
	case sel_zero:
		id = 0;
		break;
	case sel_max:
		id = cfg_.id_mask();
		break;
	default:
		// A byte without a name is a signed distance: 0xF0 is -16, so cursor 20 gives 4. The mask
		// wraps a step below zero to the top of the id range.
		id = (cursor_ + static_cast<uint64_t>(int64_t(int8_t(sel)))) & cfg_.id_mask();
		break;
	}
	if (move && id != 0)
		cursor_ = id;
	return id;
}

zqt::Header StreamRun::header(uint64_t block_id, uint32_t packet_id) const
{
	zqt::Header h;
	h.mode = cfg_.mode();
	h.block_id = block_id;
	h.packet_id = packet_id;
	return h;
}

void apply_header_flags(zqt::Header &h, uint8_t flags)
{
	h.retransmission = flags & data_retransmission;
	h.device_dropped = flags & data_device_dropped;
	if (flags & data_overrun_status)
		h.status = zqt::status::data_overrun;
	if (flags & data_error_status)
		h.status = zqt::status::error;
}

// The remainder of variant picks which field disagrees with the configuration; for padding and
// short leaders its upper bits also set by how much.
Bytes StreamRun::leader(uint64_t block_id, uint16_t type, uint8_t variant, uint8_t hflags)
{
	zqt::Header h = header(block_id, 0);
	apply_header_flags(h, hflags);
	zqt::Leader l;
	l.payload_type = type;
	l.timestamp = block_id * 1000 + 1;
	l.pixel_format = cfg_.pixel_format;
	l.size_x = cfg_.width;
	l.size_y = cfg_.height;
	l.padding_x = cfg_.padding_x;
	l.data_size = cfg_.payload_size;
	l.data_format = cfg_.pixel_format;
	switch (variant % lv_count) {
	case lv_width:
		l.size_x++;
		break;
	case lv_height:
		l.size_y++;
		break;
	case lv_pixfmt:
		l.pixel_format = cfg_.pixel_format == zqt::pixfmt::mono8 ? zqt::pixfmt::rgb8
									 : zqt::pixfmt::mono8;
		break;
	case lv_padding:
		l.padding_x = static_cast<uint16_t>(l.padding_x + 1 + (variant >> 4));
		l.padding_y = variant >> 4;
		break;
	case lv_short:
		l.body_size = 1 + (variant >> 3) % zqt::default_leader_body(type);
		break;
	case lv_huge:
		// These sizes overflow: width times height is 0x800000007FFFFFFF, which is 0x7FFFFFFF in
		// 32 bits, too large for a signed 64-bit value, and past 64 bits at three bytes per pixel.
		l.size_x = 0xFFFFFFFFu;
		l.size_y = 0x80000001u;
		l.padding_x = 0xFFFF;
		l.data_size = 0xFFFFFFFFFFFFFFFFull;
		break;
	default:
		break;
	}
	return zqt::make_leader(h, l);
}

// The body's seed comes from block id and packet id alone, so a resend of the same length is built
// like the first copy. Only the multipart and GenDC forms carry offset; the generic form drops it.
Bytes StreamRun::data(uint64_t block_id, uint32_t packet_id, uint8_t format, uint32_t len,
		      uint64_t offset, uint8_t flags)
{
	zqt::Header h = header(block_id, packet_id);
	apply_header_flags(h, flags);
	Bytes body = zqt::pattern(len, static_cast<uint32_t>(block_id * 31 + packet_id));
	switch (format & data_format_mask) {
	case 2:
		return zqt::make_multipart(h, offset, body);
	case 3: {
		zqt::GenDcInfo info{len, offset,
				    static_cast<uint8_t>((flags & data_variable_gendc) ? 0x50 : 0)};
		return zqt::make_gendc(h, info, body);
	}
	default:
		return zqt::make_generic(h, body);
	}
}

Bytes StreamRun::trailer(uint64_t block_id, uint32_t packet_id, uint16_t type, uint32_t size_y)
{
	zqt::Header h = header(block_id, packet_id);
	zqt::Trailer t;
	t.payload_type = type;
	t.size_y = size_y;
	t.chunk_length = cfg_.payload_size / 2;
	t.chunk_layout_id = 7;
	return zqt::make_trailer(h, t);
}

// Commands and reads empty the log themselves, so a line found here comes from the packet path.
// Resend requests are collected in requests_ for op_answer.
void StreamRun::after_frame(const char *what)
{
	if (grab_state(cfg_.slot) != GRAB_RUNNING)
		fail("slot %u stopped running %s", cfg_.slot, what);
	check_invariants(cfg_.slot, what);
	check_transmitted(dev_, cfg_.slot, &requests_);
	auto log = hk::take_log();
	if (!log.empty())
		fail("the packet path logged: %s", log.front().text.c_str());
}

// Wraps the packet in a frame of the stream with a fresh IP id, delivers it and checks the
// verdict: 0 means the module consumed it, 1 that it was passed on. A linear of SIZE_MAX stands
// for a fully linear frame.
unsigned StreamRun::send(const Bytes &gvsp, size_t linear)
{
	zqt::FrameDescription s = frame_description_;
	s.ip_id = ip_id_++;
	Bytes f = zqt::make_frame(s, gvsp);
	const GrabParameter *g = grab_parameter[cfg_.slot];
	const bool resend_on = g->resend_enabled != 0;
	unsigned v = hk::receive(dev_, f.data(), f.size(), linear);
	frames_++;
	if (linear != SIZE_MAX)
		trace("frame of %zu bytes, %zu linear: verdict %u", f.size(), linear, v);
	if (v > 1)
		fail("verdict %u for a stream packet", v);
	// A linear packet reaches the engine whatever allocations do.
	const int want = expected_verdict(gvsp.data(), gvsp.size(), g->id_mode, g->payload_size);
	// A negative want means no prediction. Partly linear frames are left out because their verdict
	// may depend on an allocation that op_fail made fail.
	if (linear == SIZE_MAX && want >= 0 && v != unsigned(want))
		fail("verdict %u for a stream packet the engine must %s: %s", v,
		     want ? "pass on" : "consume", zqt::hex(gvsp).c_str());
	// With resends off the stricter check runs first; after_frame would accept a sound resend
	// command.
	if (!resend_on)
		check_transmitted(dev_, cfg_.slot, nullptr, 0, false);
	after_frame("after a stream packet");
	return v;
}

void StreamRun::op_raw(Input &in)
{
	size_t len = in.u16() % 9000;
	auto b = in.bytes(len);
	send(Bytes(b.begin(), b.end()));
}

// Moves the cursor, so later sel_cursor packets belong to this block. op_data and op_trailer leave
// it in place, which lets them reach into a neighbouring block and return.
void StreamRun::op_leader(Input &in)
{
	uint64_t id = select(in.u8(), true);
	uint16_t type = kPayloadTypes[in.u8() % kPayloadTypeCount];
	uint8_t variant = in.u8();
	uint8_t hflags = in.u8();
	send(leader(id, type, variant, hflags));
}

void StreamRun::op_data(Input &in)
{
	uint64_t id = select(in.u8(), false);
	uint32_t pid = in.u16();
	uint8_t ff = in.u8();
	uint8_t lv = in.u8();
	// Length byte 0 asks for the configured length, 0xFF for an empty body, others for lv * 37
	// bytes modulo 9000: 10 gives 370, 254 gives 398. Packet 0 borrows the length of packet 1, as
	// data packets count from 1.
	uint32_t len = lv == 0 ? cfg_.data_length(pid ? pid : 1)
		       : lv == 0xFF ? 0 : (lv * 37u) % 9000;
	uint64_t offset = uint64_t(pid ? pid - 1 : 0) * cfg_.packet_size;
	if (ff & data_offset_fuzz)
		offset = in.u32() | uint64_t(in.u8()) << 32;
	send(data(id, pid, ff, len, offset, ff));
}

void StreamRun::op_trailer(Input &in)
{
	uint64_t id = select(in.u8(), false);
	uint8_t pv = in.u8();
	uint16_t type = kPayloadTypes[in.u8() % kPayloadTypeCount];
	uint8_t sv = in.u8();
	// 0 puts the trailer right behind the data (packet 9 after 8), 1 on a data packet's id, 2 on
	// the highest 24-bit id; other values are used as they are.
	uint32_t pid = pv == 0 ? cfg_.data_packets() + 1 : pv == 1 ? 1 : pv == 2 ? 0xFFFFFF : pv;
	uint32_t size_y = sv == 0 ? cfg_.height
			  : sv == 1 ? cfg_.height / 2
			  : sv == 2 ? 0
			  : sv == 3 ? 0xFFFFFFFFu
				    : sv;
	send(trailer(id, pid, type, size_y));
}

// Sends a whole block in one operation. The high nibble of drop is the loss rate in sixteenths,
// the low nibble varies which packets are lost; order holds the flags for sequence, duplicates and
// missing ends, with the packet format above them.
void StreamRun::op_block(Input &in)
{
	uint64_t id = select(in.u8(), true);
	uint16_t type = kPayloadTypes[in.u8() % kPayloadTypeCount];
	uint8_t drop = in.u8();
	uint8_t order = in.u8();
	const uint32_t n = cfg_.data_packets();
	const unsigned rate = drop >> 4;
	const uint8_t format = order >> order_format_shift;
	const uint8_t flags = (order & order_retransmission) ? data_retransmission : 0;
	const int copies = (order & order_duplicate) ? 2 : 1;

	std::vector<uint32_t> ids;
	for (uint32_t i = 1; i <= n; i++) {
		// The hash makes the loss repeatable, as it depends on packet number and drop only. With
		// drop 0x53, packet 1 gets 5, which is not below the rate of 5, and stays; packet 4 gets 1
		// and is left out. Rate 0 loses nothing, rate 15 keeps only packets that get 15.
		uint32_t h = (i * 2654435761u) ^ ((drop & 15) * 40503u);
		if (((h >> 13) & 15) >= rate)
			ids.push_back(i);
	}
	if (order & order_reverse)
		std::reverse(ids.begin(), ids.end());

	auto send_data = [&](uint32_t pid) {
		Bytes p = data(id, pid, format, cfg_.data_length(pid),
			       uint64_t(pid - 1) * cfg_.packet_size, flags);
		for (int c = 0; c < copies && !exhausted(); c++)
			send(p);
	};
	if (!(order & order_no_leader))
		send(leader(id, type, lv_match, flags));
	// With early set the last list entry is held back: ids 1, 2, 3, 4 go out as 1, 2, 3, trailer,
	// 4. An empty list has no last entry, so early stays 0 and ids.back() is not reached.
	const size_t early = (order & order_trailer_early) && !ids.empty() ? 1 : 0;
	for (size_t k = 0; k + early < ids.size() && !exhausted(); k++)
		send_data(ids[k]);
	if (!(order & order_no_trailer))
		send(trailer(id, n + 1, type, cfg_.height));
	if (early)
		send_data(ids.back());
}

void StreamRun::op_answer(Input &in)
{
	unsigned budget = 1u + in.u8();
	std::vector<Request> todo;
	// send can add to requests_, so the old requests are moved out before the loop. New ones wait
	// for the next answer; old ones beyond the budget of 1 to 256 packets are forgotten.
	todo.swap(requests_);
	for (const Request &r : todo) {
		if (budget == 0 || exhausted())
			break;
		uint64_t id = r.block_id & cfg_.id_mask();
		// A request for packet 0 alone is for the leader. Its resend carries the first payload
		// type, whatever type the block had.
		if (r.first == 0 && r.last == 0) {
			send(leader(id, kPayloadTypes[0], lv_match, data_retransmission));
			budget--;
			continue;
		}
		// The counter is 64 bits wide so the loop also ends when last is the highest 32-bit value.
		for (uint64_t pid = r.first; pid <= r.last && budget && !exhausted(); pid++, budget--) {
			uint32_t p = static_cast<uint32_t>(pid);
			send(data(id, p, 0, cfg_.data_length(p), 0, data_retransmission));
		}
	}
}

void StreamRun::op_read(Input &in)
{
	uint8_t sc = in.u8();
	uint8_t cc = in.u8();
	uint8_t flags = in.u8();
	uint8_t cam;
	switch (sc & 3) {
	case 2:
		cam = static_cast<uint8_t>((cfg_.slot + 1) % GEV_MAX_CAMERAS);
		break;
	case 3:
		cam = static_cast<uint8_t>(GEV_MAX_CAMERAS + (sc >> 2));
		break;
	default:
		cam = cfg_.slot;
		break;
	}
	size_t count;
	const size_t image = size_t(cfg_.width) * cfg_.height * cfg_.bpp;
	switch (cc & 7) {
	case 0:
		count = cfg_.payload_size;
		break;
	case 1:
		count = 1;
		break;
	case 2:
		count = cfg_.payload_size / 2;
		break;
	case 3:
		count = cfg_.payload_size + 100;
		break;
	case 4:
		count = image;
		break;
	case 5:
		count = size_t(cfg_.width) * cfg_.bpp;
		break;
	case 6:
		count = size_t(cc) * 13;
		break;
	default:
		count = 0;
		break;
	}
	size_t ready_before = deque_size(&queue_parameter[cfg_.slot]->ready_queue);
	// Only a read of the running slot without the position or unreadable flag may take a block;
	// other reads must leave the queue as it was.
	const bool takes = cam == cfg_.slot && !(flags & (read_position | read_unreadable));
	ReadyBlock head;
	if (takes)
		head = peek_ready(cfg_.slot);
	long r = guarded_read(file_, cam, count, flags, takes ? &head : nullptr);
	size_t ready_after = deque_size(&queue_parameter[cfg_.slot]->ready_queue);
	if (takes) {
		// A read of the running slot takes the oldest block if there is one.
		if (ready_before && ready_after != ready_before - 1)
			fail("read (%ld) left %zu of %zu ready blocks", r, ready_after, ready_before);
		if (!ready_before && r != -EAGAIN)
			fail("read without a ready block returned %ld", r);
	} else if (ready_after != ready_before) {
		fail("a refused read (%ld) took a block", r);
	}
	check_invariants(cfg_.slot, "after a read");
	hk::take_log();
}

void StreamRun::op_set(Input &in)
{
	// All three bytes are read for every command, so the operations behind it start at the same
	// place whichever is picked.
	uint8_t which = in.u8() % set_count;
	uint8_t v1 = in.u8();
	uint8_t v2 = in.u8();
	GrabParameter *g = grab_parameter[cfg_.slot];
	const uint8_t s = cfg_.slot;
	long r = 0;
	switch (which) {
	case set_resend: {
		GevSetResend rec{s, v1};
		r = command(GEV_IOC_SET_RESEND, user_record(rec));
		if (r == 0 && g->resend_enabled != v1)
			fail("SET_RESEND did not store %u", v1);
		break;
	}
	case set_threshold: {
		GevSetResendThreshold rec{s, v1};
		r = command(GEV_IOC_SET_RESEND_THRESHOLD, user_record(rec));
		if (r == 0 && g->resend_threshold != v1)
			fail("SET_RESEND_THRESHOLD did not store %u", v1);
		break;
	}
	case set_test_drop: {
		GevSetTestDrop rec{s, 0, v1, v2};
		r = command(GEV_IOC_SET_TEST_DROP, user_record(rec));
		if (r == 0 && (g->test_drop_first != v1 || g->test_drop_count != v2))
			fail("SET_TEST_DROP did not store %u, %u", v1, v2);
		break;
	}
	case set_buffer_count: {
		GevSetBufferCount rec{s, 0, static_cast<uint16_t>(v1 % 9)};
		r = command(GEV_IOC_SET_BUFFER_COUNT, user_record(rec));
		break;
	}
	case set_aux: {
		GevSetAuxValue rec{s, {}, static_cast<uint32_t>(v1 | v2 << 8)};
		r = command(GEV_IOC_SET_AUX_VALUE, user_record(rec));
		break;
	}
	case set_retries: {
		// Up to three more requests of a packet still missing.
		GevSetResendRetries rec{s, static_cast<uint8_t>(v1 % 4)};
		r = command(GEV_IOC_SET_RESEND_RETRIES, user_record(rec));
		if (r == 0 && g->resend_retries != rec.resend_retries)
			fail("SET_RESEND_RETRIES did not store %u", rec.resend_retries);
		break;
	}
	default: {
		// The lowest bit of v2 chooses between an existing slot and one beyond the last, which the
		// module must refuse with -ENOENT.
		const bool valid = v2 & 1;
		uint8_t other = valid ? static_cast<uint8_t>((s + 1 + v1) % GEV_MAX_CAMERAS)
				      : static_cast<uint8_t>(GEV_MAX_CAMERAS + v1 % 206);
		GevSetResendThreshold rec{other, v1};
		r = command(GEV_IOC_SET_RESEND_THRESHOLD, user_record(rec));
		if (r != (valid ? 0 : -ENOENT))
			fail("SET_RESEND_THRESHOLD of slot %u returned %ld", other, r);
		// An expected -ENOENT is reset so that the common check below accepts it.
		r = 0;
		break;
	}
	}
	if (r != 0)
		fail("setting command %u returned %ld", which, r);
	check_invariants(cfg_.slot, "after a setting command");
}

void StreamRun::op_query(Input &in)
{
	uint8_t which = in.u8() % 3;
	const GrabParameter *g = grab_parameter[cfg_.slot];
	long r;
	if (which == 0) {
		GrabStatistics st;
		// The fill makes bytes the module leaves alone recognisable: reserved1 must come back as
		// 0x3C3C3C3C.
		std::memset(&st, 0x3C, sizeof st);
		st.cam_nr = cfg_.slot;
		auto *u = user_record(st);
		r = command(GEV_IOC_GET_STATISTICS, u);
		if (r != 0)
			fail("GET_STATISTICS returned %ld", r);
		if (u->block_count != g->block_count || u->lost_blocks != g->lost_blocks ||
		    u->lost_packets != g->lost_packets ||
		    u->device_dropped_blocks != g->device_dropped_blocks ||
		    u->no_buffer_blocks != g->no_buffer_blocks)
			fail("GET_STATISTICS does not return the slot's counters");
		if (u->reserved1 != 0x3C3C3C3Cu)
			fail("GET_STATISTICS wrote bytes it does not own");
	} else if (which == 1) {
		GevImageInfo info;
		std::memset(&info, 0x5C, sizeof info);
		info.cam_nr = cfg_.slot;
		auto *u = user_record(info);
		r = command(GEV_IOC_GET_IMAGE_INFO, u);
		if (r != 0)
			fail("GET_IMAGE_INFO returned %ld", r);
		if (std::memcmp(&u->info, filter_parameter[cfg_.slot]->last_image, IMAGE_SPAN_SIZE))
			fail("GET_IMAGE_INFO does not return the last image's span");
	} else {
		auto *u = static_cast<uint8_t *>(user_mem(2));
		r = command(GEV_IOC_GET_VERSION, u);
		if (r != 0 || u[0] != 0x1A || u[1] != 0x70)
			fail("GET_VERSION returned %ld, %02x %02x", r, u[0], u[1]);
	}
}

// Starts from a well-formed data packet and alters one property of its frame. Apart from the
// nonlinear kind, the module must pass the frame on, transmit nothing and leave every byte of the
// slot's GrabParameter, counters included, alone.
void StreamRun::op_foreign(Input &in)
{
	uint8_t kind = in.u8() % fk_count;
	uint64_t id = select(in.u8(), false);
	Bytes p = data(id, 1, 0, cfg_.data_length(1), 0, 0);
	// This kind does belong to the stream, so it goes through send. 20 to 43 linear bytes end
	// anywhere from inside the IPv4 header to one byte past the 42 bytes of Ethernet, IPv4 and UDP
	// headers.
	if (kind == fk_nonlinear) {
		send(p, 20 + in.u8() % 24);
		return;
	}
	zqt::FrameDescription s = frame_description_;
	s.ip_id = ip_id_++;
	Bytes f;
	switch (kind) {
	case fk_port:
		s.dst_port = kStreamPort + 1;
		break;
	case fk_source:
		s.ip_src = zqt::ipv4(10, 0, 0, 11);
		break;
	case fk_destination:
		s.ip_dst = zqt::ipv4(10, 0, 0, 3);
		break;
	case fk_protocol:
		s.protocol = 6;
		break;
	case fk_ip_options:
		// After IPv4 options: another port, or a UDP length beyond the
		// datagram or below the UDP header (the stream's port).
		s.ip_options = {1, 1, 1, 1};
		// The frame counter picks the case: at 3 another port, at 4 a UDP length one too long, at
		// 5 a UDP length of 5, below the 8-byte header. The length field sits 4 bytes into the UDP
		// header, behind 14 bytes of Ethernet and 24 of IPv4.
		if (frames_ % 3 == 0) {
			s.dst_port = kStreamPort + 1;
		} else {
			f = zqt::make_frame(s, p);
			zqt::put_be16(f, 14 + 24 + 4,
				      frames_ % 3 == 1 ? static_cast<uint16_t>(8 + p.size() + 1)
						       : static_cast<uint16_t>(frames_ % 8));
		}
		break;
	default: {
		// Too short for a UDP header.
		const size_t ip_len = 20 + in.u8() % 8;
		// Cut to 20 to 27 bytes of IPv4, at most 7 of them UDP. The total length is corrected to
		// match, and the checksum field is zeroed before the sum because the sum covers it.
		f = zqt::make_frame(s, {});
		f.resize(14 + ip_len);
		zqt::put_be16(f, 16, static_cast<uint16_t>(ip_len));
		zqt::put_be16(f, 24, 0);
		zqt::put_be16(f, 24, zqt::ip_checksum(std::span(f).subspan(14, 20)));
		break;
	}
	}
	uint8_t before[sizeof(GrabParameter)];
	std::memcpy(before, grab_parameter[cfg_.slot], sizeof before);
	if (f.empty())
		f = zqt::make_frame(s, p);
	unsigned v = hk::receive(dev_, f.data(), f.size());
	frames_++;
	if (v != 1)
		fail("verdict %u for a frame of another stream (kind %u)", v, kind);
	if (std::memcmp(before, grab_parameter[cfg_.slot], sizeof before))
		fail("a frame of another stream (kind %u) changed the slot", kind);
	if (!hk::take_transmitted(dev_).empty())
		fail("a frame of another stream (kind %u) made the module transmit", kind);
	after_frame("after a frame of another stream");
}

void StreamRun::op_fail(Input &in)
{
	// Lets 0 to 7 allocations succeed, then fails 1 to 3. The failures stay armed across later
	// operations until used, replaced or cleared by finish.
	unsigned skip = in.u8() % 8;
	unsigned count = 1 + in.u8() % 3;
	hk::fail_allocations(skip, count);
}

void StreamRun::step(Input &in)
{
	switch (in.u8() % st_count) {
	case st_raw:
		return op_raw(in);
	case st_leader:
		return op_leader(in);
	case st_data:
		return op_data(in);
	case st_trailer:
		return op_trailer(in);
	case st_block:
		return op_block(in);
	case st_answer:
		return op_answer(in);
	case st_read:
		return op_read(in);
	case st_set:
		return op_set(in);
	case st_query:
		return op_query(in);
	case st_foreign:
		return op_foreign(in);
	default:
		return op_fail(in);
	}
}

} // namespace
} // namespace zqf

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	using namespace zqf;
	Input in(data, size);
	SlotConfig cfg = decode_config(in);
	Session &s = begin_input();
	{
		StreamRun run(cfg, s);
		run.start();
		while (!in.empty() && !run.exhausted())
			run.step(in);
		run.finish();
	}
	// Comes after finish has stopped the slot, since a running grab still holds its allocations.
	end_input(s);
	return 0;
}
