// Grab start and stop: the state protocol, the log lines, failures, the
// release of device files, and starts, stops and packets on several CPUs.
#include "e2e.h"

#include <atomic>
#include <cerrno>
#include <future>
#include <thread>

#include "engine_invariants.h"
#include "qel_filter.h"

namespace e2e {
namespace {

class GrabTest : public ModuleTest {
protected:
	GrabCommand small(uint8_t slot, const Camera &c)
	{
		return grab(slot, c, 64, 4, 256);
	}
	zqt::BlockPackets block(uint64_t id)
	{
		return zqt::make_block(image_block(id, 64, 4));
	}
};

TEST_F(GrabTest, StartAndStopLogTheirLines)
{
	GrabCommand g = grab(3, cam, 640, 480, 307200);
	g.cam_ip = zqt::ipv4(192, 168, 1, 10);
	g.cam_port = 50010;
	g.packet_resend_count = 77;
	ASSERT_EQ(start(g), 0);
	EXPECT_EQ(log_lines(), (std::vector<std::string>{
				       line(-1, "start_grab (3)\n"),
				       line(-1, "cam_nr: 3\n"),
				       line(-1, "width: 640\n"),
				       line(-1, "height: 480\n"),
				       line(-1, "pixel_format: 17301505\n"),
				       line(-1, "CamIP: 0A01A8C0\n"),
				       line(-1, "CamPort: 50010\n"),
				       line(-1, "PacketResendCount: 77\n"),
			       }));
	EXPECT_EQ(stop(3), 0);
	EXPECT_EQ(log_lines(), std::vector<std::string>{line(-1, "stop_grab (3)\n")});
}

TEST_F(GrabTest, SecondStartIsRefusedAndChangesNothing)
{
	ASSERT_EQ(start(small(1, cam)), 0);
	Camera other = cam;
	other.dst_port = 50100;
	hk::take_log();
	EXPECT_EQ(start(small(1, other)), -EBUSY);
	EXPECT_EQ(log_lines(), std::vector<std::string>{line(-1, "start_grab (1)\n")});
	for (unsigned v : cam.send_block(block(1)))
		EXPECT_EQ(v, kDrop);
	EXPECT_EQ(other.send(block(2).leader), kAccept);
	EXPECT_EQ(read_image(1, 256), 0);
	EXPECT_EQ(cam_cnt, 1);
}

TEST_F(GrabTest, StartRefusals)
{
	size_t before = hk::live_allocations();
	EXPECT_EQ(start(grab(50, cam, 64, 4, 256)), -ENOENT);
	EXPECT_EQ(log_lines(), std::vector<std::string>{line(-1, "start_grab (50)\n")});

	// A pool of payload size 0 cannot be built.
	EXPECT_EQ(start(grab(2, cam, 64, 4, 0)), -ENOMEM);
	EXPECT_EQ(hk::live_allocations(), before);
	EXPECT_EQ(stop(2), -EINVAL);

	// An unreadable record starts slot 0 with every field 0.
	auto *p = hk::user_alloc(48);
	hk::user_protect(p, 48, false, false);
	hk::take_log();
	EXPECT_EQ(hk::ioctl(ctl, GEV_IOC_START_GRAB, p), -ENOMEM);
	EXPECT_EQ(log_lines().front(), line(-1, "start_grab (0)\n"));
	ASSERT_EQ(start(small(0, cam)), 0);
	EXPECT_EQ(hk::ioctl(ctl, GEV_IOC_START_GRAB, p), -EBUSY);
	EXPECT_EQ(cam_cnt, 1);
}

// Every allocation of a start may fail: the start reports -ENOMEM and
// leaves the slot idle with nothing allocated.
TEST_F(GrabTest, AllocationFailureDuringStartLeavesNothing)
{
	size_t before = hk::live_allocations();
	// The pool's record and payload area, the array, 4 packet maps, the
	// offset table.
	for (unsigned k = 0; k < 8; k++) {
		// A failed kmalloc falls back to vmalloc: fail both.
		hk::fail_allocations(k, 2);
		ASSERT_EQ(start(small(4, cam)), -ENOMEM) << k;
		ASSERT_EQ(hk::live_allocations(), before) << k;
		ASSERT_EQ(stop(4), -EINVAL) << k;
		ASSERT_EQ(cam.send(block(1).leader), kAccept);
	}
	hk::fail_allocations(0, 0);
	ASSERT_EQ(start(small(4, cam)), 0);
	cam.send_block(block(1));
	EXPECT_EQ(read_image(4, 256), 0);
}

// packets_per_block = ceil(payload / packet) + extra_packets + trailer_extra;
// a block with four data packets and no trailer shows how many it lacks.
TEST_F(GrabTest, PacketsPerBlockFromTheRecord)
{
	struct Row {
		uint8_t trailer_extra;
		uint16_t extra_packets;
		bool last_bytes_readable;
		uint32_t missing;
	};
	const Row rows[] = {
		{0, 0, true, 0},
		{1, 0, true, 1},
		{1, 2, true, 3},
		// The last 4 bytes of the record out of reach: both read as 0.
		{1, 2, false, 0},
	};
	for (const Row &r : rows) {
		SCOPED_TRACE(testing::Message() << int(r.trailer_extra) << " "
						<< r.extra_packets << " "
						<< r.last_bytes_readable);
		GrabCommand g = grab(0, cam, 1000, 1, 1000, 300);
		g.trailer_extra = r.trailer_extra;
		g.extra_packets = r.extra_packets;
		auto *u = static_cast<uint8_t *>(user_copy(&g, sizeof g));
		if (!r.last_bytes_readable)
			hk::user_protect(u + 44, 4, false, false);
		ASSERT_EQ(hk::ioctl(ctl, GEV_IOC_START_GRAB, u), 0);
		zqt::Block b;
		b.payload_type = zqt::pt::image;
		b.width = 1000;
		b.height = 1;
		b.packet_size = 300;
		b.payload = zqt::pattern(1000);
		for (uint64_t id = 1; id <= 3; id++) {
			b.block_id = id;
			zqt::BlockPackets p = zqt::make_block(b);
			cam.send(p.leader);
			for (const Bytes &d : p.data)
				cam.send(d);
		}
		long rc = read_image(0, 1000);
		EXPECT_EQ(rc, r.missing ? -EIO : 0);
		EXPECT_EQ(image_info(0).info.block_id, 1u);
		EXPECT_EQ(image_info(0).info.missing_packets, r.missing);
		ASSERT_EQ(stop(0), 0);
	}
}

TEST_F(GrabTest, StopRefusalsAndTheRecordComesBack)
{
	EXPECT_EQ(stop(6), -EINVAL);
	EXPECT_EQ(stop(50), -ENOENT);
	auto *p = static_cast<uint8_t *>(hk::user_alloc(48));
	hk::user_protect(p + 40, 8, false, false);
	EXPECT_EQ(hk::ioctl(ctl, GEV_IOC_STOP_GRAB, p), -EINVAL);

	ASSERT_EQ(start(small(6, cam)), 0);
	Bytes rec = zqt::pattern(48, 5);
	rec[offsetof(GrabCommand, cam_nr)] = 6;
	auto *u = static_cast<uint8_t *>(user_copy(rec.data(), rec.size()));
	EXPECT_EQ(hk::ioctl(ctl, GEV_IOC_STOP_GRAB, u), 0);
	EXPECT_EQ(Bytes(u, u + 48), rec);
	EXPECT_EQ(cam_cnt, 0);
	// A reply that cannot be written does not change the result.
	ASSERT_EQ(start(small(6, cam)), 0);
	hk::user_protect(u, 48, true, false);
	EXPECT_EQ(hk::ioctl(ctl, GEV_IOC_STOP_GRAB, u), 0);
	EXPECT_EQ(cam.send(block(1).leader), kAccept);
}

TEST_F(GrabTest, ClosingANodeStopsTheSlotOfItsMinor)
{
	// Idle slot: release line, then the already-stopped line.
	hk::File *f = open_node(8);
	close_node(f);
	EXPECT_EQ(log_lines(), (std::vector<std::string>{
				       line(6, "release zqgevmodule 8\n"),
				       line(-1, "already stopped zqgevmodule 8\n")}));

	// Minor 60 names no slot.
	f = open_node(60);
	close_node(f);
	EXPECT_EQ(log_lines(), (std::vector<std::string>{
				       line(6, "release zqgevmodule 60\n"),
				       line(4, "stop_grab(60) failed with error -2\n")}));

	// Two files of minor 3: either close stops slot 3.
	hk::File *a = open_node(3);
	hk::File *b = open_node(3);
	hk::File *a2 = hk::dup(a);
	ASSERT_EQ(start(small(3, cam)), 0);
	hk::take_log();
	hk::close(a2); // not the last reference of its file: no release
	EXPECT_TRUE(log_lines().empty());
	EXPECT_EQ(cam.send(block(1).leader), kDrop);
	close_node(a);
	EXPECT_EQ(log_lines(), (std::vector<std::string>{
				       line(6, "release zqgevmodule 3\n"),
				       line(-1, "stop_grab (3)\n")}));
	EXPECT_EQ(cam.send(block(2).leader), kAccept);
	close_node(b);
	EXPECT_EQ(log_lines(), (std::vector<std::string>{
				       line(6, "release zqgevmodule 3\n"),
				       line(-1, "already stopped zqgevmodule 3\n")}));

	// The node's minor decides, not the slot the file started.
	hk::File *c = open_node(0);
	GrabCommand g = small(9, cam);
	ASSERT_EQ(hk::ioctl(c, GEV_IOC_START_GRAB, user_record(g)), 0);
	close_node(c);
	EXPECT_EQ(cam.send(block(3).leader), kDrop);
	EXPECT_EQ(stop(9), 0);
}

TEST_F(GrabTest, FiguresOfAStoppedGrabStayUntilTheNextStart)
{
	GrabCommand g = grab(0, cam, 64, 40, 2560, 256);
	g.resend_enabled = 1;
	g.packet_resend_count = 100;
	ASSERT_EQ(start(g), 0);
	cam.send_block(zqt::make_block(image_block(1, 64, 40, 256)));
	cam.send_block(zqt::make_block(image_block(2, 64, 40, 256)), {3});
	cam.send_block(zqt::make_block(image_block(4, 64, 40, 256)));
	while (read_image(0, 2560) != -EAGAIN) {
	}
	auto tx = hk::take_transmitted(host_dev);
	ASSERT_FALSE(tx.empty());
	EXPECT_EQ(zqt::parse_resend_frame(tx[0]).req_id, 1);
	GrabStatistics st = statistics(0);
	GevBlockInfo info = image_info(0).info;
	EXPECT_GT(st.block_count, 0u);
	EXPECT_GT(st.lost_packets, 0u);

	ASSERT_EQ(stop(0), 0);
	GrabStatistics st2 = statistics(0);
	EXPECT_EQ(std::memcmp(&st2, &st, sizeof st), 0);
	GevBlockInfo info2 = image_info(0).info;
	EXPECT_EQ(std::memcmp(&info2, &info, sizeof info), 0);
	ResendPacketParameter zero{};
	EXPECT_EQ(std::memcmp(resend_packet_parameter[0], &zero, sizeof zero), 0);

	ASSERT_EQ(start(g), 0);
	GrabStatistics st3 = statistics(0);
	EXPECT_EQ(st3.block_count, 0u);
	EXPECT_EQ(st3.lost_blocks, 0u);
	EXPECT_EQ(st3.lost_packets, 0u);
	EXPECT_EQ(st3.frame_count, 0u);
	EXPECT_EQ(st3.frame_time_ms, 0u);
	// The first request of every grab carries request id 1.
	cam.send_block(zqt::make_block(image_block(1, 64, 40, 256)), {3});
	tx = hk::take_transmitted(host_dev);
	ASSERT_FALSE(tx.empty());
	EXPECT_EQ(zqt::parse_resend_frame(tx[0]).req_id, 1);
}

// Starts and stops of different slots on several CPUs at once.
TEST_F(GrabTest, CamCntFollowsConcurrentStartsAndStops)
{
	constexpr int kThreads = 8, kRounds = 25;
	std::vector<std::thread> t;
	std::atomic<int> failures{0};
	for (int i = 0; i < kThreads; i++) {
		t.emplace_back([&, i] {
			hk::File *f = hk::open(kMajor, 0);
			Camera c = cam;
			c.dst_port = static_cast<uint16_t>(51000 + i);
			for (int r = 0; r < kRounds; r++) {
				GrabCommand g = small(static_cast<uint8_t>(10 + i), c);
				if (hk::ioctl(f, GEV_IOC_START_GRAB, user_record(g)) != 0)
					failures++;
				if (hk::ioctl(f, GEV_IOC_STOP_GRAB, user_record(g)) != 0)
					failures++;
			}
			GrabCommand g = small(static_cast<uint8_t>(10 + i), c);
			if (i < 3 && hk::ioctl(f, GEV_IOC_START_GRAB, user_record(g)) != 0)
				failures++;
			hk::close(f);
		});
	}
	for (auto &th : t)
		th.join();
	EXPECT_EQ(failures, 0);
	EXPECT_EQ(cam_cnt, 3);
	for (int i = 0; i < 3; i++)
		EXPECT_EQ(stop(static_cast<uint8_t>(10 + i)), 0);
	EXPECT_EQ(cam_cnt, 0);
	EXPECT_EQ(stop(10), -EINVAL);
	EXPECT_EQ(cam_cnt, 0);
}

// Exactly one of several concurrent stops of a slot wins.
TEST_F(GrabTest, ConcurrentStopsOfOneSlot)
{
	for (int round = 0; round < 20; round++) {
		ASSERT_EQ(start(small(2, cam)), 0);
		std::vector<std::future<long>> stops;
		for (int i = 0; i < 4; i++)
			stops.push_back(std::async(std::launch::async, [this] { return stop(2); }));
		int won = 0;
		for (auto &s : stops) {
			long r = s.get();
			EXPECT_TRUE(r == 0 || r == -EINVAL) << r;
			won += r == 0;
		}
		EXPECT_EQ(won, 1);
		EXPECT_EQ(cam_cnt, 0);
	}
}

// Streams of several slots received on several CPUs at once, read by one
// reader per slot, while another slot starts and stops.
TEST_F(GrabTest, SlotsReceiveInParallel)
{
	constexpr int kSlots = 4, kBlocks = 12;
	constexpr uint32_t W = 320, Hh = 40; // 13 packets of 1000 bytes
	std::vector<Camera> cams(kSlots, cam);
	for (int s = 0; s < kSlots; s++) {
		cams[s].ip = zqt::ipv4(10, 0, 1, static_cast<uint8_t>(s + 1));
		ASSERT_EQ(set_buffer_count(static_cast<uint8_t>(s), kBlocks), 0);
		GrabCommand g = grab(static_cast<uint8_t>(s), cams[s], W, Hh, W * Hh);
		g.read_timeout_ms = 10000;
		ASSERT_EQ(start(g), 0);
	}
	std::atomic<bool> done{false};
	// Files of idle minors: closing one stops a slot that is not running.
	std::thread churn([&] {
		hk::File *f = hk::open(kMajor, 40);
		Camera c = cam;
		c.dst_port = 52000;
		while (!done) {
			GrabCommand g = small(30, c);
			hk::ioctl(f, GEV_IOC_START_GRAB, user_record(g));
			hk::ioctl(f, GEV_IOC_STOP_GRAB, user_record(g));
		}
		hk::close(f);
	});
	std::vector<std::thread> senders;
	std::vector<std::future<int>> readers;
	for (int s = 0; s < kSlots; s++) {
		readers.push_back(std::async(std::launch::async, [&, s] {
			hk::File *f = hk::open(kMajor, 41 + s);
			int good = 0;
			auto *buf = static_cast<uint8_t *>(hk::user_alloc(W * Hh));
			for (int i = 1; i <= kBlocks; i++) {
				buf[0] = static_cast<uint8_t>(s);
				if (hk::read(f, buf, W * Hh, 0) != 0)
					break;
				zqt::Block b = image_block(i, W, Hh, 1000, 1000 * s + i);
				good += std::memcmp(buf, b.payload.data(), W * Hh) == 0;
			}
			hk::close(f);
			return good;
		}));
		senders.emplace_back([&, s] {
			for (int i = 1; i <= kBlocks; i++) {
				zqt::Block b = image_block(i, W, Hh, 1000, 1000 * s + i);
				for (unsigned v : cams[s].send_block(zqt::make_block(b)))
					EXPECT_EQ(v, kDrop);
			}
			EXPECT_TRUE(zqt::check_engine_invariants(static_cast<uint8_t>(s), {}, true));
		});
	}
	for (auto &th : senders)
		th.join();
	for (int s = 0; s < kSlots; s++)
		EXPECT_EQ(readers[s].get(), kBlocks) << "slot " << s;
	done = true;
	churn.join();
	for (int s = 0; s < kSlots; s++) {
		EXPECT_EQ(statistics(static_cast<uint8_t>(s)).block_count, unsigned(kBlocks));
		EXPECT_EQ(stop(static_cast<uint8_t>(s)), 0);
	}
	EXPECT_EQ(cam_cnt, 0);
}

} // namespace
} // namespace e2e
