// The view's HTTP API as a script sees it: a real server on a free port of
// the loopback, asked through a real client.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/socket.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <stdexcept>

#include "recorder.h"
#include "server.h"
#include "zqgev/zqgev.h"

using namespace zqgev::view;

namespace {

// One byte a pixel, so the 64 x 48 images below are 3072 bytes; the frame test expects this value
// to come back under the name Mono8.
constexpr uint32_t mono8 = 0x01080001;

// Keeps only what the tests ask about: whether it records and how often it was started. The flags
// are atomic because the server calls start() and stop() off the test's thread, which sets fail
// and reads starts.
class FakeRecorder : public Recorder {
public:
	void start() override
	{
		// Thrown before on and starts change, so a failed start leaves the recorder stopped and
		// uncounted.
		if (fail)
			throw std::runtime_error("the disk is full");
		on = true;
		starts++;
	}
	void stop() override { on = false; }
	Status status() const override
	{
		Status s;
		s.recording = on;
		s.where = "/rec";
		s.frames = 12;
		return s;
	}
	std::atomic<bool> on{false}, fail{false};
	std::atomic<int> starts{0};
};

// Gives each test its own running server with two cameras: 0 with its size, format and frame rate
// known, 1 with hardly anything known. Nothing feeds them, so a test offers frames or ends a feed
// itself.
class ViewServerTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		ViewOptions o;
		// Port 0 lets the system pick a free port, so tests running side by side do not collide.
		o.address.port = 0;
		o.period_s = 0.05;
		server = std::make_unique<ViewServer>(o);
		CameraInfo a{"camsim (built-in)", "in process", 64, 48, "Mono8", 3072, 1400};
		a.fps = 30;
		a.has_fps = true;
		server->add_camera(a);
		// The quotes in the name are there to be escaped in the JSON.
		server->add_camera({"second \"cam\"", "10.0.0.3", 0, 0, "", 0, 8000});
		server->start();
		// Made after start(), when port() can tell the port the system picked.
		client = std::make_unique<httplib::Client>("127.0.0.1", int(server->port()));
	}

	// Members are destroyed in reverse order, so the client is gone before the server it talks to.
	std::unique_ptr<ViewServer> server;
	std::unique_ptr<httplib::Client> client;
};

// Checks an error answer: its status, its JSON type and a piece of its message. part is compared
// with the raw body, so a quote in the message has to be given with its JSON backslash. A failed
// ASSERT leaves only this helper, and the calling test goes on.
void expect_error(const httplib::Result &r, int status, const std::string &part)
{
	ASSERT_TRUE(r) << "no answer";
	EXPECT_EQ(r->status, status) << r->body;
	EXPECT_EQ(r->get_header_value("Content-Type"), "application/json");
	EXPECT_NE(r->body.find("\"error\": "), std::string::npos) << r->body;
	EXPECT_NE(r->body.find(part), std::string::npos) << r->body;
}

} // namespace

TEST_F(ViewServerTest, ServesThePageAndTheCameras)
{
	auto page = client->Get("/");
	ASSERT_TRUE(page);
	EXPECT_EQ(page->status, 200);
	EXPECT_NE(page->body.find("<script src=\"/view.js\">"), std::string::npos);
	for (const char *p : {"/view.js", "/view.css"}) {
		auto r = client->Get(p);
		ASSERT_TRUE(r);
		EXPECT_EQ(r->status, 200) << p;
		EXPECT_GT(r->body.size(), 500u) << p;
	}
	auto cams = client->Get("/api/cameras");
	ASSERT_TRUE(cams);
	EXPECT_EQ(cams->status, 200);
	EXPECT_NE(cams->body.find("\"name\": \"camsim (built-in)\""), std::string::npos);
	// The body holds second \"cam\" with the backslashes, as JSON wants quotes inside a string.
	EXPECT_NE(cams->body.find("\"name\": \"second \\\"cam\\\"\""), std::string::npos);
	EXPECT_NE(cams->body.find("\"fps\": 30, \"exposure_us\": null"), std::string::npos)
		<< cams->body;
	EXPECT_NE(cams->body.find("\"camera\": 1"), std::string::npos);
	// Answers go out as they are: compressing them costs the box more CPU
	// than the bytes cost the link.
	for (const char *p : {"/api/stats", "/view.js"}) {
		// The client says it could take compressed answers, so a missing Content-Encoding is the
		// server's choice.
		auto r = client->Get(p, {{"Accept-Encoding", "br, gzip, deflate"}});
		ASSERT_TRUE(r);
		EXPECT_EQ(r->status, 200) << p;
		EXPECT_FALSE(r->has_header("Content-Encoding")) << p;
	}
}

