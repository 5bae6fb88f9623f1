// libzqgev's Device::borrow over the node's lending (the in-process module
// reached as a device node is): frames lie in the node's mapping, come back
// from any thread, and a stop waits for none of them.
#include "e2e.h"

#include <algorithm>
#include <chrono>
#include <future>
#include <random>
#include <thread>

#include "zqgev/in_process.h"
#include "zqgev/zqgev.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;
using zqgev::BorrowedFrame;
using zqgev::Outcome;

constexpr uint32_t kW = 320, kH = 24, kPayload = kW * kH;

class DeviceLendTest : public HostTest {
protected:
	void SetUp() override
	{
		HostTest::SetUp();
		dev = std::make_unique<zqgev::Device>(zqgev::open_in_process_node(0));
	}
	void TearDown() override
	{
		dev.reset();
		EXPECT_EQ(hk::mappings(), 0u);
		HostTest::TearDown();
	}
	void start(uint16_t buffers = 4)
	{
		zqgev::GrabConfig c;
		c.slot(0)
			.camera_ip(cam.ip)
			.host_ip(cam.dst_ip)
			.stream_port(cam.dst_port)
			.control_port(cam.control_port)
			.geometry(kW, kH, zqgev::pixel::mono8)
			.payload_size(kPayload)
			.packet_size(1000)
			.buffer_count(buffers)
			.read_timeout_ms(2000);
		dev->start(c);
	}
	void send(uint64_t id) { cam.send_block(zqt::make_block(image_block(id, kW, kH))); }
	static Bytes bytes(const BorrowedFrame &f) { return Bytes(f.data(), f.data() + f.size()); }

	std::unique_ptr<zqgev::Device> dev;
};

TEST_F(DeviceLendTest, FramesLieInTheMappingAndComeBackFromAnyThread)
{
	ASSERT_TRUE(dev->can_borrow());
	start(4);
	std::mt19937 rng(3);
	uint64_t id = 1;
	for (int round = 0; round < 5; round++) {
		std::vector<BorrowedFrame> held;
		for (int i = 0; i < 3; i++, id++) {
			send(id);
			held.push_back(dev->borrow(0));
			ASSERT_EQ(held.back().outcome, Outcome::ok) << id;
			EXPECT_EQ(held.back().info.block_id, id);
		}
		EXPECT_EQ(dev->borrowed(0), 3u);
		EXPECT_EQ(hk::mappings(), 1u);
		std::shuffle(held.begin(), held.end(), rng);
		for (const BorrowedFrame &f : held)
			ASSERT_EQ(bytes(f), image_block(f.info.block_id, kW, kH).payload);
		// Given back on another thread, as a pipeline releases buffers.
		std::thread([&held] { held.clear(); }).join();
		EXPECT_EQ(dev->borrowed(0), 0u);
	}
	EXPECT_EQ(dev->statistics(0).lost_blocks, 0u);
	dev->stop(0);
	EXPECT_EQ(hk::mappings(), 0u) << "the pool's mapping outlived the stop with nothing lent";
}

// Over a node the stop goes ahead with frames out: their bytes stay until
// they go, their give-back is no error, and the next grab maps anew.
TEST_F(DeviceLendTest, StopGoesAheadWithFramesOut)
{
	start(2);
	send(1);
	BorrowedFrame f = dev->borrow(0);
	ASSERT_EQ(f.outcome, Outcome::ok);
	const Bytes want = image_block(1, kW, kH).payload;

	auto stopping = std::async(std::launch::async, [this] { dev->stop(0); });
	ASSERT_EQ(stopping.wait_for(30s), std::future_status::ready);
	stopping.get();
	EXPECT_EQ(bytes(f), want);
	EXPECT_EQ(dev->borrow(0, 0).outcome, Outcome::stopped);

	start(2);
	send(2);
	BorrowedFrame g = dev->borrow(0);
	ASSERT_EQ(g.outcome, Outcome::ok);
	EXPECT_EQ(bytes(g), image_block(2, kW, kH).payload);
	EXPECT_EQ(hk::mappings(), 2u) << "the old pool stays mapped while a frame lies in it";
	EXPECT_EQ(bytes(f), want);
	EXPECT_NO_THROW(f.give_back());
	EXPECT_EQ(hk::mappings(), 1u);
	EXPECT_EQ(dev->borrowed(0), 1u);
	g.give_back();
	EXPECT_THROW(g.give_back(), zqgev::Error);
	dev->stop(0);
}

// A reader's loop in one call per frame: the frame held goes back (a pool
// of two buffers has none for the next block otherwise), also a frame of a
// grab that has ended, whose pool is then unmapped.
TEST_F(DeviceLendTest, GiveBackAndBorrowKeepsTheLoop)
{
	start(2);
	BorrowedFrame f;
	for (uint64_t id = 1; id <= 5; id++) {
		send(id);
		f = dev->give_back_and_borrow(f, 0);
		ASSERT_EQ(f.outcome, Outcome::ok) << id;
		EXPECT_EQ(f.info.block_id, id);
		EXPECT_EQ(bytes(f), image_block(id, kW, kH).payload);
		EXPECT_EQ(dev->borrowed(0), 1u);
	}
	BorrowedFrame idle = dev->give_back_and_borrow(f, 0, 20);
	EXPECT_FALSE(f.lent());
	EXPECT_EQ(idle.outcome, Outcome::timeout);
	EXPECT_EQ(dev->borrowed(0), 0u);

	send(6);
	f = dev->give_back_and_borrow(f, 0);
	ASSERT_EQ(f.outcome, Outcome::ok);
	dev->stop(0);
	start(2);
	send(7);
	EXPECT_EQ(hk::mappings(), 1u);
	f = dev->give_back_and_borrow(f, 0);
	ASSERT_EQ(f.outcome, Outcome::ok) << "after a give-back its grab had ended";
	EXPECT_EQ(f.info.block_id, 7u);
	EXPECT_EQ(bytes(f), image_block(7, kW, kH).payload);
	EXPECT_EQ(hk::mappings(), 1u) << "the ended grab's pool stayed mapped";
	f = BorrowedFrame();
	dev->stop(0);
}

} // namespace
} // namespace e2e
