// SPDX-License-Identifier: GPL-2.0
#include <linux/mutex.h>
#include <linux/spinlock.h>
#include <linux/wait.h>

#include "qel_kernel.h"
#include "slot_kernel.h"

// Looks through one slot's locks and wait queues without taking a lock or sleeping, and gives back
// the name of the first that is busy. The image queues share a helper that gets its two texts from
// the caller, so the result also tells which queue it was.
static const char *deque_busy(ImageDeque *d, const char *lock,
			      const char *event)
{
	if (spin_is_locked(qel_spinlock(&d->lock.spinlock)))
		return lock;
	if (waitqueue_active(qel_waitqueue(&d->event.signal)))
		return event;
	return 0;
}

const char *zqf_slot_kernel_busy(uint8_t cam_nr)
{
	QueueParameter *q = queue_parameter[cam_nr];
	FilterParameter *f = filter_parameter[cam_nr];
	struct mutex *m = qel_mutex(&q->read_mutex);
	const char *busy;

	if (spin_is_locked(qel_spinlock(&q->lock)))
		return "the queue lock is held";
	if (waitqueue_active(qel_waitqueue(&q->grab_wait)))
		return "a task waits for the start";
	// A mutex can have tasks queued on it at a moment when no one owns it, so its wait list is
	// looked at too.
	if (mutex_is_locked(m) || !list_empty(&m->wait_list))
		return "read_mutex is held or waited for";
	busy = deque_busy(&q->clean_queue, "the clean queue's lock is held",
			  "a task waits on the clean queue");
	if (busy)
		return busy;
	busy = deque_busy(&q->ready_queue, "the ready queue's lock is held",
			  "a task waits on the ready queue");
	if (busy)
		return busy;
	if (spin_is_locked(qel_spinlock(&f->time_stats.lock.spinlock)))
		return "the frame-rate window's lock is held";
	return 0;
}
