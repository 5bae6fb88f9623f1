/*
 * Lets C++ tests fill in a grab command, start a slot with it, feed it packets and stop it, by
 * forwarding to the C steps that take the kernel locks. A slot must be prepared before packets are
 * processed.
 */
#include "slot_fixture.h"

#include <cstring>

#include "slot_steps.h"

namespace zqt {

GrabCommand grab_command(uint8_t cam_nr, uint32_t payload_size,
			 uint16_t packet_size, uint32_t width, uint32_t height,
			 uint32_t pixel_format)
{
	GrabCommand c;
	std::memset(&c, 0, sizeof c);
	c.cam_nr = cam_nr;
	c.payload_size = payload_size;
	c.packet_size = packet_size;
	c.width = width;
	c.height = height;
	c.pixel_format = pixel_format;
	return c;
}

FrameDescription stream_frame_description(const GrabCommand &cmd)
{
	FrameDescription s;
	s.ip_src = cmd.cam_ip;
	s.ip_dst = cmd.host_ip;
	// Frames go to cam_port, which the armed slot holds as its filter's stream_port.
	s.dst_port = cmd.cam_port;
	return s;
}

uint32_t prepare_slot(uint8_t cam_nr, const GrabCommand &cmd)
{
	return zqt_prepare_slot(cam_nr, &cmd);
}

void release_slot(uint8_t cam_nr)
{
	zqt_release_slot(cam_nr);
}

uint32_t process_locked(uint8_t cam_nr, const uint8_t *p, uint64_t len)
{
	return zqt_process_locked(cam_nr, nullptr, p, len);
}

} // namespace zqt
