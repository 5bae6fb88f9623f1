/*
 * Runs one camera slot against a simulated kernel and reads back what it did. SetUp loads the
 * module and adds a device, start() turns a GrabSetup into a prepared slot, and feed() wraps a
 * stream packet in a frame and pushes it through the engine. Results come back two ways: finished
 * buffers move from the ready queue into taken_ and on to the clean queue, and resend requests are
 * decoded from the frames the device sent. A test calls start() before feeding, and TearDown
 * releases the slot before it compares live allocations with the count taken in SetUp.
 */
#include "engine_fixture.h"

#include <cstring>
#include <ostream>

#include "engine_invariants.h"
#include "gev_feed.h"
#include "hostkernel/harness.h"
#include "slot_fixture.h"

namespace gevt
{

namespace
{

const zqt::Mac kHostMac{0x02, 0x00, 0x00, 0x00, 0x00, 0x02};
const zqt::Mac kCamMac{0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
const uint32_t kCamIp = zqt::ipv4(192, 168, 7, 10);
const uint32_t kHostIp = zqt::ipv4(192, 168, 7, 1);

hk::NetDevice *g_dev;

} // namespace

std::ostream &operator<<(std::ostream &os, const Request &r)
{
	return os << "{block " << r.block_id << ", " << r.first << ".."
		  << r.last << "}";
}

std::ostream &operator<<(std::ostream &os, const Counters &c)
{
	return os << "{block_count " << c.block_count << ", lost_blocks "
		  << c.lost_blocks << ", lost_packets " << c.lost_packets
		  << ", dropped_blocks " << c.dropped_blocks
		  << ", device_dropped_blocks " << c.device_dropped_blocks
		  << "}";
}

void EngineTest::SetUp()
{
	// What the engine asks for must not depend on how fast a test runs.
	hk::set_timers_manual(true);
	ASSERT_EQ(hk::load_module(), 0);
	// Read after load_module, so what loading allocates belongs to the baseline and is not
	// reported as a leak.
	live_at_start_ = hk::live_allocations();
	g_dev = hk::add_device("gevt0", kHostMac.data(), kHostIp);
	hk::set_device_up(g_dev, true);
	frame_addresses.eth_src = kCamMac;
	frame_addresses.eth_dst = kHostMac;
	frame_addresses.ip_src = kCamIp;
	frame_addresses.ip_dst = kHostIp;
	frame_addresses.dst_port = kStreamPort;
}

void EngineTest::TearDown()
{
	// The slot is released and unread transmitted frames are taken off the device before the count
	// below, which must equal the baseline exactly.
	stop();
	hk::take_transmitted(g_dev);
	EXPECT_EQ(hk::live_allocations(), live_at_start_) << "leaked";
	hk::unload_module();
	hk::reset();
}

void EngineTest::start(const GrabSetup &s)
{
	setup = s;
	GrabCommand c = zqt::grab_command(kSlot, s.payload_size, s.packet_size,
					  s.width, s.height, s.pixel_format);
	c.cam_ip = kCamIp;
	c.host_ip = kHostIp;
	c.cam_port = kStreamPort;
	c.control_port = kControlPort;
	c.resend_enabled = s.resend_enabled;
	c.packet_resend_count = s.packet_resend_count;
	c.extra_packets = s.extra_packets;
	c.trailer_extra = s.trailer_extra;
	// The buffer count is set before prepare_slot and the drop and resend settings after it. If
	// preparing fails, the assertion leaves start() at once with started_ still false, so stop()
	// will not release a slot that was never prepared.
	grab_parameter[kSlot]->buffer_count = s.buffer_count;
	ASSERT_EQ(zqt::prepare_slot(kSlot, c), 0u);
	started_ = true;
	g().resend_threshold = s.resend_threshold;
	g().test_drop_first = s.test_drop_first;
	g().test_drop_count = s.test_drop_count;
	g().resend_retries = s.resend_retries;
}

void EngineTest::stop()
{
	if (!started_)
		return;
	zqt::release_slot(kSlot);
	started_ = false;
	// A test may stop and start again; clearing here keeps blocks of the earlier grab out of the
	// next delivered().
	taken_.clear();
}

uint32_t EngineTest::feed(const Bytes &gvsp,
			  const std::function<void()> &before)
{
	Bytes frame = zqt::make_frame(frame_addresses, gvsp);
	struct sk_buff *skb = hk::build_rx_skb(g_dev, frame.data(),
					       frame.size(), frame.size());
	uint32_t rc;

	if (before)
		before();
	{
		// The scope covers just the engine call, so building the packet, the before hook and
		// freeing the skb run outside softirq context. The fixture frees the skb itself whatever
		// the result code.
		hk::SoftirqScope softirq;
		rc = gevt_feed(kSlot, skb);
	}
	hk::free_skb(skb);
	EXPECT_TRUE(zqt::check_engine_invariants(kSlot))
		<< "after a packet of " << gvsp.size()
		<< " bytes: " << zqt::hex(gvsp);
	return rc;
}

void EngineTest::feed_all(const std::vector<Bytes> &packets)
{
	for (const Bytes &p : packets) {
		if (p.empty())
			take_ready();
		else
			feed(p);
	}
}

void EngineTest::take_ready()
{
	ImageBuffer *b;

	while ((b = deque_pop_front(&q().ready_queue)) != nullptr) {
		Delivered d;
		// The info is copied as raw bytes starting at block_id, so the fields of ImageBuffer from
		// there on must keep the layout of GevBlockInfo.
		std::memcpy(&d.info, &b->block_id, sizeof d.info);
		d.span.assign(reinterpret_cast<const uint8_t *>(&b->block_id),
			      reinterpret_cast<const uint8_t *>(&b->block_id) +
				      IMAGE_SPAN_SIZE);
		d.status = b->status;
		d.payload.assign(b->payload, b->payload + g().payload_size);
		taken_.push_back(std::move(d));
		// Last step of the loop, because once the buffer is clean the engine may fill it with
		// another block.
		deque_push_back(&q().clean_queue, b);
	}
}

std::vector<Delivered> EngineTest::delivered()
{
	take_ready();
	// A copy is returned and taken_ is kept, so a second call in the same grab lists the earlier
	// blocks again.
	return taken_;
}

std::vector<Request> EngineTest::requests()
{
	std::vector<Request> out;

	for (const auto &f : hk::take_transmitted(g_dev)) {
		zqt::ResendFrame r = zqt::parse_resend_frame(
			std::span<const uint8_t>(f.data(), f.size()));
		// These checks do not end the loop, so a malformed frame fails the test and still appears
		// in the returned list.
		EXPECT_EQ(r.error, "");
		EXPECT_EQ(r.command, 0x0040);
		EXPECT_EQ(r.dst_port, GVCP_PORT);
		EXPECT_EQ(r.src_port, kControlPort);
		out.push_back(
			{r.block_id, r.first_packet_id, r.last_packet_id});
	}
	return out;
}

Counters EngineTest::counters() const
{
	return {g().block_count, g().lost_blocks, g().lost_packets,
		g().dropped_blocks, g().device_dropped_blocks};
}

void EngineTest::set_device_up(bool up)
{
	hk::set_device_up(g_dev, up);
}

Bytes source_payload(uint64_t id, size_t n)
{
	// The seed differs between neighbouring ids (1 gives 7920, 2 gives 15839), so data stored
	// under the wrong block shows up in a payload comparison.
	return zqt::pattern(n, static_cast<uint32_t>(id * 7919 + 1));
}

zqt::Block image_block(uint64_t id, const GrabSetup &s, zqt::IdMode mode)
{
	zqt::Block b;
	b.mode = mode;
	b.block_id = id;
	b.payload_type = zqt::pt::image;
	b.timestamp = 0x1122334455667788ull + id;
	b.pixel_format = s.pixel_format;
	b.width = s.width;
	b.height = s.height;
	b.payload = source_payload(id, s.payload_size);
	b.packet_size = s.packet_size;
	return b;
}

} // namespace gevt
