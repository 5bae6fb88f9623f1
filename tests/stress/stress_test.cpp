// Concurrency stress: cameras stream to unicast slots and to pairs of slots
// that share one multicast stream, with loss and reordering, and answer the
// module's resend requests; a reader on every slot (every other one
// borrows its blocks in place); slots started, stopped and closed over and
// over; setting commands and queries in between.  Runs for
// ZQGEV_STRESS_SECONDS (default 3) and then checks that every buffer is
// accounted for, cam_cnt matches the running slots, and nothing leaks.
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine_invariants.h"
#include "frames.h"
#include "gvsp_builder.h"
#include "qel_filter.h"
#include "stress_client.h"

namespace stress {
namespace {

using zqt::Bytes;

constexpr uint32_t kWidth = 200, kHeight = 20; // 4000 bytes
constexpr uint32_t kPayload = kWidth * kHeight;
constexpr uint16_t kPacket = 500; // 8 data packets
constexpr uint32_t kDataPackets = kPayload / kPacket;
constexpr uint16_t kGvcpPort = 3956;
constexpr int kChurners = 2;

double run_seconds()
{
	const char *s = std::getenv("ZQGEV_STRESS_SECONDS");
	double v = s ? std::atof(s) : 0;
	return v > 0 ? v : 3.0;
}

// One camera stream, received on a device of its own so that the resend
// frames on that device are the requests of this stream's slots.
struct Stream {
	const char *name;
	zqt::IdMode mode;
	uint32_t cam_ip;
	uint32_t dst_ip; // host address or multicast group
	uint16_t port;
	std::vector<uint8_t> slots;
	zqt::Mac dev_mac;
	uint32_t dev_ip;
	hk::NetDevice *dev = nullptr;
};

std::vector<Stream> streams()
{
	using zqt::ipv4;
	return {
		{"unicast/16", zqt::IdMode::Standard, ipv4(10, 0, 1, 1),
		 ipv4(10, 0, 0, 2), 50010, {0}, {0x02, 0, 0, 0, 1, 0},
		 ipv4(10, 0, 0, 2)},
		{"unicast/64", zqt::IdMode::Extended, ipv4(10, 0, 1, 2),
		 ipv4(10, 0, 0, 3), 50020, {1}, {0x02, 0, 0, 0, 1, 1},
		 ipv4(10, 0, 0, 3)},
		{"multicast/16", zqt::IdMode::Standard, ipv4(10, 0, 1, 3),
		 ipv4(239, 1, 1, 1), 50030, {10, 11}, {0x02, 0, 0, 0, 1, 2},
		 ipv4(10, 0, 0, 4)},
		{"multicast/64", zqt::IdMode::Extended, ipv4(10, 0, 1, 4),
		 ipv4(239, 1, 1, 2), 50040, {20, 21}, {0x02, 0, 0, 0, 1, 3},
		 ipv4(10, 0, 0, 5)},
	};
}

uint16_t control_port(uint8_t slot)
{
	return static_cast<uint16_t>(50100 + slot);
}

GrabCommand grab_command(const Stream &s, uint8_t slot)
{
	GrabCommand g;
	std::memset(&g, 0, sizeof g);
	g.cam_nr = slot;
	g.width = kWidth;
	g.height = kHeight;
	g.pixel_format = zqt::pixfmt::mono8;
	g.payload_size = kPayload;
	g.packet_size = kPacket;
	g.cam_ip = s.cam_ip;
	g.host_ip = s.dst_ip;
	g.cam_port = s.port;
	g.control_port = control_port(slot);
	g.resend_enabled = 1;
	g.packet_resend_count = 50;
	g.read_timeout_ms = 20;
	return g;
}

// Image content is a function of the stream and the block id alone, so a
// reader can check every complete image it gets.
uint32_t seed(size_t stream, uint64_t block_id)
{
	return static_cast<uint32_t>(stream * 0x9E3779B1u ^ block_id * 2654435761u);
}

uint64_t next_block_id(zqt::IdMode mode, uint64_t id)
{
	uint64_t n = id + 1;
	if (mode == zqt::IdMode::Standard)
		n &= 0xFFFF;
	return n ? n : 1;
}

struct Counts {
	std::atomic<uint64_t> packets{0}, consumed{0}, requests{0},
		leader_requests{0}, resent{0}, bad_requests{0};
	std::atomic<uint64_t> reads_ok{0}, reads_incomplete{0}, reads_invalid{0},
		reads_again{0}, reads_pipe{0}, reads_other{0}, bad_images{0};
	std::atomic<uint64_t> lent{0}, bad_give_backs{0};
	std::atomic<uint64_t> starts{0}, starts_busy{0}, stops{0},
		stops_idle{0}, closes{0}, other_results{0};
	std::atomic<uint64_t> settings{0}, queries{0}, failed_commands{0};
};

class Camera {
public:
	Camera(const Stream &s, size_t index, Counts &c, uint32_t rng_seed)
		: s_(s), index_(index), c_(c), rng_(rng_seed)
	{
	}

