/*
 * Turns raw fuzz bytes into a receive setup, runs the engine on one loaded module and aborts on
 * the first result that breaks a rule. An input runs between begin_input and end_input. The first
 * call loads the module; end_input checks that the slots are idle and the allocation count is
 * unchanged, then puts the saved records back or reloads. In between, a target can build commands
 * and frames from a SlotConfig, take user memory from a shared arena, and check queues,
 * transmitted frames and reads. The session, the record snapshot and the arena are globals without
 * locks of their own, so begin and end calls have to pair up on one thread.
 */
#include "fuzz_common.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <sys/mman.h>

#include "engine_invariants.h"
#include "qel_filter.h"
#include "qel_gev.h"
#include "qel_utils.h"
#include "slot_kernel.h"

namespace zqf {

// Ends in abort, so callers treat a failed check as final and go on without a return path. The
// flush comes first because abort need not write out buffered output.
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
	// The environment is looked up once, on the first call; setting the variable later has no
	// effect. A variable that is set but empty still turns tracing on.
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
	// The low byte is read in its own statement because the operands of | have no fixed order.
	// Bytes 34 12 therefore give 0x1234 with every compiler.
	uint16_t lo = u8();
	return static_cast<uint16_t>(lo | u8() << 8);
}

uint32_t Input::u32()
{
	uint32_t lo = u16();
	return lo | static_cast<uint32_t>(u16()) << 16;
}

// Returns a view into the input, not a copy, so it lives only as long as the input's data. Near
// the end it is shorter than asked: with 3 bytes left, a request for 10 gives 3, and callers must
// use the span's own size.
std::span<const uint8_t> Input::bytes(size_t n)
{
	size_t k = n < remaining() ? n : remaining();
	std::span<const uint8_t> s(data_ + pos_, k);
	pos_ += k;
	return s;
}

namespace {

constexpr uint32_t kPixelFormats[4] = {zqt::pixfmt::mono8, zqt::pixfmt::mono12,
				       zqt::pixfmt::mono16, zqt::pixfmt::rgb8};
// Runs parallel to kPixelFormats: both are indexed by the same two flag bits, so entries must be
// added or moved in both. mono12 takes two bytes per pixel here.
constexpr uint32_t kBpp[4] = {1, 2, 2, 3};
constexpr uint32_t kMaxPayload = 256 * 1024;
constexpr uint32_t kMaxPackets = 1024;
// A data packet never exceeds a jumbo frame.
constexpr uint32_t kMaxPacketBody = 8900;

} // namespace

uint32_t SlotConfig::data_packets() const
{
	// A packet size of zero means one packet for the whole block and also avoids the division by
	// zero. Otherwise the count is rounded up: 10 payload bytes in packets of 4 give (10 + 3) / 4
	// = 3.
	if (packet_size == 0)
		return 1;
	return (payload_size + packet_size - 1) / packet_size;
}

// Data packets count from 1. With a payload of 10 and packets of 4, id 3 starts at offset 8 and
// gets 2 bytes, and id 4 starts at 12 and gets none. Id 0 wraps to a huge offset and also gets
// none, which is why the product is taken in 64 bits. With packet size zero the id is ignored.
uint32_t SlotConfig::data_length(uint32_t id) const
{
	uint32_t len;
	if (packet_size == 0) {
		len = payload_size;
	} else {
		uint64_t off = uint64_t(id - 1) * packet_size;
		len = off >= payload_size ? 0
					  : std::min<uint32_t>(packet_size,
							       payload_size - uint32_t(off));
	}
	// The cap can make packets shorter than the configured size, so the lengths of a block need
	// not add up to payload_size.
	return std::min(len, kMaxPacketBody);
}

