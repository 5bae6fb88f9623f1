// Retries after a time: the slot's retry timer asks again for requested
// packets that have not come, from softirq context, without a packet to
// answer, and the stop cancels it.
#include "e2e.h"

#include <cstring>

#include "hostkernel/harness.h"
#include "qel_filter.h"

namespace e2e {
namespace {

constexpr uint32_t W = 64, H = 40, PAYLOAD = W * H;
constexpr uint16_t PACKET = 256; // ten data packets

class RetryTimerTest : public ModuleTest {
protected:
	void SetUp() override
	{
		ModuleTest::SetUp();
		// Timers run when the test says so, and time moves when it says so.
		hk::set_timers_manual(true);
	}
	long start_with_retries(int retries)
	{
		GrabCommand g = grab(0, cam, W, H, PAYLOAD, PACKET);
		g.resend_enabled = 1;
		g.packet_resend_count = 100;
		GevSetResendRetries r{0, uint8_t(retries)};
		EXPECT_EQ(hk::ioctl(ctl, GEV_IOC_SET_RESEND_RETRIES, user_record(r)), 0);
		return start(g);
	}
	zqt::BlockPackets block(uint64_t id) { return zqt::make_block(image_block(id, W, H, PACKET)); }
	// First packet ids of the requests transmitted since the last call.
	std::vector<uint32_t> requests()
	{
		std::vector<uint32_t> ids;
		for (const auto &f : hk::take_transmitted(host_dev)) {
			zqt::ResendFrame r = zqt::parse_resend_frame(f);
			EXPECT_TRUE(r.error.empty()) << r.error;
			EXPECT_TRUE(r.ip_checksum_ok && r.udp_checksum_ok);
			EXPECT_EQ(r.ip_dst, cam.ip);
			EXPECT_EQ(r.ip_src, kHostIp);
			EXPECT_EQ(r.first_packet_id, r.last_packet_id);
			ids.push_back(r.first_packet_id);
		}
		return ids;
	}
	// Time passes in ticks of 4 ms; what is due runs.
	unsigned wait_ticks(unsigned long n)
	{
		hk::advance_jiffies(n);
		return hk::run_timers();
	}
};

// A camera that answers nothing: the trailer's request and its round's
// leader requests, then after the time-out the same packet again (and the
// leader requests of that round), and again later, each time-out twice
// the one before.  The answer completes the block, and nothing more is
// asked for.
TEST_F(RetryTimerTest, UnansweredRequestIsAskedAgainAfterATime)
{
	ASSERT_EQ(start_with_retries(2), 0);
	const zqt::BlockPackets b = block(1);
	cam.send_block(b, {4});
	EXPECT_EQ(requests(), (std::vector<uint32_t>{4, 0, 0, 0}));
	EXPECT_EQ(hk::run_timers(), 0u) << "nothing is due yet";
	EXPECT_TRUE(requests().empty());

	// The first time-out, before any round trip is measured: 10 ms.
	EXPECT_EQ(wait_ticks(2), 0u);
	EXPECT_EQ(wait_ticks(2), 1u);
	EXPECT_EQ(requests(), (std::vector<uint32_t>{4, 0, 0, 0}));
	// Twice as long for the next timed round; timed rounds leave the
	// rounds the camera starts to come, so each ends with leader requests.
	EXPECT_EQ(wait_ticks(4), 0u);
	EXPECT_TRUE(requests().empty());
	EXPECT_EQ(wait_ticks(2), 1u);
	EXPECT_EQ(requests(), (std::vector<uint32_t>{4, 0, 0, 0}));

	Bytes again = b.data[3];
	zqt::set_status(again, 0x0100); // a retransmission
	EXPECT_EQ(cam.send(again), kDrop);
	EXPECT_EQ(read_image(0, PAYLOAD), 0);
	const GevBlockInfo info = image_info(0).info;
	EXPECT_EQ(info.block_id, 1u);
	EXPECT_EQ(info.requested_packets, 3u);
	EXPECT_EQ(info.resent_packets, 1u);
	// The timer armed for the last round finds nothing to ask for, and
	// arms nothing more.
	wait_ticks(100);
	EXPECT_TRUE(requests().empty());
	EXPECT_EQ(wait_ticks(100), 0u);
}

// A resent leader that ends a round measures the round trip: the next
// block's time-out is twice that (at least 1 ms, whole ticks and one more),
// not the first one of 10 ms.
TEST_F(RetryTimerTest, TimeOutFollowsTheMeasuredRoundTrip)
{
	ASSERT_EQ(start_with_retries(1), 0);
	zqt::BlockPackets b1 = block(1);
	cam.send_block(b1, {4});
	EXPECT_EQ(requests(), (std::vector<uint32_t>{4, 0, 0, 0}));
	Bytes leader = b1.leader;
	zqt::set_status(leader, 0x0100);
	EXPECT_EQ(cam.send(leader), kDrop);
	// The round the resent leader started: packet 4 again.
	EXPECT_EQ(requests(), (std::vector<uint32_t>{4}));
	Bytes p4 = b1.data[3];
	zqt::set_status(p4, 0x0100);
	EXPECT_EQ(cam.send(p4), kDrop);
	EXPECT_EQ(read_image(0, PAYLOAD), 0);
	EXPECT_GT(grab_parameter[0]->resend_rtt_us, 0u);
	EXPECT_LT(grab_parameter[0]->resend_rtt_us, 500000u);

	const zqt::BlockPackets b2 = block(2);
	cam.send_block(b2, {7});
	EXPECT_EQ(requests(), (std::vector<uint32_t>{7, 0, 0, 0}));
	// 1 ms is less than a tick: due at the next one.
	EXPECT_EQ(wait_ticks(1), 1u);
	EXPECT_EQ(requests(), (std::vector<uint32_t>{7, 0, 0, 0}));
}

// Time passes and a packet comes before the timer's tick: the packet
// starts the timed round, and the timer then finds nothing due.
TEST_F(RetryTimerTest, PacketAfterTheTimeOutAsksAgainAtOnce)
{
	ASSERT_EQ(start_with_retries(2), 0);
	const zqt::BlockPackets b2 = block(2);
	cam.send_block(block(1), {4});
	EXPECT_EQ(requests(), (std::vector<uint32_t>{4, 0, 0, 0}));
	// The next leader starts a round of its own, as without the timer.
	EXPECT_EQ(cam.send(b2.leader), kDrop);
	EXPECT_EQ(requests(), (std::vector<uint32_t>{4, 0, 0, 0}));
	hk::advance_jiffies(2);
	EXPECT_EQ(cam.send(b2.data[0]), kDrop);
	EXPECT_TRUE(requests().empty()) << "8 ms: not yet";
	hk::advance_jiffies(1);
	EXPECT_EQ(cam.send(b2.data[1]), kDrop);
	EXPECT_EQ(requests(), (std::vector<uint32_t>{4, 0, 0, 0}));
	EXPECT_EQ(hk::run_timers(), 1u);
	EXPECT_TRUE(requests().empty());
}

// Retries turned off while a timed round waits: a packet that must change
// nothing (a leader of its header alone) changes nothing, and nothing is
// asked for.
TEST_F(RetryTimerTest, RetriesTurnedOffLeaveTheEngineToThePacket)
{
	ASSERT_EQ(start_with_retries(2), 0);
	cam.send_block(block(1), {4});
	EXPECT_EQ(requests(), (std::vector<uint32_t>{4, 0, 0, 0}));
	GevSetResendRetries r{0, 0};
	ASSERT_EQ(hk::ioctl(ctl, GEV_IOC_SET_RESEND_RETRIES, user_record(r)), 0);
	hk::advance_jiffies(10);
	uint8_t before[sizeof(GrabParameter)];
	std::memcpy(before, grab_parameter[0], sizeof before);
	Bytes cut = block(2).leader;
	cut.resize(8);
	EXPECT_EQ(cam.send(cut), kDrop);
	EXPECT_EQ(std::memcmp(before, grab_parameter[0], sizeof before), 0);
	EXPECT_EQ(hk::run_timers(), 1u);
	EXPECT_TRUE(requests().empty());
}

// Without retries nothing is timed; a stop cancels a pending timer, and
// time passing after it asks for nothing.
TEST_F(RetryTimerTest, NoRetriesNoTimerAndTheStopCancelsIt)
{
	ASSERT_EQ(start_with_retries(0), 0);
	cam.send_block(block(1), {4});
	EXPECT_EQ(requests(), (std::vector<uint32_t>{4}));
	EXPECT_EQ(wait_ticks(100), 0u);
	EXPECT_TRUE(requests().empty());
	ASSERT_EQ(stop(0), 0);

	ASSERT_EQ(start_with_retries(2), 0);
	cam.send_block(block(1), {4});
	EXPECT_EQ(requests(), (std::vector<uint32_t>{4, 0, 0, 0}));
	ASSERT_EQ(stop(0), 0);
	EXPECT_EQ(wait_ticks(100), 0u);
	EXPECT_TRUE(requests().empty());
}

// Timers that run by themselves, on hostkernel's timer CPU: the timed
// request leaves without any packet coming, and the stop waits for a
// timer function that runs at that moment.
TEST_F(RetryTimerTest, TimerRunsByItselfInSoftirqContext)
{
	hk::set_timers_manual(false);
	ASSERT_EQ(start_with_retries(2), 0);
	cam.send_block(block(1), {4});
	EXPECT_EQ(requests(), (std::vector<uint32_t>{4, 0, 0, 0}));
	hk::advance_jiffies(5);
	EXPECT_EQ(requests(), (std::vector<uint32_t>{4, 0, 0, 0}));
	ASSERT_EQ(stop(0), 0);
}

} // namespace
} // namespace e2e
