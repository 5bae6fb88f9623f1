// The live view's pictures, history and hand-over slot.
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "history.h"
#include "preview.h"
#include "zqgev/zqgev.h"

using namespace zqgev::view;

namespace {

constexpr uint32_t mono8 = 0x01080001, mono10 = 0x01100003, mono12 = 0x01100005,
		   mono16 = 0x01100007, mono10_packed = 0x010C0004, mono12_packed = 0x010C0006,
		   mono10p = 0x010A0046, mono12p = 0x010C0047, rgb8 = 0x02180014,
		   bgr8 = 0x02180015, bgra8 = 0x02200017;

Picture convert_ok(uint32_t w, uint32_t h, uint32_t format, const std::vector<uint8_t> &bytes,
		   uint32_t max_w = 0, uint32_t max_h = 0)
{
	Picture p;
	std::string why = convert({w, h, format}, bytes, max_w, max_h, p);
	EXPECT_EQ(why, "");
	return p;
}

} // namespace

// What each kind of pixel becomes, one line of a few pixels each.
TEST(PreviewConvertTest, EveryFamilyGivesItsTopEightBits)
{
	struct Case {
		const char *what;
		uint32_t format, width;
		std::vector<uint8_t> bytes;
		unsigned channels;
		std::vector<uint8_t> want;
	};
	const Case cases[] = {
		{"Mono8", mono8, 3, {0, 17, 255}, 1, {0, 17, 255}},
		// 16-bit words, little-endian; values above the format's range clip.
		{"Mono10", mono10, 3, {0xFF, 0x03, 0x00, 0x02, 0xFF, 0xFF}, 1, {255, 128, 255}},
		{"Mono12", mono12, 2, {0x34, 0x0A, 0x10, 0x00}, 1, {0xA3, 0x01}},
		{"Mono16", mono16, 2, {0xFF, 0x80, 0x00, 0x01}, 1, {0x80, 0x01}},
		// 0xABC and 0x123 packed both ways.
		{"Mono12Packed", mono12_packed, 2, {0xAB, 0x3C, 0x12}, 1, {0xAB, 0x12}},
		{"Mono12p", mono12p, 2, {0xBC, 0x3A, 0x12}, 1, {0xAB, 0x12}},
		// 0x3FF, 0x001 (high bits in bytes 0 and 2)
		{"Mono10Packed", mono10_packed, 2, {0xFF, 0x13, 0x00}, 1, {0xFF, 0x00}},
		// 0x3FF, 0x000, 0x200, 0x155 in 40 bits, least significant first.
		{"Mono10p", mono10p, 4, {0xFF, 0x03, 0x00, 0x60, 0x55}, 1, {0xFF, 0x00, 0x80, 0x55}},
		{"RGB8", rgb8, 2, {1, 2, 3, 4, 5, 6}, 3, {1, 2, 3, 4, 5, 6}},
		{"BGR8", bgr8, 2, {1, 2, 3, 4, 5, 6}, 3, {3, 2, 1, 6, 5, 4}},
		{"BGRa8", bgra8, 2, {1, 2, 3, 9, 4, 5, 6, 9}, 3, {3, 2, 1, 6, 5, 4}},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		Picture p = convert_ok(c.width, 1, c.format, c.bytes);
		EXPECT_EQ(p.width, c.width);
		EXPECT_EQ(p.height, 1u);
		EXPECT_EQ(p.channels, c.channels);
		EXPECT_EQ(p.pixels, c.want);
	}
}

