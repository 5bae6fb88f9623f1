// The kernel objects inside a slot's records, seen from the fuzz targets'
// C++ code: whether any lock is held or anyone waits.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// 0 when every lock of the slot's records is free and nobody waits on
// them; otherwise a short name of the first one that is not.
const char *zqf_slot_kernel_busy(uint8_t cam_nr);

#ifdef __cplusplus
}
#endif