TEST_F(ViewServerTest, FrameIsTheLatestAtTheSizeAsked)
{
	std::vector<uint8_t> img(64 * 48);
	// A ramp across each row, from 0 to 63 * 4 = 252, which still fits a byte.
	for (size_t i = 0; i < img.size(); i++)
		img[i] = uint8_t(i % 64 * 4);
	CameraFeed &feed = server->camera(0);
	zqgev::Accounting acc;
	ASSERT_TRUE(feed.preview().offer({64, 48, mono8}, 41, img));
	// Half the width is asked for, so the height must follow: 48 * 32 / 64 = 24. The X-Frame-Width
	// header still tells the frame's own 64.
	auto r = client->Get("/api/frame/0.jpg?width=32");
	ASSERT_TRUE(r);
	ASSERT_EQ(r->status, 200) << r->body;
	EXPECT_EQ(r->get_header_value("Content-Type"), "image/jpeg");
	EXPECT_EQ(r->get_header_value("X-Block-Id"), "41");
	EXPECT_EQ(r->get_header_value("X-Frame-Width"), "64");
	EXPECT_EQ(r->get_header_value("X-Pixel-Format"), "Mono8");
	tjhandle h = tjInitDecompress();
	int w = 0, hh = 0, sub = 0, cs = 0;
	// Reads the JPEG's header only, which is enough for its size; 0 means success.
	ASSERT_EQ(tjDecompressHeader3(h, reinterpret_cast<const unsigned char *>(r->body.data()),
				      r->body.size(), &w, &hh, &sub, &cs),
		  0);
	tjDestroy(h);
	EXPECT_EQ(w, 32);
	EXPECT_EQ(hh, 24);
	// A viewer asking again within the preview rate gets the same frame,
	// even while the grab offers newer ones it does not ask for.
	EXPECT_FALSE(feed.preview().offer({64, 48, mono8}, 42, img) &&
		     feed.preview().offer({64, 48, mono8}, 43, img));
}

TEST_F(ViewServerTest, BadRequestsGetClearErrors)
{
	// Cameras count from 0, so 2 is the first number past the end. A number with no camera is a
	// 404, text that is no camera number a 400.
	expect_error(client->Get("/api/frame/2.jpg"), 404,
		     "there is no camera 2: this view has 2 cameras (0 to 1)");
	expect_error(client->Get("/api/frame/one.jpg"), 400, "\\\"one\\\" is not a camera number");
	expect_error(client->Get("/api/frame/-1.jpg"), 400, "is not a camera number");
	// More than 64 bits can hold; the number must be refused, not wrapped round to some camera.
	expect_error(client->Get("/api/frame/99999999999999999999.jpg"), 400,
		     "is not a camera number");
	expect_error(client->Get("/api/frame/0.jpg?width=0"), 400,
		     "width=0 is not a whole number from 1 to 65535");
	expect_error(client->Get("/api/frame/0.jpg?quality=abc"), 400, "quality=abc");
	expect_error(client->Get("/api/stats?since=soon"), 400, "since=soon is not a number");
	expect_error(client->Get("/api/nothing"), 404, "nothing here: /api/nothing");
	expect_error(client->Post("/api/cameras", "", "application/json"), 405,
		     "/api/cameras is read with GET");
	expect_error(client->Get("/api/record/start"), 405, "takes a POST");
	// A camera without a frame yet, once the grab is over: no waiting.
	server->camera(1).ended("stopped", false);
	expect_error(client->Get("/api/frame/1.jpg"), 503, "camera 1 has sent no frame yet");
	// A format without a converter.
	ASSERT_TRUE(server->camera(0).preview().offer({4, 4, 0x02100032}, 1,
						     std::vector<uint8_t>(32)));
	// The 4 x 4 frame of 32 bytes was taken by offer(), so the missing converter shows only when a
	// viewer asks.
	expect_error(client->Get("/api/frame/0.jpg"), 415,
		     "camera 0: no preview for pixel format 0x02100032");

	// A request that is not HTTP gets no answer but leaves the server up.
	int fd = socket(AF_INET, SOCK_STREAM, 0);
	sockaddr_in a{};
	a.sin_family = AF_INET;
	a.sin_port = htons(uint16_t(server->port()));
	a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
	const char junk[] = "\x01\x02 NOT HTTP \xff\r\n\r\n";
	ASSERT_GT(write(fd, junk, sizeof junk - 1), 0);
	char buf[256];
	(void)!read(fd, buf, sizeof buf);
	close(fd);
	auto r = client->Get("/api/cameras");
	ASSERT_TRUE(r);
	EXPECT_EQ(r->status, 200);

	// A POST without a length (curl -X POST without -d) is told how to
	// send one.
	fd = socket(AF_INET, SOCK_STREAM, 0);
	ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
	const char post[] = "POST /api/record/start HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
	ASSERT_GT(write(fd, post, sizeof post - 1), 0);
	std::string answer;
	// Collects the answer until the server closes the connection (read gives 0) or read fails, as
	// it may come in pieces.
	for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;)
		answer.append(buf, size_t(n));
	close(fd);
	EXPECT_NE(answer.find("400"), std::string::npos) << answer;
	EXPECT_NE(answer.find("a POST needs a Content-Length"), std::string::npos) << answer;
}