// A flat colour seen through each of the four mosaics comes back as that
// colour at full size and reduced.
TEST(PreviewConvertTest, BayerMosaicsDemosaicToTheirColour)
{
	const uint8_t colour[3] = {200, 100, 40};
	struct Mosaic {
		const char *name; // colours of the 2 x 2 cell, row by row
		uint32_t format;
	};
	for (Mosaic m : {Mosaic{"RGGB", 0x01080009}, Mosaic{"GRBG", 0x01080008},
			 Mosaic{"GBRG", 0x0108000A}, Mosaic{"BGGR", 0x0108000B}}) {
		SCOPED_TRACE(m.name);
		const uint32_t w = 8, h = 6;
		std::vector<uint8_t> bytes(w * h);
		for (uint32_t y = 0; y < h; y++)
			for (uint32_t x = 0; x < w; x++) {
				char c = m.name[(y % 2) * 2 + x % 2];
				bytes[y * w + x] = colour[c == 'R' ? 0 : c == 'G' ? 1 : 2];
			}
		for (uint32_t max_w : {0u, 4u, 3u}) {
			SCOPED_TRACE(max_w);
			Picture p = convert_ok(w, h, m.format, bytes, max_w);
			ASSERT_EQ(p.channels, 3u);
			ASSERT_EQ(p.pixels.size(), size_t(p.width) * p.height * 3);
			for (size_t i = 0; i < p.pixels.size(); i++)
				ASSERT_EQ(p.pixels[i], colour[i % 3]) << "at sample " << i;
		}
	}
	// A 16-bit mosaic takes the same way, at its depth.
	std::vector<uint8_t> rg12 = {0x00, 0x0C, 0x00, 0x04, 0x00, 0x04, 0x00, 0x02}; // R G / G B
	Picture p = convert_ok(2, 2, 0x01100011, rg12);
	EXPECT_EQ(p.pixels, (std::vector<uint8_t>{0xC0, 0x40, 0x20, 0xC0, 0x40, 0x20, 0xC0, 0x40,
						  0x20, 0xC0, 0x40, 0x20}));
}

TEST(PreviewConvertTest, ReducedSizeAveragesTheMiddleOfEachCell)
{
	// 6 x 4, shrunk by 2: each output pixel the mean of its 2 x 2 cell.
	std::vector<uint8_t> bytes = {0,  2,  10, 20, 100, 100, //
				      4,  6,  30, 40, 100, 100, //
				      8,  8,  0,  0,  255, 255, //
				      8,  8,  0,  1,  255, 255};
	Picture p = convert_ok(6, 4, mono8, bytes, 3);
	EXPECT_EQ(p.width, 3u);
	EXPECT_EQ(p.height, 2u);
	EXPECT_EQ(p.pixels, (std::vector<uint8_t>{3, 25, 100, 8, 0, 255}));
	// 8 x 4 shrunk by 4: the middle 2 x 2 of each 4 x 4 cell.
	std::vector<uint8_t> wide = {9, 9, 9, 9, 9, 9, 9, 9, //
				     9, 10, 20, 9, 9, 100, 101, 9, //
				     9, 30, 40, 9, 9, 102, 103, 9, //
				     9, 9, 9, 9, 9, 9, 9, 9};
	Picture q = convert_ok(8, 4, mono8, wide, 2);
	EXPECT_EQ(q.pixels, (std::vector<uint8_t>{25, 102}));
	// The factor is the smallest that fits both bounds.
	Picture big = convert_ok(640, 480, mono8, std::vector<uint8_t>(640 * 480), 100, 0);
	EXPECT_EQ(big.width, 640u / 7);
	EXPECT_EQ(big.height, 480u / 7);
	Picture tall = convert_ok(640, 480, mono8, std::vector<uint8_t>(640 * 480), 0, 200);
	EXPECT_EQ(tall.width, 640u / 3);
	EXPECT_EQ(tall.height, 160u);
}

TEST(PreviewConvertTest, WhatCannotBeShownIsSaid)
{
	Picture p;
	EXPECT_EQ(convert({4, 4, mono8}, std::vector<uint8_t>(15), 0, 0, p),
		  "the frame holds 15 bytes where 4 x 4 Mono8 needs 16");
	EXPECT_EQ(convert({4, 4, 0x02100032}, std::vector<uint8_t>(64), 0, 0, p),
		  "no preview for pixel format 0x02100032");
	EXPECT_EQ(convert({0xFFFFFFFFu, 100, mono8}, std::vector<uint8_t>(64), 0, 0, p),
		  "the frame is not an image");
	EXPECT_FALSE(can_convert(0x02100032));
	EXPECT_TRUE(can_convert(mono12p));
}

