/* SPDX-License-Identifier: GPL-2.0 */
/*
 * Buffers, queues and statistics: the locked FIFO of image buffers, each
 * slot's buffer pool with its clean and ready queues, and the frame-rate
 * window.  Neutral header.
 */
#ifndef QEL_UTILS_H
#define QEL_UTILS_H

#include "qel_types.h"
#include "qel_os.h"
#include "qel_gev.h"

/* QueueParameter grab_state values. */
#define GRAB_IDLE 0
#define GRAB_RUNNING 1
#define GRAB_STOPPING 2

QEL_EXTERN_C_BEGIN

/* Intrusive FIFO of ImageBuffers linked through their first field. */
typedef struct ImageDeque {
	OsSpin lock; /* innermost but for the wait-queue lock: nothing nests in it */
	ImageBuffer *head; /* lock */
	ImageBuffer *rear; /* lock */
	uint32_t element_count; /* lock */
	OsSignal event; /* own lock; notified after every append and by deque_cancel */
} ImageDeque;

typedef struct QueueParameter {
	QelKSpinlock lock; /* spinlock_t, irqsave: the slot's engine state */
	uint32_t grab_state; /* lockless: acquire loads, release stores, cmpxchg at stop */
	QelKWaitQueue grab_wait; /* wait_queue_head_t, own lock */
	QelKMutex read_mutex; /* struct mutex: readers, start and stop */
	ImageDeque clean_queue; /* its own lock */
	ImageDeque ready_queue; /* its own lock */
	OsResendQueue resend_tx; /* its own lock; from load to unload */
	QelKTimer retry_timer; /* struct timer_list: armed under lock */
	struct GrabParameter *retry_grab; /* start: the timer's engine state */
} QueueParameter;

typedef struct TimeStats {
	OsSpin lock; /* taken inside the queue lock by set_fps, alone by queries */
	/* 0: no window open since the reset; the packet path (queue lock) */
	uint64_t window_start_tick;
	uint64_t now_tick; /* the packet path (queue lock) */
	uint32_t tick_frequency; /* lock */
	uint32_t frames_in_window; /* lock */
	uint64_t elapsed_ticks; /* lock */
	uint32_t last_window_frames; /* lock */
	uint64_t last_window_ticks; /* lock */
} TimeStats;

/* Image deque. */
void deque_init(ImageDeque *d);
void deque_push_back(ImageDeque *d, ImageBuffer *e);
ImageBuffer *deque_pop_front(ImageDeque *d);
void deque_cancel(ImageDeque *d);
uint32_t deque_size(ImageDeque *d);
uint64_t deque_flush(ImageDeque *d, uint16_t *indices, uint64_t capacity);
void deque_close(ImageDeque *d);

/* Queues and buffer pool. */
void InitImageQueue(QueueParameter *q);
void CloseImageQueue(QueueParameter *q);
uint32_t InitImageBuffer(uint8_t cam_nr, uint32_t payload_size,
			 uint32_t packet_size, uint8_t fill);
void CloseImageBuffer(uint8_t cam_nr);
ImageBuffer *get_clean_buffer(GrabParameter *g);

/* Frame-rate window. */
void InitTimeStats(uint8_t cam_nr);
void ResetTimeStats(uint8_t cam_nr, uint64_t tick, uint32_t frequency);
void CloseTimeStats(uint8_t cam_nr);
void GetTimeStats(uint8_t cam_nr, uint32_t *frames, uint64_t *milliseconds);
void set_fps(GrabParameter *g);

QEL_EXTERN_C_END

QEL_STATIC_ASSERT(offsetof(QueueParameter, lock) == 0, "QueueParameter.lock");

#endif /* QEL_UTILS_H */
