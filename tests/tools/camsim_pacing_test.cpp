// camsim honours GevSCPD, the inter-packet delay: written over GVCP it
// reads back, reaches the stream the device describes, and the camera then
// starts packet i of a block no sooner than i delays after the block began.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "camsim/camsim.h"
#include "camsim/gvcp_device.h"

namespace {

using camsim::Bytes;
using clock_type = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Stamps every packet with the time the camera handed it over.
struct Stamping final : camsim::Transport {
	std::vector<clock_type::time_point> at;
	size_t batch = 8;
	void send(std::span<const uint8_t>) override { at.push_back(clock_type::now()); }
	void send_batch(std::span<const std::span<const uint8_t>> packets) override
	{
		auto now = clock_type::now();
		for (size_t i = 0; i < packets.size(); i++)
			at.push_back(now);
	}
	size_t batch_size() const override { return batch; }
	std::optional<Bytes> receive_command(std::chrono::milliseconds) override { return {}; }
};

camsim::StreamConfig stream_of(uint32_t packets)
{
	camsim::StreamConfig s;
	s.width = 100;
	s.height = packets;
	s.packet_size = 100; // one line a packet
	return s;
}

struct PaceRow {
	const char *name;
	std::chrono::nanoseconds delay;
	size_t batch;
};

class CamsimPacing : public ::testing::TestWithParam<PaceRow> {};

TEST_P(CamsimPacing, NoPacketLeavesBeforeItsDelaysHavePassed)
{
	const PaceRow &row = GetParam();
	Stamping net;
	net.batch = row.batch;
	camsim::Camera cam(stream_of(40), {}, net);
	cam.set_packet_delay(row.delay);
	for (int block = 0; block < 2; block++) {
		net.at.clear();
		auto before = clock_type::now();
		cam.send_block();
		ASSERT_EQ(net.at.size(), 42u) << "leader, 40 lines, trailer";
		for (size_t i = 0; i < net.at.size(); i++)
			ASSERT_GE(net.at[i] - before, row.delay * static_cast<int64_t>(i))
				<< "packet " << i << " of block " << block;
	}
}

INSTANTIATE_TEST_SUITE_P(
	Delays, CamsimPacing,
	::testing::Values(PaceRow{"a_packet_a_batch", 200us, 1},
			  PaceRow{"batches_of_eight", 100us, 8},
			  PaceRow{"below_the_timer_slack", 20us, 8}),
	[](const auto &p) { return std::string(p.param.name); });

TEST(CamsimPacing, ADelayChangedWhileStreamingPacesTheNextPackets)
{
	Stamping net;
	net.batch = 1;
	camsim::Camera cam(stream_of(20), {}, net);
	cam.send_block();
	cam.set_packet_delay(300us);
	EXPECT_EQ(cam.packet_delay(), 300us);
	net.at.clear();
	auto before = clock_type::now();
	cam.send_block();
	ASSERT_EQ(net.at.size(), 22u);
	EXPECT_GE(net.at.back() - before, 21 * 300us);
	cam.set_packet_delay(0ns);
	EXPECT_EQ(cam.packet_delay(), 0ns);
}

// GevSCPD over GVCP: the controller writes it, reads it back, and the
// stream carries it, also when written while acquiring (a camera takes a
// new delay on the fly); the tick frequency it counts in is readable.
TEST(CamsimPacing, GevScpdIsWrittenReadBackAndReachesTheStream)
{
	camsim::GvcpDevice dev(camsim::StreamConfig{}, camsim::DeviceIdentity{}, inet_addr("10.0.0.2"),
			       inet_addr("255.255.255.0"));
	const uint32_t host = inet_addr("10.0.0.1");
	auto now = camsim::GvcpDevice::Clock::now();
	uint16_t req = 1;
	auto cmd = [&](uint16_t code, std::vector<uint32_t> words) {
		Bytes c = {0x42, 0x01, uint8_t(code >> 8), uint8_t(code),
			   0, uint8_t(words.size() * 4), uint8_t(req >> 8), uint8_t(req)};
		req++;
		for (uint32_t w : words)
			for (int s = 24; s >= 0; s -= 8)
				c.push_back(uint8_t(w >> s));
		auto a = dev.handle(c, host, 40000, now);
		EXPECT_TRUE(a.has_value());
		return a ? *a : Bytes{};
	};
	auto status = [](const Bytes &a) { return a.size() >= 2 ? (a[0] << 8 | a[1]) : -1; };
	auto value = [](const Bytes &a) {
		return a.size() >= 12 ? uint32_t(a[8]) << 24 | uint32_t(a[9]) << 16 |
						uint32_t(a[10]) << 8 | a[11]
				      : 0u;
	};
	ASSERT_EQ(status(cmd(camsim::gvcp::writereg_cmd, {camsim::gvcp::reg_ccp, 2})), 0);
	EXPECT_EQ(value(cmd(camsim::gvcp::readreg_cmd, {0x093C})), 0u);
	EXPECT_EQ(value(cmd(camsim::gvcp::readreg_cmd, {0x0940})), 1000000000u);
	EXPECT_EQ(status(cmd(camsim::gvcp::writereg_cmd, {camsim::gvcp::reg_scpd, 12345})), 0);
	EXPECT_EQ(value(cmd(camsim::gvcp::readreg_cmd, {camsim::gvcp::reg_scpd})), 12345u);
	EXPECT_EQ(dev.stream().packet_delay, 12345u);
	EXPECT_EQ(status(cmd(camsim::gvcp::writereg_cmd,
			     {camsim::gvcp::reg_scda, ntohl(host), camsim::gvcp::reg_scp, 50010,
			      camsim::gvcp::reg_start, 1})),
		  0);
	ASSERT_TRUE(dev.stream().acquiring);
	EXPECT_EQ(status(cmd(camsim::gvcp::writereg_cmd, {camsim::gvcp::reg_scpd, 800})), 0);
	EXPECT_EQ(dev.stream().packet_delay, 800u);
	EXPECT_NE(dev.xml().find("\"GevSCPD\""), std::string::npos);
}

} // namespace
