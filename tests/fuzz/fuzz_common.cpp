/*
 * Runs the kernel module's code in a user-space harness and aborts the process on the first broken
 * rule. An input is decoded front to back into a slot configuration, which then yields the start
 * command and the addressing of the camera's frames. A session brackets each input: the checks
 * read the module's global per-slot tables, so they belong between begin_session and end_session.
 * Some checks inspect state at rest, while others compare a packet's verdict, a transmitted frame
 * or a read's result with what is computed here independently of the module.
 */
#include "fuzz_common.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "engine_invariants.h"
#include "qel_filter.h"
#include "qel_gev.h"
#include "qel_utils.h"

namespace zqf {

void fail(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	std::fputs("zqgev fuzz check failed: ", stderr);
	std::vfprintf(stderr, fmt, ap);
	std::fputc('\n', stderr);
	va_end(ap);
	std::fflush(stderr);
	std::abort();
}

void trace(const char *fmt, ...)
{
	// Being a static local, this is evaluated on the first call only; changing the environment
	// later has no effect.
	static const bool on = std::getenv("ZQF_TRACE") != nullptr;
	if (!on)
		return;
	va_list ap;
	va_start(ap, fmt);
	std::vfprintf(stderr, fmt, ap);
	std::fputc('\n', stderr);
	va_end(ap);
}

uint16_t Input::u16()
{
	// The low byte is read in its own statement because C++ leaves the order of two reads within
	// one expression open. Bytes 0x34, 0x12 give 0x1234.
	uint16_t lo = u8();
	return static_cast<uint16_t>(lo | u8() << 8);
}

uint32_t Input::u32()
{
	uint32_t lo = u16();
	return lo | static_cast<uint32_t>(u16()) << 16;
}

std::span<const uint8_t> Input::bytes(size_t n)
{
	// Asking for more than is left shortens the result, down to an empty span at the end. The span
	// points into the input itself, so it is valid only as long as that data.
	size_t k = n < remaining() ? n : remaining();
	std::span<const uint8_t> s(data_ + pos_, k);
	pos_ += k;
	return s;
}

namespace {

constexpr uint32_t kPixelFormats[4] = {zqt::pixfmt::mono8, zqt::pixfmt::mono12,
				       zqt::pixfmt::mono16, zqt::pixfmt::rgb8};
// Indexed in step with kPixelFormats: the same two flag bits choose an entry from both tables.
constexpr uint32_t kBpp[4] = {1, 2, 2, 3};
constexpr uint32_t kMaxPayload = 256 * 1024;
constexpr uint32_t kMaxPackets = 1024;
// A data packet never exceeds a jumbo frame.
constexpr uint32_t kMaxPacketBody = 8900;

} // namespace

uint32_t SlotConfig::data_packets() const
{
	if (packet_size == 0)
		return 1;
	// Rounds up, so a short last packet counts: 1000 bytes in packets of 300 give 1299 / 300 = 4.
	return (payload_size + packet_size - 1) / packet_size;
}

uint32_t SlotConfig::data_length(uint32_t id) const
{
	uint32_t len;
	if (packet_size == 0) {
		len = payload_size;
	} else {
		// Computed in 64 bits so that a large id cannot wrap back into the payload. With 1000
		// bytes in packets of 300, id 4 starts at 900 and gets 100 bytes, while id 5 starts at
		// 1200 and gets 0. Id 0 wraps to a huge offset and also gets 0.
		uint64_t off = uint64_t(id - 1) * packet_size;
		len = off >= payload_size ? 0
					  : std::min<uint32_t>(packet_size,
							       payload_size - uint32_t(off));
	}
	// The cap comes after the split and data_packets does not know of it, so with packet size 0 or
	// above 8900 the lengths may add up to less than the payload.
	return std::min(len, kMaxPacketBody);
}

SlotConfig decode_config(Input &in)
{
	// Each read consumes input, so the order of the reads is the layout; they add up to
	// kConfigBytes, and moving one changes the meaning of every stored input.
	SlotConfig c;
	const uint8_t flags = in.u8();
	c.extended = flags & cfg_extended;
	c.resend = flags & cfg_resend;
	c.auto_geometry = flags & cfg_auto_geometry;
	c.trailer_extra = flags & cfg_trailer_extra;
	c.multicast = flags & cfg_multicast;
	const unsigned pf = (flags >> cfg_pixfmt_shift) & 3;
	c.pixel_format = kPixelFormats[pf];
	c.bpp = kBpp[pf];
	c.width = in.u8() + 1u;
	c.height = in.u8() + 1u;
	uint16_t packet_size = in.u16();
	uint8_t resend_count = in.u8();
	c.packet_resend_count = resend_count == 0xFF ? 0xFFFFFFFFu : resend_count;
	c.resend_threshold = in.u8();
	c.test_drop_first = in.u8();
	c.test_drop_count = in.u8();
	c.buffer_count = in.u8() % 9;
	c.extra_packets = in.u8() % 8;
	int tweak = static_cast<int8_t>(in.u8());
	c.slot = in.u8() % GEV_MAX_CAMERAS;
	c.padding_x = in.u8() % 8;
	uint16_t first = in.u16();

	// Signed 64-bit arithmetic lets a negative tweak drop below zero before the clamp. Two lines
	// of 4 one-byte pixels with padding 3 give 2 * (4 + 3) = 14; a tweak of -20 makes that -6,
	// which becomes 1.
	int64_t payload = int64_t(c.height) * (int64_t(c.width) * c.bpp + c.padding_x);
	if (flags & cfg_payload_tweak)
		payload += tweak;
	c.payload_size = static_cast<uint32_t>(std::clamp<int64_t>(payload, 1, kMaxPayload));
	if (packet_size != 0) {
		// The smallest packet size that keeps a block within kMaxPackets: a payload of 100000
		// needs at least 98, giving 1021 packets. Size 0 is left alone, since data_packets treats
		// it as a single packet.
		uint32_t floor = (c.payload_size + kMaxPackets - 1) / kMaxPackets;
		packet_size = static_cast<uint16_t>(std::max<uint32_t>(packet_size, floor));
	}
	c.packet_size = packet_size;
	if (c.extended && (first & 0x8000))
		c.first_block = 0xFFFFFFFFFFFF0000ull | first;
	else
		c.first_block = first ? first : 1;
	return c;
}

GrabCommand grab_command(const SlotConfig &c)
{
	GrabCommand g;
	// Clears padding and unset fields as well, so equal configurations give identical bytes. With
	// auto_geometry the width, height and pixel format stay 0. The threshold, test drop and buffer
	// count of the configuration are not carried by this command.
	std::memset(&g, 0, sizeof g);
	if (!c.auto_geometry) {
		g.width = c.width;
		g.height = c.height;
		g.pixel_format = c.pixel_format;
	}
	g.cam_ip = kCamIp;
	g.cam_port = kStreamPort;
	g.control_port = kControlPort;
	g.host_ip = c.host_ip();
	g.payload_size = c.payload_size;
	g.packet_size = c.packet_size;
	g.resend_enabled = c.resend;
	g.packet_resend_count = c.packet_resend_count;
	g.cam_nr = c.slot;
	g.read_timeout_ms = 0;
	g.trailer_extra = c.trailer_extra;
	g.extra_packets = c.extra_packets;
	return g;
}

zqt::FrameSpec stream_spec(const SlotConfig &c)
{
	zqt::FrameSpec s;
	s.eth_src = kCamMac;
	s.eth_dst = kHostMac;
	s.ip_src = kCamIp;
	s.ip_dst = c.host_ip();
	if (c.multicast) {
		auto a = zqt::ipv4_bytes(kGroupIp);
		s.eth_dst = {0x01, 0x00, 0x5e, static_cast<uint8_t>(a[1] & 0x7F), a[2], a[3]};
	}
	s.src_port = 20202;
	s.dst_port = kStreamPort;
	// Nothing on the receive path checks it, and summing every packet is
	// a good part of a run.
	s.udp_checksum_zero = true;
	return s;
}

void begin_session(Session &s)
{
	if (hk::module_loaded())
		fail("module still loaded at the start of an input");
	hk::reset();
	s.dev = hk::add_device("eth0", kHostMac.data(), kHostIp);
	// Taken after the device is added and before the load, so that only what the module allocates
	// counts in end_session's comparison.
	s.baseline = hk::live_allocations();
	int rc = hk::load_module();
	if (rc != 0)
		fail("load_module returned %d", rc);
	hk::take_log();
}

void end_session(Session &s)
{
	for (uint8_t slot = 0; slot < GEV_MAX_CAMERAS; slot++) {
		const GrabParameter *g = grab_parameter[slot];
		if (g->block_count || g->dropped_blocks || g->device_dropped_blocks)
			trace("slot %u: blocks %u, lost blocks %u, lost packets %u, dropped %u, "
			      "device dropped %u",
			      slot, g->block_count, g->lost_blocks, g->lost_packets,
			      g->dropped_blocks, g->device_dropped_blocks);
	}
	// Ends any allocation failures the input still has armed, so that they do not reach the unload
	// or the next input.
	hk::fail_allocations(0, 0);
	int rc = hk::unload_module();
	if (rc != 0)
		fail("unload_module returned %d", rc);
	size_t live = hk::live_allocations();
	if (live != s.baseline)
		fail("%zu allocations live after unload, %zu before load", live, s.baseline);
	hk::reset();
}

uint32_t grab_state(uint8_t slot)
{
	// Indexes the table unchecked; the slot must be below GEV_MAX_CAMERAS.
	return __atomic_load_n(&queue_parameter[slot]->grab_state, __ATOMIC_ACQUIRE);
}

namespace {

void check_block(const GrabParameter *g, const ImageBuffer *b, bool delivered,
		 uint8_t slot, const char *where)
{
	// Applies to blocks still being filled too, since a copy past the payload is wrong at any
	// moment.
	if (b->max_offset > g->payload_size)
		fail("slot %u %s: a block's copies end at %u, past its %u payload bytes", slot,
		     where, b->max_offset, g->payload_size);
	if (!delivered)
		return;
	// The status and the missing count must agree: IMAGE_OK with 3 missing packets aborts, as does
	// IMAGE_INCOMPLETE with none. IMAGE_INVALID is accepted with any count.
	const bool ok = b->status == IMAGE_OK && b->missing_packets == 0;
	const bool incomplete = b->status == IMAGE_INCOMPLETE && b->missing_packets != 0;
	if (!ok && !incomplete && b->status != IMAGE_INVALID)
		fail("slot %u %s: block %llu delivered with status %u and %u packets missing",
		     slot, where, static_cast<unsigned long long>(b->block_id), b->status,
		     b->missing_packets);
	if (b->block_id == 0)
		fail("slot %u %s: a block with id 0 was delivered", slot, where);
}

} // namespace

void check_invariants(uint8_t slot, const char *where)
{
	std::string e = zqt::engine_invariant_error(slot);
	if (!e.empty())
		fail("engine invariants of slot %u %s: %s", slot, where, e.c_str());
	const GrabParameter *g = grab_parameter[slot];
	// Without a pool there are no blocks to look at, so only the engine invariants apply.
	if (!g->buffers)
		return;
	// These blocks are not delivered yet, so their status and id are not judged, only the extent
	// of their copies.
	for (const ImageBuffer *b : {g->current, g->pending, g->lookahead})
		if (b)
			check_block(g, b, false, slot, where);
	ImageDeque &ready = queue_parameter[slot]->ready_queue;
	// The lock keeps the list and its links stable during the walk.
	OsLockSpin(&ready.lock);
	for (const ImageBuffer *b = ready.head; b; b = b->link)
		check_block(g, b, true, slot, where);
	OsUnlockSpin(&ready.lock);
}

ReadyBlock peek_ready(uint8_t slot)
{
	// Copies the block rather than pointing to it, so the snapshot outlives the read that takes
	// the buffer. An empty queue leaves present false.
	ReadyBlock r;
	const GrabParameter *g = grab_parameter[slot];
	ImageDeque &ready = queue_parameter[slot]->ready_queue;
	OsLockSpin(&ready.lock);
	if (const ImageBuffer *b = ready.head) {
		r.present = true;
		r.status = b->status;
		r.size_x = b->size_x;
		r.pixel_format = b->pixel_format;
		r.padding_x = b->padding_x;
		r.payload.assign(b->payload, b->payload + g->payload_size);
	}
	OsUnlockSpin(&ready.lock);
	return r;
}

void check_idle(uint8_t slot, const char *where)
{
	const GrabParameter *g = grab_parameter[slot];
	QueueParameter *q = queue_parameter[slot];
	if (g->buffers || g->pool_buffer_count)
		fail("idle slot %u keeps a pool %s", slot, where);
	if (g->packet_offsets)
		fail("idle slot %u keeps its packet offset table %s", slot, where);
	if (deque_size(&q->clean_queue) || deque_size(&q->ready_queue))
		fail("idle slot %u has queued buffers %s", slot, where);
}

void check_slot_states(const char *where)
{
	unsigned running = 0;
	for (uint8_t s = 0; s < GEV_MAX_CAMERAS; s++) {
		uint32_t st = grab_state(s);
		if (st == GRAB_RUNNING)
			running++;
		else if (st != GRAB_IDLE)
			fail("slot %u left in state %u %s", s, st, where);
	}
	unsigned cnt = __atomic_load_n(&cam_cnt, __ATOMIC_RELAXED);
	if (cnt != running)
		fail("cam_cnt %u but %u slots running %s", cnt, running, where);
}

void check_transmitted(hk::NetDevice *dev, uint8_t slot, std::vector<Request> *out,
		       size_t limit, bool allowed)
{
	const GrabParameter *g = grab_parameter[slot];
	const FilterParameter *f = filter_parameter[slot];
	// Takes the frames off the device, so each is checked once. With allowed false, call this
	// after every packet, or frames from an earlier one are blamed on the current one.
	auto frames = hk::take_transmitted(dev);
	if (!allowed && !frames.empty())
		fail("%zu frames transmitted for a packet processed with resending off",
		     frames.size());
	for (const auto &frame : frames) {
		zqt::ResendFrame r = zqt::parse_resend_frame(frame);
		const bool extended = g->id_mode == BLOCK_ID_64;
		if (!r.error.empty())
			fail("transmitted frame does not parse: %s: %s", r.error.c_str(),
			     zqt::hex(frame).c_str());
		if (r.key != 0x42 || r.command != 0x0040)
			fail("transmitted frame is not a resend command: %s",
			     zqt::hex(frame).c_str());
		if (r.extended != extended || r.length != (extended ? 20 : 12))
			fail("resend command form does not match id mode %u: %s", g->id_mode,
			     zqt::hex(frame).c_str());
		if (!r.ip_checksum_ok || !r.udp_checksum_ok)
			fail("resend frame with a bad checksum: %s", zqt::hex(frame).c_str());
		if (r.dst_port != GVCP_PORT || r.src_port != f->control_port ||
		    r.ip_dst != kCamIp)
			fail("resend frame to the wrong place: %s", zqt::hex(frame).c_str());
		if (r.block_id == 0)
			fail("resend request for block id 0");
		// Packet id 0 may be requested only alone, as 0..0. Other ranges lie within
		// 1..packets_per_block: for a block of 10, 3..10 passes, while 0..4 and 8..11 abort.
		const bool leader = r.first_packet_id == 0 && r.last_packet_id == 0;
		if (!leader && (r.first_packet_id == 0 || r.first_packet_id > r.last_packet_id ||
				r.last_packet_id > g->packets_per_block))
			fail("resend request for packets %u..%u of a block of %u",
			     r.first_packet_id, r.last_packet_id, g->packets_per_block);
		trace("resend request block %llu packets %u..%u",
		      static_cast<unsigned long long>(r.block_id), r.first_packet_id,
		      r.last_packet_id);
		// The limit bounds only what is kept; frames beyond it are still checked.
		if (out && out->size() < limit)
			out->push_back({r.block_id, r.first_packet_id, r.last_packet_id});
	}
}

int expected_verdict(const uint8_t *p, size_t len, uint8_t id_mode, uint32_t payload_size)
{
	using zqt::get_be16;
	using zqt::get_be32;
	using zqt::get_be64;
	if (len < 8)
		return -1;
	// The first packet of a grab reads itself in the form it announces.
	if (id_mode == BLOCK_ID_UNKNOWN && (p[4] & 0x80))
		id_mode = BLOCK_ID_64;
	const size_t h = id_mode == BLOCK_ID_64 ? 20 : 8;
	if (len < h)
		return -1;
	const uint16_t status = get_be16(p);
	// An error status is passed on before the format or ids are looked at; 0x800D alone continues
	// through the checks below.
	if ((status & 0x8000) && status != 0x800D)
		return 1;
	const uint8_t format = p[4] & 0x0F;
	const uint8_t *s = p + h;
	const uint64_t block_id = id_mode == BLOCK_ID_64 ? get_be64(p + 8) : get_be16(p + 2);
	// The standard header packs the format byte and a 24-bit packet id into one word, so the top
	// byte is masked off; the extended header has a full 32-bit field.
	const uint32_t packet_id =
		id_mode == BLOCK_ID_64 ? get_be32(p + 16) : get_be32(p + 4) & 0xFFFFFF;
	switch (format) {
	case 1: {
		if (len < h + 4)
			return -1;
		const uint16_t t = get_be16(s + 2);
		// Bytes needed after the header, by payload type: an image-like leader needs 8 + 36 = 44
		// bytes in standard form and 56 in extended form.
		size_t need = zqt::is_image_like(t) ? 36 : t == 2 ? 20 : zqt::is_jpeg(t) ? 32 : 12;
		if (len < h + need)
			return -1;
		return block_id == 0 ? 1 : 0;
	}
	case 2: {
		if (len < h + 4)
			return -1;
		const uint16_t t = get_be16(s + 2);
		size_t need = (t == 0x0005 || t == 0x4001) ? 16 : t == 0x0001 ? 8 : 4;
		return len < h + need ? -1 : 0;
	}
	case 3:
	case 7:
	case 8: {
		if (format == 7) {
			if (len < h + 8)
				return -1;
			// A 48-bit offset: 16 high bits, then 32 low bits. Data running past the payload is
			// consumed, and this is decided before the zero-id test below. With a payload of 1000,
			// offset 996 and 8 data bytes end at 1004 and give 0.
			const uint64_t o = uint64_t(get_be16(s + 2)) << 32 | get_be32(s + 4);
			if (o + (len - h - 8) > payload_size)
				return 0;
		} else if (format == 8) {
			if (len < h + 16)
				return -1;
			const uint64_t o = get_be64(s + 4);
			const uint64_t m = get_be32(s);
			// Testing the offset alone first keeps o + m from wrapping, as o can be any 64-bit
			// value.
			if (o > payload_size || h + 16 + m > len || o + m > payload_size)
				return 0;
		}
		return packet_id == 0 || block_id == 0 ? 1 : 0;
	}
	default:
		return 0;
	}
}

void *user_copy(const void *src, size_t n)
{
	void *p = hk::user_alloc(n);
	// Skipped for 0 bytes because src may then be null, which memcpy does not allow.
	if (n)
		std::memcpy(p, src, n);
	return p;
}

Bytes block_payload(uint64_t block_id, size_t n)
{
	// The seed keeps the low 32 bits of the product. The multiplier is odd, so ids that differ in
	// their low 32 bits get different seeds, and data copied into the wrong block can show up.
	return zqt::pattern(n, static_cast<uint32_t>(block_id * 2654435761u + 7));
}

bool read_waits_for_start(uint8_t cam_nr, long long pos, bool first_byte_readable)
{
	// A read with any of these is expected to be refused before it waits. The range test must also
	// precede grab_state, which indexes by slot.
	if (pos != 0 || !first_byte_readable || cam_nr >= GEV_MAX_CAMERAS)
		return false;
	if (grab_state(cam_nr) != GRAB_IDLE)
		return false;
	// Aimed at the calling thread, so the read must follow at once on this same thread.
	hk::interrupt(std::this_thread::get_id());
	return true;
}

namespace {

// Every byte of the caller's buffer is either the payload byte that belongs
// at its place or what was there before the read.
void check_read_bytes(const uint8_t *buf, size_t count, uint8_t cam_nr, long r,
		      const ReadyBlock &b)
{
	const uint64_t line = uint64_t(b.size_x) * gev_decodeBytesPerPixel(b.pixel_format);
	for (size_t i = 0; i < count; i++) {
		// Must match the fill in guarded_read: the slot number first, then 0xEE. An unchanged byte
		// passes, so a copy that stops early is not reported here.
		const uint8_t before = i == 0 ? cam_nr : 0xEE;
		if (buf[i] == before)
			continue;
		uint64_t src = i;
		if (b.padding_x) {
			src = line ? (i / line) * (line + b.padding_x) + i % line : UINT64_MAX;
		}
		if (r == -EINVAL || src >= b.payload.size() || buf[i] != b.payload[src])
			fail("read (%ld) of a block with status %u wrote %#04x at byte %zu of %zu, "
			     "not the payload's byte",
			     r, b.status, buf[i], i, count);
	}
}

} // namespace

long guarded_read(hk::File *f, uint8_t cam_nr, size_t count, uint8_t flags,
		  const ReadyBlock *taken)
{
	constexpr size_t kGuard = 64;
	constexpr uint8_t kGuardByte = 0xA5;
	const long long pos = (flags & read_position) ? 1 : 0;
	const bool readable = !(flags & read_unreadable);
	auto *buf = static_cast<uint8_t *>(hk::user_alloc(count + kGuard));
	std::memset(buf, 0xEE, count);
	std::memset(buf + count, kGuardByte, kGuard);
	// The read takes its slot number from this byte, so it is set after the fill. With count 0 it
	// lands on the first guard byte, which is why the guard loop then starts at 1 and that byte is
	// compared separately.
	buf[0] = cam_nr; // read whatever count is
	if (flags & read_protect_tail)
		hk::user_protect(buf + count / 2, count - count / 2, true, false);
	if (!readable)
		hk::user_protect(buf, 1, false, true);
	// Evaluated before the read, because it both arms the interrupt and records the slot's idle
	// state at that moment.
	const bool waits = read_waits_for_start(cam_nr, pos, readable);
	long r = hk::read(f, buf, count, pos);
	for (size_t i = count ? 0 : 1; i < kGuard; i++)
		if (buf[count + i] != kGuardByte)
			fail("read of %zu bytes from slot %u wrote byte %zu past its count",
			     count, cam_nr, i);
	if (count == 0 && buf[0] != cam_nr)
		fail("read of 0 bytes from slot %u wrote its first byte", cam_nr);
	// Pass a block only for a read that will reach it: a refusal such as -ESPIPE matches none of
	// its statuses and aborts. -EFAULT is accepted for complete and incomplete blocks, as the
	// buffer's tail may be protected.
	if (taken && taken->present) {
		const bool ok = taken->status == IMAGE_OK ? r == 0 || r == -EFAULT
				: taken->status == IMAGE_INCOMPLETE ? r == -EIO || r == -EFAULT
								     : r == -EINVAL;
		if (!ok)
			fail("read of a block with status %u returned %ld", taken->status, r);
		check_read_bytes(buf, count, cam_nr, r, *taken);
	}
	hk::user_free(buf);
	trace("read slot %u count %zu flags %#x: %ld", cam_nr, count, flags, r);
	switch (r) {
	case 0:
	case -EIO:
	case -EINVAL:
	case -ESPIPE:
	case -EPIPE:
	case -EAGAIN:
	case -EFAULT:
		break;
	default:
		fail("read returned %ld", r);
	}
	// These tests encode which refusal wins: position first, then the unreadable byte, then the
	// slot range. A read at position 1 with an unreadable byte must therefore give -ESPIPE, not
	// -EINVAL.
	if (pos != 0 && r != -ESPIPE)
		fail("read at position 1 returned %ld", r);
	if (pos == 0 && !readable && r != -EINVAL)
		fail("read with an unreadable first byte returned %ld", r);
	if (pos == 0 && readable && cam_nr >= GEV_MAX_CAMERAS && r != -ESPIPE)
		fail("read of slot %u returned %ld", cam_nr, r);
	if (waits && r != -EPIPE)
		fail("read of idle slot %u interrupted in its wait returned %ld", cam_nr, r);
	return r;
}

} // namespace zqf
