// Module load and unload: registration, failure paths, metadata, log lines,
// the hook's network namespace.
#include "e2e.h"

#include <cerrno>

#include "qel_filter.h"

namespace e2e {
namespace {

// Loads and unloads the module through the hk calls and compares the state before and after: live
// allocations, log lines, the device number and packet verdicts. The tests load the module
// themselves, so an allocation count, a forced failure or another namespace can be in place first.
// Each failed load must return an error and leave the allocation count where it was, and a later
// plain load must then succeed. Log checks depend on order, because lines from earlier steps have
// to be taken out before the step under test.
class LifecycleTest : public HostTest {};

TEST_F(LifecycleTest, LoadLogsVersionAndRegistersDeviceUnloadIsSilent)
{
	size_t before = hk::live_allocations();
	ASSERT_EQ(hk::load_module(), 0);
	EXPECT_EQ(log_lines(),
		  std::vector<std::string>{line(6, "init module zqgevmodule V26.7.0\n")});
	// Four records for each of the 50 slots, nothing else.
	EXPECT_EQ(hk::live_allocations() - before, 200u);

	hk::File *f = open_node(255);
	ASSERT_NE(f, nullptr);
	close_node(f);
	// Empties the log, so that the check after the unload sees only lines of the unload itself.
	hk::take_log();

	ASSERT_EQ(hk::unload_module(), 0);
	EXPECT_TRUE(log_lines().empty());
	EXPECT_EQ(hk::live_allocations(), before);
	int err = 0;
	// With the module gone nobody answers for the major, so the open must fail with -ENXIO.
	EXPECT_EQ(hk::open(kMajor, 0, &err), nullptr);
	EXPECT_EQ(err, -ENXIO);
}

TEST_F(LifecycleTest, Metadata)
{
	EXPECT_EQ(hk::module_info("description"), "ZQ GigE-Vision netfilter module");
	EXPECT_EQ(hk::module_info("name"), "zqgevmodule");
}

TEST_F(LifecycleTest, UnloadRefusedWhileAFileIsOpen)
{
	ASSERT_EQ(hk::load_module(), 0);
	hk::File *f = open_node(3);
	// The duplicate keeps the module in use after the first handle is closed, so the second unload
	// must still be refused.
	hk::File *d = hk::dup(f);
	EXPECT_EQ(hk::unload_module(), -EBUSY);
	close_node(f);
	EXPECT_EQ(hk::unload_module(), -EBUSY);
	hk::close(d);
	EXPECT_EQ(hk::unload_module(), 0);
}

TEST_F(LifecycleTest, MajorHeldByAnotherDriverRefusesLoadUntilFreed)
{
	size_t before = hk::live_allocations();
	// The major has to be taken before the load, which then fails at registering its device.
	ASSERT_EQ(hk::hold_chrdev(kMajor), 0);
	int rc = hk::load_module();
	EXPECT_LT(rc, 0);
	EXPECT_EQ(log_lines(),
		  std::vector<std::string>{line(4, "zqgevmodule: can't get major 120\n")});
	EXPECT_FALSE(hk::module_loaded());
	EXPECT_EQ(hk::live_allocations(), before);

	// Loading again after the release shows that the refused load left nothing that blocks a later
	// one.
	hk::release_chrdev(kMajor);
	ASSERT_EQ(hk::load_module(), 0);
	EXPECT_NE(open_node(0), nullptr);
}

TEST_F(LifecycleTest, RecordAllocationFailureAnywhereLeavesNothing)
{
	size_t before = hk::live_allocations();
	for (unsigned k = 0; k < 200; k++) {
		// The first k allocations succeed and the next one fails: k = 0 hits the first record, k =
		// 199 the last of the 200 that a load makes.
		hk::fail_allocations(k, 1);
		ASSERT_EQ(hk::load_module(), -ENOMEM) << "allocation " << k;
		ASSERT_FALSE(hk::module_loaded());
		ASSERT_EQ(hk::live_allocations(), before) << "allocation " << k;
		int err = 0;
		ASSERT_EQ(hk::open(kMajor, 0, &err), nullptr);
		ASSERT_TRUE(hk::take_log().empty()) << "allocation " << k;
	}
	ASSERT_EQ(hk::load_module(), 0);
}

TEST_F(LifecycleTest, HookRegistrationFailureUndoesTheDevice)
{
	size_t before = hk::live_allocations();
	// The records can be allocated here and only the hook is refused, so the load has to give back
	// both the records and the device number.
	hk::fail_next_hook_registration(-ENOMEM);
	EXPECT_EQ(hk::load_module(), -ENOMEM);
	EXPECT_FALSE(hk::module_loaded());
	EXPECT_EQ(hk::live_allocations(), before);
	int err = 0;
	EXPECT_EQ(hk::open(kMajor, 0, &err), nullptr);
	EXPECT_EQ(err, -ENXIO);
	EXPECT_TRUE(log_lines().empty());

	ASSERT_EQ(hk::load_module(), 0);
}

TEST_F(LifecycleTest, AfterLoadEverySlotIsEmpty)
{
	ASSERT_EQ(hk::load_module(), 0);
	hk::File *f = open_node(0);
	// The first slot, one in the middle and the last of the 50.
	for (uint8_t slot : {0, 17, 49}) {
		GevImageInfo info;
		// Clears padding too, since the results are compared byte by byte with memcmp.
		std::memset(&info, 0, sizeof info);
		info.cam_nr = slot;
		GevImageInfo *u = user_record(info);
		ASSERT_EQ(hk::ioctl(f, GEV_IOC_GET_IMAGE_INFO, u), 0);
		EXPECT_EQ(std::memcmp(&u->info, &info.info, sizeof info.info), 0);

		GrabStatistics st;
		std::memset(&st, 0, sizeof st);
		st.cam_nr = slot;
		GrabStatistics *us = user_record(st);
		ASSERT_EQ(hk::ioctl(f, GEV_IOC_GET_STATISTICS, us), 0);
		// The whole record is compared: the slot number must come back as sent and all the
		// counters must be zero.
		EXPECT_EQ(std::memcmp(us, &st, sizeof st), 0);
	}
	// The filter of an idle slot matches nothing.
	EXPECT_EQ(cam.send(zqt::make_block(image_block(1, 64, 4)).leader), kAccept);
}

// A slot started through a node of another minor is still running at
// unload; unload stops it, so nothing of its grab is left.
TEST_F(LifecycleTest, UnloadStopsSlotsStillRunning)
{
	size_t before = hk::live_allocations();
	ASSERT_EQ(hk::load_module(), 0);
	hk::File *f = open_node(0);
	GrabCommand g;
	std::memset(&g, 0, sizeof g);
	g.cam_nr = 7;
	g.payload_size = 100000;
	g.packet_size = 1000;
	ASSERT_EQ(hk::ioctl(f, GEV_IOC_START_GRAB, user_record(g)), 0);
	// Closing the node of minor 0 does not stop slot 7, so the slot is still running when the
	// unload begins.
	close_node(f);
	hk::take_log();

	ASSERT_EQ(hk::unload_module(), 0);
	EXPECT_EQ(log_lines(), std::vector<std::string>{line(-1, "stop_grab (7)\n")});
	// The buffers of the running grab must be gone as well as the slot records.
	EXPECT_EQ(hk::live_allocations(), before);
}

// Loaded from another namespace: the hook sees that namespace's packets
// only.
TEST_F(LifecycleTest, HookLivesInTheLoadersNamespace)
{
	hk::Net *ns = hk::new_net();
	const uint8_t mac[6] = {0x02, 0, 0, 0, 0, 0x02};
	hk::NetDevice *ns_dev = hk::add_device("eth1", mac, kHostIp, ns);

	// Only the load runs in the new namespace; the current one is reset right after it, so the
	// hook's namespace is fixed at load time.
	hk::set_current_net(ns);
	ASSERT_EQ(hk::load_module(), 0);
	hk::set_current_net(nullptr);
	std::vector<hk::LogLine> log = hk::take_log();
	ASSERT_EQ(log.size(), 2u);
	EXPECT_EQ(log[0].level, 4);
	// Only the fixed parts of this line are compared; what stands between them is left open.
	EXPECT_EQ(log[0].text.rfind("registered hook on netns", 0), 0u) << log[0].text;
	EXPECT_NE(log[0].text.find(". Init had netns"), std::string::npos);
	EXPECT_NE(log[0].text.back(), '\n');
	EXPECT_EQ(line(log[1].level, log[1].text),
		  line(6, "init module zqgevmodule V26.7.0\n"));

	hk::File *f = open_node(0);
	GrabCommand g;
	std::memset(&g, 0, sizeof g);
	g.cam_nr = 0;
	g.width = 64;
	g.height = 4;
	g.pixel_format = zqt::pixfmt::mono8;
	// 64 x 4 mono8 pixels are 256 bytes, which fit in one data packet of 1000.
	g.payload_size = 256;
	g.packet_size = 1000;
	g.cam_ip = cam.ip;
	g.host_ip = cam.dst_ip;
	g.cam_port = cam.dst_port;
	ASSERT_EQ(hk::ioctl(f, GEV_IOC_START_GRAB, user_record(g)), 0);

	zqt::BlockPackets b = zqt::make_block(image_block(1, 64, 4));
	for (unsigned v : cam.send_block(b))
		EXPECT_EQ(v, kAccept) << "initial namespace";
	// The same block is sent again through the other device. Its first sending never reached the
	// hook, so it is not a repeat for the slot.
	cam.dev = ns_dev;
	for (unsigned v : cam.send_block(b))
		EXPECT_EQ(v, kDrop) << "loader's namespace";

	auto *buf = static_cast<uint8_t *>(hk::user_alloc(256));
	// The first byte of the buffer tells read which slot is meant; the image then overwrites it.
	buf[0] = 0;
	EXPECT_EQ(hk::read(f, buf, 256, 0), 0);
	EXPECT_EQ(std::memcmp(buf, image_block(1, 64, 4).payload.data(), 256), 0);
}

} // namespace
} // namespace e2e
