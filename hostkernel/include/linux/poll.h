/* SPDX-License-Identifier: GPL-2.0 */
#ifndef _HK_LINUX_POLL_H
#define _HK_LINUX_POLL_H

#include <linux/fs.h>
#include <linux/wait.h>

/* Event bits for poll and the callback table through which a file's poll method offers its wait
   queues. */
#define POLLIN 0x0001
#define POLLPRI 0x0002
#define POLLOUT 0x0004
#define POLLERR 0x0008
#define POLLHUP 0x0010
#define POLLNVAL 0x0020
#define POLLRDNORM 0x0040
#define POLLWRNORM 0x0100

typedef struct poll_table_struct {
	void (*hk_qproc)(struct file *, wait_queue_head_t *,
			 struct poll_table_struct *);
} poll_table;

static inline void poll_wait(struct file *filp, wait_queue_head_t *wait_address,
			     poll_table *p)
{
	/* Without a table, callback or queue nothing is registered; the poll method can still report
	   its current events. */
	if (p && p->hk_qproc && wait_address)
		p->hk_qproc(filp, wait_address, p);
}

#endif /* _HK_LINUX_POLL_H */