// The order of the reads is the input format: moving, adding or dropping one changes what existing
// inputs mean. Out-of-range values are folded or clamped instead of rejected, so any byte string
// gives a configuration.
SlotConfig decode_config(Input &in)
{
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
	// One byte cannot reach the top of the 32-bit range, so 0xFF stands for the largest count; 0
	// to 254 are taken as they are.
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

	// Padding is added per line: width 4, height 2, two bytes per pixel and padding 1 give 2 * (4
	// * 2 + 1) = 18. The sum is signed because the tweak can be as low as -128 and take a small
	// payload below zero, which the clamp then raises to 1.
	int64_t payload = int64_t(c.height) * (int64_t(c.width) * c.bpp + c.padding_x);
	if (flags & cfg_payload_tweak)
		payload += tweak;
	c.payload_size = static_cast<uint32_t>(std::clamp<int64_t>(payload, 1, kMaxPayload));
	if (packet_size != 0) {
		// Raises small packet sizes so that a block needs at most kMaxPackets packets. A payload
		// of 2049 gives a floor of (2049 + 1023) / 1024 = 3, hence 683 packets. Zero is left
		// alone, since it selects the single-packet form.
		uint32_t floor = (c.payload_size + kMaxPackets - 1) / kMaxPackets;
		packet_size = static_cast<uint16_t>(std::max<uint32_t>(packet_size, floor));
	}
	c.packet_size = packet_size;
	// With extended ids, a set top bit starts the stream just below the 64-bit limit: 0xFFFF
	// becomes all ones, so the next increment wraps. Otherwise the id is the 16-bit value, with 0
	// replaced by 1 because check_block rejects a delivered block with id 0.
	if (c.extended && (first & 0x8000))
		c.first_block = 0xFFFFFFFFFFFF0000ull | first;
	else
		c.first_block = first ? first : 1;
	return c;
}

