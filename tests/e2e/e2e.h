// Shared fixture of the end-to-end suites: the module loaded over
// hostkernel, a client working through device nodes and user memory, and a
// camera that sends GVSP blocks as Ethernet frames to a host device.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "frames.h"
#include "gvsp_builder.h"
#include "hostkernel/harness.h"
#include "zqgev_ioctl.h"

namespace e2e {

using zqt::Bytes;

constexpr unsigned kMajor = ZQGEV_MAJOR;
constexpr unsigned kAccept = 1; // NF_ACCEPT
constexpr unsigned kDrop = 0; // NF_DROP

inline const zqt::Mac kHostMac{0x02, 0x00, 0x00, 0x00, 0x00, 0x02};
inline const zqt::Mac kCamMac{0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
inline const uint32_t kHostIp = zqt::ipv4(10, 0, 0, 2);

// Copies a record into user memory of exactly its size, so that a copy of
// one byte more faults.  Freed by hk::reset().
void *user_copy(const void *src, size_t n);
template <class T> T *user_record(const T &v)
{
	return static_cast<T *>(user_copy(&v, sizeof v));
}

// Log lines as "level|text" for readable comparisons.
std::vector<std::string> log_lines();
std::string line(int level, const std::string &text);

// A GigE Vision camera that streams to the host.
struct Camera {
	uint32_t ip = zqt::ipv4(10, 0, 0, 10);
	uint32_t dst_ip = kHostIp; // host address or multicast group
	uint16_t src_port = 20202;
	uint16_t dst_port = 50010;
	uint16_t control_port = 50011;
	hk::NetDevice *dev = nullptr;
	uint16_t ip_id = 1;

	zqt::FrameDescription frame_description() const;
	Bytes frame(const Bytes &gvsp);
	// One GVSP packet in a frame; linear = bytes of the IPv4 datagram in
	// the linear part of the socket buffer.
	unsigned send(const Bytes &gvsp, size_t linear = SIZE_MAX);
	// The same, the rest of the datagram in page fragments of frag bytes.
	unsigned send_paged(const Bytes &gvsp, size_t linear, size_t frag);
	// Every packet of the block except the data packets listed (packet
	// ids); the verdicts of all packets sent.
	std::vector<unsigned> send_block(const zqt::BlockPackets &b,
					 const std::vector<uint32_t> &skip = {});
};

// A mono8 image block of width x height with pattern payload.
zqt::Block image_block(uint64_t block_id, uint32_t width, uint32_t height,
		       uint16_t packet_size = 1000, uint32_t seed = 0);

class HostTest : public ::testing::Test {
protected:
	void SetUp() override;
	void TearDown() override;

	// Opens a node of the module's device; closed at the end of the test.
	hk::File *open_node(unsigned minor);
	void close_node(hk::File *f);

	hk::NetDevice *host_dev = nullptr;
	Camera cam;
	std::vector<hk::File *> files;
};

class ModuleTest : public HostTest {
protected:
	void SetUp() override;

	GrabCommand grab(uint8_t cam_nr, const Camera &c, uint32_t width,
			 uint32_t height, uint32_t payload_size,
			 uint16_t packet_size = 1000,
			 uint32_t pixel_format = zqt::pixfmt::mono8) const;
	long start(const GrabCommand &cmd);
	long stop(uint8_t cam_nr);
	long set_buffer_count(uint8_t cam_nr, uint16_t n);
	long set_resend(uint8_t cam_nr, uint8_t on);
	GevImageInfo image_info(uint8_t cam_nr);
	GrabStatistics statistics(uint8_t cam_nr);

	// read() of slot cam_nr into a user buffer of count bytes that was
	// filled with `fill` (byte 0 holds cam_nr); out gets all count bytes.
	long read_image(uint8_t cam_nr, size_t count, Bytes *out = nullptr,
			uint8_t fill = 0xEE);

	hk::File *ctl = nullptr; // node 0, for commands
};

} // namespace e2e
