// Starts a slot's engine state the way the start command does, without the
// device front end: for tests that drive gev_process and the pool directly.
// Requires hk::load_module() first (module init builds the slot records).
#pragma once

#include <cstdint>

#include "frames.h"
#include "qel_filter.h"
#include "qel_gev.h"
#include "qel_utils.h"
#include "zqgev_ioctl.h"

namespace zqt {

// A GrabCommand with everything 0 except what is named; addresses in
// network order.
GrabCommand grab_command(uint8_t cam_nr, uint32_t payload_size,
			 uint16_t packet_size, uint32_t width = 0,
			 uint32_t height = 0, uint32_t pixel_format = 0);

// Frame addressing of the stream that cmd describes: camera to host_ip on
// cam_port (MACs as FrameSpec's defaults; set eth_dst to the receiving
// device's MAC, or a group MAC for a multicast host_ip).
FrameSpec stream_frame_spec(const GrabCommand &cmd);

// gev_setup_parameters; buffer_count 0 -> 4; trailer_extra adds one packet;
// InitImageBuffer(cam_nr, payload_size, packet_size, 1);
// gev_init_extra_buffers; the FilterParameter's address fields;
// gev_init_grab_counters; gev_init_grab_parameters; resend ports
// (control_port, 3956); ResetTimeStats.  grab_state and cam_cnt are not
// touched, so the packet hook keeps ignoring the slot.
// Returns 0, or 1 when memory ran out (everything built is released then).
uint32_t prepare_slot(uint8_t cam_nr, const GrabCommand &cmd);

// As the stop command tears down: the FilterParameter's cam_ip and
// stream_port cleared, CloseImageBuffer, gev_close_extra_buffers, both
// queues flushed, the ResendPacketParameter zeroed.
void release_slot(uint8_t cam_nr);

} // namespace zqt
