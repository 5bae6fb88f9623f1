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

/* Locks and lockless rules: the "Locking" block of qel_filter.c. */
typedef struct FilterParameter {
	uint32_t cam_ip; /* network order; WRITE_ONCE, READ_ONCE in the hook */
	uint16_t stream_port; /* host order; as cam_ip */
	uint16_t control_port; /* host order; start, under read_mutex and lock */
	uint32_t host_ip; /* network order; as cam_ip */
	uint32_t read_timeout_ms; /* start, under read_mutex; READ_ONCE */
	uint8_t last_image[IMAGE_SPAN_SIZE]; /* reader, read_mutex; may tear */
	TimeStats time_stats; /* its own lock */
} FilterParameter;

extern QueueParameter *queue_parameter[SLOT_TABLE_SIZE];
extern FilterParameter *filter_parameter[SLOT_TABLE_SIZE];
extern GrabParameter *grab_parameter[SLOT_TABLE_SIZE];
extern ResendPacketParameter *resend_packet_parameter[SLOT_TABLE_SIZE];

/* Slots started and not yet stopped; changed only by atomic operations. */
extern uint8_t cam_cnt;

/*
 * The steps of grab start and stop, shared by the commands and by tests
 * that drive the engine without the state protocol.  The slot is not
 * GRAB_RUNNING.
 *
 * qel_grab_build: read_mutex held; 0, or -ENOMEM with nothing left built.
 * qel_grab_arm: read_mutex and the slot's lock held.
 * qel_grab_tear_down: read_mutex held; waits out a packet in flight.
 */
int qel_grab_build(uint8_t cam_nr, const GrabCommand *cmd);
void qel_grab_arm(uint8_t cam_nr, const GrabCommand *cmd);
void qel_grab_tear_down(uint8_t cam_nr);

/*
 * A finished block lent to a consumer in the module's own address space
 * (a user-space receiver over hostkernel) in place of read()'s copy: the
 * block stays where the engine assembled it.  It is the caller's from
 * qel_borrow_block until qel_give_back_block; a stop waits for it.
 *
 * payload and the copy fields give the bytes read() would deliver (its
 * bounds by the payload size already applied): copy_stride 0, one piece
 * of copy_bytes; else copy_lines lines of copy_line bytes, copy_stride
 * apart.  pool_index and generation name the loan for the give-back.
 */
struct qel_lent_block {
	const uint8_t *payload;
	uint64_t copy_bytes;
	uint64_t copy_line;
	uint64_t copy_stride;
	uint32_t copy_lines;
	uint32_t generation;
	uint16_t pool_index;
	uint16_t status;
	uint8_t cam_nr;
	uint8_t reserved[3];
	uint8_t info[IMAGE_SPAN_SIZE]; /* the block information, as read() leaves it */
};

/*
 * qel_borrow_block: waits as read() does (timeout_ms < 0: the grab's read
 * time-out) and returns what read() would: 0 complete, -EIO incomplete
 * (both lent), -EINVAL invalid (info filled, nothing lent), -EAGAIN,
 * -EPIPE.  Process context.
 * qel_give_back_block: 0, or -EINVAL for a block that is not lent (given
 * back twice, or from a grab that has ended); nothing changes then.  Any
 * context but the slot's own lock held.
 */
int qel_borrow_block(uint8_t cam_nr, long timeout_ms,
		     struct qel_lent_block *lent);
int qel_give_back_block(const struct qel_lent_block *lent);

QEL_EXTERN_C_END

QEL_STATIC_ASSERT(offsetof(FilterParameter, last_image) == 16,
		  "FilterParameter.last_image");

#endif /* QEL_FILTER_H */
