/*
 * Builds camera traffic as Ethernet frames, issues ioctls and reads from simulated user memory,
 * and sets up and tears down the simulated kernel for each test. A stream packet goes from a
 * block's packets through a frame description into a full frame, which is handed to the network
 * device stored in the camera; the return value is the verdict. Commands travel the other way
 * round: a record is copied to user memory, passed to the control node, and replies are copied
 * back out. The base fixture must have reset the kernel and added the device before a camera can
 * send or a node can be opened.
 */
#include "e2e.h"

#include <algorithm>

namespace e2e {

void *user_copy(const void *src, size_t n)
{
	void *p = hk::user_alloc(n);
	std::memcpy(p, src, n);
	return p;
}

std::string line(int level, const std::string &text)
{
	return std::to_string(level) + "|" + text;
}

std::vector<std::string> log_lines()
{
	std::vector<std::string> out;
	for (const hk::LogLine &l : hk::take_log())
		out.push_back(line(l.level, l.text));
	return out;
}

zqt::FrameDescription Camera::frame_description() const
{
	zqt::FrameDescription s;
	s.eth_src = kCamMac;
	s.eth_dst = kHostMac;
	if (zqt::is_multicast(dst_ip)) {
		auto a = zqt::ipv4_bytes(dst_ip);
		s.eth_dst = {0x01, 0x00, 0x5e, static_cast<uint8_t>(a[1] & 0x7F),
			     a[2], a[3]};
	}
	s.ip_src = ip;
	s.ip_dst = dst_ip;
	s.src_port = src_port;
	s.dst_port = dst_port;
	return s;
}

Bytes Camera::frame(const Bytes &gvsp)
{
	zqt::FrameDescription s = frame_description();
	s.ip_id = ip_id++;
	return zqt::make_frame(s, gvsp);
}

unsigned Camera::send(const Bytes &gvsp, size_t linear)
{
	Bytes f = frame(gvsp);
	return hk::receive(dev, f.data(), f.size(), linear);
}

unsigned Camera::send_paged(const Bytes &gvsp, size_t linear, size_t frag)
{
	Bytes f = frame(gvsp);
	return hk::receive_paged(dev, f.data(), f.size(), linear, frag);
}

std::vector<unsigned> Camera::send_block(const zqt::BlockPackets &b,
					 const std::vector<uint32_t> &skip)
{
	std::vector<unsigned> v;
	v.push_back(send(b.leader));
	for (size_t i = 0; i < b.data.size(); i++) {
		// Data packet ids start at 1, so a skip list of {3} leaves out b.data[2]. A skipped packet
		// adds no verdict to the result.
		uint32_t id = static_cast<uint32_t>(i + 1);
		if (std::find(skip.begin(), skip.end(), id) == skip.end())
			v.push_back(send(b.data[i]));
	}
	v.push_back(send(b.trailer));
	return v;
}

zqt::Block image_block(uint64_t block_id, uint32_t width, uint32_t height,
		       uint16_t packet_size, uint32_t seed)
{
	zqt::Block b;
	b.block_id = block_id;
	b.width = width;
	b.height = height;
	b.packet_size = packet_size;
	// With seed 0 the block id picks the pattern, so a test can rebuild the expected payload by
	// repeating the call.
	b.payload = zqt::pattern(size_t(width) * height,
				 seed ? seed : static_cast<uint32_t>(block_id));
	return b;
}

void HostTest::SetUp()
{
	hk::reset();
	// What the module asks for must not depend on how fast a test runs.
	hk::set_timers_manual(true);
	host_dev = hk::add_device("eth0", kHostMac.data(), kHostIp);
	cam.dev = host_dev;
}

void HostTest::TearDown()
{
	// Files are closed before the module is unloaded, and the reset comes last because it frees
	// the user memory.
	for (hk::File *f : files)
		hk::close(f);
	files.clear();
	if (hk::module_loaded()) {
		EXPECT_EQ(hk::unload_module(), 0);
	}
	hk::reset();
}

hk::File *HostTest::open_node(unsigned minor)
{
	int err = 0;
	hk::File *f = hk::open(kMajor, minor, &err);
	EXPECT_NE(f, nullptr) << "open " << minor << ": " << err;
	if (f)
		files.push_back(f);
	return f;
}

void HostTest::close_node(hk::File *f)
{
	auto it = std::find(files.begin(), files.end(), f);
	// Leaves the function for a file not in the list, since erasing end() is undefined. Erasing
	// the entry keeps TearDown from closing the file again.
	ASSERT_NE(it, files.end());
	files.erase(it);
	hk::close(f);
}

void ModuleTest::SetUp()
{
	HostTest::SetUp();
	ASSERT_EQ(hk::load_module(), 0);
	ctl = open_node(0);
	// Drops the lines logged so far, so that a test compares only its own.
	hk::take_log();
}

GrabCommand ModuleTest::grab(uint8_t cam_nr, const Camera &c, uint32_t width,
			     uint32_t height, uint32_t payload_size,
			     uint16_t packet_size, uint32_t pixel_format) const
{
	GrabCommand g;
	// Fields not set below, such as trailer_extra and resend_enabled, stay 0 until a test changes
	// them.
	std::memset(&g, 0, sizeof g);
	g.cam_nr = cam_nr;
	g.width = width;
	g.height = height;
	g.pixel_format = pixel_format;
	g.payload_size = payload_size;
	g.packet_size = packet_size;
	g.cam_ip = c.ip;
	g.host_ip = c.dst_ip;
	g.cam_port = c.dst_port;
	g.control_port = c.control_port;
	g.read_timeout_ms = 0;
	return g;
}

long ModuleTest::start(const GrabCommand &cmd)
{
	return hk::ioctl(ctl, GEV_IOC_START_GRAB, user_record(cmd));
}

long ModuleTest::stop(uint8_t cam_nr)
{
	GrabCommand g;
	std::memset(&g, 0, sizeof g);
	g.cam_nr = cam_nr;
	return hk::ioctl(ctl, GEV_IOC_STOP_GRAB, user_record(g));
}

long ModuleTest::set_buffer_count(uint8_t cam_nr, uint16_t n)
{
	GevSetBufferCount r{cam_nr, 0, n};
	return hk::ioctl(ctl, GEV_IOC_SET_BUFFER_COUNT, user_record(r));
}

long ModuleTest::set_resend(uint8_t cam_nr, uint8_t on)
{
	GevSetResend r{cam_nr, on};
	return hk::ioctl(ctl, GEV_IOC_SET_RESEND, user_record(r));
}

GevImageInfo ModuleTest::image_info(uint8_t cam_nr)
{
	GevImageInfo i;
	std::memset(&i, 0, sizeof i);
	i.cam_nr = cam_nr;
	GevImageInfo *u = user_record(i);
	EXPECT_EQ(hk::ioctl(ctl, GEV_IOC_GET_IMAGE_INFO, u), 0);
	std::memcpy(&i, u, sizeof i);
	return i;
}

GrabStatistics ModuleTest::statistics(uint8_t cam_nr)
{
	GrabStatistics s;
	std::memset(&s, 0, sizeof s);
	s.cam_nr = cam_nr;
	GrabStatistics *u = user_record(s);
	EXPECT_EQ(hk::ioctl(ctl, GEV_IOC_GET_STATISTICS, u), 0);
	std::memcpy(&s, u, sizeof s);
	return s;
}

long ModuleTest::read_image(uint8_t cam_nr, size_t count, Bytes *out,
			    uint8_t fill)
{
	// Byte 0 carries the slot number even when count is 0, so at least one byte is allocated.
	size_t n = std::max<size_t>(count, 1);
	auto *buf = static_cast<uint8_t *>(hk::user_alloc(n));
	std::memset(buf, fill, n);
	buf[0] = cam_nr;
	long r = hk::read(ctl, buf, count, 0);
	if (out)
		out->assign(buf, buf + n);
	hk::user_free(buf);
	return r;
}

} // namespace e2e