GrabCommand grab_command(const SlotConfig &c)
{
	GrabCommand g;
	std::memset(&g, 0, sizeof g);
	// With auto_geometry the three fields keep the zeros of the memset, so the command carries no
	// geometry while the payload size is still given.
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

zqt::FrameDescription stream_frame_description(const SlotConfig &c)
{
	zqt::FrameDescription s;
	s.eth_src = kCamMac;
	s.eth_dst = kHostMac;
	s.ip_src = kCamIp;
	s.ip_dst = c.host_ip();
	if (c.multicast) {
		// An IPv4 group maps to an Ethernet address by its low 23 bits, so the top bit of the
		// second byte is dropped: 0x81 becomes 0x01.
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

namespace {

// The user memory of an input: regions handed out front to back, each on
// a 64-byte boundary and followed by at least 64 bytes that belong to no
// region (an address just past a region is outside every region), the
// mapping ending in an inaccessible page.  An input that needs more gets
// hk::user_alloc's own pages.
constexpr size_t kArenaBytes = 16u << 20;
constexpr size_t kArenaGap = 64;
uint8_t *arena = nullptr;
size_t arena_used = 0;

// Only the offset goes back. The mapping is kept for the next input, and user_mem clears each
// region as it hands it out, so old contents do not leak into a later run.
void arena_reset()
{
	arena_used = 0;
}

bool in_arena(const void *p)
{
	auto *b = static_cast<const uint8_t *>(p);
	return arena && b >= arena && b < arena + kArenaBytes;
}

} // namespace

void *user_mem(size_t n)
{
	if (!arena) {
		const size_t page = 4096;
		void *m = mmap(nullptr, kArenaBytes + page, PROT_READ | PROT_WRITE,
			       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
		if (m == MAP_FAILED)
			fail("no memory for the user memory arena");
		arena = static_cast<uint8_t *>(m);
		if (mprotect(arena + kArenaBytes, page, PROT_NONE) != 0)
			fail("mprotect of the user memory arena's guard page failed");
	}
	// Rounds up to the next 64-byte boundary. After a first region of 100 bytes arena_used is 164,
	// so the next starts at (164 + 63) / 64 * 64 = 192.
	const size_t start = (arena_used + kArenaGap - 1) / kArenaGap * kArenaGap;
	// The test of n against the whole arena comes before the sum, so a huge n cannot overflow it
	// and appear to fit.
	if (n == 0 || n > kArenaBytes || start + n + kArenaGap > kArenaBytes)
		return hk::user_alloc(n);
	uint8_t *p = arena + start;
	std::memset(p, 0, n);
	if (!hk::user_lend(p, n))
		fail("user memory at %p (%zu bytes) overlaps a region", static_cast<void *>(p), n);
	arena_used = start + n + kArenaGap;
	return p;
}

// The address decides which release call matches the allocation. Arena space is not reused until
// arena_reset, so an input that allocates and frees in a loop still moves towards the fallback.
void user_mem_free(void *p)
{
	if (in_arena(p))
		hk::user_unlend(p);
	else
		hk::user_free(p);
}

namespace {

// The four records of each slot as the load left them, and where.
struct LoadedRecords {
	GrabParameter *grab[GEV_MAX_CAMERAS];
	FilterParameter *filter[GEV_MAX_CAMERAS];
	ResendPacketParameter *resend[GEV_MAX_CAMERAS];
	QueueParameter *queue[GEV_MAX_CAMERAS];
	GrabParameter grab_bytes[GEV_MAX_CAMERAS];
	FilterParameter filter_bytes[GEV_MAX_CAMERAS];
	ResendPacketParameter resend_bytes[GEV_MAX_CAMERAS];
	QueueParameter queue_bytes[GEV_MAX_CAMERAS];
};

Session the_session;
bool session_open = false;
unsigned inputs_since_load = 0;
LoadedRecords *loaded_records = nullptr;

// Copies the records as raw bytes, including the pointers in them. Such a copy can be written back
// only while the records are still at the saved addresses, which records_moved tests. The buffer
// is allocated once and overwritten by later snapshots.
void snapshot_records()
{
	if (!loaded_records)
		loaded_records = new LoadedRecords;
	LoadedRecords &r = *loaded_records;
	for (unsigned i = 0; i < GEV_MAX_CAMERAS; i++) {
		r.grab[i] = grab_parameter[i];
		r.filter[i] = filter_parameter[i];
		r.resend[i] = resend_packet_parameter[i];
		r.queue[i] = queue_parameter[i];
		std::memcpy(&r.grab_bytes[i], grab_parameter[i], sizeof(GrabParameter));
		std::memcpy(&r.filter_bytes[i], filter_parameter[i], sizeof(FilterParameter));
		std::memcpy(&r.resend_bytes[i], resend_packet_parameter[i],
			    sizeof(ResendPacketParameter));
		std::memcpy(&r.queue_bytes[i], queue_parameter[i], sizeof(QueueParameter));
	}
}

bool records_moved()
{
	const LoadedRecords &r = *loaded_records;
	for (unsigned i = 0; i < GEV_MAX_CAMERAS; i++)
		if (r.grab[i] != grab_parameter[i] || r.filter[i] != filter_parameter[i] ||
		    r.resend[i] != resend_packet_parameter[i] || r.queue[i] != queue_parameter[i])
			return true;
	return false;
}

void restore_records()
{
	const LoadedRecords &r = *loaded_records;
	for (unsigned i = 0; i < GEV_MAX_CAMERAS; i++) {
		std::memcpy(grab_parameter[i], &r.grab_bytes[i], sizeof(GrabParameter));
		std::memcpy(filter_parameter[i], &r.filter_bytes[i], sizeof(FilterParameter));
		std::memcpy(resend_packet_parameter[i], &r.resend_bytes[i],
			    sizeof(ResendPacketParameter));
		std::memcpy(queue_parameter[i], &r.queue_bytes[i], sizeof(QueueParameter));
	}
}

// The order matters: the reset comes first because it would undo the timer mode and the device.
// The baseline is counted after the device is added and before the module loads, so that unload
// can demand exactly that count again. The snapshot needs the records the load created.
void load(Session &s)
{
	if (hk::module_loaded())
		fail("module loaded before the session's load");
	hk::reset();
	// Reproducible: no timer runs by itself, and time stands still.
	hk::set_timers_manual(true);
	arena_reset();
	s.dev = hk::add_device("eth0", kHostMac.data(), kHostIp);
	s.baseline = hk::live_allocations();
	int rc = hk::load_module();
	if (rc != 0)
		fail("load_module returned %d", rc);
	s.loaded = hk::live_allocations();
	hk::take_log();
	snapshot_records();
	inputs_since_load = 0;
}

// The live count must match the baseline exactly; fewer allocations than before the load are as
// much an error as more.
void unload(Session &s, const char *when)
{
	hk::fail_allocations(0, 0);
	int rc = hk::unload_module();
	if (rc != 0)
		fail("unload_module %s returned %d", when, rc);
	size_t live = hk::live_allocations();
	if (live != s.baseline)
		fail("%zu allocations live after the unload %s, %zu before the load", live, when,
		     s.baseline);
	hk::reset();
}

void unload_at_exit()
{
	// A target may have left the module unloaded, in which case there is nothing to check at exit.
	if (session_open && hk::module_loaded())
		unload(the_session, "at exit");
}

} // namespace

Session &begin_input()
{
	if (!session_open) {
		load(the_session);
		session_open = true;
		std::atexit(unload_at_exit);
	}
	return the_session;
}

// For a target that has reloaded the module itself. The new load must own as many allocations as
// the first, and the new snapshot lets end_input restore these records instead of seeing them as
// moved. The count towards the periodic reload goes on.
void note_reload(Session &s)
{
	size_t live = hk::live_allocations();
	if (live != s.loaded)
		fail("%zu allocations live after a reload, %zu after the first load", live,
		     s.loaded);
	snapshot_records();
}

void end_input(Session &s)
{
	// Runs before the checks and the restore, since restoring the records overwrites these
	// counters. The null test is needed because the module has not yet been confirmed as loaded.
	for (uint8_t slot = 0; slot < GEV_MAX_CAMERAS; slot++) {
		const GrabParameter *g = grab_parameter[slot];
		if (g && (g->block_count || g->dropped_blocks || g->device_dropped_blocks))
			trace("slot %u: blocks %u, lost blocks %u, lost packets %u, dropped %u, "
			      "device dropped %u",
			      slot, g->block_count, g->lost_blocks, g->lost_packets,
			      g->dropped_blocks, g->device_dropped_blocks);
	}
	hk::fail_allocations(0, 0);
	if (!hk::module_loaded())
		fail("module not loaded at the end of an input");
	const char *where = "at the end of an input";
	check_slot_states(where);
	for (uint8_t slot = 0; slot < GEV_MAX_CAMERAS; slot++) {
		check_idle(slot, where);
		if (const char *busy = zqf_slot_kernel_busy(slot))
			fail("slot %u %s: %s", slot, where, busy);
		const GrabParameter *g = grab_parameter[slot];
		// These links are set up with the records, so an input that changes one has written over a
		// GrabParameter. They are compared before the restore would put them back.
		if (g->queue != queue_parameter[slot] || g->resend != resend_packet_parameter[slot] ||
		    g->time_stats != &filter_parameter[slot]->time_stats)
			fail("slot %u %s: the GrabParameter's links to the other records changed",
			     slot, where);
	}
	size_t live = hk::live_allocations();
	if (live != s.loaded)
		fail("%zu allocations live %s, %zu after the load", live, where, s.loaded);
	// What a reset cannot put back: records of a load made by the input.
	if (records_moved() || ++inputs_since_load >= kReloadEvery) {
		// The arguments are evaluated before unload runs, so records_moved still looks at live
		// records here.
		unload(s, records_moved() ? "after an input that reloaded" : "of the periodic reload");
		load(s);
		return;
	}
	// Valid only because the branch above has handled moved records: the saved bytes go to the
	// current addresses and hold pointers between them.
	restore_records();
	// Files still open make this abort: the unload would have failed.
	hk::reset_keeping_module();
	// Set again after the reset, as load does, so the next input starts with the same timers, an
	// empty arena and the device up.
	hk::set_timers_manual(true);
	arena_reset();
	hk::set_device_up(s.dev, true);
}

uint32_t grab_state(uint8_t slot)
{
	return __atomic_load_n(&queue_parameter[slot]->grab_state, __ATOMIC_ACQUIRE);
}

namespace {

// Blocks still held by the engine are checked only for copies past the payload. A delivered one
// must also have a status that agrees with its count: IMAGE_OK with 0 missing, IMAGE_INCOMPLETE
// with at least 1, or IMAGE_INVALID with any number.
void check_block(const GrabParameter *g, const ImageBuffer *b, bool delivered,
		 uint8_t slot, const char *where)
{
	if (b->max_offset > g->payload_size)
		fail("slot %u %s: a block's copies end at %u, past its %u payload bytes", slot,
		     where, b->max_offset, g->payload_size);
	if (!delivered)
		return;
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

namespace {

constexpr size_t kMaxCheckedPool = 64;

// Walks a deque (its lock held) as engine_invariant_error does and counts
// where each pool buffer is; false on the first violation.
bool walk_deque(const ImageDeque &d, const ImageBuffer *pool, size_t pool_n, size_t bound,
		uint8_t *places, const GrabParameter *g, bool ready)
{
	const ImageBuffer *last = nullptr;
	size_t n = 0;
	for (const ImageBuffer *e = d.head; e; e = e->link) {
		// The bound ends the walk on a list that loops back on itself. It also keeps the 8-bit
		// counters from wrapping, as a deque adds at most 65 in a pool of 64.
		if (n == bound)
			return false;
		if (!pool || e < pool || e >= pool + pool_n)
			return false;
		places[e - pool]++;
		if (ready && e->missing_packets > g->packets_per_block)
			return false;
		last = e;
		n++;
	}
	// An empty deque has both ends null and a count of 0. Otherwise the rear must be the last
	// element reached and must link to nothing, or the next append would lose or revive buffers.
	if (n != d.element_count || (d.head == nullptr) != (d.rear == nullptr))
		return false;
	return last == d.rear && !(d.rear && d.rear->link);
}

// Exactly the conditions of zqt::engine_invariant_error (without readers
// holding buffers), without building its message: that runs after every
// packet, and the message is made only when a condition fails.
bool engine_consistent(uint8_t slot)
{
	const GrabParameter *g = grab_parameter[slot];
	QueueParameter *q = queue_parameter[slot];
	if (!g || !q)
		return false;
	const size_t pool_n = g->pool_buffer_count ? g->pool_buffer_count : g->buffer_count;
	const ImageBuffer *pool = g->buffers;
	// The counters have a fixed size, so a larger pool goes to the full check instead.
	if (pool && pool_n > kMaxCheckedPool)
		return zqt::engine_invariant_error(slot).empty();
	const size_t bound = pool ? pool_n + 1 : 1;
	uint8_t places[kMaxCheckedPool] = {};
	// Both locks are held across the two walks and the reading of the roles, so that a buffer
	// moving between them is not counted twice or missed. They are released in reverse order.
	OsLockSpin(&q->clean_queue.lock);
	OsLockSpin(&q->ready_queue.lock);
	bool ok = walk_deque(q->clean_queue, pool, pool_n, bound, places, g, false) &&
		  walk_deque(q->ready_queue, pool, pool_n, bound, places, g, true);
	const ImageBuffer *roles[3] = {g->current, g->pending, g->lookahead};
	OsUnlockSpin(&q->ready_queue.lock);
	OsUnlockSpin(&q->clean_queue.lock);
	if (!ok || !pool)
		return ok;
	for (const ImageBuffer *b : roles) {
		if (!b)
			continue;
		if (b < pool || b >= pool + pool_n || b->missing_packets > g->packets_per_block)
			return false;
		places[b - pool]++;
	}
	// Each pool buffer must be in exactly one place: clean, ready, or one of the three roles. A 0
	// means a lost buffer, and a 2 means one that two owners could fill at once.
	for (size_t i = 0; i < pool_n; i++)
		if (places[i] != 1)
			return false;
	// Two different buffers collecting the same block id would split its packets between them.
	for (int r = 0; r < 3; r++)
		for (int o = r + 1; o < 3; o++)
			if (roles[r] && roles[o] && roles[r] != roles[o] &&
			    roles[r]->block_id == roles[o]->block_id)
				return false;
	return true;
}

} // namespace

void check_invariants(uint8_t slot, const char *where,
		      const std::vector<const ImageBuffer *> &held)
{
	// The full check now and then as well: it is the reference, and the
	// quick one must never pass what it fails.  The quick one knows no
	// lent buffers.
	static unsigned calls;
	// With lent buffers the quick check would find them in no place and fail, so it is skipped and
	// counted as passed; the full check then always runs. Otherwise the full one runs when the
	// quick one fails and on every 64th pass, counted over all slots.
	const bool quick_ok = held.empty() ? engine_consistent(slot) : true;
	if (!held.empty() || !quick_ok || ++calls % 64 == 0) {
		std::string e = zqt::engine_invariant_error(slot, held);
		if (!e.empty())
			fail("engine invariants of slot %u %s: %s", slot, where, e.c_str());
		if (!quick_ok)
			fail("engine invariants of slot %u %s: the quick check failed, the full "
			     "one passed", slot, where);
	}
	const GrabParameter *g = grab_parameter[slot];
	if (!g->buffers)
		return;
	for (const ImageBuffer *b : {g->current, g->pending, g->lookahead})
		if (b)
			check_block(g, b, false, slot, where);
	ImageDeque &ready = queue_parameter[slot]->ready_queue;
	OsLockSpin(&ready.lock);
	for (const ImageBuffer *b = ready.head; b; b = b->link)
		check_block(g, b, true, slot, where);
	OsUnlockSpin(&ready.lock);
}

// Copies the head block under the lock without removing it, so the result can still be compared
// after a read has taken the block. On an empty queue nothing is filled in.
ReadyBlock peek_ready(uint8_t slot)
{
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

// Does not look at grab_state, so the caller must know that the slot is meant to be idle.
void check_idle(uint8_t slot, const char *where)
{
	const GrabParameter *g = grab_parameter[slot];
	QueueParameter *q = queue_parameter[slot];
	if (g->buffers || g->pool_buffer_count)
		fail("idle slot %u keeps a pool %s", slot, where);
	if (g->packet_offsets)
		fail("idle slot %u keeps its packet offset table %s", slot, where);
	// The fields themselves, not deque_size: the targets run one thread,
	// and a lock left held shows in zqf_slot_kernel_busy at the end of the
	// input.  This runs for every slot after every command.
	for (const ImageDeque *d : {&q->clean_queue, &q->ready_queue})
		if (d->element_count || d->head || d->rear)
			fail("idle slot %u has queued buffers %s", slot, where);
}

// Any state besides running and idle is a failure, so call this only where no start or stop is
// half done. The global count must equal the number of running slots.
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
	auto frames = hk::take_transmitted(dev);
	// With resending off, even a well-formed request is an error.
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
		// Packet 0 may be asked for only by itself, as 0..0. Other ranges must be ordered and lie
		// within 1..packets_per_block: for a block of 5, 2..5 passes, while 0..3 and 4..6 fail.
		const bool leader = r.first_packet_id == 0 && r.last_packet_id == 0;
		if (!leader && (r.first_packet_id == 0 || r.first_packet_id > r.last_packet_id ||
				r.last_packet_id > g->packets_per_block))
			fail("resend request for packets %u..%u of a block of %u",
			     r.first_packet_id, r.last_packet_id, g->packets_per_block);
		trace("resend request block %llu packets %u..%u",
		      static_cast<unsigned long long>(r.block_id), r.first_packet_id,
		      r.last_packet_id);
		// The limit only bounds what is collected; frames beyond it have still been checked. A
		// null out means check only.
		if (out && out->size() < limit)
			out->push_back({r.block_id, r.first_packet_id, r.last_packet_id});
	}
}

// A second, independent reading of the packet to compare the engine's verdict with. It gives -1
// when the header or the part its format needs is cut short, 1 for an error status or a zero id
// where one is not allowed, and 0 otherwise, also for other formats. Length comes first: a packet
// shorter than its header gives -1 whatever its status.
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
	if ((status & 0x8000) && status != 0x800D)
		return 1;
	const uint8_t format = p[4] & 0x0F;
	const uint8_t *s = p + h;
	const uint64_t block_id = id_mode == BLOCK_ID_64 ? get_be64(p + 8) : get_be16(p + 2);
	// In the short form the id shares a word with the format byte, so the mask removes that byte:
	// 03 00 00 05 gives packet 5.
	const uint32_t packet_id =
		id_mode == BLOCK_ID_64 ? get_be32(p + 16) : get_be32(p + 4) & 0xFFFFFF;
	switch (format) {
	case 1: {
		if (len < h + 4)
			return -1;
		const uint16_t t = get_be16(s + 2);
		// The size needed depends on the payload type, which the check above made readable. An
		// image-like leader with the 8-byte header needs 8 + 36 = 44 bytes.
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
			// The 48-bit offset comes in two pieces, high 16 bits first. Data of 100 bytes at
			// offset 950 ends at 1050; with a payload of 1000 that gives 0, even when an id is
			// zero, because this test comes before the id test.
			const uint64_t o = uint64_t(get_be16(s + 2)) << 32 | get_be32(s + 4);
			if (o + (len - h - 8) > payload_size)
				return 0;
		} else if (format == 8) {
			if (len < h + 16)
				return -1;
			const uint64_t o = get_be64(s + 4);
			const uint64_t m = get_be32(s);
			// The offset is compared by itself first, so a value near the 64-bit limit cannot wrap
			// in the later sum and seem to fit.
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
	void *p = user_mem(n);
	// A zero-length copy may come with a null source, which memcpy must not be given.
	if (n)
		std::memcpy(p, src, n);
	return p;
}

Bytes block_payload(uint64_t block_id, size_t n)
{
	// The seed depends on the block id alone, so a checker can ask for the same bytes again. The
	// multiplier is odd, so ids that differ in their low 32 bits get different seeds.
	return zqt::pattern(n, static_cast<uint32_t>(block_id * 2654435761u + 7));
}

// Predicts whether the read will wait for a grab to start, and if so posts an interrupt to this
// thread beforehand. The targets run one thread, so nothing else could end that wait. Call it
// right before the read, on the same thread.
bool read_waits_for_start(uint8_t cam_nr, long long pos, bool first_byte_readable)
{
	if (pos != 0 || !first_byte_readable || cam_nr >= GEV_MAX_CAMERAS)
		return false;
	if (grab_state(cam_nr) != GRAB_IDLE)
		return false;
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
		const uint8_t before = i == 0 ? cam_nr : 0xEE;
		// An untouched byte passes, and so does a payload byte that happens to equal the old
		// value; the two cannot be told apart.
		if (buf[i] == before)
			continue;
		uint64_t src = i;
		if (b.padding_x) {
			// Maps a packed output byte to its place in the padded payload. With 4-byte lines and
			// padding 2, output byte 5 comes from 5 / 4 * 6 + 5 % 4 = 7. A line length of 0 has no
			// valid source, so any changed byte then fails.
			src = line ? (i / line) * (line + b.padding_x) + i % line : UINT64_MAX;
		}
		if (r == -EINVAL || src >= b.payload.size() || buf[i] != b.payload[src])
			fail("read (%ld) of a block with status %u wrote %#04x at byte %zu of %zu, "
			     "not the payload's byte",
			     r, b.status, buf[i], i, count);
	}
}

} // namespace

// Reads into a buffer with guard bytes behind it and checks both the result and each byte written.
// Pass taken only when the read gets as far as that block: with a present block, results such as
// -ESPIPE count as failures.
long guarded_read(hk::File *f, uint8_t cam_nr, size_t count, uint8_t flags,
		  const ReadyBlock *taken)
{
	constexpr size_t kGuard = 64;
	constexpr uint8_t kGuardByte = 0xA5;
	const long long pos = (flags & read_position) ? 1 : 0;
	const bool readable = !(flags & read_unreadable);
	auto *buf = static_cast<uint8_t *>(user_mem(count + kGuard));
	std::memset(buf, 0xEE, count);
	std::memset(buf + count, kGuardByte, kGuard);
	buf[0] = cam_nr; // read whatever count is
	if (flags & read_protect_tail)
		hk::user_protect(buf + count / 2, count - count / 2, true, false);
	if (!readable)
		hk::user_protect(buf, 1, false, true);
	const bool waits = read_waits_for_start(cam_nr, pos, readable);
	long r = hk::read(f, buf, count, pos);
	// With count 0 the slot number sits in the first guard byte, so the scan starts at 1 and the
	// test below covers that byte.
	for (size_t i = count ? 0 : 1; i < kGuard; i++)
		if (buf[count + i] != kGuardByte)
			fail("read of %zu bytes from slot %u wrote byte %zu past its count",
			     count, cam_nr, i);
	if (count == 0 && buf[0] != cam_nr)
		fail("read of 0 bytes from slot %u wrote its first byte", cam_nr);
	if (taken && taken->present) {
		// A fault while copying is accepted for a good or an incomplete block, since the tail may
		// be protected. Any other status must give -EINVAL and, by check_read_bytes, leave the
		// buffer unchanged.
		const bool ok = taken->status == IMAGE_OK ? r == 0 || r == -EFAULT
				: taken->status == IMAGE_INCOMPLETE ? r == -EIO || r == -EFAULT
								     : r == -EINVAL;
		if (!ok)
			fail("read of a block with status %u returned %ld", taken->status, r);
		check_read_bytes(buf, count, cam_nr, r, *taken);
	}
	user_mem_free(buf);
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
	// These tests follow the order in which a read must refuse: position first, then an unreadable
	// slot byte, then a slot out of range, and last the interrupted wait. Each later test applies
	// only when the earlier reasons are absent.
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
