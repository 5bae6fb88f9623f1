// Packet target: the GVSP reading code alone.  A slot prepared as the start
// command prepares it (zqt::prepare_slot, configured from the input's first
// bytes) gets raw packets through gev_process in softirq context under its
// queue lock, each packet's bytes in a heap buffer of exactly their length
// so that any read past them is caught.  The engine invariants are checked
// after every packet; after the slot's release only the module's own
// allocations are live (end_input).
#include <cstring>
#include <utility>

#include <sanitizer/asan_interface.h>
#include <sys/mman.h>

#include "fuzz_common.h"
#include "packet_feed.h"
#include "qel_filter.h"
#include "qel_gev.h"
#include "qel_utils.h"
#include "slot_fixture.h"

namespace zqf {
namespace {

// One operation byte can feed up to 64 packets through pk_repeat, so the length of the input alone
// does not limit the work; exhausted() compares the packet count with this.
constexpr unsigned kMaxPackets = 20000;

// What a packet may change: kinds of packet that must leave the engine as
// it was (the id mode aside, which the first packet may teach), and short
// ones, which must change no buffer.
enum class Leaves { maybe_anything, buffers, everything };

// The default promises nothing, so a packet that classify cannot rule out gets no before-and-after
// comparison. The text in why ends up in the failure message.
struct Classified {
	Leaves leaves = Leaves::maybe_anything;
	const char *why = "";
	bool sets_variable_size = false; // a GenDC packet sets it first
};

// Predicts from the bytes and the engine's present state what a packet is allowed to change. The
// first test that matches decides, and each length test stands ahead of the reads it covers. It
// has to run before the packet is fed, because it looks at the id mode, the size kind and the
// packet maps as the packet will find them.
Classified classify(const uint8_t *p, size_t len, const GrabParameter &g)
{
	using zqt::get_be16;
	using zqt::get_be32;
	using zqt::get_be64;
	Classified c;
	auto leaves = [&](Leaves l, const char *why) {
		c.leaves = l;
		c.why = why;
		return c;
	};
	if (len < 8)
		return leaves(Leaves::buffers, "shorter than a header");
	const uint16_t status = get_be16(p);
	// 0x800D is the one status with the top bit set that goes on to the further tests.
	if ((status & 0x8000) && status != 0x800D)
		return leaves(Leaves::everything, "an error status");
	const uint8_t format = p[4] & 0x0F;
	// Formats 1, 2, 3, 7 and 8 remain after this test.
	if (format == 0 || (format >= 4 && format <= 6) || format >= 9)
		return leaves(Leaves::everything, "a format without processing");
	uint8_t mode = g.id_mode;
	// Only while the mode is unknown does the packet's own 0x80 bit choose the header form. Once
	// the mode is known the bit is ignored here, and a packet carrying it may still be read with
	// an 8-byte header.
	if (mode == BLOCK_ID_UNKNOWN)
		mode = (p[4] & 0x80) ? BLOCK_ID_64 : BLOCK_ID_16;
	const size_t h = mode == BLOCK_ID_64 ? 20 : 8;
	if (len < h)
		return leaves(Leaves::buffers, "shorter than its header");
	const uint8_t *s = p + h;
	const uint64_t block_id = mode == BLOCK_ID_64 ? get_be64(p + 8) : get_be16(p + 2);
	// The mask applies to the short form alone, where the id shares its 32-bit word with the
	// format byte.
	uint32_t n = mode == BLOCK_ID_64 ? get_be32(p + 16) : get_be32(p + 4) & 0xFFFFFF;
	if (format == 1 || format == 2) {
		if (len < h + 4)
			return leaves(Leaves::buffers, "a short leader or trailer");
		const uint16_t t = get_be16(s + 2);
		// Body bytes needed after the header, by payload type. An image leader behind a 20-byte
		// header needs 20 + 36 = 56 bytes, so one of 55 is short.
		size_t need = format == 1 ? (zqt::is_image_like(t) ? 36
					     : t == 2		   ? 20
					     : zqt::is_jpeg(t)	   ? 32
								   : 12)
					  : ((t == 0x0005 || t == 0x4001) ? 16 : t == 0x0001 ? 8 : 4);
		if (len < h + need)
			return leaves(Leaves::buffers, "a short leader or trailer");
		// Tested after the lengths, so a short leader of block 0 is held only to the weaker rule
		// for buffers.
		if (block_id == 0)
			return leaves(Leaves::everything, "a leader or trailer of block 0");
		return c;
	}
	uint8_t variable = g.variable_size;
	if (format == 7) {
		if (len < h + 8)
			return leaves(Leaves::buffers, "a short multi-part packet");
		// The offset has 48 bits, 16 high and 32 low, so adding a packet length cannot overflow 64
		// bits.
		const uint64_t o = uint64_t(get_be16(s + 2)) << 32 | get_be32(s + 4);
		// Data may end exactly at the payload size: with a payload of 1000 and offset 990, 10
		// bytes fit and 11 do not.
		if (o + (len - h - 8) > g.payload_size)
			return leaves(Leaves::everything, "multi-part data past the payload");
	} else if (format == 8) {
		if (len < h + 16)
			return leaves(Leaves::buffers, "a short GenDC packet");
		const uint64_t o = get_be64(s + 4);
		const uint64_t m = get_be32(s);
		// The offset is tested alone first. A value near 2^64 could otherwise wrap in o + m and
		// look like a small one.
		if (o > g.payload_size || h + 16 + m > len || o + m > g.payload_size)
			return leaves(Leaves::everything, "GenDC data past the payload or packet");
		// Set ahead of the id and duplicate tests below, so the size kind may change even when the
		// packet is then refused for one of those reasons.
		c.sets_variable_size = true;
		// Both conditions must hold: 0x50 gives 1, while 0x40 and 0x10 each give 0.
		variable = (s[12] >= 0x40 && (s[12] & 0x10)) ? 1 : 0;
	}
	if (n == 0 || block_id == 0)
		return leaves(Leaves::everything, "a payload packet of packet or block id 0");
	// In a variable-size block a higher id falls on the last map entry: with 10 packets per block,
	// id 14 is looked up as 10. A block of no packets is left out first, since n - 1 would then
	// index before the map.
	if (n > g.packets_per_block) {
		if (!variable || g.packets_per_block == 0)
			return leaves(Leaves::everything, "a packet id past a fixed-size block");
		n = g.packets_per_block;
	}
	const ImageBuffer *b = nullptr;
	for (const ImageBuffer *r : {g.pending, g.current, g.lookahead})
		if (!b && r && r->block_id == block_id)
			b = r;
	// Packet ids count from 1 and map entries from 0. The tests above have brought n into 1 to
	// packets_per_block.
	if (b && b->packet_map[n - 1] == PACKET_RECEIVED)
		return leaves(Leaves::everything, "a duplicate");
	return c;
}

// The engine state a packet works on, byte for byte (payload contents
// aside).  Fixed arrays and memcpy: it is taken twice for most packets.
struct EngineState {
	alignas(GrabParameter) uint8_t g[sizeof(GrabParameter)];
	bool has[3];
	alignas(ImageBuffer) uint8_t roles[3][sizeof(ImageBuffer)];
	Bytes maps[3]; // each role's packet map, sized once per slot
	uint32_t clean = 0;
	uint32_t ready = 0;
};

void capture(uint8_t slot, EngineState &e)
{
	const GrabParameter *g = grab_parameter[slot];
	std::memcpy(e.g, g, sizeof *g);
	const ImageBuffer *roles[3] = {g->current, g->pending, g->lookahead};
	for (int i = 0; i < 3; i++) {
		e.has[i] = roles[i] != nullptr;
		if (!roles[i])
			continue;
		std::memcpy(e.roles[i], roles[i], sizeof(ImageBuffer));
		if (e.maps[i].size() != g->packets_per_block)
			e.maps[i].resize(g->packets_per_block);
		if (g->packets_per_block)
			std::memcpy(e.maps[i].data(), roles[i]->packet_map, g->packets_per_block);
	}
	// One thread: the counts as they stand (a lock left held shows at the
	// end of the input).
	e.clean = queue_parameter[slot]->clean_queue.element_count;
	e.ready = queue_parameter[slot]->ready_queue.element_count;
}

bool same_role(const EngineState &a, const EngineState &b, int i)
{
	if (a.has[i] != b.has[i])
		return false;
	return !a.has[i] || (std::memcmp(a.roles[i], b.roles[i], sizeof(ImageBuffer)) == 0 &&
			     a.maps[i] == b.maps[i]);
}

void check_unchanged(uint8_t slot, EngineState &before, const Classified &c, const Bytes &p)
{
	const GrabParameter *g = grab_parameter[slot];
	static EngineState after;
	capture(slot, after);
	auto *bg = reinterpret_cast<GrabParameter *>(before.g);
	// The first packet may teach the id mode, a GenDC packet the size kind.
	if (bg->id_mode == BLOCK_ID_UNKNOWN) {
		bg->id_mode = g->id_mode;
		bg->header_size = g->header_size;
		bg->block_id_mask = g->block_id_mask;
	}
	if (c.sets_variable_size)
		bg->variable_size = g->variable_size;
	bool same_buffers = before.clean == after.clean && before.ready == after.ready;
	for (int i = 0; i < 3; i++)
		same_buffers = same_buffers && same_role(before, after, i);
	// The role pointers are compared with the rest of the GrabParameter.
	if (c.leaves == Leaves::buffers) {
		same_buffers = same_buffers &&
			       bg->current == g->current && bg->pending == g->pending &&
			       bg->lookahead == g->lookahead;
		if (!same_buffers)
			fail("%s changed a buffer: %s", c.why, zqt::hex(p).c_str());
		return;
	}
	if (!same_buffers || std::memcmp(before.g, after.g, sizeof before.g) != 0)
		fail("%s changed the engine's state: %s", c.why, zqt::hex(p).c_str());
}

// The bytes of a packet as gev_process sees them: they end where an
// inaccessible page begins, so a read past them faults, with or without
// AddressSanitizer, which also has the bytes before them poisoned.  One
// mapping for the process.
class PacketBytes {
public:
	const uint8_t *place(const Bytes &p)
	{
		if (!base_) {
			void *m = mmap(nullptr, kCap + kPage, PROT_READ | PROT_WRITE,
				       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
			if (m == MAP_FAILED)
				fail("no memory for the packet buffer");
			base_ = static_cast<uint8_t *>(m);
			if (mprotect(base_ + kCap, kPage, PROT_NONE) != 0)
				fail("mprotect of the packet buffer's guard page failed");
		}
		if (p.size() > kCap)
			fail("a packet of %zu bytes", p.size());
		uint8_t *start = base_ + kCap - p.size();
		ASAN_UNPOISON_MEMORY_REGION(base_, kCap);
		ASAN_POISON_MEMORY_REGION(base_, kCap - p.size());
		if (!p.empty())
			std::memcpy(start, p.data(), p.size());
		return start;
	}

private:
	static constexpr size_t kPage = 4096;
	static constexpr size_t kCap = 3 * kPage; // a packet is at most 8999 bytes
	uint8_t *base_ = nullptr;
};

class PacketRun {
public:
	PacketRun(const SlotConfig &c, Session &s)
		: cfg_(c), dev_(s.dev), frame_description_(stream_frame_description(c))
	{
	}