	void run(const std::atomic<bool> &stop)
	{
		uint64_t id = 1;
		while (!stop.load(std::memory_order_relaxed)) {
			send_block(id);
			id = next_block_id(s_.mode, id);
		}
	}

private:
	bool chance(unsigned one_in) { return rng_() % one_in == 0; }

	void send(const Bytes &gvsp)
	{
		zqt::FrameDescription f;
		f.eth_src = {0x02, 0, 0, 0, 2, static_cast<uint8_t>(index_)};
		if (zqt::is_multicast(s_.dst_ip)) {
			auto a = zqt::ipv4_bytes(s_.dst_ip);
			f.eth_dst = {0x01, 0x00, 0x5e,
				     static_cast<uint8_t>(a[1] & 0x7F), a[2], a[3]};
		} else {
			f.eth_dst = s_.dev_mac;
		}
		f.ip_src = s_.cam_ip;
		f.ip_dst = s_.dst_ip;
		f.src_port = 20202;
		f.dst_port = s_.port;
		f.ip_id = ip_id_++;
		Bytes frame = zqt::make_frame(f, gvsp);
		unsigned v = hk::receive(s_.dev, frame.data(), frame.size());
		c_.packets++;
		if (v == kDrop)
			c_.consumed++;
	}

	void send_block(uint64_t id)
	{
		zqt::Block b;
		b.mode = s_.mode;
		b.block_id = id;
		b.width = kWidth;
		b.height = kHeight;
		b.packet_size = kPacket;
		b.payload = zqt::pattern(kPayload, seed(index_, id));
		history_.push_back({id, zqt::make_block(b)});
		if (history_.size() > 6)
			history_.pop_front();
		const zqt::BlockPackets &p = history_.back().second;

		// Lose some packets, swap some neighbours.
		std::vector<const Bytes *> order;
		if (!chance(32))
			order.push_back(&p.leader);
		for (const Bytes &d : p.data)
			if (!chance(8))
				order.push_back(&d);
		if (!chance(32))
			order.push_back(&p.trailer);
		for (size_t i = 1; i < order.size(); i++)
			if (chance(8))
				std::swap(order[i - 1], order[i]);
		for (const Bytes *pkt : order) {
			send(*pkt);
			if (chance(4))
				answer_requests();
		}
		answer_requests();
	}

	// Every resend frame must be a well-formed request of one of our
	// slots; the camera answers those for blocks it still has.
	void answer_requests()
	{
		for (const auto &tx : hk::take_transmitted(s_.dev)) {
			zqt::ResendFrame r = zqt::parse_resend_frame(tx);
			c_.requests++;
			bool ours = false;
			for (uint8_t slot : s_.slots)
				ours |= r.src_port == control_port(slot);
			if (!r.error.empty() || r.key != 0x42 || r.command != 0x0040 ||
			    r.dst_port != kGvcpPort || r.ip_dst != s_.cam_ip ||
			    !ours || !r.ip_checksum_ok || !r.udp_checksum_ok ||
			    r.extended != (s_.mode == zqt::IdMode::Extended)) {
				c_.bad_requests++;
				continue;
			}
			const zqt::BlockPackets *p = find(r.block_id);
			if (!p)
				continue;
			if (r.first_packet_id == 0 && r.last_packet_id == 0) {
				c_.leader_requests++;
				send(p->leader);
				continue;
			}
			if (r.first_packet_id == 0 || r.last_packet_id < r.first_packet_id ||
			    r.last_packet_id > kDataPackets) {
				c_.bad_requests++;
				continue;
			}
			for (uint32_t i = r.first_packet_id; i <= r.last_packet_id; i++) {
				Bytes again = p->data[i - 1];
				// Now and then the first transmission comes late
				// instead of a marked retransmission.
				if (!chance(8))
					zqt::set_retransmission(again);
				send(again);
				c_.resent++;
			}
		}
	}

