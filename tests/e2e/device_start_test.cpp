// libzqgev's start over the in-process module: a start the module refuses
// for want of memory says what was asked and the module's pool limit.
#include "e2e.h"

#include "zqgev/in_process.h"
#include "zqgev/zqgev.h"

namespace e2e {
namespace {

TEST_F(HostTest, AStartOverThePoolLimitNamesTheLimit)
{
	auto dev = std::make_unique<zqgev::Device>(zqgev::open_in_process_node(0));
	ASSERT_EQ(hk::set_module_param("pool_limit_mb", "1"), 0);
	zqgev::GrabConfig c;
	c.slot(3)
		.camera_ip(cam.ip)
		.host_ip(cam.dst_ip)
		.stream_port(cam.dst_port)
		.control_port(cam.control_port)
		.geometry(512, 512, zqgev::pixel::mono8)
		.payload_size(512 * 512)
		.packet_size(1000)
		.buffer_count(5);
	try {
		dev->start(c);
		FAIL() << "5 x 256 KiB started under a limit of 1 MiB";
	} catch (const zqgev::Error &e) {
		EXPECT_EQ(e.code(), ENOMEM);
		EXPECT_EQ(std::string(e.what()),
			  "start (slot 3) failed: the module could not allocate the grab's buffers "
			  "(ENOMEM): 5 x 262144 bytes asked; the module's pools together may hold 1 "
			  "MiB (its parameter pool_limit_mb) on " +
				  dev->backend().describe());
	}
	// Four fit.
	c.buffer_count(4);
	dev->start(c);
	dev->stop(3);
}

} // namespace
} // namespace e2e