TEST_F(ViewServerTest, RecordingStartsOnceAndStops)
{
	// No recorder is set yet, which is a 501 and not a conflict.
	expect_error(client->Post("/api/record/start", "", "application/json"), 501,
		     "start it with --record DIR");
	FakeRecorder rec;
	// The server goes on using this pointer and outlives rec, so it has to be given nullptr before
	// the test ends.
	server->set_recorder(&rec);
	auto r = client->Post("/api/record/start", "", "application/json");
	ASSERT_TRUE(r);
	EXPECT_EQ(r->status, 200) << r->body;
	EXPECT_NE(r->body.find("\"recording\": true"), std::string::npos) << r->body;
	expect_error(client->Post("/api/record/start", "", "application/json"), 409,
		     "a recording is running already (to /rec)");
	// Still 1: the second start was refused before it reached the recorder.
	EXPECT_EQ(rec.starts, 1);
	r = client->Post("/api/record/stop", "", "application/json");
	ASSERT_TRUE(r);
	EXPECT_EQ(r->status, 200);
	EXPECT_NE(r->body.find("\"recording\": false"), std::string::npos) << r->body;
	expect_error(client->Post("/api/record/stop", "", "application/json"), 409,
		     "no recording is running");
	rec.fail = true;
	expect_error(client->Post("/api/record/start", "", "application/json"), 500,
		     "the recording did not start: the disk is full");
	server->set_recorder(nullptr);
}

