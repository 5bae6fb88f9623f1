// The bandwidth plan: what fits a link and what does not, and delays that
// keep the cameras inside the link together.
#include <gtest/gtest.h>

#include <vector>

#include "zqgev/bandwidth.h"
#include "zqgev/zqgev.h"

namespace {

using zqgev::LinkCamera;

// The defaults describe a 1 MiB frame, 1500-byte packets and a 1 GHz timestamp clock, so a delay
// of one tick is 1 ns unless a row passes another clock.
LinkCamera cam(const char *name, double fps, uint64_t payload = 1 << 20, uint32_t ps = 1500,
	       uint64_t ticks = 1000000000)
{
	return LinkCamera{name, ps, fps, payload, ticks};
}

struct PlanRow {
	const char *name;
	double link;
	// Fraction of the link kept free: 0.10 on 1e9 leaves 900 Mbit/s for the cameras.
	double margin;
	std::vector<LinkCamera> cameras;
	// Also picks the direction of the frame time check, which holds for each camera of the row.
	bool fits;
};

class BandwidthPlan : public ::testing::TestWithParam<PlanRow> {};

// Whatever the cameras, the delays hold each one to its share, the shares
// together to what the margin leaves, and (when the plan fits) every frame
// goes out within its frame period.
TEST_P(BandwidthPlan, DelaysKeepEveryCameraInsideItsShareAndTheLinkInsideItsMargin)
{
	const PlanRow &row = GetParam();
	zqgev::BandwidthPlan p = zqgev::plan_bandwidth(row.link, row.cameras, row.margin);
	// Must stop the test on a mismatch, since the loop indexes both vectors with the same i.
	ASSERT_EQ(p.cameras.size(), row.cameras.size());
	EXPECT_EQ(p.fits, row.fits) << p.describe();
	double need = 0, burst = 0;
	for (size_t i = 0; i < p.cameras.size(); i++) {
		const LinkCamera &c = row.cameras[i];
		const zqgev::PlannedCamera &pc = p.cameras[i];
		EXPECT_EQ(pc.name, c.name);
		EXPECT_DOUBLE_EQ(pc.payload_rate, c.fps * double(c.payload));
		// payload_rate is in bytes per second and wire_rate in bits per second, hence the factor
		// 8.
		EXPECT_GT(pc.wire_rate, pc.payload_rate * 8) << "headers cost something";
		// Packets start one delay apart: the rate that allows.
		double sent = double(c.packet_size + zqgev::kEthernetOverhead) * 8 /
			      (double(pc.delay) / double(c.tick_frequency));
		// The tiny factor only absorbs floating-point rounding; a delay that is really too short
		// still fails.
		EXPECT_LE(sent, pc.burst_rate * (1 + 1e-9)) << c.name;
		EXPECT_GT(sent, pc.burst_rate * 0.99) << c.name << ": no slower than needed";
		burst += sent;
		need += pc.wire_rate;
		// With too little room every camera misses its period, not just the last one, because they
		// are slowed together.
		if (row.fits)
			EXPECT_LE(pc.frame_time, 1 / c.fps) << c.name;
		else
			EXPECT_GT(pc.frame_time, 1 / c.fps) << c.name;
	}
	EXPECT_LE(burst, row.link * (1 - row.margin) * (1 + 1e-9));
	EXPECT_DOUBLE_EQ(p.used, need / row.link);
	EXPECT_NE(p.verdict().find(zqgev::format_bit_rate(row.link)), std::string::npos);
}

// One default camera at 30 fps needs about 264 Mbit/s on the wire. Three take 793 of the 900 left
// by the margin; four take 1058, too much for 900 but within 1100.
INSTANTIATE_TEST_SUITE_P(
	Links, BandwidthPlan,
	::testing::Values(
		PlanRow{"three_1MiB_cameras_at_30fps_on_1G", 1e9, 0.10,
			{cam("a", 30), cam("b", 30), cam("c", 30)}, true},
		PlanRow{"four_of_them_do_not_fit", 1e9, 0.10,
			{cam("a", 30), cam("b", 30), cam("c", 30), cam("d", 30)}, false},
		PlanRow{"four_fit_without_margin_on_1_1G", 1.1e9, 0.0,
			{cam("a", 30), cam("b", 30), cam("c", 30), cam("d", 30)}, true},
		PlanRow{"mixed_rates_sizes_and_clocks", 10e9, 0.20,
			{cam("fast", 200, 2 << 20, 9000), cam("slow", 5, 300000, 576, 125000000),
			 cam("mid", 60, 1 << 20, 1500)},
			true},
		PlanRow{"one_camera_beyond_its_link", 100e6, 0.05, {cam("alone", 30)}, false}),
	[](const auto &p) { return std::string(p.param.name); });

TEST(BandwidthPlanShares, FollowTheCamerasRatesAndFillWhatTheMarginLeaves)
{
	// Payloads are equal, so the shares follow the frame rates 1:2:4 and split 0.75 into about
	// 0.107, 0.214 and 0.429.
	std::vector<LinkCamera> c = {cam("one", 10), cam("two", 20), cam("four", 40)};
	zqgev::BandwidthPlan p = zqgev::plan_bandwidth(1e9, c, 0.25);
	ASSERT_TRUE(p.fits);
	EXPECT_NEAR(p.cameras[1].share / p.cameras[0].share, 2.0, 1e-9);
	EXPECT_NEAR(p.cameras[2].share / p.cameras[0].share, 4.0, 1e-9);
	EXPECT_NEAR(p.cameras[0].share + p.cameras[1].share + p.cameras[2].share, 0.75, 1e-9);
	// With equal packet sizes, the smaller share needs the longer delay.
	EXPECT_GT(p.cameras[0].delay, p.cameras[2].delay);
	// 1048576 / 1464 is 716 full packets, plus one for the remaining 352 bytes, plus leader and
	// trailer: 719.
	EXPECT_EQ(p.cameras[0].packets_per_frame, (1u << 20) / 1464 + 1 + 2);
	std::string d = p.describe();
	for (const char *name : {"one", "two", "four", "GevSCPD", "fits"})
		EXPECT_NE(d.find(name), std::string::npos) << d;
}

TEST(BandwidthPlanInput, IsCheckedWithAClearError)
{
	std::vector<LinkCamera> good = {cam("a", 30)};
	struct Bad {
		double link, margin;
		LinkCamera c;
		// Text the error message must contain; each row spoils one value, so it shows which check
		// refused the plan.
		const char *says;
	} rows[] = {
		{0, 0.1, cam("a", 30), "link rate"},
		{1e9, 1.0, cam("a", 30), "margin"},
		{1e9, -0.1, cam("a", 30), "margin"},
		{1e9, 0.1, cam("a", 0), "a: the frame rate"},
		{1e9, 0.1, cam("a", 30, 0), "payload"},
		{1e9, 0.1, cam("a", 30, 1 << 20, 36), "packet size 36"},
		{1e9, 0.1, cam("a", 30, 1 << 20, 1500, 0), "tick"},
	};
	for (const Bad &b : rows) {
		std::vector<LinkCamera> c = {b.c};
		try {
			zqgev::plan_bandwidth(b.link, c, b.margin);
			ADD_FAILURE() << "accepted: " << b.says;
		} catch (const zqgev::Error &e) {
			EXPECT_NE(std::string(e.what()).find(b.says), std::string::npos) << e.what();
		}
	}
	// An empty camera list is refused too, rather than planned as an idle link.
	EXPECT_THROW(zqgev::plan_bandwidth(1e9, std::vector<LinkCamera>{}), zqgev::Error);
}

TEST(BandwidthRateAllowed, IsThePacketsPayloadPerDelayOrPerWireTime)
{
	// No delay: the link's own pace, 1464 bytes per 1538 x 8 ns.
	EXPECT_NEAR(zqgev::rate_allowed(1500, 0, 1000000000, 1e9), 1464 / (1538 * 8e-9), 1);
	// A delay longer than the wire time: one payload per delay.
	EXPECT_NEAR(zqgev::rate_allowed(1500, 100000, 1000000000, 1e9), 1464 / 100e-6, 1);
	// 12500 ticks at 125 MHz are the same 100 us as above, so the delay must be scaled by the tick
	// frequency.
	EXPECT_NEAR(zqgev::rate_allowed(1500, 12500, 125000000, 1e9), 1464 / 100e-6, 1);
	// The IP, UDP and GVSP headers take 20 + 8 + 8 = 36 bytes, which leaves no payload.
	EXPECT_EQ(zqgev::rate_allowed(36, 0, 1000000000, 1e9), 0);
}

} // namespace