TEST(PreviewJpegTest, DecodesToThePicture)
{
	for (unsigned channels : {1u, 3u}) {
		SCOPED_TRACE(channels);
		Picture p;
		p.width = 64;
		p.height = 48;
		p.channels = channels;
		p.pixels.resize(size_t(p.width) * p.height * channels);
		for (size_t i = 0; i < p.pixels.size(); i++)
			p.pixels[i] = uint8_t((i / channels) % p.width * 4);
		std::vector<uint8_t> jpeg = encode_jpeg(p, 90);
		ASSERT_GT(jpeg.size(), 100u);
		tjhandle h = tjInitDecompress();
		int w = 0, hh = 0, sub = 0, cs = 0;
		ASSERT_EQ(tjDecompressHeader3(h, jpeg.data(), jpeg.size(), &w, &hh, &sub, &cs), 0);
		EXPECT_EQ(w, 64);
		EXPECT_EQ(hh, 48);
		std::vector<uint8_t> back(p.pixels.size());
		ASSERT_EQ(tjDecompress2(h, jpeg.data(), jpeg.size(), back.data(), w, 0, hh,
					channels == 1 ? TJPF_GRAY : TJPF_RGB, 0),
			  0);
		tjDestroy(h);
		double err = 0;
		for (size_t i = 0; i < back.size(); i++)
			err += std::abs(int(back[i]) - int(p.pixels[i]));
		EXPECT_LT(err / back.size(), 3.0);
	}
}

// The grab's frames are taken only when a viewer asks, and a viewer that
// waits gets the next frame offered.
TEST(PreviewSlotTest, TakesFramesOnlyWhenAskedFor)
{
	PreviewSlot slot;
	PreviewSlot::Encoded e;
	std::string why;
	std::vector<uint8_t> frame(16 * 8, 7);
	// Wanted from the start: the first frame is taken, the next are not.
	EXPECT_TRUE(slot.offer({16, 8, mono8}, 1, frame));
	EXPECT_FALSE(slot.offer({16, 8, mono8}, 2, frame));
	EXPECT_FALSE(slot.offer({16, 8, mono8}, 3, frame));
	EXPECT_EQ(slot.taken(), 1u);
	// A viewer that will not wait gets the one there is.
	ASSERT_EQ(slot.take(0, 0, 80, std::chrono::seconds(0), std::chrono::seconds(0), e, why),
		  PreviewSlot::Result::ok);
	EXPECT_EQ(e.block_id, 1u);
	EXPECT_EQ(e.width, 16u);
	// One that waits gets the grab's next frame, at the size it asked.
	std::atomic<bool> done{false};
	std::thread viewer([&] {
		PreviewSlot::Encoded mine;
		std::string w;
		EXPECT_EQ(slot.take(8, 0, 80, std::chrono::seconds(0), std::chrono::seconds(30), mine,
				    w),
			  PreviewSlot::Result::ok);
		EXPECT_EQ(mine.block_id, 9u);
		EXPECT_EQ(mine.width, 8u);
		EXPECT_GE(mine.sequence, 2u);
		done = true;
	});
	while (!done) {
		slot.offer({16, 8, mono8}, 9, frame);
		std::this_thread::yield();
	}
	viewer.join();
	EXPECT_GE(slot.taken(), 2u);
}

// A viewer that comes back at once waits until the last picture is
// min_age old: a page asking in a loop gets pictures at that pace.
TEST(PreviewSlotTest, ViewersArePaced)
{
	PreviewSlot slot;
	std::vector<uint8_t> frame(16, 1);
	std::atomic<bool> stop{false};
	std::thread grab([&] {
		for (uint64_t id = 1; !stop; id++) {
			slot.offer({4, 4, mono8}, id, frame);
			std::this_thread::sleep_for(std::chrono::milliseconds(1));
		}
	});
	PreviewSlot::Encoded e;
	std::string why;
	const auto min_age = std::chrono::milliseconds(50);
	ASSERT_EQ(slot.take(0, 0, 80, min_age, std::chrono::seconds(5), e, why),
		  PreviewSlot::Result::ok);
	const auto began = PreviewSlot::Clock::now();
	for (int i = 0; i < 4; i++)
		ASSERT_EQ(slot.take(0, 0, 80, min_age, std::chrono::seconds(5), e, why),
			  PreviewSlot::Result::ok);
	EXPECT_GE(PreviewSlot::Clock::now() - began, 4 * min_age);
	EXPECT_LE(slot.taken(), 6u);
	stop = true;
	grab.join();
}

