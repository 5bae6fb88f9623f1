/*
 * Brings one slot's engine records into their start state and tears them down again, for tests
 * without the device front end. prepare_slot derives the parameters from a GrabCommand first, then
 * allocates from them, then initializes counters and resend data. release_slot undoes this and
 * checks each record pointer before using it.
 */
#include "slot_fixture.h"

#include <cstring>

#include "qel_os.h"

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

FrameSpec stream_frame_spec(const GrabCommand &cmd)
{
	FrameSpec s;
	s.ip_src = cmd.cam_ip;
	s.ip_dst = cmd.host_ip;
	s.dst_port = cmd.cam_port;
	return s;
}

uint32_t prepare_slot(uint8_t cam_nr, const GrabCommand &cmd)
{
	GrabParameter *g = grab_parameter[cam_nr];
	FilterParameter *f = filter_parameter[cam_nr];
	ResendPacketParameter *r = resend_packet_parameter[cam_nr];
	// A slot without its records also returns 1, before anything is changed.
	if (!g || !f || !r)
		return 1;

	gev_setup_parameters(g, &cmd);
	if (g->buffer_count == 0)
		g->buffer_count = DEFAULT_BUFFER_COUNT;
	// Has to come after gev_setup_parameters, which fills g from the command.
	if (g->trailer_extra)
		g->packets_per_block++;
	if (InitImageBuffer(cam_nr, g->payload_size, g->packet_size, 1)) {
		CloseImageBuffer(cam_nr);
		return 1;
	}
	if (gev_init_extra_buffers(g)) {
		// The image buffers already exist at this point, so both allocations are released.
		gev_close_extra_buffers(g);
		CloseImageBuffer(cam_nr);
		return 1;
	}
	f->read_timeout_ms = cmd.read_timeout_ms;
	f->cam_ip = cmd.cam_ip;
	f->stream_port = cmd.cam_port;
	f->control_port = cmd.control_port;
	f->host_ip = cmd.host_ip;
	gev_init_grab_counters(g);
	gev_init_grab_parameters(g);
	r->src_port = f->control_port;
	r->dst_port = GVCP_PORT;
	ResetTimeStats(cam_nr, OsGetTickCount(), OsGetFrequency());
	return 0;
}

void release_slot(uint8_t cam_nr)
{
	GrabParameter *g = grab_parameter[cam_nr];
	QueueParameter *q = queue_parameter[cam_nr];
	FilterParameter *f = filter_parameter[cam_nr];
	ResendPacketParameter *r = resend_packet_parameter[cam_nr];

	if (f) {
		f->cam_ip = 0;
		f->stream_port = 0;
	}
	CloseImageBuffer(cam_nr);
	if (g)
		gev_close_extra_buffers(g);
	if (q) {
		// Empties the queues, whose elements belonged to the pool just closed.
		deque_flush(&q->ready_queue, nullptr, 0);
		deque_flush(&q->clean_queue, nullptr, 0);
	}
	if (r)
		std::memset(r, 0, sizeof *r);
}

} // namespace zqt
