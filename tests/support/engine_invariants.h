// Consistency check of one slot's engine state and buffer pool, usable
// after every packet and while other threads work (the deques are walked
// under their own locks).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qel_gev.h"

namespace zqt {

// Checks, for grab_parameter[cam_nr]:
//  - current / pending / lookahead are none or distinct pool buffers, and
//    none of them is on the clean or the ready queue;
//  - every pool buffer (pool_buffer_count, or buffer_count when that is 0)
//    is in exactly one place: clean queue, ready queue, a role, or
//    held_by_readers; nothing else is on the queues;
//  - each queue's head / rear / element_count agree and its links end at
//    rear;
//  - a buffer holding a block (roles, ready queue) has missing_packets <=
//    packets_per_block;
//  - no two roles hold the same block id.
// Both deques are locked together while they are walked and the roles are
// read, so the picture is consistent as long as no packet of the slot is
// being processed at that moment (call it from the thread that feeds the
// packets).  Readers in other threads may move buffers meanwhile: pass
// unknown_reader_holds = true to accept pool buffers found nowhere as
// held by such a reader (duplicates and foreign buffers still fail).
// Returns "" when all hold, else a description of every violation.
std::string engine_invariant_error(
	uint8_t cam_nr, const std::vector<const ImageBuffer *> &held_by_readers = {},
	bool unknown_reader_holds = false);

::testing::AssertionResult check_engine_invariants(
	uint8_t cam_nr, const std::vector<const ImageBuffer *> &held_by_readers = {},
	bool unknown_reader_holds = false);

} // namespace zqt
