// The grab settings refuse what cannot make a working grab, with a message
// that names the setting, and build the record the module reads.
#include <algorithm>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "zqgev/zqgev.h"

namespace {

using zqgev::GrabConfig;

// A baseline without problems that the tests then change: 640 x 480 pixels of one byte equal the
// payload of 307200, an exact match that breaks when only one side changes.
GrabConfig good()
{
	GrabConfig g;
	g.slot(3)
		.camera_ip("192.168.1.10")
		.host_ip("192.168.1.2")
		.stream_port(50010)
		.control_port(50011)
		.geometry(640, 480, zqgev::pixel::mono8)
		.payload_size(640 * 480)
		.packet_size(1400);
	return g;
}

TEST(GrabConfig, GoodSettingsBuildTheRecord)
{
	GrabConfig g = good();
	g.read_timeout_ms(250).extra_packets(2).trailer_extra(true).resend_budget(77);
	ASSERT_TRUE(g.problems().empty()) << g.problems().front();
	GrabCommand c = g.command();
	EXPECT_EQ(c.cam_nr, 3);
	EXPECT_EQ(c.width, 640u);
	EXPECT_EQ(c.height, 480u);
	EXPECT_EQ(c.pixel_format, zqgev::pixel::mono8);
	const uint8_t cam[4] = {192, 168, 1, 10}, host[4] = {192, 168, 1, 2};
	// Comparing memory checks the order on any host: 192 comes first. Read as a number it would be
	// 0x0A01A8C0 on a little-endian one.
	EXPECT_EQ(std::memcmp(&c.cam_ip, cam, 4), 0); // network order
	EXPECT_EQ(std::memcmp(&c.host_ip, host, 4), 0);
	EXPECT_EQ(c.cam_port, 50010);
	EXPECT_EQ(c.control_port, 50011);
	EXPECT_EQ(c.payload_size, 307200u);
	EXPECT_EQ(c.packet_size, 1400);
	EXPECT_EQ(c.resend_enabled, 1);
	EXPECT_EQ(c.packet_resend_count, 77u);
	EXPECT_EQ(c.read_timeout_ms, 250u);
	EXPECT_EQ(c.trailer_extra, 1);
	EXPECT_EQ(c.extra_packets, 2);
	// ceil(307200 / 1400) = 220, + 2 extra, + 1 for the trailer.
	EXPECT_EQ(g.packets_per_block(), 223u);
}

TEST(GrabConfig, ResendBudgetDefaultsToEveryPacketOfABlock)
{
	// ceil(307200 / 1400) = 220 counts payload packets only; the trailer that packets_per_block()
	// adds is left out.
	EXPECT_EQ(good().command().packet_resend_count, 220u);
}

TEST(GrabConfig, AutoGeometryAndChunkDataAreAccepted)
{
	EXPECT_TRUE(good().auto_geometry().valid());
	// Chunk data relaxes the exact match to a minimum: 80 bytes beyond the image are accepted,
	// while the ChunkTooSmall row has fewer than the image needs.
	EXPECT_TRUE(good().payload_size(640 * 480 + 80).chunk_data().valid());
	// Horizontal padding counts once a line, vertical padding once a frame: 10 * (100 + 4) + 6 =
	// 1046.
	EXPECT_TRUE(good().geometry(100, 10, zqgev::pixel::mono8).padding(4, 6).payload_size(1046).valid());
	EXPECT_TRUE(good().host_ip("239.1.2.3").valid()); // a multicast stream
}

// One refused change to good(). The name becomes part of the test name, so gtest wants it unique
// and made of letters, digits and underscores.
struct Refusal {
	const char *name;
	std::function<void(GrabConfig &)> change;
	const char *message; // part of the problem text
};

class GrabConfigRefuses : public ::testing::TestWithParam<Refusal> {};

TEST_P(GrabConfigRefuses, BeforeAnyCommand)
{
	GrabConfig g = good();
	GetParam().change(g);
	auto p = g.problems();
	// Exactly one problem is wanted, so a row must not trip a second rule. Rows with an unusual
	// payload size therefore add auto_geometry(), or the mismatch with 640 x 480 could be reported
	// as well.
	ASSERT_EQ(p.size(), 1u) << (p.empty() ? "nothing refused" : p[0] + " / " + p.back());
	EXPECT_NE(p[0].find(GetParam().message), std::string::npos) << p[0];
	try {
		(void)g.command();
		FAIL() << "command() built a refused record";
	} catch (const zqgev::Error &e) {
		EXPECT_NE(std::string(e.what()).find(GetParam().message), std::string::npos)
			<< e.what();
		EXPECT_EQ(e.code(), EINVAL);
	}
}

// Setters have to keep the full number until problems() looks at it: narrowed to 16 bits, port
// 70000 would pass as 4464. Of the derived values, padding 8 needs 480 * (640 + 8) = 311040 bytes,
// 0x01040000 means 4 bits a pixel, and 1000 buffers of 10000000 bytes are about 9.3 GiB.
const Refusal kRefusals[] = {
	{"Slot50", [](GrabConfig &g) { g.slot(50); }, "slot 50 does not exist"},
	{"SlotHuge", [](GrabConfig &g) { g.slot(1000); }, "slots are 0 to 49"},
	{"NoCamera", [](GrabConfig &g) { g.camera_ip(0u); }, "camera address is not set"},
	{"BadCameraText", [](GrabConfig &g) { g.camera_ip("192.168.1"); }, "not an IPv4 address"},
	{"MulticastCamera", [](GrabConfig &g) { g.camera_ip("224.0.0.5"); }, "not a unicast"},
	{"NoHost", [](GrabConfig &g) { g.host_ip(0u); }, "host (stream destination) address"},
	{"StreamPort0", [](GrabConfig &g) { g.stream_port(0); }, "stream port 0"},
	{"StreamPortHuge", [](GrabConfig &g) { g.stream_port(70000); }, "stream port 70000"},
	{"ControlPort0", [](GrabConfig &g) { g.control_port(0); }, "control port 0"},
	{"PacketSize0", [](GrabConfig &g) { g.packet_size(0); }, "packet size 0"},
	{"PacketAboveJumbo", [](GrabConfig &g) { g.packet_size(8965); }, "jumbo frame"},
	{"Payload0", [](GrabConfig &g) { g.payload_size(0).auto_geometry(); }, "payload size 0"},
	{"Payload33Bits", [](GrabConfig &g) { g.payload_size(1ull << 32).auto_geometry(); },
	 "does not fit into 32 bits"},
	{"TooManyPackets", [](GrabConfig &g) { g.payload_size(0xFFFFFFFF).packet_size(1).auto_geometry(); },
	 "packets per block"},
	{"GeometryShort", [](GrabConfig &g) { g.payload_size(300000); },
	 "needs 307200 bytes but the payload size is 300000"},
	{"GeometryLong", [](GrabConfig &g) { g.payload_size(400000); }, "needs 307200 bytes"},
	{"PaddingCounts", [](GrabConfig &g) { g.padding(8, 0); }, "needs 311040 bytes"},
	{"ChunkTooSmall", [](GrabConfig &g) { g.payload_size(1000).chunk_data(); }, "needs 307200"},
	{"ZeroWidth", [](GrabConfig &g) { g.geometry(0, 480, zqgev::pixel::mono8); }, "is empty"},
	{"SubBytePixels", [](GrabConfig &g) { g.geometry(640, 480, 0x01040000); },
	 "less than one byte per pixel"},
	// The pixel-size byte of 0xFFFFFFFF would make 31 bytes a pixel.
	{"PixelFormatNotGenICam", [](GrabConfig &g) { g.geometry(640, 480, 0xFFFFFFFF); },
	 "is not a GenICam pixel format"},
	{"PaddingWithoutGeometry", [](GrabConfig &g) { g.auto_geometry().padding(4, 0); },
	 "padding without a geometry"},
	{"Buffers0", [](GrabConfig &g) { g.buffer_count(0); }, "buffer count 0"},
	{"BuffersAbsurd", [](GrabConfig &g) { g.buffer_count(5000); }, "buffer count 5000 is absurd"},
	{"PoolTooBig", [](GrabConfig &g) { g.buffer_count(1000).payload_size(10000000).auto_geometry(); },
	 "GiB a slot may use"},
	{"Threshold256", [](GrabConfig &g) { g.resend_threshold(256); }, "resend threshold 256"},
	{"Retries256", [](GrabConfig &g) { g.resend_retries(256); }, "resend retries 256"},
	{"TimeoutUnlimited", [](GrabConfig &g) { g.read_timeout_ms(1ull << 31); }, "read time-out"},
	{"ExtraPackets", [](GrabConfig &g) { g.extra_packets(70000); }, "extra packets 70000"},
};

INSTANTIATE_TEST_SUITE_P(Table, GrabConfigRefuses, ::testing::ValuesIn(kRefusals),
			 [](const auto &row) { return std::string(row.param.name); });

TEST(GrabConfig, EveryProblemIsNamed)
{
	GrabConfig g;
	// Setters take bad values without complaint, and problems() gathers its findings rather than
	// stopping at the first. Camera, host and payload are on the list because nothing here set
	// them.
	auto p = g.slot(60).packet_size(0).stream_port(0).control_port(70000).problems();
	// slot, camera, host, stream port, control port, packet size, payload.
	EXPECT_EQ(p.size(), 7u);
}

// The defaults are zqgev grab's: its ports, packet size and retries, the
// payload size from the geometry; a camera and a host address are all a
// grab needs beside them.
TEST(GrabConfig, DefaultsAreGrabs)
{
	GrabConfig g;
	g.camera_ip("10.0.0.2").host_ip("10.0.0.1").geometry(640, 480, zqgev::pixel::mono16);
	ASSERT_EQ(g.problems(), std::vector<std::string>{});
	GrabCommand c = g.command();
	EXPECT_EQ(c.cam_port, zqgev::kDefaultStreamPort);
	EXPECT_EQ(c.control_port, zqgev::kDefaultControlPort);
	EXPECT_EQ(c.packet_size, zqgev::kDefaultPacketSize);
	EXPECT_EQ(c.payload_size, 640u * 480u * 2u);
	EXPECT_EQ(c.resend_enabled, 1);
	EXPECT_EQ(c.read_timeout_ms, zqgev::kDefaultReadTimeoutMs);
	EXPECT_EQ(g.resend_retries(), zqgev::kDefaultResendRetries);
	// Padding is part of the payload.
	g.padding(8, 16);
	// 480 * (1280 + 8) + 16 = 618256. The payload is worked out anew at command(), so padding set
	// after the earlier call still counts.
	EXPECT_EQ(g.command().payload_size, 480u * (640u * 2u + 8u) + 16u);
	// A payload given (chunk data after the image) wins.
	g.padding(0, 0).chunk_data().payload_size(640 * 480 * 2 + 64);
	// Padding went back to 0 first: the padded image needs 618256 bytes, more than the 614464
	// given here, and chunk data does not excuse a payload below the image size.
	EXPECT_EQ(g.command().payload_size, 640u * 480u * 2u + 64u);
}

TEST(PixelFormats, NamesCodesAndBytesPerPixel)
{
	// Names, hexadecimal and decimal are accepted, and a name may be in lower case; 17825799 below
	// is 0x01100007.
	EXPECT_EQ(zqgev::parse_pixel_format("mono8"), zqgev::pixel::mono8);
	EXPECT_EQ(zqgev::parse_pixel_format("BayerRG8"), 0x01080009u);
	EXPECT_EQ(zqgev::parse_pixel_format("0x02180014"), zqgev::pixel::rgb8);
	EXPECT_EQ(zqgev::parse_pixel_format("17825799"), zqgev::pixel::mono16);
	EXPECT_FALSE(zqgev::parse_pixel_format("Mono9x"));
	EXPECT_FALSE(zqgev::parse_pixel_format(""));
	EXPECT_EQ(zqgev::bytes_per_pixel(zqgev::pixel::mono8), 1u);
	// Bits 16 to 23 of a code hold the bits per pixel: 0x0C is 12, rounded up to 2 whole bytes,
	// and 0x18 in rgb8 is 24, so 3.
	EXPECT_EQ(zqgev::bytes_per_pixel(0x010C0006), 2u); // 12 bits
	EXPECT_EQ(zqgev::bytes_per_pixel(zqgev::pixel::mono16), 2u);
	EXPECT_EQ(zqgev::bytes_per_pixel(zqgev::pixel::rgb8), 3u);
	EXPECT_EQ(zqgev::pixel_format_name(zqgev::pixel::bayer_rg8), "BayerRG8");
	EXPECT_EQ(zqgev::pixel_format_name(0x12345678), "0x12345678");
}

TEST(DeliveredSize, FollowsTheReadCopyRules)
{
	// One record is changed step by step, so later cases inherit the fields set before. The first
	// is 100 * 10 * 2 = 2000 bytes out of a buffer of 5000.
	GevBlockInfo i{};
	i.pixel_format = zqgev::pixel::mono16;
	i.size_x = 100;
	i.size_y = 10;
	i.payload_type = 0x0001;
	EXPECT_EQ(zqgev::delivered_size(i, 5000), 2000u);
	i.padding_x = 4; // lines without their padding
	EXPECT_EQ(zqgev::delivered_size(i, 5000), 2000u);
	i.padding_x = 0;
	i.payload_type = 0x4001; // image and chunks: the whole buffer
	EXPECT_EQ(zqgev::delivered_size(i, 5000), 5000u);
	// The payload type is still 0x4001, so a width of all ones goes before the whole-buffer rule.
	// size_y is then the byte count, cut to the buffer's 5000 when larger, as with 8000 below.
	i.size_x = 0xFFFFFFFF; // data of 10 bytes
	EXPECT_EQ(zqgev::delivered_size(i, 5000), 10u);
	i.size_y = 8000;
	EXPECT_EQ(zqgev::delivered_size(i, 5000), 5000u);
}

TEST(DeviceNode, MissingNodeIsAPlainError)
{
	try {
		zqgev::open_device_node("/nonexistent/zqgev0");
		FAIL();
	} catch (const zqgev::Error &e) {
		EXPECT_EQ(e.code(), ENOENT);
		EXPECT_NE(std::string(e.what()).find("cannot open /nonexistent/zqgev0"),
			  std::string::npos)
			<< e.what();
	}
}

TEST(DeviceNode, ANodeOfAnotherDriverRefusesTheCommands)
{
	// /dev/null takes no ioctl: the commands fail with ENOTTY, named.
	zqgev::Device d(zqgev::open_device_node("/dev/null"));
	try {
		// Opening the node and building the Device do not check the driver; the mismatch shows at
		// the first command.
		d.version();
		FAIL();
	} catch (const zqgev::Error &e) {
		EXPECT_EQ(e.code(), ENOTTY);
		EXPECT_NE(std::string(e.what()).find("not a zqgevmodule device"), std::string::npos)
			<< e.what();
	}
}

TEST(DeviceNode, ReadIntoReadsStraightIntoTheCallersBuffer)
{
	// /dev/zero fills what read(2) is given: the caller's own bytes, all
	// of them; its lack of ioctls then fails the block information.
	zqgev::Device d(zqgev::open_device_node("/dev/zero"));
	// The fill of 0xEE differs from what /dev/zero delivers, so counting zeros proves the buffer
	// was written. This needs read_into() to read first and ask for the block information
	// afterwards.
	std::vector<uint8_t> buf(4096, 0xEE);
	EXPECT_THROW(d.read_into(0, buf.data(), buf.size()), zqgev::Error);
	EXPECT_EQ(std::count(buf.begin(), buf.end(), 0), 4096);
}

TEST(PoolPlan, FramesForTheTimeWithinTheMemoryLimit)
{
	struct Row {
		const char *what;
		uint64_t payload;
		double fps, seconds;
		uint64_t limit;
		uint32_t buffers;
		bool limited;
	};
	const uint64_t mib = 1 << 20;
	// The count is rate times seconds, rounded up, kept within 16 to 1024, then cut to the memory
	// limit: 1000 * 0.05 = 50, and 100 * 0.02 = 2 becomes 16. Without a rate, 3e9 * 0.02 / 1048576
	// = 57.2 gives 58. 64 MiB holds 12 whole buffers of 5 MiB. Only the memory limit sets limited,
	// not the cap of 1024.
	const Row rows[] = {
		{"1 MiB at 1000 fps for 50 ms", mib, 1000, 0.05, 256 * mib, 50, false},
		{"a few frames: the minimum", mib, 100, 0.02, 256 * mib, 16, false},
		{"no rate: a 3 GB/s source", mib, 0, 0.02, 256 * mib, 58, false},
		{"the limit cuts", 5 * mib, 1000, 0.1, 64 * mib, 12, true},
		{"a limit below one buffer still leaves one", 5 * mib, 10, 0.1, mib, 1, true},
		{"small frames stop at the largest count", 1000, 1e6, 1, 4096 * mib, 1024, false},
	};
	for (const Row &r : rows) {
		zqgev::PoolPlan p = zqgev::plan_pool(r.payload, r.fps, r.seconds, r.limit);
		EXPECT_EQ(p.buffers, r.buffers) << r.what;
		EXPECT_EQ(p.limited, r.limited) << r.what;
		EXPECT_EQ(p.bytes, uint64_t(p.buffers) * r.payload) << r.what;
		EXPECT_EQ(p.assumed_fps, r.fps == 0) << r.what;
		// What a grab would issue is a count the settings accept.
		zqgev::GrabConfig g;
		// Automatic geometry keeps these payload sizes from being measured against an image, so
		// the check is about the pool and packet rules.
		g.camera_ip("10.0.0.2").host_ip("10.0.0.1").stream_port(50010).control_port(50011).auto_geometry()
			.payload_size(r.payload).packet_size(1000).buffer_count(p.buffers);
		EXPECT_TRUE(g.valid()) << r.what << ": " << (g.problems().empty() ? "" : g.problems()[0]);
	}
	// With the arguments left out the rate is unknown and the time 50 ms: 3e9 * 0.05 / 1048576 =
	// 143.05, rounded up to 144 buffers of 1 MiB.
	EXPECT_NE(zqgev::plan_pool(1 << 20).describe().find("144 buffers (144.0 MiB): 50 ms"),
		  std::string::npos)
		<< zqgev::plan_pool(1 << 20).describe();
}

} // namespace
