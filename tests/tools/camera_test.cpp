// libzqgev Camera against Aravis's GigE Vision fake camera, run in this
// process on the loopback interface of a network namespace of its own (root
// only; skipped otherwise): the packet size convention, the slot settings taken from the camera, feature writes
// and their refusals, control and acquisition as the camera holds them, and
// a camera that stops answering.  Packet size negotiation and the stream's
// don't-fragment bit against camsim's GVCP device, also run in this process
// on lo.
#include <arpa/inet.h>
#include <arv.h>
#include <gtest/gtest.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>

#include "camsim/gvcp_device.h"
#include "zqgev/camera.h"

// GLib, GObject and Aravis keep one-time allocations (types, threads) to the
// end of the process; a camera that stopped answering is left unfinalised.
extern "C" const char *__lsan_default_suppressions()
{
	return "leak:libglib-2.0.so\nleak:libgobject-2.0.so\nleak:libgio-2.0.so\n"
	       "leak:libaravis-0.8.so\n";
}

namespace {

using zqgev::Camera;
using zqgev::Error;

TEST(PacketSize, CameraCountsTheIpDatagramTheModuleCountsData)
{
	// GevSCPSPacketSize 1400 on a standard stream: 20 IPv4 + 8 UDP + 8 GVSP.
	EXPECT_EQ(zqgev::stream_data_bytes(1400), 1364u);
	EXPECT_EQ(zqgev::camera_packet_size(1364), 1400u);
	// A jumbo frame: the module's largest data payload.
	EXPECT_EQ(zqgev::stream_data_bytes(9000), zqgev::kMaxPacketSize);
	// Extended ids: a 20-byte GVSP header.
	EXPECT_EQ(zqgev::stream_data_bytes(1400, true), 1352u);
	EXPECT_EQ(zqgev::camera_packet_size(1352, true), 1400u);
	// Nothing but headers: no data, not a wrapped-around size.
	EXPECT_EQ(zqgev::stream_data_bytes(36), 0u);
	EXPECT_EQ(zqgev::stream_data_bytes(20), 0u);
	EXPECT_EQ(zqgev::stream_data_bytes(48, true), 0u);
}

TEST(Route, LoopbackIsReachedThroughLo)
{
	uint32_t lo = htonl(INADDR_LOOPBACK);
	zqgev::Route r = zqgev::route_to(lo);
	EXPECT_EQ(r.iface, "lo");
	EXPECT_EQ(r.local_ip, lo);
	EXPECT_GE(r.mtu, 1500u);
	EXPECT_THROW(zqgev::route_to(lo, "no-such-if0"), Error);
}

// This process in a network namespace of its own with lo up, so that the
// GVCP port 3956 on loopback is ours alone (other programs on the machine
// may run a camera there too).  Once per process, before Aravis starts a
// thread.
bool private_loopback()
{
	static int ok = -1;
	if (ok >= 0)
		return ok == 1;
	ok = 0;
	if (::unshare(CLONE_NEWNET) != 0)
		return false;
	int s = ::socket(AF_INET, SOCK_DGRAM, 0);
	if (s < 0)
		return false;
	ifreq r{};
	std::strcpy(r.ifr_name, "lo");
	if (::ioctl(s, SIOCGIFFLAGS, &r) == 0) {
		r.ifr_flags |= IFF_UP;
		ok = ::ioctl(s, SIOCSIFFLAGS, &r) == 0;
	}
	::close(s);
	return ok == 1;
}

// The fake camera on lo, in this process.
class FakeCamera : public ::testing::Test {
protected:
	void SetUp() override
	{
		if (!private_loopback())
			GTEST_SKIP() << "needs root: a network namespace of its own";
		fake_ = arv_gv_fake_camera_new("lo", "ZQ01");
		if (!fake_ || !arv_gv_fake_camera_is_running(fake_))
			GTEST_SKIP() << "Aravis's fake camera cannot run on lo here";
	}
	void TearDown() override
	{
		if (fake_)
			g_object_unref(fake_);
	}
	ArvFakeCamera *state() { return arv_gv_fake_camera_get_fake_camera(fake_); }
	bool controlled() { return arv_fake_camera_get_control_channel_privilege(state()) != 0; }
	bool acquiring() { return arv_fake_camera_get_acquisition_status(state()) != 0; }

