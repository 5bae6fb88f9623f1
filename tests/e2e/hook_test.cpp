// The packet hook: which packets reach which slot, and the verdicts.
#include "e2e.h"

#include <functional>

#include "paged_observer.h"

namespace e2e {
namespace {

constexpr uint32_t W = 64, H = 4; // 256-byte images, one data packet

class HookTest : public ModuleTest {
protected:
	long start_slot(uint8_t slot, const Camera &c)
	{
		return start(grab(slot, c, W, H, W * H));
	}
	// The next image of the slot, or the read's error.
	long next_image(uint8_t slot, Bytes *data = nullptr)
	{
		return read_image(slot, W * H, data);
	}
	zqt::BlockPackets block(uint64_t id)
	{
		return zqt::make_block(image_block(id, W, H));
	}
};

TEST_F(HookTest, EverythingPassesWhileNoSlotRuns)
{
	for (unsigned v : cam.send_block(block(1)))
		EXPECT_EQ(v, kAccept);
	zqt::FrameDescription s = cam.frame_description();
	s.protocol = 6;
	Bytes tcp = zqt::make_frame(s, Bytes(40, 0));
	EXPECT_EQ(hk::receive(host_dev, tcp.data(), tcp.size()), kAccept);
}

// Packets that differ from the running slot's filter in one respect are
// left to the stack, and the slot's engine never sees them.
TEST_F(HookTest, OnlyPacketsMatchingTheWholeFilterAreTaken)
{
	ASSERT_EQ(start_slot(0, cam), 0);
	struct Row {
		const char *name;
		std::function<void(zqt::FrameDescription &)> change;
	};
	const Row rows[] = {
		{"other destination port", [](zqt::FrameDescription &s) { s.dst_port++; }},
		{"other source address", [](zqt::FrameDescription &s) { s.ip_src ^= 0x01000000; }},
		{"other destination address", [](zqt::FrameDescription &s) { s.ip_dst ^= 0x01000000; }},
		{"not UDP", [](zqt::FrameDescription &s) { s.protocol = 6; }},
		{"other destination port after IPv4 options", [](zqt::FrameDescription &s) {
			 s.ip_options = {1, 1, 1, 1};
			 s.dst_port++;
		 }},
		{"first fragment", [](zqt::FrameDescription &s) { s.more_fragments = true; }},
		{"later fragment", [](zqt::FrameDescription &s) { s.fragment_offset = 8; }},
	};
	uint64_t id = 100;
	for (const Row &r : rows) {
		for (const Bytes &p : block(id++).all()) {
			zqt::FrameDescription s = cam.frame_description();
			r.change(s);
			Bytes f = zqt::make_frame(s, p);
			EXPECT_EQ(hk::receive(host_dev, f.data(), f.size()), kAccept) << r.name;
		}
	}
	for (unsigned v : cam.send_block(block(1)))
		EXPECT_EQ(v, kDrop);
	Bytes data;
	EXPECT_EQ(next_image(0, &data), 0);
	EXPECT_EQ(image_info(0).info.block_id, 1u);
	EXPECT_EQ(data, image_block(1, W, H).payload);
	// Nothing of the foreign packets was taken into a block.
	EXPECT_EQ(next_image(0), -EAGAIN);
	EXPECT_EQ(statistics(0).block_count, 1u);
}

// The UDP header follows the IPv4 header at its own length: a stream whose
// packets carry options is the slot's stream, byte for byte.
TEST_F(HookTest, StreamWithIpOptionsIsTakenAfterItsWholeHeader)
{
	ASSERT_EQ(start_slot(0, cam), 0);
	const Bytes options[] = {
		{1, 1, 1, 1}, // no-operations
		{0x94, 0x04, 0x00, 0x00}, // router alert
		Bytes(40, 1), // the longest header, 60 bytes
	};
	uint64_t id = 1;
	for (const Bytes &o : options) {
		for (const Bytes &p : block(id).all()) {
			zqt::FrameDescription s = cam.frame_description();
			s.ip_options = o;
			Bytes f = zqt::make_frame(s, p);
			EXPECT_EQ(hk::receive(host_dev, f.data(), f.size()), kDrop) << o.size();
		}
		Bytes data;
		EXPECT_EQ(next_image(0, &data), 0) << o.size();
		EXPECT_EQ(image_info(0).info.block_id, id) << o.size();
		EXPECT_EQ(data, image_block(id, W, H).payload) << o.size();
		id++;
	}
	EXPECT_EQ(statistics(0).block_count, 3u);
	EXPECT_EQ(statistics(0).lost_blocks, 0u);
}

// The frame of a GVSP packet with its UDP length field set to ulen and the
// IPv4 datagram as it was (checksums left as they are: neither is checked
// before the hook).
Bytes with_udp_length(const Camera &c, const Bytes &gvsp, uint16_t ulen, size_t ip_options = 0)
{
	zqt::FrameDescription s = c.frame_description();
	s.ip_options = Bytes(ip_options, 1);
	Bytes f = zqt::make_frame(s, gvsp);
	zqt::put_be16(f, 14 + 20 + ip_options + 4, ulen);
	return f;
}

// A UDP length below the UDP header or beyond the bytes received makes a
// malformed datagram: it is left to the stack (which drops and counts it)
// and nothing of it reaches the block.
TEST_F(HookTest, DatagramWithABadUdpLengthPassesAndIsNotPlaced)
{
	ASSERT_EQ(start_slot(0, cam), 0);
	const zqt::BlockPackets b1 = block(1);
	const uint16_t right = static_cast<uint16_t>(8 + b1.data[0].size());
	struct Row {
		const char *name;
		uint16_t ulen;
		size_t options;
	};
	const Row rows[] = {
		{"0", 0, 0},
		{"7, below the UDP header", 7, 0},
		{"one byte beyond the datagram", static_cast<uint16_t>(right + 1), 0},
		{"the datagram's with its IPv4 options counted in", static_cast<uint16_t>(right + 4), 4},
		{"65535", 0xFFFF, 0},
	};
	// Each block waits, incomplete, until the next block's trailer.
	auto expect_unplaced = [&](uint64_t id) {
		EXPECT_EQ(next_image(0), -EIO);
		const GevBlockInfo info = image_info(0).info;
		EXPECT_EQ(info.block_id, id);
		EXPECT_EQ(info.missing_packets, 1u);
		EXPECT_EQ(info.bytes_received, 0u);
	};
	uint64_t id = 1;
	for (const Row &r : rows) {
		SCOPED_TRACE(r.name);
		const zqt::BlockPackets b = block(id);
		EXPECT_EQ(cam.send(b.leader), kDrop);
		Bytes f = with_udp_length(cam, b.data[0], r.ulen, r.options);
		EXPECT_EQ(hk::receive(host_dev, f.data(), f.size()), kAccept);
		EXPECT_EQ(cam.send(b.trailer), kDrop);
		if (id > 1)
			expect_unplaced(id - 1);
		id++;
	}
	for (unsigned v : cam.send_block(block(id)))
		EXPECT_EQ(v, kDrop);
	expect_unplaced(id - 1);
	Bytes data;
	EXPECT_EQ(next_image(0, &data), 0);
	EXPECT_EQ(data, image_block(id, W, H).payload);
}

// Bytes of the IPv4 datagram after the UDP length are not the packet's.
TEST_F(HookTest, GvspBytesEndWhereTheUdpLengthSays)
{
	ASSERT_EQ(start_slot(0, cam), 0);
	const zqt::BlockPackets b = block(1);
	constexpr uint16_t kKept = 100;
	EXPECT_EQ(cam.send(b.leader), kDrop);
	Bytes f = with_udp_length(cam, b.data[0], 8 + 8 + kKept);
	EXPECT_EQ(hk::receive(host_dev, f.data(), f.size()), kDrop);
	EXPECT_EQ(cam.send(b.trailer), kDrop);
	Bytes data;
	EXPECT_EQ(next_image(0, &data), 0);
	const GevBlockInfo info = image_info(0).info;
	EXPECT_EQ(info.bytes_received, kKept);
	EXPECT_EQ(info.max_offset, kKept);
	const Bytes &sent = image_block(1, W, H).payload;
	ASSERT_EQ(data.size(), sent.size());
	EXPECT_TRUE(std::equal(sent.begin(), sent.begin() + kKept, data.begin()));
}

TEST_F(HookTest, DatagramShorterThanTheHeadersPasses)
{
	ASSERT_EQ(start_slot(0, cam), 0);
	// 20-byte IPv4 header and 4 bytes of a UDP header.
	Bytes f = cam.frame({});
	f.resize(14 + 24);
	f[16] = 0;
	f[17] = 24;
	f[24] = f[25] = 0;
	uint16_t sum = zqt::ip_checksum(std::span(f).subspan(14, 20));
	f[24] = static_cast<uint8_t>(sum >> 8);
	f[25] = static_cast<uint8_t>(sum);
	EXPECT_EQ(hk::receive(host_dev, f.data(), f.size()), kAccept);
}

TEST_F(HookTest, UnicastStreamReachesOnlyTheLowestMatchingSlot)
{
	ASSERT_EQ(start_slot(5, cam), 0);
	ASSERT_EQ(start_slot(2, cam), 0);
	for (unsigned v : cam.send_block(block(1)))
		EXPECT_EQ(v, kDrop);
	EXPECT_EQ(next_image(2), 0);
	EXPECT_EQ(next_image(5), -EAGAIN);
	EXPECT_EQ(statistics(5).block_count, 0u);
}

TEST_F(HookTest, MulticastStreamReachesEveryMatchingSlot)
{
	Camera mc = cam;
	mc.dst_ip = zqt::ipv4(239, 1, 2, 3);
	ASSERT_EQ(start_slot(2, mc), 0);
	ASSERT_EQ(start_slot(5, mc), 0);
	for (unsigned v : mc.send_block(block(1)))
		EXPECT_EQ(v, kDrop);
	Bytes a, b;
	EXPECT_EQ(next_image(2, &a), 0);
	EXPECT_EQ(next_image(5, &b), 0);
	EXPECT_EQ(a, image_block(1, W, H).payload);
	EXPECT_EQ(b, a);
}

TEST_F(HookTest, NonLinearPacketsArePulledTogether)
{
	ASSERT_EQ(start_slot(0, cam), 0);
	zqt::BlockPackets b = block(1);
	for (size_t linear : {20, 30, 60}) {
		for (const Bytes &p : b.all())
			EXPECT_EQ(cam.send(p, linear), kDrop) << linear;
		Bytes data;
		EXPECT_EQ(next_image(0, &data), 0) << linear;
		EXPECT_EQ(data, image_block(1, W, H).payload) << linear;
	}
}

// Only a packet known to be a running slot's is pulled into the linear
// area: every other packet, UDP or not, reaches the next hook with its
// fragments as it came, while a paged stream packet is taken in full.
TEST_F(HookTest, OnlyPacketsForARunningSlotAreLinearised)
{
	ASSERT_EQ(start_slot(0, cam), 0);
	Camera other = cam;
	other.dst_port = 50020;
	ASSERT_EQ(start_slot(1, other), 0);
	ASSERT_EQ(e2e_observer_register(), 0);

	struct Row {
		const char *name;
		std::function<void(zqt::FrameDescription &)> change;
	};
	const Row rows[] = {
		{"TCP", [](zqt::FrameDescription &s) { s.protocol = 6; }},
		{"ICMP", [](zqt::FrameDescription &s) { s.protocol = 1; }},
		{"UDP to another port", [](zqt::FrameDescription &s) { s.dst_port = 53; }},
		{"UDP from another address", [](zqt::FrameDescription &s) { s.ip_src ^= 0x01000000; }},
		{"UDP to another address", [](zqt::FrameDescription &s) { s.ip_dst ^= 0x01000000; }},
	};
	const Bytes payload = zqt::pattern(1200, 3);
	unsigned sent = 0;
	for (const Row &r : rows) {
		for (size_t linear : {20, 28, 100}) {
			zqt::FrameDescription s = cam.frame_description();
			r.change(s);
			Bytes f = zqt::make_frame(s, payload);
			EXPECT_EQ(hk::receive_paged(host_dev, f.data(), f.size(),
						    linear, 256),
				  kAccept)
				<< r.name;
			sent++;
		}
	}
	e2e_seen seen[E2E_SEEN_MAX];
	ASSERT_EQ(e2e_observer_take(seen, E2E_SEEN_MAX), sent);
	unsigned linearised = 0;
	for (unsigned i = 0; i < sent; i++) {
		EXPECT_NE(seen[i].data_len, 0u) << rows[i / 3].name;
		EXPECT_EQ(seen[i].nr_frags, 5u) << rows[i / 3].name;
		linearised += seen[i].data_len == 0;
	}
	EXPECT_EQ(linearised, 0u);

	// The slot's own stream, with even the UDP header in a fragment.
	for (const Bytes &p : block(1).all())
		EXPECT_EQ(cam.send_paged(p, 20, 64), kDrop);
	Bytes data;
	EXPECT_EQ(next_image(0, &data), 0);
	EXPECT_EQ(data, image_block(1, W, H).payload);
	// A packet of the stream that the engine passes on was pulled together.
	Bytes refused = block(2).leader;
	zqt::set_status(refused, 0x8001);
	EXPECT_EQ(cam.send_paged(refused, 20, 64), kAccept);
	ASSERT_EQ(e2e_observer_take(seen, E2E_SEEN_MAX), 1u);
	EXPECT_EQ(seen[0].data_len, 0u);
	EXPECT_EQ(seen[0].len, refused.size() + 28);
	e2e_observer_unregister();
}

// A packet that cannot be linearised is passed on untouched.
TEST_F(HookTest, PacketThatCannotBeLinearisedPasses)
{
	ASSERT_EQ(start_slot(0, cam), 0);
	zqt::BlockPackets b = block(1);
	EXPECT_EQ(cam.send(b.leader), kDrop);
	hk::fail_allocations(0, 1);
	EXPECT_EQ(cam.send(b.data[0], 30), kAccept);
	EXPECT_EQ(cam.send(b.trailer), kDrop);
	// The next block's trailer delivers the incomplete one.
	cam.send_block(block(2));
	EXPECT_EQ(next_image(0), -EIO);
	EXPECT_EQ(image_info(0).info.block_id, 1u);
	EXPECT_EQ(image_info(0).info.missing_packets, 1u);
	EXPECT_EQ(next_image(0), 0);
}

// All 50 slots running: ports in a row, the same port for other cameras,
// streams sent from the highest slot down.  Each slot takes exactly its own
// stream, and a datagram for a port that no slot has passes.
TEST_F(HookTest, EveryRunningSlotTakesItsOwnStream)
{
	constexpr unsigned kSlots = 50;
	std::vector<Camera> cams(kSlots, cam);
	for (unsigned s = 0; s < kSlots; s++) {
		Camera &c = cams[s];
		// Slots 40..49 share the ports of slots 0..9, from other cameras.
		c.dst_port = static_cast<uint16_t>(50100 + (s < 40 ? s : s - 40));
		c.ip = zqt::ipv4(10, 0, 1, static_cast<uint8_t>(s + 1));
		ASSERT_EQ(start_slot(static_cast<uint8_t>(s), c), 0) << s;
	}
	for (unsigned s = kSlots; s-- > 0;)
		for (unsigned v : cams[s].send_block(zqt::make_block(image_block(s + 1, W, H, 1000, s))))
			EXPECT_EQ(v, kDrop) << s;
	for (unsigned s = 0; s < kSlots; s++) {
		Bytes data;
		EXPECT_EQ(next_image(static_cast<uint8_t>(s), &data), 0) << s;
		EXPECT_EQ(image_info(static_cast<uint8_t>(s)).info.block_id, s + 1) << s;
		EXPECT_EQ(data, image_block(s + 1, W, H, 1000, s).payload) << s;
		EXPECT_EQ(statistics(static_cast<uint8_t>(s)).block_count, 1u) << s;
	}
	Camera other = cams[0];
	other.dst_port = 50100 + kSlots;
	for (unsigned v : other.send_block(block(1)))
		EXPECT_EQ(v, kAccept);
}

// A slot started again on another port listens there only, and a slot that
// shared its old port keeps its own stream throughout.
TEST_F(HookTest, SlotStartedAgainListensOnItsNewPortOnly)
{
	Camera a = cam, b = cam;
	b.ip = zqt::ipv4(10, 0, 0, 11);
	ASSERT_EQ(start_slot(7, a), 0);
	ASSERT_EQ(start_slot(3, b), 0);
	ASSERT_EQ(stop(3), 0);
	Camera moved = b;
	moved.dst_port = static_cast<uint16_t>(b.dst_port + 1);
	ASSERT_EQ(start_slot(3, moved), 0);

	for (unsigned v : b.send_block(block(1)))
		EXPECT_EQ(v, kAccept) << "the old port";
	for (unsigned v : moved.send_block(block(1)))
		EXPECT_EQ(v, kDrop) << "the new port";
	for (unsigned v : a.send_block(block(1)))
		EXPECT_EQ(v, kDrop) << "the other slot";
	EXPECT_EQ(next_image(3), 0);
	EXPECT_EQ(next_image(3), -EAGAIN);
	EXPECT_EQ(next_image(7), 0);

	ASSERT_EQ(stop(7), 0);
	for (unsigned v : a.send_block(block(2)))
		EXPECT_EQ(v, kAccept) << "slot 7 stopped";
	for (unsigned v : moved.send_block(block(2)))
		EXPECT_EQ(v, kDrop) << "slot 3 still running";
}

TEST_F(HookTest, StoppedSlotTakesNothing)
{
	ASSERT_EQ(start_slot(0, cam), 0);
	ASSERT_EQ(stop(0), 0);
	for (unsigned v : cam.send_block(block(1)))
		EXPECT_EQ(v, kAccept);
}

} // namespace
} // namespace e2e
