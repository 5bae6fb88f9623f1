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
// cam_port (MACs as FrameDescription's defaults; set eth_dst to the receiving
// device's MAC, or a group MAC for a multicast host_ip).
FrameDescription stream_frame_description(const GrabCommand &cmd);

// The start command's steps without its state protocol (qel_grab_build,
// then qel_grab_arm, under the slot's read_mutex and lock): grab_state and
// cam_cnt are not touched, so the packet hook keeps ignoring the slot.
// Returns 0, or 1 when memory ran out (everything built is released then).
uint32_t prepare_slot(uint8_t cam_nr, const GrabCommand &cmd);

// The stop command's tear-down (qel_grab_tear_down) under read_mutex.
void release_slot(uint8_t cam_nr);

// gev_process of the slot with raw bytes and no socket buffer, under the
// slot's queue lock as the hook calls it.
uint32_t process_locked(uint8_t cam_nr, const uint8_t *p, uint64_t len);

} // namespace zqt