	ArvGvFakeCamera *fake_ = nullptr;
	const std::string ip_ = "127.0.0.1";
};

TEST_F(FakeCamera, SlotSettingsComeFromTheCamerasFeatures)
{
	Camera cam(ip_);
	EXPECT_TRUE(controlled());
	EXPECT_EQ(cam.info().route.iface, "lo");
	EXPECT_EQ(cam.info().serial, "ZQ01");
	EXPECT_EQ(cam.set("Width", "320"), "320");
	EXPECT_EQ(cam.set("Height", "240"), "240");
	EXPECT_EQ(cam.set_packet_size(1500), 1500u);
	cam.set_stream_destination(htonl(INADDR_LOOPBACK), 50123);
	EXPECT_EQ(cam.stream_destination(), htonl(INADDR_LOOPBACK));
	EXPECT_EQ(cam.stream_port(), 50123u);

	Camera::Geometry g = cam.geometry();
	EXPECT_EQ(g.width, 320u);
	EXPECT_EQ(g.height, 240u);
	EXPECT_EQ(g.pixel_format, zqgev::pixel::mono8);
	EXPECT_EQ(g.payload_size, 320u * 240u);

	zqgev::GrabConfig grab;
	grab.host_ip(htonl(INADDR_LOOPBACK)).stream_port(50123).control_port(50124);
	cam.configure(grab);
	GrabCommand cmd = grab.command();
	EXPECT_EQ(cmd.cam_ip, htonl(INADDR_LOOPBACK));
	EXPECT_EQ(cmd.width, 320u);
	EXPECT_EQ(cmd.height, 240u);
	EXPECT_EQ(cmd.pixel_format, zqgev::pixel::mono8);
	EXPECT_EQ(cmd.payload_size, 76800u);
	EXPECT_EQ(cmd.packet_size, 1500u - 36u) << "the data bytes, not the camera's packet size";
}

TEST_F(FakeCamera, BadSettingsAreRefusedAndWriteNothing)
{
	Camera cam(ip_);
	std::string width = cam.get("Width");
	struct Case {
		const char *feature, *value;
		int code;
	} cases[] = {
		{"NoSuchFeature", "1", ENOENT},
		{"Width", "100000", ERANGE},
		{"Width", "0", ERANGE},
		{"Width", "wide", EINVAL},
		{"PixelFormat", "Mono77", EINVAL},
		{"SensorWidth", "100", EINVAL}, // read-only
	};
	for (const auto &c : cases) {
		try {
			cam.set(c.feature, c.value);
			ADD_FAILURE() << c.feature << "=" << c.value << " was accepted";
		} catch (const Error &e) {
			EXPECT_EQ(e.code(), c.code) << c.feature << "=" << c.value << ": " << e.what();
			EXPECT_NE(std::string(e.what()).find(c.feature), std::string::npos) << e.what();
		}
	}
	EXPECT_EQ(cam.get("Width"), width);
	EXPECT_EQ(cam.set("PixelFormat", "Mono16"), "Mono16");
	EXPECT_EQ(cam.geometry().pixel_format, zqgev::pixel::mono16);

	// Above the path MTU (lo's, 65536 here): refused, naming the MTU.
	uint32_t before = cam.packet_size();
	uint32_t mtu = cam.info().route.mtu;
	try {
		cam.set_packet_size(mtu + 4);
		ADD_FAILURE() << "a packet size above the MTU was accepted";
	} catch (const Error &e) {
		EXPECT_EQ(e.code(), EMSGSIZE);
		EXPECT_NE(std::string(e.what()).find("MTU of " + std::to_string(mtu)), std::string::npos)
			<< e.what();
	}
	EXPECT_THROW(cam.set_packet_size(36), Error) << "no room for data";
	EXPECT_EQ(cam.packet_size(), before);
}

TEST_F(FakeCamera, ControlIsExclusiveAndReleasedWithAcquisitionStopped)
{
	{
		Camera cam(ip_);
		cam.start_acquisition();
		EXPECT_TRUE(acquiring());
		try {
			Camera other(ip_);
			ADD_FAILURE() << "a second controller was let in";
		} catch (const Error &e) {
			EXPECT_EQ(e.code(), EBUSY) << e.what();
		}
		EXPECT_TRUE(cam.probe()) << "the first controller keeps control";
	} // the destructor stops acquisition and releases control
	EXPECT_FALSE(acquiring());
	EXPECT_FALSE(controlled());
	Camera again(ip_);
	EXPECT_TRUE(controlled());
}

// A listing reads the stream channel without taking control: a camera that
// another controller holds is listed with what it set, and keeps its
// controller and its acquisition; a free camera stays free.
TEST_F(FakeCamera, ListingTakesNoControl)
{
	auto listed = [this] {
		for (const zqgev::CameraInfo &c : zqgev::discover_cameras("lo"))
			if (c.serial == "ZQ01")
				return c;
		ADD_FAILURE() << "the fake camera is not listed";
		return zqgev::CameraInfo{};
	};
	// Watched throughout: control is never taken, not even for a moment.
	std::atomic<bool> listing{true}, taken{false};
	std::thread watch([&] {
		while (listing) {
			if (controlled())
				taken = true;
			std::this_thread::sleep_for(std::chrono::microseconds(200));
		}
	});
	zqgev::CameraInfo free = listed();
	listing = false;
	watch.join();
	EXPECT_FALSE(taken) << "the listing took control of a free camera";
	EXPECT_FALSE(free.controlled_elsewhere);
	EXPECT_TRUE(free.stream_known);
	{
		Camera cam(ip_);
		cam.set_stream_destination(htonl(INADDR_LOOPBACK), 50321);
		EXPECT_EQ(cam.set_packet_size(1400), 1400u);
		cam.start_acquisition();
		zqgev::CameraInfo held = listed();
		EXPECT_TRUE(held.controlled_elsewhere);
		ASSERT_TRUE(held.stream_known) << "the stream channel of a camera in use is readable";
		EXPECT_EQ(held.stream_ip, htonl(INADDR_LOOPBACK));
		EXPECT_EQ(held.stream_port, 50321u);
		EXPECT_EQ(held.packet_size, 1400u);
		EXPECT_TRUE(cam.probe()) << "the controller lost control to the listing";
		EXPECT_TRUE(acquiring());
	}
	EXPECT_FALSE(controlled());
}

// The threads of this process.
size_t threads()
{
	size_t n = 0;
	for (const auto &e : std::filesystem::directory_iterator("/proc/self/task")) {
		(void)e;
		n++;
	}
	return n;
}

TEST_F(FakeCamera, ACameraThatStopsAnsweringIsLostAndLetGoAtOnce)
{
	Camera cam(ip_);
	cam.start_acquisition();
	g_object_unref(fake_);
	fake_ = nullptr;
	const size_t with_camera = threads(); // Aravis's heartbeat thread among them
	EXPECT_FALSE(cam.probe());
	EXPECT_TRUE(cam.lost());
	EXPECT_FALSE(cam.probe());
	cam.release();
	cam.release();
	// The lost camera's device goes, heartbeat thread and all, once Aravis
	// has given up on the camera (some seconds): a program that loses
	// cameras does not keep one for each.
	for (int i = 0; i < 150 && threads() >= with_camera; i++)
		std::this_thread::sleep_for(std::chrono::milliseconds(100));
	EXPECT_LT(threads(), with_camera) << "the lost camera's heartbeat thread is still there";
}

// camsim's GVCP device on lo, in this process: with test packets, and
// declaring them but never sending one.
class CamsimCamera : public ::testing::TestWithParam<bool> {
protected:
	void SetUp() override
	{
		if (!private_loopback())
			GTEST_SKIP() << "needs root: a network namespace of its own";
		camsim::ServerOptions o;
		o.ip = htonl(INADDR_LOOPBACK);
		o.test_packets = GetParam();
		server_ = std::thread([this, o] {
			try {
				camsim::serve(o, stop_);
			} catch (const std::exception &e) {
				failed_ = e.what();
			}
		});
	}
	void TearDown() override
	{
		stop_ = true;
		if (server_.joinable())
			server_.join();
	}
	// The server thread takes a moment to answer: a few tries.
	static std::unique_ptr<Camera> connect()
	{
		for (int i = 0; i < 50; i++) {
			try {
				return std::make_unique<Camera>("127.0.0.1");
			} catch (const Error &) {
				std::this_thread::sleep_for(std::chrono::milliseconds(50));
			}
		}
		return nullptr;
	}
	std::atomic<bool> stop_{false};
	std::thread server_;
	std::string failed_;
};

// Negotiation needs a test packet: sends_test_packets() asks for one and
// puts the packet size and destination back; auto_packet_size() then finds
// the largest size the camera and the path take (lo's MTU is above
// camsim's 9000, so camsim's largest, within Aravis's increment of 4).
TEST_P(CamsimCamera, NegotiationOnlyWhereTheTestPacketComes)
{
	std::unique_ptr<Camera> cam = connect();
	ASSERT_TRUE(cam) << failed_;
	EXPECT_EQ(cam->set_packet_size(1436), 1436u);
	cam->set_stream_destination(htonl(INADDR_LOOPBACK), 50123);
	EXPECT_EQ(cam->sends_test_packets(), GetParam());
	EXPECT_EQ(cam->packet_size(), 1436u);
	EXPECT_EQ(cam->stream_destination(), htonl(INADDR_LOOPBACK));
	EXPECT_EQ(cam->stream_port(), 50123u);
	if (GetParam()) {
		uint32_t got = cam->auto_packet_size();
		EXPECT_LE(got, 9000u);
		EXPECT_GT(got, 9000u - 16);
		EXPECT_EQ(cam->packet_size(), got);
	}
}

INSTANTIATE_TEST_SUITE_P(TestPackets, CamsimCamera, ::testing::Bool(),
			 [](const ::testing::TestParamInfo<bool> &p) { return p.param ? "Sent" : "NeverSent"; });

// The IP header of the first stream packet to `port` that crosses lo, as a
// packet socket sees it; nullopt when none comes within two seconds.
std::optional<iphdr> first_stream_packet(int packet_fd, uint16_t port)
{
	auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
	uint8_t buf[65536];
	while (std::chrono::steady_clock::now() < until) {
		pollfd p{packet_fd, POLLIN, 0};
		if (::poll(&p, 1, 100) <= 0)
			continue;
		ssize_t n = ::recv(packet_fd, buf, sizeof buf, 0);
		if (n < ssize_t(sizeof(iphdr) + sizeof(udphdr)))
			continue;
		iphdr ip;
		std::memcpy(&ip, buf, sizeof ip);
		if (ip.version != 4 || ip.protocol != IPPROTO_UDP || (ntohs(ip.frag_off) & IP_OFFMASK))
			continue;
		udphdr udp;
		std::memcpy(&udp, buf + ip.ihl * 4, sizeof udp);
		if (ntohs(udp.dest) == port)
			return ip;
	}
	return std::nullopt;
}

using CamsimStream = CamsimCamera;

// GevSCPSDoNotFragment is what the stream's IP headers carry: the
// don't-fragment bit set only while it is on.
TEST_P(CamsimStream, PacketsCarryTheDontFragmentBitAsTheCameraIsSet)
{
	int pf = ::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_IP));
	ASSERT_GE(pf, 0) << std::strerror(errno);
	sockaddr_ll ll{};
	ll.sll_family = AF_PACKET;
	ll.sll_protocol = htons(ETH_P_IP);
	ll.sll_ifindex = static_cast<int>(if_nametoindex("lo"));
	ASSERT_EQ(::bind(pf, reinterpret_cast<sockaddr *>(&ll), sizeof ll), 0) << std::strerror(errno);
	// The stream's port held, so lo answers no port-unreachable.
	const uint16_t port = 50133;
	int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	sockaddr_in a{};
	a.sin_family = AF_INET;
	a.sin_port = htons(port);
	ASSERT_EQ(::bind(udp, reinterpret_cast<sockaddr *>(&a), sizeof a), 0) << std::strerror(errno);
	struct Closer {
		int a, b;
		~Closer()
		{
			::close(a);
			::close(b);
		}
	} closer{pf, udp};

	std::unique_ptr<Camera> cam = connect();
	ASSERT_TRUE(cam) << failed_;
	cam->set_stream_destination(htonl(INADDR_LOOPBACK), port);
	for (bool dnf : {true, false, true}) {
		EXPECT_EQ(cam->set("GevSCPSDoNotFragment", dnf ? "true" : "false"),
			  dnf ? "true" : "false");
		cam->start_acquisition();
		auto ip = first_stream_packet(pf, port);
		cam->stop_acquisition();
		ASSERT_TRUE(ip) << "no stream packet on lo";
		EXPECT_EQ((ntohs(ip->frag_off) & IP_DF) != 0, dnf)
			<< "GevSCPSDoNotFragment " << dnf;
		// What is still on its way belongs to this acquisition.
		std::this_thread::sleep_for(std::chrono::milliseconds(200));
		while (::recv(pf, nullptr, 0, MSG_DONTWAIT | MSG_TRUNC) >= 0) {
		}
	}
}

INSTANTIATE_TEST_SUITE_P(WithTestPackets, CamsimStream, ::testing::Values(true));

} // namespace