// The recorder a grab hands to the view: each start a new directory under
// the command line's, the frames pushed while it runs read back as pushed,
// the figures on the page once it stops.
TEST_F(ViewServerTest, RecordsIntoNewDirectoriesUnderTheGivenOne)
{
	char tmpl[] = "/tmp/zqgev-view-rec-XXXXXX";
	ASSERT_NE(::mkdtemp(tmpl), nullptr);
	const std::string root = std::string(tmpl) + "/recs"; // made by the recorder
	{
		// Cameras are pushed by their place in this list, while the first number comes back as the
		// slot: camera 1 has slot 4.
		DirRecorder rec(root, {{3, "a"}, {4, "b"}});
		server->set_recorder(&rec);
		::GevBlockInfo info{};
		info.size_x = 4;
		info.size_y = 2;
		info.pixel_format = mono8;
		std::vector<uint8_t> bytes(8);
		// Makes the bytes depend on block, place and camera, so a mixed-up frame shows: camera 1,
		// block 7 has 70 + 5 + 1 = 76 at byte 5.
		auto push = [&](unsigned cam, uint64_t block) {
			info.block_id = block;
			for (size_t i = 0; i < bytes.size(); i++)
				bytes[i] = uint8_t(block * 10 + i + cam);
			rec.push(cam, zqgev::Outcome::ok, info, bytes);
		};
		push(0, 1); // before any start: not recorded
		for (int run = 1; run <= 2; run++) {
			auto r = client->Post("/api/record/start", "", "application/json");
			ASSERT_TRUE(r);
			ASSERT_EQ(r->status, 200) << r->body;
			const std::string dir = root + "/recording-" + std::to_string(run);
			EXPECT_NE(r->body.find("\"where\": \"" + dir + "\""), std::string::npos) << r->body;
			expect_error(client->Post("/api/record/start", "", "application/json"), 409,
				     "a recording is running already (to " + dir + ")");
			// The cameras take turns, so that the order across them is tested too. Three frames of
			// 8 bytes make the 24 in the answer to the stop.
			push(0, 2);
			push(1, 7);
			push(0, 3);
			r = client->Post("/api/record/stop", "", "application/json");
			ASSERT_TRUE(r);
			ASSERT_EQ(r->status, 200) << r->body;
			EXPECT_NE(r->body.find("\"recording\": false, \"where\": \"" + dir +
					       "\", \"frames\": 3, \"bytes\": 24, \"dropped\": 0"),
				  std::string::npos)
				<< r->body;
			push(1, 8); // after the stop: not recorded

			zqgev::Recording back(dir);
			ASSERT_TRUE(back.closed());
			ASSERT_EQ(back.cameras().size(), 2u);
			EXPECT_EQ(back.cameras()[1].slot, 4u);
			ASSERT_EQ(back.frames().size(), 3u);
			const std::pair<unsigned, uint64_t> want[] = {{0, 2}, {1, 7}, {0, 3}};
			for (size_t i = 0; i < 3; i++) {
				const zqgev::RecordedFrame &f = back.frames()[i];
				EXPECT_EQ(f.camera, want[i].first);
				EXPECT_EQ(f.info.block_id, want[i].second);
				std::vector<uint8_t> b = back.read(f);
				ASSERT_EQ(b.size(), 8u);
				EXPECT_EQ(b[5], uint8_t(want[i].second * 10 + 5 + want[i].first));
			}
		}
		// A recording left running ends with the recorder, closed.
		ASSERT_EQ(client->Post("/api/record/start", "", "application/json")->status, 200);
		push(1, 9);
		// The server lets go of rec first, since rec is destroyed at the end of this block. That
		// destruction closes recording-3, which is why it is opened below the block.
		server->set_recorder(nullptr);
	}
	zqgev::Recording last(root + "/recording-3");
	EXPECT_TRUE(last.closed());
	EXPECT_EQ(last.frames().size(), 1u);
	std::filesystem::remove_all(tmpl);
}

TEST(DirRecorderTest, APlaceThatCannotBeADirectoryIsRefused)
{
	char tmpl[] = "/tmp/zqgev-view-rec-XXXXXX";
	int fd = ::mkstemp(tmpl);
	ASSERT_GE(fd, 0);
	::close(fd);
	try {
		DirRecorder rec(std::string(tmpl) + "/recs", {{0, "a"}});
		// Does not leave the test as FAIL would, so the file is still removed.
		ADD_FAILURE() << "a directory under a file was taken";
	} catch (const zqgev::Error &e) {
		EXPECT_NE(std::string(e.what()).find("cannot make the recordings' directory"),
			  std::string::npos)
			<< e.what();
	}
	::unlink(tmpl);
}

// Another site open in the same browser can neither make the view record
// nor read it under a name that it points at this host.
TEST_F(ViewServerTest, OtherSitesAreRefused)
{
	FakeRecorder rec;
	server->set_recorder(&rec);
	httplib::Headers from_elsewhere = {{"Origin", "http://example.com"}};
	expect_error(client->Post("/api/record/start", from_elsewhere, "", "application/json"), 403,
		     "requests from the page of http://example.com are refused");
	EXPECT_EQ(rec.starts, 0);
	const std::string self = "http://127.0.0.1:" + std::to_string(server->port());
	auto r = client->Post("/api/record/start", {{"Origin", self}}, "", "application/json");
	ASSERT_TRUE(r);
	EXPECT_EQ(r->status, 200) << r->body;
	// The connection still goes to the loopback; only the name in Host differs.
	expect_error(client->Get("/api/cameras", {{"Host", "rebound.example.com:8080"}}), 403,
		     "answers only to 127.0.0.1 and localhost");
	// The port here is not the one the server was given, so only the name counts.
	r = client->Get("/api/cameras", {{"Host", "localhost:8080"}});
	ASSERT_TRUE(r);
	EXPECT_EQ(r->status, 200);
	server->set_recorder(nullptr);
}

