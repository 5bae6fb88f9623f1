// The command set: codes, record layouts, refusals and the setting and
// query commands.
#include "e2e.h"

#include <cerrno>
#include <functional>

namespace e2e {
namespace {

class CommandsTest : public ModuleTest {};

struct RecordCommand {
	const char *name;
	unsigned code;
	size_t size;
};
// Every command that reads a record except start (a short start record is
// not an error).
const RecordCommand kRecordCommands[] = {
	{"STOP_GRAB", GEV_IOC_STOP_GRAB, 48},
	{"SET_RESEND", GEV_IOC_SET_RESEND, 2},
	{"GET_IMAGE_INFO", GEV_IOC_GET_IMAGE_INFO, 112},
	{"GET_STATISTICS", GEV_IOC_GET_STATISTICS, 40},
	{"SET_BUFFER_COUNT", GEV_IOC_SET_BUFFER_COUNT, 4},
	{"SET_RESEND_THRESHOLD", GEV_IOC_SET_RESEND_THRESHOLD, 2},
	{"SET_TEST_DROP", GEV_IOC_SET_TEST_DROP, 6},
	{"SET_AUX_VALUE", GEV_IOC_SET_AUX_VALUE, 8},
	{"SET_RESEND_RETRIES", GEV_IOC_SET_RESEND_RETRIES, 2},
};

size_t cam_nr_offset(unsigned code)
{
	return code == GEV_IOC_STOP_GRAB ? offsetof(GrabCommand, cam_nr) : 0;
}

TEST_F(CommandsTest, RecordThatCannotBeReadInFullIsRefused)
{
	for (const RecordCommand &c : kRecordCommands) {
		// All but the last byte readable.
		auto *p = static_cast<uint8_t *>(hk::user_alloc(c.size));
		hk::user_protect(p + c.size - 1, 1, false, false);
		EXPECT_EQ(hk::ioctl(ctl, c.code, p), -EINVAL) << c.name;
		// Nothing readable at all.
		auto *q = static_cast<uint8_t *>(hk::user_alloc(c.size));
		hk::user_protect(q, c.size, false, false);
		EXPECT_EQ(hk::ioctl(ctl, c.code, q), -EINVAL) << c.name;
		EXPECT_EQ(hk::ioctl(ctl, c.code, 0ul), -EINVAL) << c.name;
	}
}

TEST_F(CommandsTest, SlotAbove49IsRefused)
{
	for (const RecordCommand &c : kRecordCommands) {
		for (uint8_t slot : {50, 99, 255}) {
			Bytes rec(c.size, 0);
			rec[cam_nr_offset(c.code)] = slot;
			EXPECT_EQ(hk::ioctl(ctl, c.code, user_copy(rec.data(), rec.size())),
				  -ENOENT)
				<< c.name << " " << int(slot);
		}
	}
}

TEST_F(CommandsTest, UnknownCodesAreRefused)
{
	for (unsigned code : {0u, 0xC0046B00u, 0xC0046B0Fu, 0x40046B01u,
			      0xC0086B05u, 0xC0046C01u}) {
		Bytes rec(128, 0);
		EXPECT_EQ(hk::ioctl(ctl, code, user_copy(rec.data(), rec.size())), -EINVAL)
			<< std::hex << code;
	}
}

TEST_F(CommandsTest, VersionIsWrittenLittleEndian)
{
	auto *p = static_cast<uint8_t *>(hk::user_alloc(2));
	EXPECT_EQ(hk::ioctl(ctl, GEV_IOC_GET_VERSION, p), 0);
	EXPECT_EQ(p[0], 0x1A);
	EXPECT_EQ(p[1], 0x70);
	// A reply that cannot be written is not reported.
	hk::user_protect(p, 2, true, false);
	EXPECT_EQ(hk::ioctl(ctl, GEV_IOC_GET_VERSION, p), 0);
	EXPECT_EQ(hk::ioctl(ctl, GEV_IOC_GET_VERSION, 0ul), 0);
}

// Query replies keep the caller's bytes where the record has no field.
TEST_F(CommandsTest, QueriesKeepTheCallersOtherBytes)
{
	Bytes info(112, 0xAB);
	info[0] = 9;
	auto *u = static_cast<uint8_t *>(user_copy(info.data(), info.size()));
	ASSERT_EQ(hk::ioctl(ctl, GEV_IOC_GET_IMAGE_INFO, u), 0);
	Bytes want(112, 0);
	std::memset(want.data(), 0xAB, 8);
	want[0] = 9;
	EXPECT_EQ(Bytes(u, u + 112), want);

	Bytes st(40, 0xCD);
	st[0] = 9;
	auto *s = static_cast<uint8_t *>(user_copy(st.data(), st.size()));
	ASSERT_EQ(hk::ioctl(ctl, GEV_IOC_GET_STATISTICS, s), 0);
	Bytes want_st(40, 0);
	std::memset(want_st.data(), 0xCD, 4);
	want_st[0] = 9;
	std::memset(want_st.data() + 20, 0xCD, 4);
	EXPECT_EQ(Bytes(s, s + 40), want_st);

	// Replies that cannot be written are not reported.
	hk::user_protect(u, 112, true, false);
	EXPECT_EQ(hk::ioctl(ctl, GEV_IOC_GET_IMAGE_INFO, u), 0);
	hk::user_protect(s, 40, true, false);
	EXPECT_EQ(hk::ioctl(ctl, GEV_IOC_GET_STATISTICS, s), 0);
}

// Complete blocks sent without a reader: the pool holds as many as it
// has buffers, the rest are dropped.
int images_held(Camera &c, uint8_t slot, int blocks,
		std::function<long(uint8_t)> read)
{
	for (int i = 1; i <= blocks; i++)
		c.send_block(zqt::make_block(image_block(i, 64, 4)));
	int n = 0;
	while (read(slot) == 0)
		n++;
	return n;
}

// Every buffer of the pool waiting for a reader: the blocks that come in
// the meantime are counted as they come, and once a buffer is back the
// stream goes on and its next block is charged the gap.
TEST_F(CommandsTest, BlocksWithNoFreeBufferAreCountedAndTheStreamGoesOn)
{
	ASSERT_EQ(set_buffer_count(1, 1), 0);
	ASSERT_EQ(start(grab(1, cam, 64, 4, 256)), 0);
	for (uint64_t id = 1; id <= 4; id++)
		cam.send_block(zqt::make_block(image_block(id, 64, 4)));
	GrabStatistics st = statistics(1);
	EXPECT_EQ(st.block_count, 1u);
	EXPECT_EQ(st.no_buffer_blocks, 3u);
	EXPECT_EQ(st.lost_blocks, 0u);

	EXPECT_EQ(read_image(1, 256), 0);
	EXPECT_EQ(image_info(1).info.block_id, 1u);
	Bytes data;
	cam.send_block(zqt::make_block(image_block(5, 64, 4)));
	EXPECT_EQ(read_image(1, 256, &data), 0);
	const GevBlockInfo info = image_info(1).info;
	EXPECT_EQ(info.block_id, 5u);
	EXPECT_EQ(info.lost_blocks_before, 3u);
	EXPECT_EQ(info.dropped_blocks_snapshot, 3u);
	EXPECT_EQ(data, image_block(5, 64, 4).payload);
	st = statistics(1);
	EXPECT_EQ(st.block_count, 5u);
	EXPECT_EQ(st.lost_blocks, 3u);
	EXPECT_EQ(st.no_buffer_blocks, 3u);
}

TEST_F(CommandsTest, BufferCountSetsThePoolOfTheNextStart)
{
	auto rd = [this](uint8_t s) { return read_image(s, 256); };
	ASSERT_EQ(start(grab(1, cam, 64, 4, 256)), 0);
	EXPECT_EQ(images_held(cam, 1, 10, rd), 4) << "default count";
	ASSERT_EQ(stop(1), 0);

	ASSERT_EQ(set_buffer_count(1, 8), 0);
	ASSERT_EQ(start(grab(1, cam, 64, 4, 256)), 0);
	// A pool that exists keeps its count.
	ASSERT_EQ(set_buffer_count(1, 2), 0);
	EXPECT_EQ(images_held(cam, 1, 10, rd), 8);
	ASSERT_EQ(stop(1), 0);

	ASSERT_EQ(set_buffer_count(1, 0), 0);
	ASSERT_EQ(start(grab(1, cam, 64, 4, 256)), 0);
	EXPECT_EQ(images_held(cam, 1, 10, rd), 4) << "0 stands for 4";
	ASSERT_EQ(stop(1), 0);

	// A refused record changes nothing.
	ASSERT_EQ(set_buffer_count(1, 6), 0);
	GevSetBufferCount r{1, 0, 2};
	auto *p = static_cast<uint8_t *>(user_copy(&r, sizeof r));
	hk::user_protect(p + 3, 1, false, false);
	EXPECT_EQ(hk::ioctl(ctl, GEV_IOC_SET_BUFFER_COUNT, p), -EINVAL);
	ASSERT_EQ(start(grab(1, cam, 64, 4, 256)), 0);
	EXPECT_EQ(images_held(cam, 1, 10, rd), 6);
}

// The resend setting applies to a running grab at once; requests go to
// the camera's GVCP port from the control port.
TEST_F(CommandsTest, ResendSettingAppliesAtOnce)
{
	GrabCommand g = grab(0, cam, 64, 40, 2560, 256);
	g.resend_enabled = 1;
	g.packet_resend_count = 100;
	ASSERT_EQ(start(g), 0);

	zqt::BlockPackets b1 = zqt::make_block(image_block(1, 64, 40, 256));
	cam.send_block(b1, {4});
	std::vector<std::vector<uint8_t>> tx = hk::take_transmitted(host_dev);
	ASSERT_FALSE(tx.empty());
	zqt::ResendFrame r = zqt::parse_resend_frame(tx[0]);
	ASSERT_TRUE(r.error.empty()) << r.error;
	EXPECT_EQ(r.ip_dst, cam.ip);
	EXPECT_EQ(r.ip_src, kHostIp);
	EXPECT_EQ(r.dst_port, 3956);
	EXPECT_EQ(r.src_port, cam.control_port);
	EXPECT_EQ(r.req_id, 1);
	EXPECT_EQ(r.block_id, 1u);
	EXPECT_EQ(r.first_packet_id, 4u);
	EXPECT_EQ(r.last_packet_id, 4u);

	ASSERT_EQ(set_resend(0, 0), 0);
	cam.send_block(zqt::make_block(image_block(2, 64, 40, 256)), {4});
	cam.send_block(zqt::make_block(image_block(3, 64, 40, 256)), {4});
	EXPECT_TRUE(hk::take_transmitted(host_dev).empty());
}

// With retries set, the trailer of a block whose request is unanswered
// ends that round with three requests for the leader (id 0): the resent
// leader starts the next round.  Every stop takes the setting back to 0,
// so a later start that does not set it retries nothing.
TEST_F(CommandsTest, ResendRetriesAskAgainUntilTheNextStop)
{
	auto requests_for_one_lost_packet = [&](int retries) {
		GrabCommand g = grab(0, cam, 64, 40, 2560, 256);
		g.resend_enabled = 1;
		g.packet_resend_count = 100;
		if (retries >= 0) {
			GevSetResendRetries r{0, uint8_t(retries)};
			EXPECT_EQ(hk::ioctl(ctl, GEV_IOC_SET_RESEND_RETRIES,
					    user_record(r)),
				  0);
		}
		EXPECT_EQ(start(g), 0);
		cam.send_block(zqt::make_block(image_block(1, 64, 40, 256)), {4});
		std::vector<uint32_t> ids;
		for (const auto &f : hk::take_transmitted(host_dev)) {
			zqt::ResendFrame r = zqt::parse_resend_frame(f);
			EXPECT_TRUE(r.error.empty()) << r.error;
			EXPECT_EQ(r.block_id, 1u);
			EXPECT_EQ(r.first_packet_id, r.last_packet_id);
			ids.push_back(r.first_packet_id);
		}
		EXPECT_EQ(stop(0), 0);
		return ids;
	};
	// Packet 5 shows the gap; the trailer marks the end of the round.
	EXPECT_EQ(requests_for_one_lost_packet(1), (std::vector<uint32_t>{4, 0, 0, 0}));
	EXPECT_EQ(requests_for_one_lost_packet(-1), (std::vector<uint32_t>{4}));
	EXPECT_EQ(requests_for_one_lost_packet(0), (std::vector<uint32_t>{4}));
	// The whole byte is a retry count.
	EXPECT_EQ(requests_for_one_lost_packet(255), (std::vector<uint32_t>{4, 0, 0, 0}));
}

// The window works with resend on: its packets count as lost and are asked
// for again.
TEST_F(CommandsTest, TestDropWindowDiscardsPackets)
{
	GrabCommand g = grab(0, cam, 64, 40, 2560, 256);
	g.resend_enabled = 1;
	g.packet_resend_count = 100;
	ASSERT_EQ(start(g), 0);
	GevSetTestDrop d{0, 0, 3, 2};
	ASSERT_EQ(hk::ioctl(ctl, GEV_IOC_SET_TEST_DROP, user_record(d)), 0);
	cam.send_block(zqt::make_block(image_block(1, 64, 40, 256)));
	auto tx = hk::take_transmitted(host_dev);
	ASSERT_FALSE(tx.empty());
	zqt::ResendFrame r = zqt::parse_resend_frame(tx[0]);
	EXPECT_EQ(r.first_packet_id, 3u);
	EXPECT_EQ(r.last_packet_id, 4u);

	// First id 0 switches the window off; block 2 delivers block 1.
	GevSetTestDrop off{0, 0, 0, 2};
	ASSERT_EQ(hk::ioctl(ctl, GEV_IOC_SET_TEST_DROP, user_record(off)), 0);
	cam.send_block(zqt::make_block(image_block(2, 64, 40, 256)));
	EXPECT_EQ(read_image(0, 2560), -EIO);
	EXPECT_EQ(image_info(0).info.missing_packets, 2u);
	EXPECT_EQ(statistics(0).lost_packets, 2u);
	EXPECT_EQ(read_image(0, 2560), 0);
}

TEST_F(CommandsTest, AuxValueIsStoredAndChangesNothingElse)
{
	ASSERT_EQ(start(grab(0, cam, 64, 4, 256)), 0);
	GevSetAuxValue a{0, {0, 0, 0}, 0xDEADBEEF};
	EXPECT_EQ(hk::ioctl(ctl, GEV_IOC_SET_AUX_VALUE, user_record(a)), 0);
	for (unsigned v : cam.send_block(zqt::make_block(image_block(1, 64, 4))))
		EXPECT_EQ(v, kDrop);
	Bytes data;
	EXPECT_EQ(read_image(0, 256, &data), 0);
	EXPECT_EQ(data, image_block(1, 64, 4).payload);
	EXPECT_EQ(statistics(0).block_count, 1u);
}

} // namespace
} // namespace e2e
