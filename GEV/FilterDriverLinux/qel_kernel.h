/* SPDX-License-Identifier: GPL-2.0 */
/*
 * Private to the C units: the kernel objects behind the opaque storage of
 * the neutral headers.  Include after the kernel headers.
 */
#ifndef QEL_KERNEL_H
#define QEL_KERNEL_H

#include <linux/spinlock.h>
#include <linux/wait.h>
#include <linux/mutex.h>
#include <linux/timer.h>

/* The records have a field named like the kernel's "current" macro. */
#pragma push_macro("current")
#undef current
#include "qel_os.h"
#include "qel_gev.h"
#include "qel_utils.h"
#include "qel_filter.h"
#pragma pop_macro("current")
#if defined(__CHECKER__) && !defined(current)
/* sparse ignores push_macro: the definition of every architecture. */
#define current get_current()
#endif

_Static_assert(sizeof(spinlock_t) <= sizeof(QelKSpinlock) &&
		       _Alignof(spinlock_t) <= _Alignof(QelKSpinlock),
	       "spinlock_t does not fit its storage");
_Static_assert(sizeof(wait_queue_head_t) <= sizeof(QelKWaitQueue) &&
		       _Alignof(wait_queue_head_t) <= _Alignof(QelKWaitQueue),
	       "wait_queue_head_t does not fit its storage");
_Static_assert(sizeof(struct mutex) <= sizeof(QelKMutex) &&
		       _Alignof(struct mutex) <= _Alignof(QelKMutex),
	       "struct mutex does not fit its storage");

_Static_assert(sizeof(struct timer_list) <= sizeof(QelKTimer) &&
		       _Alignof(struct timer_list) <= _Alignof(QelKTimer),
	       "struct timer_list does not fit its storage");

static inline struct timer_list *qel_timer(QelKTimer *t)
{
	return (struct timer_list *)t->opaque;
}

static inline spinlock_t *qel_spinlock(QelKSpinlock *s)
{
	return (spinlock_t *)s->opaque;
}

static inline wait_queue_head_t *qel_waitqueue(QelKWaitQueue *w)
{
	return (wait_queue_head_t *)w->opaque;
}

static inline struct mutex *qel_mutex(QelKMutex *m)
{
	return (struct mutex *)m->opaque;
}

#endif /* QEL_KERNEL_H */
