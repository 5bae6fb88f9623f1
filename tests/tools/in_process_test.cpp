// The module over hostkernel receiving camsim's streams through libzqgev:
// every payload type arrives byte for byte, lost packets come back through
// resend, statistics tell the truth, and the outcomes of a read are told
// apart.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <filesystem>
#include <iostream>
#include <thread>

#include <arpa/inet.h>
#include <unistd.h>

#include "zqgev/network.h"
#include "hostkernel/harness.h"
#include "zqgev/simulator.h"
#include "zqgev/accounting.h"
#include "zqgev/in_process.h"

namespace {

using zqgev::Outcome;
using zqgev::InProcessRig;
using zqgev::RigOptions;

// Gives each test a freshly reset host kernel. The rig is a local of the test body, so it is
// destroyed before TearDown() looks whether the module is still loaded.
class InProcess : public ::testing::Test {
protected:
	void SetUp() override { hk::reset(); }
	void TearDown() override
	{
		// A failed ASSERT returns at once, so the kernel is not reset underneath a module that is
		// still loaded.
		ASSERT_FALSE(hk::module_loaded());
		hk::reset();
	}
};

struct StreamRow {
	const char *name;
	camsim::StreamConfig stream;
};

// Common base of the streams in this file. The defaults make 320 * 240 = 76800 bytes, which is 77
// packets of 1000, and 200 blocks a second keep the tests short.
camsim::StreamConfig stream(camsim::Payload p, uint32_t w = 320, uint32_t h = 240,
			    uint32_t pf = camsim::pixel::mono8)
{
	camsim::StreamConfig s;
	s.payload = p;
	s.width = w;
	s.height = h;
	s.pixel_format = pf;
	s.packet_size = 1000;
	s.fps = 200;
	return s;
}

camsim::StreamConfig with_extended(camsim::StreamConfig s)
{
	// The first id does not fit the 16-bit field of the standard header, so extended ids must be
	// on. Six blocks run from 0xFFFFFFF0 to 0xFFFFFFF5 and stay below the 32-bit limit.
	s.extended_ids = true;
	s.first_block_id = 0xFFFFFFF0ull;
	return s;
}

// The helpers take and return the configuration by value, so they nest in the table below without
// touching a shared base. For 320 x 240 Mono16 a line grows from 640 to 646 bytes and the image
// ends with 40 more: 646 * 240 + 40 = 155080 bytes.
camsim::StreamConfig with_padding(camsim::StreamConfig s)
{
	s.padding_x = 6;
	s.padding_y = 40;
	return s;
}

camsim::StreamConfig with_parts(camsim::StreamConfig s, uint32_t parts, uint32_t packet)
{
	s.parts = parts;
	s.packet_size = packet;
	return s;
}

// InProcess is a plain fixture, so the parameter has to come from WithParamInterface;
// TestWithParam would bring in a second Test base.
class EveryPayload : public InProcess, public ::testing::WithParamInterface<StreamRow> {};

TEST_P(EveryPayload, ArrivesByteForByte)
{
	RigOptions o;
	o.stream = GetParam().stream;
	InProcessRig rig(o);
	rig.start_camera();
	// The camera's generator is the reference: from a block id alone it yields the bytes that a
	// read has to deliver, so no copy of the sent data is kept.
	const camsim::Generator &g = rig.generator();
	uint64_t want_id = o.stream.first_block_id;
	for (int i = 0; i < 6; i++) {
		zqgev::Frame f = rig.device().read_frame(rig.slot());
		ASSERT_EQ(f.outcome, Outcome::ok) << zqgev::outcome_name(f.outcome) << " frame " << i;
		EXPECT_EQ(f.info.block_id, want_id);
		EXPECT_EQ(f.info.payload_type, camsim::payload_type_code(o.stream.payload));
		EXPECT_EQ(f.info.missing_packets, 0u);
		EXPECT_EQ(f.info.lost_blocks_before, 0u);
		camsim::Bytes want = g.expected_read(f.info.block_id);
		// This must be an ASSERT, since the memcmp after it reads want.size() bytes from the
		// frame.
		ASSERT_EQ(f.data.size(), want.size());
		EXPECT_TRUE(std::memcmp(f.data.data(), want.data(), want.size()) == 0)
			<< "content differs in frame " << i;
		// Only the two image types carry a geometry. The others report all ones in size_x, the
		// mark by which delivered_size() takes size_y as a length.
		if (o.stream.payload == camsim::Payload::image ||
		    o.stream.payload == camsim::Payload::image_chunk) {
			EXPECT_EQ(f.info.size_x, o.stream.width);
			EXPECT_EQ(f.info.size_y, o.stream.height);
			EXPECT_EQ(f.info.pixel_format, o.stream.pixel_format);
			EXPECT_EQ(f.info.padding_x, o.stream.padding_x);
		} else {
			EXPECT_EQ(f.info.size_x, 0xFFFFFFFFu);
		}
		// The next id comes from the generator instead of a plain increment, because the step
		// depends on the id scheme of the stream.
		want_id = g.next_id(want_id);
	}
	rig.stop_camera();
	zqgev::Statistics st = rig.device().statistics(rig.slot());
	EXPECT_EQ(st.lost_blocks, 0u);
	EXPECT_EQ(st.lost_packets, 0u);
	EXPECT_EQ(rig.transport().stats().passed, 0u); // the module took every packet
}

const StreamRow kStreams[] = {

	StreamRow{"ImageMono8", stream(camsim::Payload::image)},
	StreamRow{"ImageMono16Padded", with_padding(stream(camsim::Payload::image, 320, 240,
							  camsim::pixel::mono16))},
	StreamRow{"ImageRGB8Extended", with_extended(stream(camsim::Payload::image, 320, 240,
							   camsim::pixel::rgb8))},
	StreamRow{"ImageBayerRG8", stream(camsim::Payload::image, 320, 240, camsim::pixel::bayer_rg8)},
	StreamRow{"ImageWithChunkData", stream(camsim::Payload::image_chunk)},
	StreamRow{"RawData", stream(camsim::Payload::raw)},
	StreamRow{"Jpeg", stream(camsim::Payload::jpeg)},
	StreamRow{"JpegExtended", with_extended(stream(camsim::Payload::jpeg))},
	StreamRow{"MultiPart", stream(camsim::Payload::multipart)},
	// Parts that end inside a packet: the grab needs extra packets.
	StreamRow{"MultiPartExtraPackets", with_parts(stream(camsim::Payload::multipart), 3, 1400)},
	StreamRow{"GenDC", stream(camsim::Payload::gendc)},
	StreamRow{"GenDCExtended", with_extended(stream(camsim::Payload::gendc))},
};

INSTANTIATE_TEST_SUITE_P(Types, EveryPayload, ::testing::ValuesIn(kStreams),
			 [](const auto &row) { return std::string(row.param.name); });

// Reads `frames` frames of camera `cam` into `acc`, checking each complete
// frame against camsim's pattern and its block information: a complete
// frame got a retransmission for every packet requested whose first copy
// never came.
void read_frames(InProcessRig &rig, unsigned cam, uint64_t frames, zqgev::Accounting &acc)
{
	camsim::Verifier v(rig.generator(cam).config());
	while (acc.delivered() < frames && acc.timeouts() < 20) {
		zqgev::Frame f = rig.device(cam).read_frame(rig.slot(cam));
		acc.add(f);
		if (f.outcome != Outcome::ok)
			continue;
		if (auto d = v.check(f.info.block_id, f.data))
			acc.add_mismatch(f, *d);
		EXPECT_EQ(f.info.requested_packets, f.info.resent_packets)
			<< "camera " << cam << " block " << f.info.block_id;
	}
}

// After the camera has stopped and answered what was still on its way:
// the commands the module sent are those camsim received, the ids they
// asked for are all accounted for by camsim, none lies past its block,
// and the frames read got no more retransmissions than camsim sent.
void expect_camsim_agrees(InProcessRig &rig, unsigned cam, const zqgev::Accounting &acc)
{
	rig.stop_camera(cam);
	rig.camera(cam).service();
	camsim::Counters c = rig.camera(cam).counters();
	camsim::HostkernelTransport::Stats ts = rig.transport(cam).stats();
	EXPECT_GT(c.packets_dropped, 0u) << cam;
	EXPECT_GT(c.resend_commands, 0u) << cam;
	EXPECT_EQ(ts.commands, c.resend_commands) << cam;
	EXPECT_EQ(ts.bad_frames, 0u) << cam;
	EXPECT_EQ(c.packets_asked, c.packets_resent + c.resends_dropped + c.beyond_block) << cam;
	EXPECT_EQ(c.beyond_block, 0u) << cam;
	EXPECT_EQ(c.unavailable, 0u) << cam;
	EXPECT_LE(acc.resent_packets(), c.packets_resent - c.leaders_resent) << cam;
	EXPECT_GT(acc.resent_packets(), 0u) << cam;
}

class CountsAgree : public InProcess, public ::testing::WithParamInterface<StreamRow> {};

TEST_P(CountsAgree, WithCamsimAndWithEachOther)
{
	RigOptions o;
	o.stream = GetParam().stream;
	o.stream.fps = 100;
	o.impairments.loss = 0.03;
	o.impairments.reorder = 0.02;
	o.impairments.seed = 11;
	o.resend_threshold = 4; // some gaps asked for at once, some at the trailer
	// Without retries every packet is asked for once, so a complete frame
	// has one retransmission for each packet requested.
	o.resend_retries = 0;
	o.buffers = 32;
	InProcessRig rig(o);
	rig.start_camera();
	zqgev::Accounting acc(15);
	read_frames(rig, 0, 15, acc);
	EXPECT_TRUE(acc.ok()) << acc.verdict();
	expect_camsim_agrees(rig, 0, acc);
}

INSTANTIATE_TEST_SUITE_P(Types, CountsAgree, ::testing::ValuesIn(kStreams),
			 [](const auto &row) { return std::string(row.param.name); });

TEST_F(InProcess, CountsAgreeForFiftyCameras)
{
	RigOptions o;
	o.stream = stream(camsim::Payload::image, 160, 120);
	o.stream.fps = 50;
	o.impairments.loss = 0.02;
	o.impairments.reorder = 0.02;
	o.resend_retries = 0;
	o.cameras = 50;
	InProcessRig rig(o);
	rig.start_camera();
	std::vector<zqgev::Accounting> acc(50, zqgev::Accounting(10));
	std::vector<std::thread> readers;
	for (unsigned c = 0; c < 50; c++)
		readers.emplace_back([&, c] { read_frames(rig, c, 10, acc[c]); });
	for (auto &t : readers)
		t.join();
	zqgev::Accounting sum;
	for (unsigned c = 0; c < 50; c++) {
		EXPECT_TRUE(acc[c].ok()) << "camera " << c << ": " << acc[c].verdict();
		expect_camsim_agrees(rig, c, acc[c]);
		sum.merge(acc[c]);
	}
	EXPECT_EQ(sum.complete(), 500u);
	EXPECT_EQ(sum.requested_packets(), sum.resent_packets());
}

// A resend threshold above the reorder depth: reordering costs no resend
// command (but for packets that slipped past their block's trailer, which
// the trailer scan asks for at once), where threshold 0 asks for every
// late packet; and loss is still recovered.
TEST_F(InProcess, ResendThresholdAboveTheReorderDepthLetsReorderingPass)
{
	auto run = [](unsigned threshold, double loss, camsim::Counters &c) {
		RigOptions o;
		o.stream = stream(camsim::Payload::image);
		o.stream.fps = 100;
		o.impairments.loss = loss;
		o.impairments.reorder = 0.05;
		o.impairments.reorder_depth = 3;
		o.impairments.seed = 5;
		o.resend_threshold = threshold;
		o.buffers = 32;
		InProcessRig rig(o);
		rig.start_camera();
		zqgev::Accounting acc(30);
		read_frames(rig, 0, 30, acc);
		rig.stop_camera();
		rig.camera().service();
		c = rig.camera().counters();
		return acc;
	};
	camsim::Counters at0, tools, lossy;
	EXPECT_TRUE(run(0, 0, at0).ok());
	EXPECT_TRUE(run(4, 0, tools).ok());
	ASSERT_GT(at0.packets_reordered, 50u);
	EXPECT_GT(at0.resend_commands, at0.packets_reordered / 2);
	EXPECT_LE(tools.resend_commands, tools.packets_past_trailer)
		<< tools.packets_reordered << " reordered";
	zqgev::Accounting a = run(4, 0.01, lossy);
	EXPECT_TRUE(a.ok()) << a.verdict();
	EXPECT_GT(lossy.packets_dropped, 0u);
}

TEST_F(InProcess, LostPacketsComeBackThroughResend)
{
	RigOptions o;
	o.stream = stream(camsim::Payload::image);
	// Three kinds of trouble at once: lost data packets, packets out of order and lost leaders.
	// With a fixed seed the random choices do not depend on the time of the run.
	o.impairments.loss = 0.03;
	o.impairments.reorder = 0.02;
	o.impairments.leader_loss = 0.05;
	o.impairments.seed = 7;
	// A reader slowed by sanitizers must not fall behind the camera.
	o.stream.fps = 50;
	// More buffers than the 30 frames read below, so a reader that lags for the whole run still
	// has room.
	o.buffers = 32;
	InProcessRig rig(o);
	rig.start_camera();
	uint64_t resent = 0;
	for (int i = 0; i < 30; i++) {
		zqgev::Frame f = rig.device().read_frame(rig.slot());
		ASSERT_EQ(f.outcome, Outcome::ok) << zqgev::outcome_name(f.outcome) << " frame " << i;
		// Ids run from 1 without a gap, so a block whose leader was lost must also be recovered
		// and delivered in its turn.
		EXPECT_EQ(f.info.block_id, uint64_t(i + 1));
		EXPECT_EQ(f.data, rig.generator().expected_read(f.info.block_id));
		resent += f.info.resent_packets;
	}
	rig.stop_camera();
	camsim::Counters c = rig.camera().counters();
	// Shows that packets were really dropped and requested; without this the test would also pass
	// on a run with no loss.
	EXPECT_GT(c.packets_dropped, 0u);
	EXPECT_GT(c.resend_commands, 0u);
	EXPECT_GT(resent, 0u);
	// Not an equality: the camera may resend a packet that is lost again, or one for a block that
	// the loop no longer reads.
	EXPECT_LE(resent, c.packets_resent);
	EXPECT_EQ(rig.transport().stats().bad_frames, 0u); // resend frames checksum right
	EXPECT_EQ(rig.device().statistics(rig.slot()).lost_packets, 0u);
}

// Cameras on one device, each with its own address, port and slot: every
// slot gets its own camera's blocks, and resend requests reach the camera
// that lost the packets.
TEST_F(InProcess, SeveralCamerasShareTheDevice)
{
	RigOptions o;
	o.stream = stream(camsim::Payload::image, 160, 120);
	o.stream.fps = 50;
	o.impairments.loss = 0.03;
	// The rig hands out consecutive slots from o.slot on, here 10, 11 and 12, as the check after
	// the run confirms.
	o.cameras = 3;
	o.slot = 10;
	InProcessRig rig(o);
	rig.start_camera();
	for (int k = 0; k < 10; k++)
		for (unsigned c = 0; c < rig.cameras(); c++) {
			// One frame per camera in each round, so the slots drain evenly and none falls far
			// behind while another is read.
			zqgev::Frame f = rig.device(c).read_frame(rig.slot(c));
			ASSERT_EQ(f.outcome, Outcome::ok) << "camera " << c << " frame " << k;
			EXPECT_EQ(f.info.block_id, uint64_t(k + 1));
			EXPECT_EQ(f.data, rig.generator(c).expected_read(f.info.block_id));
		}
	rig.stop_camera();
	for (unsigned c = 0; c < rig.cameras(); c++) {
		EXPECT_EQ(rig.slot(c), 10 + c);
		EXPECT_GT(rig.camera(c).counters().resend_commands, 0u) << c;
		// A frame meant for another camera would be counted here, so zero shows that the resend
		// requests went to the right one.
		EXPECT_EQ(rig.transport(c).stats().foreign_frames, 0u) << c;
		EXPECT_EQ(rig.device(c).statistics(rig.slot(c)).lost_packets, 0u) << c;
	}
}

TEST_F(InProcess, WithoutResendLossShowsAsIncompleteFramesAndLostPackets)
{
	RigOptions o;
	o.stream = stream(camsim::Payload::image);
	o.impairments.loss = 0.05;
	o.resend = false;
	InProcessRig rig(o);
	rig.start_camera();
	uint64_t incomplete = 0, missing = 0;
	for (int i = 0; i < 20; i++) {
		zqgev::Frame f = rig.device().read_frame(rig.slot());
		// Chance decides which blocks lose packets, so both outcomes are allowed. At 5% loss a
		// block of 77 data packets stays whole with a chance of 0.95^77, about 2%, so 20 frames
		// are practically sure to include incomplete ones.
		ASSERT_TRUE(f.outcome == Outcome::ok || f.outcome == Outcome::incomplete);
		if (f.outcome == Outcome::incomplete) {
			incomplete++;
			missing += f.info.missing_packets;
			// The data is delivered all the same.
			EXPECT_EQ(f.data.size(), size_t(320) * 240);
		}
	}
	zqgev::Statistics st = rig.device().statistics(rig.slot());
	rig.stop_camera();
	EXPECT_GT(incomplete, 0u);
	// The camera is still sending when the statistics are read, so they may cover blocks beyond
	// the 20 frames added up here.
	EXPECT_GE(st.lost_packets, missing);
	EXPECT_EQ(rig.camera().counters().resend_commands, 0u);
}

// The demo's stream (640 x 480 Mono8 in 1400-byte packets: 220 per frame)
// and resend threshold, with its 1 % reordering, 5 % loss and 10 % of the
// retransmissions lost, 1000 frames from one seed.  With 2 retries a
// packet is asked for three times, so it is gone for good when its first
// copy and three answers are lost: 220 x 0.05 x 0.1^3 = 1.1 % of the
// frames, about 11 of 1000 (measured 990 complete with the tools'
// threshold 4, 986-987 at 0, where every incomplete frame was short of one
// packet asked for three times).  All 1000 complete would happen with a
// chance of e^-11; no engine that asks a packet at most three times gets
// closer, so the check leaves room for chance above the 11.  Without
// retries about two frames in three lose a packet.
uint64_t complete_frames_with_retries(unsigned retries)
{
	RigOptions o;
	o.impairments.loss = 0.05;
	o.impairments.reorder = 0.01;
	o.impairments.resend_loss = 0.1;
	o.impairments.seed = 1;
	o.resend_threshold = zqgev::kDefaultResendThreshold;
	// Slow enough, with buffers enough, for a reader on a busy machine.
	o.stream.fps = 60;
	o.buffers = 64;
	o.resend_retries = retries;
	InProcessRig rig(o);
	rig.start_camera();
	uint64_t complete = 0;
	for (int i = 0; i < 1000; i++) {
		zqgev::Frame f = rig.device().read_frame(rig.slot());
		EXPECT_TRUE(f.outcome == Outcome::ok || f.outcome == Outcome::incomplete)
			<< zqgev::outcome_name(f.outcome) << " frame " << i;
		EXPECT_EQ(f.info.block_id, uint64_t(i + 1));
		if (f.outcome == Outcome::ok &&
		    f.data == rig.generator().expected_read(f.info.block_id))
			complete++;
	}
	rig.stop_camera();
	EXPECT_EQ(rig.device().statistics(rig.slot()).lost_blocks, 0u)
		<< "the reader fell behind";
	return complete;
}

TEST_F(InProcess, RetriesRecoverLostRetransmissions)
{
	const uint64_t none = complete_frames_with_retries(0);
	const uint64_t two = complete_frames_with_retries(2);
	std::cout << "frames complete of 1000 with 0 and 2 retries: " << none << ", " << two
		  << "\n";
	EXPECT_LT(none, 400u);
	EXPECT_GE(two, 980u);
}

// The default demo (1 % loss, 1 % reordering by up to 3 places) with the
// tools' resend threshold: every packet asked for was lost, or slipped
// past its block's trailer, where no receiver can tell it from a lost one
// (the leaders asked for mark the ends of rounds).  At threshold 0 every
// reordered packet is asked for as well.
camsim::Counters default_demo_counts(unsigned threshold)
{
	RigOptions o;
	o.impairments.loss = 0.01;
	o.impairments.reorder = 0.01;
	o.resend_threshold = threshold;
	InProcessRig rig(o);
	rig.start_camera();
	for (int i = 0; i < 100; i++) {
		zqgev::Frame f = rig.device().read_frame(rig.slot());
		EXPECT_EQ(f.outcome, Outcome::ok) << "frame " << i;
		EXPECT_EQ(f.data, rig.generator().expected_read(f.info.block_id)) << "frame " << i;
	}
	rig.stop_camera();
	rig.camera().service();
	return rig.camera().counters();
}

TEST_F(InProcess, DefaultDemoAsksForNoReorderedPacket)
{
	auto asked_for_nothing_lost = [](const camsim::Counters &c) {
		return c.packets_asked - c.leaders_resent -
		       std::min(c.packets_asked - c.leaders_resent,
				c.packets_dropped + c.packets_past_trailer);
	};
	const camsim::Counters tools = default_demo_counts(zqgev::kDefaultResendThreshold);
	const camsim::Counters zero = default_demo_counts(0);
	std::cout << "threshold " << zqgev::kDefaultResendThreshold << ": "
		  << tools.resend_commands << " commands, " << tools.packets_dropped
		  << " packets lost, " << tools.packets_past_trailer
		  << " past their trailer; threshold 0: " << zero.resend_commands
		  << " commands\n";
	EXPECT_GT(tools.packets_reordered, 0u);
	EXPECT_EQ(tools.resends_dropped, 0u);
	EXPECT_EQ(asked_for_nothing_lost(tools), 0u);
	EXPECT_GT(asked_for_nothing_lost(zero), 0u);
}

TEST_F(InProcess, OutcomesOfARead)
{
	RigOptions o;
	// 64 * 8 = 512 bytes fit into one data packet, so losing one packet means losing the whole
	// content. The rig's own camera is not started; the blocks below are sent by hand, which fixes
	// their order.
	o.stream = stream(camsim::Payload::image, 64, 8);
	// Kept short because two of the reads below are meant to run into it.
	o.read_timeout_ms = 50;
	InProcessRig rig(o);
	zqgev::Device &d = rig.device();
	EXPECT_EQ(d.version(), GEV_VERSION);

	// Nothing sent yet: the read times out.
	EXPECT_EQ(d.read_frame(rig.slot()).outcome, Outcome::timeout);

	// A block whose geometry differs from the grab's is invalid.
	camsim::StreamConfig wide = o.stream;
	// 32 * 16 is 512 bytes as well, so the payload size still fits and only the geometry is wrong.
	wide.width = 32;
	wide.height = 16;
	camsim::Camera other(wide, {}, rig.transport());
	other.send_block();
	zqgev::Frame f = d.read_frame(rig.slot());
	EXPECT_EQ(f.outcome, Outcome::invalid);
	// An invalid block delivers no data, but its info is still filled in and names the block.
	EXPECT_TRUE(f.data.empty());
	EXPECT_EQ(f.info.block_id, 1u);

	// A block without its data packet and no resend stays open until the
	// next block's trailer, then comes out incomplete.
	d.set_resend(rig.slot(), false);
	camsim::Impairments lose;
	// A probability of 1 takes chance out: the only data packet is lost for certain.
	lose.loss = 1;
	camsim::StreamConfig second = o.stream;
	second.first_block_id = 2;
	camsim::Camera lossy(second, lose, rig.transport());
	lossy.send_block();
	// With resend off nothing can complete block 2, and nothing has closed it yet, so there is no
	// frame to return.
	EXPECT_EQ(d.read_frame(rig.slot()).outcome, Outcome::timeout);
	camsim::StreamConfig third = o.stream;
	third.first_block_id = 3;
	camsim::Camera fine(third, {}, rig.transport());
	fine.send_block();
	// Sending block 3 makes two frames ready. Block 2 comes first, because blocks are delivered in
	// order, and the read after it gets block 3.
	f = d.read_frame(rig.slot());
	EXPECT_EQ(f.outcome, Outcome::incomplete);
	EXPECT_EQ(f.info.block_id, 2u);
	EXPECT_EQ(f.info.missing_packets, 1u); // 512 bytes: one packet
	EXPECT_EQ(f.data.size(), 512u); // delivered all the same
	f = d.read_frame(rig.slot());
	EXPECT_EQ(f.outcome, Outcome::ok);
	EXPECT_EQ(f.data, fine.generator().expected_read(3));

	// A slot that is not grabbing: stopped.
	d.stop(rig.slot());
	// Reading a stopped slot is an ordinary outcome, while stopping it a second time is an error
	// and throws.
	EXPECT_EQ(d.read_frame(rig.slot()).outcome, Outcome::stopped);
	try {
		d.stop(rig.slot());
		FAIL();
	} catch (const zqgev::Error &e) {
		EXPECT_EQ(e.code(), EINVAL);
		EXPECT_NE(std::string(e.what()).find("not grabbing"), std::string::npos) << e.what();
	}
}

// read_into: the module's copy lands in the program's own buffer, reused
// for every frame, with the outcomes and sizes read_frame gives; the buffer
// is user memory only while the read runs.
TEST_F(InProcess, ReadIntoTheCallersOwnBuffer)
{
	RigOptions o;
	o.stream = with_padding(stream(camsim::Payload::image, 64, 8));
	o.read_timeout_ms = 50;
	InProcessRig rig(o);
	zqgev::Device &d = rig.device();
	const camsim::Generator &g = rig.generator();
	std::vector<uint8_t> buf(o.stream.payload_size() + 100, 0xEE);

	zqgev::FrameInfo fi = d.read_into(rig.slot(), buf.data(), buf.size());
	EXPECT_EQ(fi.outcome, Outcome::timeout);
	EXPECT_EQ(fi.size, 0u);

	uint64_t id = o.stream.first_block_id;
	for (int i = 0; i < 3; i++) {
		rig.camera().send_block();
		fi = d.read_into(rig.slot(), buf.data(), buf.size());
		ASSERT_EQ(fi.outcome, Outcome::ok) << zqgev::outcome_name(fi.outcome);
		EXPECT_EQ(fi.info.block_id, id);
		EXPECT_TRUE(fi.is_image());
		camsim::Bytes want = g.expected_read(id);
		ASSERT_EQ(fi.size, want.size()); // without the line padding
		EXPECT_TRUE(std::memcmp(buf.data(), want.data(), want.size()) == 0)
			<< "frame " << i;
		id = g.next_id(id);
	}
	// Lent only during the read: lending it again works.
	ASSERT_TRUE(hk::user_lend(buf.data(), buf.size())) << "still lent after the read";
	hk::user_unlend(buf.data());

	// A buffer too small for the image: the read says so, nothing is
	// written past it.
	rig.camera().send_block();
	std::vector<uint8_t> small(16, 0xEE);
	fi = d.read_into(rig.slot(), small.data(), 8);
	EXPECT_EQ(fi.outcome, Outcome::ok);
	EXPECT_LE(fi.size, 8u);
	for (size_t i = 8; i < small.size(); i++)
		ASSERT_EQ(small[i], 0xEE) << "byte " << i << " written past the buffer";

	EXPECT_THROW(d.read_into(rig.slot(), nullptr, 10), zqgev::Error);
	EXPECT_THROW(d.read_into(rig.slot(), buf.data(), 0), zqgev::Error);
	d.stop(rig.slot());
	EXPECT_EQ(d.read_into(rig.slot(), buf.data(), buf.size()).outcome, Outcome::stopped);
}

TEST_F(InProcess, CommandsReachTheSlot)
{
	RigOptions o;
	o.stream = stream(camsim::Payload::image, 100, 20); // 2 packets of 1000
	o.read_timeout_ms = 500;
	InProcessRig rig(o);
	zqgev::Device &d = rig.device();
	// The module discards packet 1 of every block and requests it itself.
	d.set_test_drop(rig.slot(), 1, 1);
	rig.camera().send_block();
	zqgev::Frame f = d.read_frame(rig.slot());
	EXPECT_EQ(f.outcome, Outcome::ok);
	EXPECT_EQ(f.info.resent_packets, 1u);
	EXPECT_EQ(rig.camera().counters().resend_commands, 1u);
	d.set_test_drop(rig.slot(), 0, 0);
	d.set_aux_value(rig.slot(), 1234);
	d.set_resend_threshold(rig.slot(), 4);
	d.set_resend_retries(rig.slot(), 3);
	EXPECT_THROW(d.set_resend_retries(50, 1), zqgev::Error);

	zqgev::Statistics st = d.statistics(rig.slot());
	EXPECT_EQ(st.block_count, 1u);
	EXPECT_EQ(d.image_info(rig.slot()).block_id, f.info.block_id);

	try {
		d.start(rig.command()); // already grabbing
		FAIL();
	} catch (const zqgev::Error &e) {
		EXPECT_EQ(e.code(), EBUSY);
	}
	EXPECT_THROW(d.set_resend(50, true), zqgev::Error);
}

TEST_F(InProcess, FrameRateFromTheStatistics)
{
	RigOptions o;
	o.stream = stream(camsim::Payload::image, 64, 8);
	o.stream.fps = 100;
	InProcessRig rig(o);
	rig.start_camera();
	// 150 frames at 10 ms each take about 1.5 s, enough for a time measured in whole milliseconds
	// to give a usable rate.
	for (int i = 0; i < 150; i++)
		ASSERT_EQ(rig.device().read_frame(rig.slot()).outcome, Outcome::ok);
	zqgev::Statistics st = rig.device().statistics(rig.slot());
	rig.stop_camera();
	// The rate is a division by this time, so a zero must end the test here.
	ASSERT_GT(st.frame_time_ms, 0u);
	EXPECT_DOUBLE_EQ(st.frame_rate(), st.frame_count * 1000.0 / st.frame_time_ms);
	// camsim paces 100 frames a second; the window saw roughly that.
	EXPECT_GT(st.frame_rate(), 50.0);
	// The bounds allow half as much again either way, because a loaded machine disturbs the
	// pacing.
	EXPECT_LT(st.frame_rate(), 150.0);
}

// ---- The command line --------------------------------------------------------

int run(const std::string &args)
{
	std::string cmd = std::string(ZQGEV_CLI) + " " + args + " >/dev/null 2>&1";
	int r = std::system(cmd.c_str());
	// system() returns a wait status in which exit code 1 appears as 256, so it has to be
	// unpacked. The -1 for a run that did not exit normally cannot be mistaken for an exit code,
	// as those are 0 to 255.
	return WIFEXITED(r) ? WEXITSTATUS(r) : -1;
}

TEST(Cli, HelpOnEverySubcommandAndErrorsAreNonZero)
{
	EXPECT_EQ(run("--help"), 0);
	EXPECT_EQ(run("demo --help"), 0);
	EXPECT_NE(run(""), 0); // a subcommand is required
	EXPECT_NE(run("nonsense"), 0);
	EXPECT_NE(run("demo --frames 0"), 0);
	EXPECT_NE(run("demo --pixel-format Mono99"), 0);
	EXPECT_NE(run("demo --payload png"), 0);
	EXPECT_NE(run("demo --loss 2"), 0);

	EXPECT_EQ(run("grab --help"), 0);
	EXPECT_EQ(run("camsim --help"), 0);
	EXPECT_NE(run("camsim"), 0); // no --host-ip
	// Settings that the program itself refuses end with 2, such as an address part above 255 here;
	// a grab or demo that fails while running ends with 1. Where the test asks only for non-zero,
	// the exact code is left open.
	EXPECT_EQ(run("camsim --host-ip 10.0.0.300 --frames 1"), 2);
	EXPECT_NE(run("grab"), 0); // no --camera-ip
	EXPECT_EQ(run("grab --camera-ip 10.0.0.5 --width 64 --height 8"), 2); // no source
	// A device node and an interface are two sources for the same grab and cannot be given
	// together.
	EXPECT_NE(run("grab --device /dev/null --iface lo --camera-ip 10.0.0.5"), 0);
	EXPECT_EQ(run("grab --iface nosuchif0 --camera-ip 10.0.0.5 --width 64 --height 8"), 2);
	// The geometry is missing, so the settings are refused with 2 before the node matters. With
	// width and height added, the command below gets as far as the node and ends with 1.
	EXPECT_EQ(run("grab --device /dev/null --camera-ip 10.0.0.5 --host-ip 10.0.0.2"), 2);
	// /dev/null is no node of the module: the start fails, plainly.
	EXPECT_EQ(run("grab --device /dev/null --camera-ip 10.0.0.5 --host-ip 10.0.0.2 "
		      "--width 64 --height 8 --no-save"),
		  1);
	EXPECT_EQ(run("grab --device /nonexistent --camera-ip 10.0.0.5 --host-ip 10.0.0.2 "
		      "--width 64 --height 8 --no-save"),
		  1);
}

// Runs the command line with args (in a shell, so "ulimit" may come
// first); its standard error and exit status.
std::pair<int, std::string> run_err(const std::string &args, const std::string &before = "",
				    bool and_out = false)
{
	std::string cmd = before + std::string(ZQGEV_CLI) + " " + args +
			  (and_out ? " 2>&1" : " 2>&1 >/dev/null");
	std::string out;
	FILE *p = popen(cmd.c_str(), "r");
	if (!p)
		return {-1, ""};
	char buf[512];
	while (fgets(buf, sizeof buf, p))
		out += buf;
	int r = pclose(p);
	return {WIFEXITED(r) ? WEXITSTATUS(r) : 128 + WTERMSIG(r), out};
}

// No command, an unknown one, --version; each --help tells the exit statuses.
TEST(Cli, CommandsAreNamedAndHelpTellsTheExitStatus)
{
	auto [none, none_err] = run_err("");
	EXPECT_EQ(none, 2);
	EXPECT_EQ(none_err.rfind("zqgev: give a command: demo, camsim, grab, view, nodes", 0), 0u)
		<< none_err;
	EXPECT_EQ(std::count(none_err.begin(), none_err.end(), '\n'), 1) << none_err;
	auto [unknown, unknown_err] = run_err("grabb --frames 3");
	EXPECT_EQ(unknown, 2);
	EXPECT_EQ(unknown_err.rfind("zqgev: unknown command \"grabb\": the commands are demo, ", 0),
		  0u)
		<< unknown_err;
	auto [version, version_out] = run_err("--version", "", true);
	EXPECT_EQ(version, 0);
	EXPECT_EQ(version_out, "zqgev " ZQGEV_VERSION_TEXT "\n");
	for (const char *c : {"demo", "grab", "view", "camsim", "nodes", "cameras", "export"}) {
		auto [rc, help] = run_err(std::string(c) + " --help", "", true);
		EXPECT_EQ(rc, 0) << c;
		EXPECT_NE(help.find("Exit status: 0 "), std::string::npos) << c << ": " << help;
		EXPECT_NE(help.find("2 bad options"), std::string::npos) << c << ": " << help;
	}
}

struct InputRow {
	const char *name;
	std::string args;
	std::string says; // in the error line
	int status = 2;
};

const std::string kGrabArgs = "grab --device /dev/null --camera-ip 10.0.0.5 --host-ip 10.0.0.2 ";

const InputRow kInputs[] = {
	{"FramesNegative", kGrabArgs + "--width 64 --height 8 --frames -1", "-1 is negative"},
	{"DemoFpsBelowATenth", "demo --fps 0.05", "--fps: Value 0.05 not in range 0.1"},
	{"CamsimFpsBelowATenth", "camsim --host-ip 127.0.0.1 --fps 0.01", "not in range 0.1"},
	{"DemoPixelFormatAllOnes", "demo --pixel-format 0xFFFFFFFF", "0xFFFFFFFF is not a GenICam pixel format", 2},
	{"CamsimPixelFormatAllOnes", "camsim --host-ip 127.0.0.1 --pixel-format 0xFFFFFFFF",
	 "0xFFFFFFFF is not a GenICam pixel format", 2},
	{"GrabPixelFormatAllOnes", kGrabArgs + "--width 64 --height 8 --pixel-format 0xFFFFFFFF --no-save",
	 "0xFFFFFFFF is not a GenICam pixel format", 2},
	{"DemoNoSaveAndSaveAll", "demo --no-save --save-all", "--save-all excludes --no-save"},
	{"GrabNoSaveAndSaveAll", kGrabArgs + "--width 64 --height 8 --no-save --save-all",
	 "--save-all excludes --no-save"},
	{"DemoUnknownPixelFormat", "demo --pixel-format Mono99",
	 "unknown pixel format \"Mono99\": use " + zqgev::pixel_format_names(), 2},
	{"GrabUnknownPixelFormat", kGrabArgs + "--width 64 --height 8 --pixel-format Mono99",
	 "unknown pixel format \"Mono99\": use " + zqgev::pixel_format_names(), 2},
	{"DemoFramesNegative", "demo --frames -1", "--frames"},
	{"AllowLossNegative", "demo --allow-loss -2", "-2 is negative"},
	// CLI11's own errors: each its own exit code once, all 2 now.
	{"NotANumber", "demo --frames ten", "--frames"},
	{"UnknownOption", "demo --framez 3", "--framez"},
	{"OptionExcludesOption", kGrabArgs + "--iface lo --width 64 --height 8", "excludes"},
	{"OptionWithoutValue", "demo --frames", "--frames"},
	{"TimeoutZeroWouldSpin", kGrabArgs + "--width 64 --height 8 --timeout-ms 0",
	 "--timeout-ms: Value 0 not in range 1"},
	{"StallZero", kGrabArgs + "--width 64 --height 8 --stall 0", "--stall"},
	{"OutDirUnwritable", kGrabArgs + "--width 64 --height 8 --out /proc/zqgev-frames",
	 "cannot create /proc/zqgev-frames"},
	{"DemoOutDirUnwritable", "demo --frames 1 --out /proc/zqgev-frames",
	 "cannot create /proc/zqgev-frames"},
	{"DemoPackedPixels", "demo --pixel-format Mono12p", "Mono12p packs its pixels"},
	{"SetWithoutCamera", kGrabArgs + "--width 64 --height 8 --set Gain=1", "--set"},
	{"ReadAndReadMode", kGrabArgs + "--width 64 --height 8 --read --read-mode copy", "excludes --read"},
};

class CliInput : public ::testing::TestWithParam<InputRow> {};

// Every option error: exit 2 and one line "zqgev <command>: ...".
TEST_P(CliInput, OneClearLineAndANonZeroExit)
{
	auto [status, err] = run_err(GetParam().args);
	EXPECT_EQ(status, GetParam().status) << err;
	EXPECT_NE(err.find(GetParam().says), std::string::npos) << err;
	const std::string cmd = GetParam().args.substr(0, GetParam().args.find(' '));
	EXPECT_EQ(err.rfind("zqgev " + cmd + ": ", 0), 0u) << err;
	EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
}

INSTANTIATE_TEST_SUITE_P(Table, CliInput, ::testing::ValuesIn(kInputs),
			 [](const auto &row) { return std::string(row.param.name); });

// The kernel's own list of this network namespace's multicast memberships:
// is `group` (network order) joined on `dev`?
bool member(const std::string &dev, uint32_t group)
{
	FILE *f = std::fopen("/proc/net/igmp", "r");
	if (!f)
		return false;
	char want[16];
	std::snprintf(want, sizeof want, "%08X", group); // the kernel prints the raw word
	char line[256];
	std::string in;
	bool found = false;
	while (!found && std::fgets(line, sizeof line, f)) {
		char name[64];
		if (line[0] != '\t' && std::sscanf(line, "%*d %63s", name) == 1)
			in = name;
		else if (line[0] == '\t' && in == dev)
			found = std::strstr(line, want) != nullptr;
	}
	std::fclose(f);
	return found;
}

// A group of its own for this process.
uint32_t test_group()
{
	unsigned p = static_cast<unsigned>(::getpid());
	return htonl(0xEF4D0000u | (p & 0xFFFF)); // 239.77.x.y
}

// grab --device joins a multicast stream's group on the interface that
// reaches the camera, for as long as the grab runs (a network card drops
// the group's packets before the module's hook otherwise).
TEST(StreamGroup, JoinedOnTheCamerasInterfaceWhileItLives)
{
	const uint32_t group = test_group(), lo = htonl(INADDR_LOOPBACK);
	ASSERT_FALSE(member("lo", group));
	{
		zqgev::StreamGroup g(group, lo);
		EXPECT_TRUE(g.joined());
		EXPECT_EQ(g.iface(), "lo");
		EXPECT_TRUE(member("lo", group)) << "not in /proc/net/igmp";
	}
	EXPECT_FALSE(member("lo", group)) << "left joined";
	zqgev::StreamGroup unicast(htonl(0x0A000002), lo);
	EXPECT_FALSE(unicast.joined());

	// Through the command line: joined before the node is opened (which
	// /dev/null refuses), on the interface towards the camera.
	std::string g = zqgev::format_ipv4(group);
	auto [status, out] = run_err("grab --device /dev/null --camera-ip 127.0.0.1 --host-ip " + g +
					     " --width 64 --height 8 --no-save",
				     "", true);
	EXPECT_EQ(status, 1) << out;
	EXPECT_NE(out.find("joined multicast group " + g + " on lo"), std::string::npos) << out;
	std::tie(status, out) = run_err("grab --device /dev/null --camera-ip 127.0.0.1 --host-ip "
					"127.0.0.1 --width 64 --height 8 --no-save",
					"", true);
	EXPECT_EQ(out.find("multicast"), std::string::npos) << out;
}

TEST(Cli, OutOfMemoryIsAnErrorNotAnAbort)
{
#if defined(__SANITIZE_ADDRESS__)
	GTEST_SKIP() << "a memory limit and AddressSanitizer's shadow memory do not mix";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
	GTEST_SKIP() << "a memory limit and AddressSanitizer's shadow memory do not mix";
#endif
#endif
	// 4 GiB frames under a 6 GB address-space limit: the module's pool
	// fits, camsim's pattern of the frame does not.  Where half of the RAM
	// (the module's default bound on its pools) is less than the frame,
	// the module refuses the pool instead.
	const uint64_t ram = static_cast<uint64_t>(sysconf(_SC_PHYS_PAGES)) *
			     static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
	const bool pool_fits = ram / 2 >= 65535ull * 65535ull + 4096;
	auto [status, out] = run_err("demo --width 65535 --height 65535 --buffers 1 --frames 1 "
				     "--no-save --no-progress",
				     "ulimit -v 6000000; ", true);
	EXPECT_EQ(status, 1) << out;
	EXPECT_NE(out.find(pool_fits ? "FAILED: 0 of 1 frame delivered; first: out of memory"
				     : "could not allocate"),
		  std::string::npos)
		<< out;
	// Under a tighter limit the module cannot build its pool.
	auto [status3, err3] = run_err("demo --width 65535 --height 65535 --buffers 1 --frames 1 "
				       "--no-save --no-progress",
				       "ulimit -v 3000000; ");
	EXPECT_EQ(status3, 1) << err3;
	EXPECT_NE(err3.find("could not allocate"), std::string::npos) << err3;
}

// The summary ends in wall time and throughput, then one verdict line.
TEST(Cli, SummaryShowsWallTimeThroughputAndOneVerdict)
{
	auto [status, out] = run_err("demo --frames 5 --fps 100 --no-save --no-progress", "", true);
	EXPECT_EQ(status, 0) << out;
	EXPECT_NE(out.find("| Wall time "), std::string::npos) << out;
	EXPECT_NE(out.find("| Throughput (frames delivered) "), std::string::npos) << out;
	EXPECT_NE(out.find(" fps, "), std::string::npos) << out;
	EXPECT_NE(out.find(" MB/s |"), std::string::npos) << out;
	const std::string verdict =
		"OK: 5 of 5 frames delivered, all complete; every complete frame equal to what "
		"camsim sent\n";
	ASSERT_GE(out.size(), verdict.size());
	EXPECT_EQ(out.substr(out.size() - verdict.size()), verdict) << out;
}

// A frame that cannot be saved is told, and no frame counts as lost for it:
// the verdict stays about delivery, the exit status says not all was done.
TEST(Cli, ASaveFailureIsNoDeliveryFailure)
{
	auto dir = std::filesystem::temp_directory_path() / "zqgev-save-fails";
	std::filesystem::remove_all(dir);
	std::filesystem::create_directories(dir / "frame-000001.png"); // in the file's way
	auto [status, out] = run_err("demo --frames 3 --fps 100 --no-progress --out " + dir.string(),
				     "", true);
	EXPECT_EQ(status, 1) << out;
	EXPECT_NE(out.find("frame 1 not saved"), std::string::npos) << out;
	EXPECT_NE(out.find("OK: 3 of 3 frames delivered, all complete"), std::string::npos) << out;
	EXPECT_EQ(out.find("FAILED"), std::string::npos) << out;
	std::filesystem::remove_all(dir);
}

TEST(Cli, DemoFailsWhenFramesAreNotComplete)
{
	auto dir = std::filesystem::temp_directory_path() / "zqgev-cli-test";
	// A block stays complete only if none of its packets is lost, and with resend off nothing
	// repairs it, so at 20% loss the demo has to report failure. The second run has loss too, but
	// resend left on.
	EXPECT_EQ(run("demo --frames 10 --fps 200 --loss 0.2 --no-resend --no-progress --out " +
		      dir.string()),
		  1);
	EXPECT_EQ(run("demo --frames 10 --fps 200 --loss 0.05 --no-progress --out " + dir.string()),
		  0);
	// Frame files are numbered from 1 with six digits, so ten frames end at 000010.
	EXPECT_TRUE(std::filesystem::exists(dir / "frame-000001.png"));
	EXPECT_TRUE(std::filesystem::exists(dir / "frame-000010.png"));
	std::filesystem::remove_all(dir);
}

} // namespace

