// The read path: refusals, waits, results and the copy of each kind of
// block, within the caller's count and the buffer's payload.
#include "e2e.h"

#include <cerrno>
#include <chrono>
#include <future>
#include <optional>
#include <thread>

namespace e2e {
namespace {

using namespace std::chrono_literals;

// Ten minutes: far beyond what any test waits.
constexpr uint32_t kLongWaitMs = 600000;

// Waits until that thread sleeps in the kernel (as a waiting reader does).
void wait_until_sleeping(std::thread::id t)
{
	while (!hk::sleeping(t))
		std::this_thread::yield();
}

class ReadTest : public ModuleTest {
protected:
	// Starts slot 0 for width x height mono8 images in payload_size bytes.
	void start_images(uint32_t width, uint32_t height, uint32_t payload_size,
			  uint32_t timeout_ms = 0)
	{
		GrabCommand g = grab(0, cam, width, height, payload_size);
		g.read_timeout_ms = timeout_ms;
		ASSERT_EQ(start(g), 0);
	}
};

TEST_F(ReadTest, RefusalsBeforeAnyWait)
{
	auto *buf = static_cast<uint8_t *>(hk::user_alloc(16));
	// The position is tested before the buffer is looked at.
	hk::user_protect(buf, 16, false, false);
	EXPECT_EQ(hk::read(ctl, buf, 16, 5), -ESPIPE);
	EXPECT_EQ(hk::read(ctl, buf, 16, 0), -EINVAL);
	EXPECT_EQ(hk::read(ctl, nullptr, 0, 0), -EINVAL);

	auto *b50 = static_cast<uint8_t *>(hk::user_alloc(16));
	for (uint8_t slot : {50, 255}) {
		b50[0] = slot;
		EXPECT_EQ(hk::read(ctl, b50, 16, 0), -ESPIPE);
	}
}

TEST_F(ReadTest, IdleSlotGivesUpAfter250Jiffies)
{
	unsigned long t0 = hk::jiffies_now();
	EXPECT_EQ(read_image(3, 16), -EPIPE);
	EXPECT_GE(hk::jiffies_now() - t0, 250u);
}

TEST_F(ReadTest, ReaderWaitingForTheStartGoesOnWhenItStarts)
{
	std::promise<std::thread::id> tid;
	auto reader = std::async(std::launch::async, [&] {
		tid.set_value(std::this_thread::get_id());
		Bytes data;
		long r = read_image(0, 256, &data);
		return std::make_pair(r, data);
	});
	// It waits for the start, up to 250 jiffies.
	wait_until_sleeping(tid.get_future().get());
	GrabCommand g = grab(0, cam, 64, 4, 256);
	g.read_timeout_ms = 5000;
	ASSERT_EQ(start(g), 0);
	cam.send_block(zqt::make_block(image_block(1, 64, 4)));
	auto [r, data] = reader.get();
	EXPECT_EQ(r, 0);
	EXPECT_EQ(data, image_block(1, 64, 4).payload);
}

TEST_F(ReadTest, ZeroTimeoutNeverWaits)
{
	start_images(64, 4, 256);
	EXPECT_EQ(read_image(0, 256), -EAGAIN);
	cam.send_block(zqt::make_block(image_block(1, 64, 4)));
	EXPECT_EQ(read_image(0, 256), 0);
}

TEST_F(ReadTest, TimeoutWithoutImageFreesTheSlot)
{
	start_images(64, 4, 256, 1000);
	unsigned long t0 = hk::jiffies_now();
	EXPECT_EQ(read_image(0, 256), -EAGAIN);
	EXPECT_GE(hk::jiffies_now() - t0, 250u);
	// read_mutex is free again: a stop goes through.
	EXPECT_EQ(stop(0), 0);
}

TEST_F(ReadTest, CompleteAndIncompleteImages)
{
	start_images(640, 480, 307200);
	zqt::Block blk = image_block(1, 640, 480);
	cam.send_block(zqt::make_block(blk));
	Bytes data;
	EXPECT_EQ(read_image(0, 307200, &data), 0);
	EXPECT_EQ(data, blk.payload);
	EXPECT_EQ(image_info(0).info.size_y, 480u);

	zqt::Block blk2 = image_block(2, 640, 480);
	cam.send_block(zqt::make_block(blk2), {10, 20, 30});
	// The next block's trailer delivers the incomplete one.
	cam.send_block(zqt::make_block(image_block(3, 640, 480)));
	EXPECT_EQ(read_image(0, 307200, &data), -EIO);
	GevBlockInfo info = image_info(0).info;
	EXPECT_EQ(info.block_id, 2u);
	EXPECT_EQ(info.missing_packets, 3u);
	for (uint32_t pid = 1; pid <= 308; pid++) {
		if (pid == 10 || pid == 20 || pid == 30)
			continue;
		size_t off = (pid - 1) * 1000, n = std::min<size_t>(1000, 307200 - off);
		ASSERT_EQ(std::memcmp(&data[off], &blk2.payload[off], n), 0) << pid;
	}
}

TEST_F(ReadTest, PaddedLinesArePackedWithoutPadding)
{
	GrabCommand g = grab(0, cam, 100, 10, 1040);
	ASSERT_EQ(start(g), 0);
	zqt::Block blk = image_block(1, 100, 10);
	blk.padding_x = 4;
	blk.payload = zqt::pattern(1040, 7);
	cam.send_block(zqt::make_block(blk));
	Bytes data;
	EXPECT_EQ(read_image(0, 1040, &data), 0);
	for (size_t i = 0; i < 10; i++)
		ASSERT_EQ(std::memcmp(&data[i * 100], &blk.payload[i * 104], 100), 0) << i;
	// Nothing is written after the ten lines.
	EXPECT_EQ(Bytes(data.begin() + 1000, data.end()), Bytes(40, 0xEE));
}

TEST_F(ReadTest, TrailerHeightReplacesTheLeaders)
{
	start_images(640, 480, 307200);
	zqt::Block blk = image_block(1, 640, 480);
	blk.trailer_size_y = 400;
	cam.send_block(zqt::make_block(blk));
	Bytes data;
	EXPECT_EQ(read_image(0, 307200, &data), 0);
	EXPECT_EQ(image_info(0).info.size_y, 400u);
	EXPECT_TRUE(std::equal(data.begin(), data.begin() + 256000, blk.payload.begin()));
	EXPECT_EQ(Bytes(data.begin() + 256000, data.end()), Bytes(51200, 0xEE));
}

// Some cameras send a trailer height of 0: the image is still whole.
TEST_F(ReadTest, TrailerHeightZeroKeepsTheLeadersHeight)
{
	start_images(640, 480, 307200);
	zqt::Block blk = image_block(1, 640, 480);
	blk.trailer_size_y = 0;
	cam.send_block(zqt::make_block(blk));
	Bytes data;
	EXPECT_EQ(read_image(0, 307200, &data), 0);
	EXPECT_EQ(data, blk.payload);
	EXPECT_EQ(image_info(0).info.size_y, 480u);
}

TEST_F(ReadTest, RawDataBlockIsCutAtCount)
{
	GrabCommand g = grab(0, cam, 0, 0, 8000);
	ASSERT_EQ(start(g), 0);
	zqt::Block blk;
	blk.payload_type = zqt::pt::raw;
	blk.payload = zqt::pattern(5000, 3);
	cam.send_block(zqt::make_block(blk));
	blk.block_id = 2;
	cam.send_block(zqt::make_block(blk));

	Bytes data;
	EXPECT_EQ(read_image(0, 4096, &data), 0);
	EXPECT_EQ(data, Bytes(blk.payload.begin(), blk.payload.begin() + 4096));
	EXPECT_EQ(image_info(0).info.size_x, 0xFFFFFFFFu);
	EXPECT_EQ(image_info(0).info.size_y, 5000u);
	EXPECT_EQ(read_image(0, 8192, &data), 0);
	EXPECT_TRUE(std::equal(blk.payload.begin(), blk.payload.end(), data.begin()));
	EXPECT_EQ(Bytes(data.begin() + 5000, data.end()), Bytes(3192, 0xEE));
}

TEST_F(ReadTest, InvalidBlockIsConsumedWithoutCopy)
{
	ASSERT_EQ(set_buffer_count(0, 1), 0);
	start_images(640, 480, 307200);
	zqt::Block bad = image_block(1, 800, 384); // same size, other geometry
	cam.send_block(zqt::make_block(bad));
	Bytes data;
	EXPECT_EQ(read_image(0, 307200, &data), -EINVAL);
	Bytes untouched(307200, 0xEE);
	untouched[0] = 0; // the slot number
	EXPECT_EQ(data, untouched);
	EXPECT_EQ(image_info(0).info.block_id, 1u);
	// The one buffer is back for the next block.
	zqt::Block good = image_block(2, 640, 480);
	cam.send_block(zqt::make_block(good));
	EXPECT_EQ(read_image(0, 307200, &data), 0);
	EXPECT_EQ(data, good.payload);
}

TEST_F(ReadTest, FailedCopyConsumesTheBlock)
{
	start_images(640, 480, 307200);
	cam.send_block(zqt::make_block(image_block(1, 640, 480)));
	auto *buf = static_cast<uint8_t *>(hk::user_alloc(307200));
	buf[0] = 0;
	hk::user_protect(buf + 200000, 107200, true, false);
	EXPECT_EQ(hk::read(ctl, buf, 307200, 0), -EFAULT);
	EXPECT_EQ(image_info(0).info.block_id, 1u);
	EXPECT_EQ(read_image(0, 307200), -EAGAIN);
}

// No copy writes past count bytes of the caller's buffer or reads past
// the payload of the pool buffer; a copy that would is cut there, padded
// images at the last whole line.
TEST_F(ReadTest, CopiesStayWithinCountAndPayload)
{
	struct Row {
		const char *name;
		uint32_t width, height, payload_size;
		uint16_t padding_x;
		std::optional<uint32_t> trailer_y;
		size_t count;
		size_t want; // bytes written
	};
	const Row rows[] = {
		{"plain, count above payload", 640, 480, 307200, 0, {}, 310000, 307200},
		{"plain, count below image", 640, 480, 307200, 0, {}, 1000, 1000},
		{"trailer taller than payload", 640, 480, 307200, 0, 600, 400000, 307200},
		{"padded, count cuts a line", 100, 10, 1040, 4, {}, 950, 900},
		{"padded, payload cuts the last line", 100, 10, 1030, 4, {}, 2000, 900},
	};
	for (const Row &r : rows) {
		SCOPED_TRACE(r.name);
		GrabCommand g = grab(0, cam, r.width, r.height, r.payload_size);
		ASSERT_EQ(start(g), 0);
		zqt::Block blk = image_block(1, r.width, r.height);
		blk.padding_x = r.padding_x;
		blk.payload = zqt::pattern(r.payload_size, 11);
		blk.trailer_size_y = r.trailer_y;
		cam.send_block(zqt::make_block(blk));
		Bytes want(r.count, 0xEE);
		for (size_t i = 0; i < r.want; i++) {
			size_t line = r.padding_x ? i / r.width : 0;
			want[i] = blk.payload[i + line * r.padding_x];
		}
		Bytes data;
		EXPECT_EQ(read_image(0, r.count, &data), 0);
		EXPECT_EQ(data.size(), want.size());
		EXPECT_TRUE(data == want);
		ASSERT_EQ(stop(0), 0);
	}
}

// The leader announces 9000 bytes, the slot holds 8000, the camera sends
// 5000 in five packets and the trailer: every packet of the block came, so
// the block is complete, and the read gives the slot's 8000 bytes, the
// camera's 5000 first, and nothing past them.
TEST_F(ReadTest, RawBlockLargerThanPayloadIsCutAtPayload)
{
	ASSERT_EQ(start(grab(0, cam, 0, 0, 8000)), 0);
	zqt::Block blk;
	blk.payload_type = zqt::pt::raw;
	blk.payload = zqt::pattern(5000, 3);
	blk.data_size = 9000;
	cam.send_block(zqt::make_block(blk));
	Bytes data;
	EXPECT_EQ(read_image(0, 10000, &data), 0);
	ASSERT_EQ(data.size(), 10000u);
	EXPECT_EQ(Bytes(data.begin(), data.begin() + 5000), blk.payload);
	EXPECT_EQ(Bytes(data.begin() + 8000, data.end()), Bytes(2000, 0xEE));
	EXPECT_EQ(image_info(0).info.missing_packets, 0u);
}

// A stop wakes a reader that waits for an image; the reader leaves at once
// with -EPIPE instead of holding the stop for its whole time-out.
TEST_F(ReadTest, StopEndsAWaitingReader)
{
	start_images(64, 4, 256, kLongWaitMs);
	std::promise<std::thread::id> tid;
	auto reader = std::async(std::launch::async, [&] {
		tid.set_value(std::this_thread::get_id());
		return read_image(0, 256);
	});
	std::thread::id reader_id = tid.get_future().get();
	wait_until_sleeping(reader_id);
	auto stopper = std::async(std::launch::async, [this] { return stop(0); });
	if (stopper.wait_for(60s) != std::future_status::ready) {
		ADD_FAILURE() << "stop still waits for the reader";
		hk::interrupt(reader_id);
	}
	EXPECT_EQ(stopper.get(), 0);
	EXPECT_EQ(reader.get(), -EPIPE);
	EXPECT_EQ(read_image(0, 256), -EPIPE) << "idle slot, after the wait";
}

TEST_F(ReadTest, SignalEndsTheWaits)
{
	// Waiting for a start: -EPIPE.
	{
		std::promise<void> go;
		std::promise<std::thread::id> tid;
		auto reader = std::async(std::launch::async, [&] {
			tid.set_value(std::this_thread::get_id());
			go.get_future().wait();
			return read_image(4, 16);
		});
		hk::interrupt(tid.get_future().get());
		go.set_value();
		EXPECT_EQ(reader.get(), -EPIPE);
	}
	// Waiting for an image: -EAGAIN, and the slot stays usable.
	start_images(64, 4, 256, kLongWaitMs);
	std::promise<std::thread::id> tid;
	auto reader = std::async(std::launch::async, [&] {
		tid.set_value(std::this_thread::get_id());
		return read_image(0, 256);
	});
	std::thread::id id = tid.get_future().get();
	std::this_thread::sleep_for(100ms);
	hk::interrupt(id);
	EXPECT_EQ(reader.get(), -EAGAIN);
	cam.send_block(zqt::make_block(image_block(1, 64, 4)));
	EXPECT_EQ(read_image(0, 256), 0);
}

} // namespace
} // namespace e2e
