/* SPDX-License-Identifier: GPL-2.0 */
/*
 * Device front end: camera slot tables and the FilterParameter.  Neutral
 * header; the tables are defined in qel_filter.c and used by all units.
 */
#ifndef QEL_FILTER_H
#define QEL_FILTER_H

#include "qel_types.h"
#include "qel_gev.h"
#include "qel_utils.h"

#define MAX_CAMERAS GEV_MAX_CAMERAS
/* Tables are declared with room for 100; entries 50..99 stay empty. */
#define SLOT_TABLE_SIZE 100

#define QEL_VERSION_MAJOR 26
#define QEL_VERSION_MINOR 7
#define QEL_VERSION_PATCH 0

QEL_EXTERN_C_BEGIN

typedef struct FilterParameter {
	uint32_t cam_ip; /* network order */
	uint16_t stream_port; /* host order */
	uint16_t control_port; /* host order */
	uint32_t host_ip; /* network order */
	uint32_t read_timeout_ms;
	uint8_t last_image[IMAGE_SPAN_SIZE];
	TimeStats time_stats;
} FilterParameter;

extern QueueParameter *queue_parameter[SLOT_TABLE_SIZE];
extern FilterParameter *filter_parameter[SLOT_TABLE_SIZE];
extern GrabParameter *grab_parameter[SLOT_TABLE_SIZE];
extern ResendPacketParameter *resend_packet_parameter[SLOT_TABLE_SIZE];

/* Slots started and not yet stopped; changed only by atomic operations. */
extern uint8_t cam_cnt;

QEL_EXTERN_C_END

QEL_STATIC_ASSERT(offsetof(FilterParameter, last_image) == 16,
		  "FilterParameter.last_image");

#endif /* QEL_FILTER_H */
