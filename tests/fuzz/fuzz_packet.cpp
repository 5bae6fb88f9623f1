// Packet target: the GVSP reading code alone.  A slot prepared as the start
// command prepares it (zqt::prepare_slot, configured from the input's first
// bytes) gets raw packets through gev_process in softirq context under its
// queue lock, each packet's bytes in a heap buffer of exactly their length
// so that any read past them is caught.  The engine invariants are checked
// after every packet; the slot's release and the unload give back every
// allocation.
#include <cstring>
#include <memory>

#include "fuzz_common.h"
#include "packet_feed.h"
#include "qel_filter.h"
#include "qel_gev.h"
#include "qel_utils.h"
#include "slot_fixture.h"

namespace zqf {
namespace {

constexpr unsigned kMaxPackets = 20000;

class PacketRun {
public:
	PacketRun(const SlotConfig &c, Session &s) : cfg_(c), dev_(s.dev), spec_(stream_spec(c)) {}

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
	zqt::FrameSpec spec_;
	Bytes last_;
	unsigned packets_ = 0;
};

void PacketRun::prepare()
{
	GrabParameter *g = grab_parameter[cfg_.slot];
	g->buffer_count = cfg_.buffer_count;
	if (zqt::prepare_slot(cfg_.slot, grab_command(cfg_)) != 0)
		fail("prepare_slot failed");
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
	zqt::FrameSpec s = spec_;
	s.ip_id = static_cast<uint16_t>(packets_ + 1);
	Bytes frame = zqt::make_frame(s, gvsp);
	struct sk_buff *skb = hk::build_rx_skb(dev_, frame.data(), frame.size(), frame.size());
	if (!skb)
		fail("no socket buffer for a packet of %zu bytes", gvsp.size());
	// Exactly the packet's bytes: the engine must not read beyond them.
	std::unique_ptr<uint8_t[]> bytes(new uint8_t[gvsp.size()]);
	if (!gvsp.empty())
		std::memcpy(bytes.get(), gvsp.data(), gvsp.size());
	if (flags & pkf_device_down)
		hk::set_device_up(dev_, false);
	if (flags & pkf_fail_alloc)
		hk::fail_allocations(0, 1);
	const GrabParameter *g = grab_parameter[cfg_.slot];
	const bool resend_on = g->resend_enabled != 0;
	uint32_t rc;
	{
		hk::SoftirqScope softirq;
		rc = zqf_feed(cfg_.slot, skb, bytes.get(), gvsp.size());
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
	check_invariants(cfg_.slot, "after a packet");
	check_transmitted(dev_, cfg_.slot, nullptr, 0, resend_on);
	auto log = hk::take_log();
	if (!log.empty())
		fail("the packet path logged: %s", log.front().text.c_str());
}

// The next packet id in the packet's own header form.
void PacketRun::bump_packet_id(Bytes &p) const
{
	if (p.size() >= 20 && (p[4] & 0x80))
		zqt::put_be32(p, 16, zqt::get_be32(&p[16]) + 1);
	else if (p.size() >= 8)
		zqt::put_be24(p, 5, zqt::get_be24(&p[5]) + 1);
}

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
	} else {
		__atomic_store_n(&g->test_drop_first, uint16_t(v1), __ATOMIC_RELAXED);
		__atomic_store_n(&g->test_drop_count, uint16_t(v2), __ATOMIC_RELAXED);
	}
}

void PacketRun::step(Input &in)
{
	const uint8_t op = in.u8();
	switch (op & 3) {
	case pk_packet: {
		size_t len = in.u16() % 9000;
		auto b = in.bytes(len);
		last_.assign(b.begin(), b.end());
		if (op & pkf_retransmission) {
			if (last_.size() >= 20 && (last_[4] & 0x80))
				last_[3] |= 0x01;
			else if (last_.size() >= 2)
				zqt::put_be16(last_, 0, 0x0100);
		}
		feed(last_, op);
		break;
	}
	case pk_repeat: {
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
	Session s;
	begin_session(s);
	{
		PacketRun run(cfg, s);
		run.prepare();
		while (!in.empty() && !run.exhausted())
			run.step(in);
		run.release();
	}
	end_session(s);
	return 0;
}