	void prepare();
	void step(Input &in);
	void release();
	bool exhausted() const { return packets_ >= kMaxPackets; }

private:
	void feed(const Bytes &gvsp, uint8_t flags);
	void bump_packet_id(Bytes &p) const;
	void reader();
	void setting(Input &in);

	SlotConfig cfg_;
	hk::NetDevice *dev_;
	zqt::FrameDescription frame_description_;
	// The last packet given by pk_packet, as altered since. It is empty before the first one, and
	// a repeat then feeds empty packets.
	Bytes last_;
	unsigned packets_ = 0;
};

void PacketRun::prepare()
{
	GrabParameter *g = grab_parameter[cfg_.slot];
	g->buffer_count = cfg_.buffer_count;
	if (zqt::prepare_slot(cfg_.slot, grab_command(cfg_)) != 0)
		fail("prepare_slot failed");
	// Set after prepare_slot, as the stream target sends these settings after its start command.
	g->resend_threshold = cfg_.resend_threshold;
	g->test_drop_first = cfg_.test_drop_first;
	g->test_drop_count = cfg_.test_drop_count;
	check_invariants(cfg_.slot, "after the slot was prepared");
}

void PacketRun::release()
{
	zqt::release_slot(cfg_.slot);
	check_idle(cfg_.slot, "after the release");
	check_invariants(cfg_.slot, "after the release");
	hk::take_log();
}

void PacketRun::feed(const Bytes &gvsp, uint8_t flags)
{
	zqt::FrameDescription s = frame_description_;
	s.ip_id = static_cast<uint16_t>(packets_ + 1);
	// The socket buffer gives the resend command its addresses, nothing
	// else: its headers only (the command's lengths are its own).
	Bytes frame = zqt::make_frame(s, {});
	struct sk_buff *skb = hk::build_rx_skb(dev_, frame.data(), frame.size(), frame.size());
	if (!skb)
		fail("no socket buffer for a packet of %zu bytes", gvsp.size());
	// Exactly the packet's bytes: the engine must not read beyond them.
	static PacketBytes packet_bytes;
	const uint8_t *bytes = packet_bytes.place(gvsp);
	if (flags & pkf_device_down)
		hk::set_device_up(dev_, false);
	if (flags & pkf_fail_alloc)
		hk::fail_allocations(0, 1);
	const GrabParameter *g = grab_parameter[cfg_.slot];
	const bool resend_on = g->resend_enabled != 0;
	const Classified kind = classify(gvsp.data(), gvsp.size(), *g);
	static EngineState before;
	if (kind.leaves != Leaves::maybe_anything)
		capture(cfg_.slot, before);
	uint32_t rc;
	{
		hk::SoftirqScope softirq;
		rc = zqf_feed(cfg_.slot, skb, bytes, gvsp.size());
	}
	hk::fail_allocations(0, 0);
	hk::set_device_up(dev_, true);
	hk::free_skb(skb);
	packets_++;
	if (rc > 1)
		fail("gev_process returned %u", rc);
	const int want = expected_verdict(gvsp.data(), gvsp.size(), g->id_mode, g->payload_size);
	if (want >= 0 && rc != uint32_t(want))
		fail("gev_process returned %u for a packet it must %s: %s", rc,
		     want ? "pass on" : "consume", zqt::hex(gvsp).c_str());
	if (kind.leaves != Leaves::maybe_anything)
		check_unchanged(cfg_.slot, before, kind, gvsp);
	check_invariants(cfg_.slot, "after a packet");
	check_transmitted(dev_, cfg_.slot, nullptr, 0, resend_on);
	auto log = hk::take_log();
	if (!log.empty())
		fail("the packet path logged: %s", log.front().text.c_str());
}

// The next packet id in the packet's own header form.
void PacketRun::bump_packet_id(Bytes &p) const
{
	// Follows the packet's own bit and not the engine's id mode. A packet of under 8 bytes has no
	// id and stays as it is.
	if (p.size() >= 20 && (p[4] & 0x80))
		zqt::put_be32(p, 16, zqt::get_be32(&p[16]) + 1);
	else if (p.size() >= 8)
		zqt::put_be24(p, 5, zqt::get_be24(&p[5]) + 1);
}

// Stands in for a user's read: the ready buffers go back to the clean queue, oldest first, without
// their contents being looked at.
void PacketRun::reader()
{
	QueueParameter *q = queue_parameter[cfg_.slot];
	ImageBuffer *b;
	while ((b = deque_pop_front(&q->ready_queue)) != nullptr)
		deque_push_back(&q->clean_queue, b);
	check_invariants(cfg_.slot, "after a reader");
}

void PacketRun::setting(Input &in)
{
	GrabParameter *g = grab_parameter[cfg_.slot];
	uint8_t which = in.u8() % 3;
	uint8_t v1 = in.u8();
	uint8_t v2 = in.u8();
	// As the commands store them: single fields, no lock.
	if (which == 0) {
		__atomic_store_n(&g->resend_enabled, v1, __ATOMIC_RELAXED);
	} else if (which == 1) {
		__atomic_store_n(&g->resend_threshold, v1, __ATOMIC_RELAXED);
		__atomic_store_n(&g->resend_retries, uint8_t(v2 % 4), __ATOMIC_RELAXED);
	} else {
		__atomic_store_n(&g->test_drop_first, uint16_t(v1), __ATOMIC_RELAXED);
		__atomic_store_n(&g->test_drop_count, uint16_t(v2), __ATOMIC_RELAXED);
	}
}

// The low two bits of the byte choose the operation; the others are flags for a packet or the
// count for a repeat.
void PacketRun::step(Input &in)
{
	const uint8_t op = in.u8();
	switch (op & 3) {
	case pk_packet: {
		size_t len = in.u16() % 9000;
		auto b = in.bytes(len);
		last_.assign(b.begin(), b.end());
		if (op & pkf_retransmission) {
			// The long header takes the mark as a bit in byte 3. In the short one it replaces the
			// whole status word, so an error status from the input is lost.
			if (last_.size() >= 20 && (last_[4] & 0x80))
				last_[3] |= 0x01;
			else if (last_.size() >= 2)
				zqt::put_be16(last_, 0, 0x0100);
		}
		feed(last_, op);
		break;
	}
	case pk_repeat: {
		// Gives 1 to 64 packets. The id is raised before each feed and last_ keeps it: after
		// packet 5, a repeat of 3 feeds 6, 7 and 8, and the next repeat goes on with 9.
		unsigned n = 1u + (op >> 2);
		for (unsigned i = 0; i < n && !exhausted(); i++) {
			bump_packet_id(last_);
			feed(last_, 0);
		}
		break;
	}
	case pk_reader:
		reader();
		break;
	default:
		setting(in);
		break;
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
		PacketRun run(cfg, s);
		run.prepare();
		while (!in.empty() && !run.exhausted())
			run.step(in);
		run.release();
	}
	end_input(s);
	return 0;
}