TEST(PreviewSlotTest, NoFrameAndClosedSlotDoNotHangAViewer)
{
	PreviewSlot slot;
	PreviewSlot::Encoded e;
	std::string why;
	std::thread closer([&] { slot.close(); });
	EXPECT_EQ(slot.take(0, 0, 80, std::chrono::seconds(0), std::chrono::hours(1), e, why),
		  PreviewSlot::Result::no_frame);
	closer.join();
	// A frame it cannot convert says why.
	PreviewSlot other;
	ASSERT_TRUE(other.offer({4, 4, 0x02100032}, 1, std::vector<uint8_t>(32)));
	EXPECT_EQ(other.take(0, 0, 80, std::chrono::seconds(0), std::chrono::seconds(0), e, why),
		  PreviewSlot::Result::cannot_convert);
	EXPECT_EQ(why, "no preview for pixel format 0x02100032");
}

TEST(HistoryTest, SamplesAreRatesAndCountsPerPeriod)
{
	History h(3);
	Counts c;
	h.add(0, c); // the base only
	EXPECT_EQ(h.size(), 0u);
	c.delivered = 30;
	c.bytes = 30'000'000;
	c.requested = 5;
	c.resent = 4;
	c.incomplete = 1;
	c.lost_blocks = 2;
	h.add(2, c);
	auto s = h.since(-1);
	ASSERT_EQ(s.size(), 1u);
	EXPECT_DOUBLE_EQ(s[0].t, 2);
	EXPECT_DOUBLE_EQ(s[0].fps, 15);
	EXPECT_DOUBLE_EQ(s[0].mbps, 15);
	EXPECT_EQ(s[0].requested, 5u);
	EXPECT_EQ(s[0].resent, 4u);
	EXPECT_EQ(s[0].incomplete, 1u);
	EXPECT_EQ(s[0].lost, 2u);
	// Nothing new: zeros, not the totals again.
	h.add(3, c);
	// The ring keeps the last three, oldest first.
	c.delivered += 10;
	h.add(4, c);
	h.add(5, c);
	s = h.since(-1);
	ASSERT_EQ(s.size(), 3u);
	EXPECT_DOUBLE_EQ(s[0].t, 3);
	EXPECT_EQ(s[0].requested, 0u);
	EXPECT_DOUBLE_EQ(s[1].fps, 10);
	EXPECT_DOUBLE_EQ(s[2].t, 5);
	EXPECT_DOUBLE_EQ(s[2].fps, 0);
	// since() gives only what is newer.
	s = h.since(4);
	ASSERT_EQ(s.size(), 1u);
	EXPECT_DOUBLE_EQ(s[0].t, 5);
}

TEST(CameraFeedTest, CountsFramesAndEnds)
{
	CameraFeed feed({"cam", "10.0.0.2", 4, 4, "Mono8", 16, 1400});
	EXPECT_LT(feed.idle_seconds(), 0);
	zqgev::Accounting acc;
	zqgev::Frame f;
	f.outcome = zqgev::Outcome::ok;
	f.info.block_id = 1;
	f.info.size_x = 4;
	f.info.size_y = 4;
	f.data.assign(16, 1);
	acc.add(f);
	feed.frame(acc, 16, {4, 4, mono8}, 1, f.data);
	f.outcome = zqgev::Outcome::incomplete;
	f.info.block_id = 3; // block 2 lost
	acc.add(f);
	feed.frame(acc, 32, {4, 4, mono8}, 3, f.data);
	Counts c = feed.counts();
	EXPECT_EQ(c.delivered, 2u);
	EXPECT_EQ(c.complete, 1u);
	EXPECT_EQ(c.incomplete, 1u);
	EXPECT_EQ(c.lost_blocks, 1u);
	EXPECT_EQ(c.bytes, 32u);
	EXPECT_GE(feed.idle_seconds(), 0);
	EXPECT_FALSE(feed.has_ended());
	feed.ended("no frame for 10 s", true);
	EXPECT_TRUE(feed.has_ended());
	EXPECT_TRUE(feed.failed());
	EXPECT_EQ(feed.end_reason(), "no frame for 10 s");
}