namespace {

TEST(Cli, GrabOnAnInterfaceWithoutCapNetRawSaysSo)
{
	// Only root may switch to another user, and the shell test finds out whether setpriv is
	// installed.
	if (geteuid() != 0 || std::system("command -v setpriv >/dev/null 2>&1") != 0)
		GTEST_SKIP() << "needs root and setpriv to drop to an unprivileged user";
	// Changing from root to uid 65534 makes the kernel clear the effective capabilities,
	// CAP_NET_RAW among them. The settings are otherwise complete, so the failure comes from the
	// interface. The command ends in 2>&1 because popen() passes on standard output only, and the
	// message may go to standard error.
	std::string cmd = "setpriv --reuid=65534 --regid=65534 --clear-groups " +
			  std::string(ZQGEV_CLI) +
			  " grab --iface lo --camera-ip 127.0.0.1 --width 64 --height 8 --no-save 2>&1";
	std::string out;
	FILE *p = popen(cmd.c_str(), "r");
	ASSERT_NE(p, nullptr);
	char buf[512];
	while (fgets(buf, sizeof buf, p))
		out += buf;
	// pclose() waits for the command and returns its wait status, so it must come after the output
	// has been read to its end.
	int r = pclose(p);
	EXPECT_EQ(WEXITSTATUS(r), 1) << out;
	EXPECT_NE(out.find("needs CAP_NET_RAW"), std::string::npos) << out;
}

} // namespace
