// SPDX-License-Identifier: GPL-2.0
#include <linux/kernel.h>
#include <linux/jiffies.h>
#include <linux/wait.h>
#include <linux/spinlock.h>

#include "qel_kernel.h"
#include "wait_helper.h"

// The pop is itself the wait condition, so the test that succeeds has already taken the buffer and
// left it in *out.
static ImageBuffer *try_pop(ImageDeque *d, ImageBuffer **out,
			    unsigned int *tries)
{
	// Atomic, so another thread can watch the count while the waiter runs.
	__atomic_add_fetch(tries, 1, __ATOMIC_SEQ_CST);
	*out = deque_pop_front(d);
	return *out;
}

long utils_wait_pop(ImageDeque *d, unsigned int timeout_ms, ImageBuffer **out,
		    unsigned int *tries)
{
	*out = NULL;
	return wait_event_interruptible_timeout(
		*qel_waitqueue(&d->event.signal),
		try_pop(d, out, tries) != NULL, msecs_to_jiffies(timeout_ms));
}

int utils_has_waiter(ImageDeque *d)
{
	wait_queue_head_t *wq = qel_waitqueue(&d->event.signal);
	unsigned long flags;
	int active;

	// Holding the queue's lock keeps waiters from being added or removed during the test.
	spin_lock_irqsave(&wq->lock, flags);
	active = waitqueue_active(wq);
	spin_unlock_irqrestore(&wq->lock, flags);
	return active;
}