	const zqt::BlockPackets *find(uint64_t id) const
	{
		for (const auto &h : history_)
			if (h.first == id)
				return &h.second;
		return nullptr;
	}

	const Stream &s_;
	size_t index_;
	Counts &c_;
	std::mt19937 rng_;
	uint16_t ip_id_ = 1;
	std::deque<std::pair<uint64_t, zqt::BlockPackets>> history_;
};

// Borrows the images of one slot in place and holds each a little while
// the slot may be stopping: a complete image must be the block its
// information names for as long as it is lent, and every give-back
// must be taken.
long borrow_one(uint8_t slot, size_t stream, Counts &c, std::mt19937 &rng)
{
	qel_lent_block b;
	long r = qel_borrow_block(slot, 20, &b);
	if (r != 0 && r != -EIO)
		return r;
	c.lent++;
	GevBlockInfo info;
	std::memcpy(&info, b.info, sizeof info);
	if (r == 0) {
		Bytes want = zqt::pattern(kPayload, seed(stream, info.block_id));
		if (b.copy_stride || b.copy_bytes != kPayload || info.missing_packets ||
		    std::memcmp(b.payload, want.data(), kPayload) != 0)
			c.bad_images++;
		std::this_thread::sleep_for(std::chrono::microseconds(rng() % 300));
		if (std::memcmp(b.payload, want.data(), kPayload) != 0)
			c.bad_images++;
	}
	if (qel_give_back_block(&b) != 0)
		c.bad_give_backs++;
	return r;
}

// Reads (or, with `lend`, borrows) images of one slot; every complete
// image must be the block its block information names.  Its node's minor
// is no slot, so closing it stops nothing.
void reader(uint8_t slot, size_t stream, unsigned minor, bool lend, Counts &c,
	    const std::atomic<bool> &stop)
{
	Client cl(minor);
	ASSERT_TRUE(cl.ok());
	GevImageInfo info;
	std::mt19937 rng(minor);
	while (!stop.load(std::memory_order_relaxed)) {
		long r = lend ? borrow_one(slot, stream, c, rng) : cl.read(slot, kPayload);
		switch (r) {
		case 0: {
			c.reads_ok++;
			if (lend)
				break;
			// Only this thread reads the slot: the info is that
			// of the image just read.
			if (cl.image_info(slot, &info) != 0) {
				c.failed_commands++;
				break;
			}
			Bytes want = zqt::pattern(kPayload, seed(stream, info.info.block_id));
			if (std::memcmp(cl.image(), want.data(), kPayload) != 0 ||
			    info.info.missing_packets != 0)
				c.bad_images++;
			break;
		}
		case -EIO:
			c.reads_incomplete++;
			break;
		case -EINVAL:
			c.reads_invalid++;
			break;
		case -EAGAIN:
			c.reads_again++;
			break;
		case -EPIPE:
			// Being stopped: leave the CPUs to the stop meanwhile.
			c.reads_pipe++;
			std::this_thread::sleep_for(std::chrono::microseconds(100));
			break;
		default:
			c.reads_other++;
			break;
		}
	}
}

struct SlotOf {
	uint8_t slot;
	size_t stream;
};

// Starts, stops by command and stops by closing a node of the slot's
// minor; two of these work on the same slots, so each may find a slot in
// any state.
void churn(const std::vector<Stream> &ss, const std::vector<SlotOf> &slots,
	   Counts &c, uint32_t rng_seed, const std::atomic<bool> &stop)
{
	std::mt19937 rng(rng_seed);
	Client cl(200); // minor above the slots: closing it stops nothing
	ASSERT_TRUE(cl.ok());
	auto count_start = [&](long r) {
		if (r == 0)
			c.starts++;
		else if (r == -EBUSY)
			c.starts_busy++;
		else
			c.other_results++;
	};
	auto count_stop = [&](long r) {
		if (r == 0)
			c.stops++;
		else if (r == -EINVAL)
			c.stops_idle++;
		else
			c.other_results++;
	};
	auto close_node = [&](uint8_t slot) {
		// The release of the node's file stops the slot; whether it
		// was running shows only in the log.
		hk::File *f = hk::open(kMajor, slot);
		if (!f) {
			c.other_results++;
			return;
		}
		hk::close(f);
		c.closes++;
	};
	while (!stop.load(std::memory_order_relaxed)) {
		const SlotOf &so = slots[rng() % slots.size()];
		GrabCommand g = grab_command(ss[so.stream], so.slot);
		switch (rng() % 6) {
		case 0:
		case 1:
			count_start(cl.start(g));
			break;
		case 2:
			count_stop(cl.stop(so.slot));
			break;
		case 3:
			close_node(so.slot);
			break;
		case 4:
			count_start(cl.start(g));
			close_node(so.slot);
			break;
		default:
			std::this_thread::sleep_for(std::chrono::milliseconds(2));
			break;
		}
		if (rng() % 16 == 0)
			hk::take_log();
		std::this_thread::sleep_for(std::chrono::microseconds(rng() % 2000));
	}
}

// Setting commands and queries on running, stopping and idle slots.
void commands(const std::vector<SlotOf> &slots, Counts &c, uint32_t rng_seed,
	      const std::atomic<bool> &stop)
{
	std::mt19937 rng(rng_seed);
	Client cl(201);
	ASSERT_TRUE(cl.ok());
	GrabStatistics st;
	GevImageInfo info;
	uint16_t version = 0;
	while (!stop.load(std::memory_order_relaxed)) {
		uint8_t slot = rng() % 8 == 0 ? 30 : slots[rng() % slots.size()].slot;
		long r = 0;
		bool setting = true;
		switch (rng() % 8) {
		case 0:
			r = cl.set_resend(slot, rng() % 4 != 0);
			break;
		case 1:
			// Retries arm the slot's retry timer, which then runs on the
			// timer CPU among packets, stops and starts.
			if (rng() % 2)
				r = cl.set_threshold(slot, static_cast<uint8_t>(rng() % 3));
			else
				r = cl.set_retries(slot, static_cast<uint8_t>(rng() % 4));
			break;
		case 2:
			// Mostly off: a window makes every block wait for resends.
			if (rng() % 4 == 0)
				r = cl.set_test_drop(slot, static_cast<uint16_t>(2 + rng() % 4),
						     static_cast<uint16_t>(1 + rng() % 3));
			else
				r = cl.set_test_drop(slot, 0, 0);
			break;
		case 3:
			r = cl.set_buffer_count(slot, static_cast<uint16_t>(2 + rng() % 6));
			break;
		case 4:
		case 5:
			setting = false;
			r = cl.statistics(slot, &st);
			break;
		case 6:
			setting = false;
			r = cl.image_info(slot, &info);
			break;
		default:
			setting = false;
			r = cl.version(&version);
			if (version != GEV_VERSION)
				c.failed_commands++;
			break;
		}
		if (r != 0)
			c.failed_commands++;
		(setting ? c.settings : c.queries)++;
		std::this_thread::sleep_for(std::chrono::microseconds(rng() % 200));
	}
}

TEST(Stress, SlotsStreamsReadersAndCommandsAtOnce)
{
	hk::reset();
	std::vector<Stream> ss = streams();
	for (Stream &s : ss)
		s.dev = hk::add_device(s.name, s.dev_mac.data(), s.dev_ip);
	const size_t live_before = hk::live_allocations();
	ASSERT_EQ(hk::load_module(), 0);

	std::vector<SlotOf> slots;
	for (size_t i = 0; i < ss.size(); i++)
		for (uint8_t slot : ss[i].slots)
			slots.push_back({slot, i});

	Counts c;
	std::atomic<bool> stop{false};
	std::vector<std::thread> threads;
	std::vector<Camera> cams;
	cams.reserve(ss.size());
	for (size_t i = 0; i < ss.size(); i++)
		cams.emplace_back(ss[i], i, c, static_cast<uint32_t>(100 + i));
	for (Camera &cam : cams)
		threads.emplace_back([&cam, &stop] { cam.run(stop); });
	for (size_t i = 0; i < slots.size(); i++)
		threads.emplace_back(reader, slots[i].slot, slots[i].stream,
				     static_cast<unsigned>(100 + i), i % 2 == 1, std::ref(c),
				     std::cref(stop));
	for (int i = 0; i < kChurners; i++)
		threads.emplace_back(churn, std::cref(ss), std::cref(slots), std::ref(c),
				     static_cast<uint32_t>(7 + i), std::cref(stop));
	threads.emplace_back(commands, std::cref(slots), std::ref(c), 99u,
			     std::cref(stop));

	const double seconds = run_seconds();
	std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
	stop = true;
	for (auto &t : threads)
		t.join();
	for (Stream &s : ss)
		hk::take_transmitted(s.dev);
	hk::take_log();

	// Quiescent: no packet, reader or command is in the module.
	int running = 0;
	for (uint8_t slot = 0; slot < MAX_CAMERAS; slot++) {
		uint32_t state = __atomic_load_n(&queue_parameter[slot]->grab_state,
						 __ATOMIC_ACQUIRE);
		EXPECT_NE(state, unsigned(GRAB_STOPPING)) << int(slot);
		running += state == GRAB_RUNNING;
		EXPECT_TRUE(zqt::check_engine_invariants(slot));
	}
	EXPECT_EQ(int(cam_cnt), running);

	{
		Client ctl(202);
		ASSERT_TRUE(ctl.ok());
		for (const SlotOf &so : slots) {
			long r = ctl.stop(so.slot);
			EXPECT_TRUE(r == 0 || r == -EINVAL) << r;
			EXPECT_EQ(grab_parameter[so.slot]->buffers, nullptr);
		}
		EXPECT_EQ(int(cam_cnt), 0);
	}

	std::printf("stress: %.1f s; packets %" PRIu64 " (consumed %" PRIu64
		    "), resend requests %" PRIu64 " (leader %" PRIu64
		    "), packets resent %" PRIu64 "\n",
		    seconds, c.packets.load(), c.consumed.load(), c.requests.load(),
		    c.leader_requests.load(), c.resent.load());
	std::printf("stress: reads ok %" PRIu64 ", incomplete %" PRIu64
		    ", invalid %" PRIu64 ", again %" PRIu64 ", pipe %" PRIu64 "\n",
		    c.reads_ok.load(), c.reads_incomplete.load(),
		    c.reads_invalid.load(), c.reads_again.load(), c.reads_pipe.load());
	std::printf("stress: blocks lent %" PRIu64 "\n", c.lent.load());
	std::printf("stress: starts %" PRIu64 " (busy %" PRIu64 "), stops %" PRIu64
		    " (idle %" PRIu64 "), node closes %" PRIu64 ", settings %" PRIu64
		    ", queries %" PRIu64 "; %d slots running at the end\n",
		    c.starts.load(), c.starts_busy.load(), c.stops.load(),
		    c.stops_idle.load(), c.closes.load(), c.settings.load(),
		    c.queries.load(), running);

	EXPECT_EQ(c.bad_images, 0u);
	EXPECT_GT(c.lent, 0u);
	EXPECT_EQ(c.bad_give_backs, 0u);
	EXPECT_EQ(c.bad_requests, 0u);
	EXPECT_EQ(c.reads_other, 0u);
	EXPECT_EQ(c.other_results, 0u);
	EXPECT_EQ(c.failed_commands, 0u);

	hk::take_log();
	EXPECT_EQ(hk::unload_module(), 0);
	EXPECT_EQ(hk::live_allocations(), live_before);
	hk::reset();
}

} // namespace
} // namespace stress