TEST_F(ViewServerTest, StatsCarryCountsStateAndHistory)
{
	CameraFeed &feed = server->camera(0);
	zqgev::Accounting acc;
	zqgev::Frame f;
	f.outcome = zqgev::Outcome::ok;
	f.info.size_x = 64;
	f.info.size_y = 48;
	f.data.assign(64 * 48, 0);
	uint64_t bytes = 0;
	std::string body;
	// Frames until the history has samples with them.
	for (uint64_t id = 1; id < 100000; id++) {
		f.info.block_id = id;
		acc.add(f);
		bytes += f.data.size();
		feed.frame(acc, bytes, {64, 48, mono8}, id, f.data);
		auto r = client->Get("/api/stats");
		ASSERT_TRUE(r);
		ASSERT_EQ(r->status, 200);
		body = r->body;
		// find() goes over the whole body: there must be an fps list, and no fps list may be
		// empty.
		if (body.find("\"fps\": [") != std::string::npos &&
		    body.find("\"fps\": []") == std::string::npos)
			break;
	}
	EXPECT_NE(body.find("\"state\": \"streaming\""), std::string::npos) << body;
	EXPECT_NE(body.find("\"state\": \"waiting\""), std::string::npos) << body;
	EXPECT_NE(body.find("\"complete\": "), std::string::npos);
	EXPECT_NE(body.find("\"recording\": {\"available\": false"), std::string::npos);
	// since= leaves out what the caller has.
	auto later = client->Get("/api/stats?since=1e9");
	ASSERT_TRUE(later);
	EXPECT_NE(later->body.find("\"t\": [], \"fps\": []"), std::string::npos) << later->body;
	// A grab that failed shows its camera as lost, with why.
	feed.ended("camera 0: no frame for 10 s after 5 frames", true);
	auto r = client->Get("/api/stats");
	ASSERT_TRUE(r);
	EXPECT_NE(r->body.find("\"state\": \"lost\""), std::string::npos);
	EXPECT_NE(r->body.find("\"ended\": \"camera 0: no frame for 10 s after 5 frames\""),
		  std::string::npos);
}

TEST(ServeAddressTest, ParsesPortAndAddress)
{
	std::string why;
	auto a = parse_serve("9000", why);
	ASSERT_TRUE(a);
	EXPECT_EQ(a->host, "127.0.0.1");
	EXPECT_EQ(a->port, 9000u);
	a = parse_serve("0.0.0.0:80", why);
	ASSERT_TRUE(a);
	EXPECT_EQ(a->host, "0.0.0.0");
	EXPECT_EQ(a->port, 80u);
	EXPECT_FALSE(is_loopback(a->host));
	EXPECT_NE(open_warning(*a).find("open to every network this host is on"), std::string::npos);
	EXPECT_TRUE(is_loopback("127.0.0.2"));
	// Among them a port above 65535, a host name, an address of three parts and a number with text
	// after it.
	for (const char *bad : {"", "http", "70000", ":8080", "example.com:80", "1.2.3:80", "80x"}) {
		SCOPED_TRACE(bad);
		// Otherwise the message of the input before could pass for this one's.
		why.clear();
		EXPECT_FALSE(parse_serve(bad, why));
		EXPECT_NE(why.find("give [ADDR:]PORT"), std::string::npos) << why;
	}
}

TEST(ServeAddressTest, APortInUseIsRefusedWithTheAddress)
{
	ViewOptions o;
	o.address.port = 0;
	ViewServer first(o);
	first.start();
	// Known only once first has started, as it asked for port 0.
	o.address.port = first.port();
	ViewServer second(o);
	try {
		second.start();
		FAIL() << "the second server bound the same port";
	} catch (const zqgev::Error &e) {
		EXPECT_NE(std::string(e.what()).find("cannot serve the view on 127.0.0.1:" +
						     std::to_string(first.port())),
			  std::string::npos)
			<< e.what();
	}
}
