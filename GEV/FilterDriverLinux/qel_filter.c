// SPDX-License-Identifier: GPL-2.0
/*
 * zqgevmodule device front end: module load and unload, camera slot
 * tables, netfilter hook, character device, commands, start/stop and read.
 */
#include <linux/module.h>
#include <linux/init.h>
#include <linux/kernel.h>
#include <linux/slab.h>
#include <linux/string.h>
#include <linux/atomic.h>
#include <linux/printk.h>

#include "qel_kernel.h"

QueueParameter *queue_parameter[SLOT_TABLE_SIZE];
FilterParameter *filter_parameter[SLOT_TABLE_SIZE];
GrabParameter *grab_parameter[SLOT_TABLE_SIZE];
ResendPacketParameter *resend_packet_parameter[SLOT_TABLE_SIZE];
uint8_t cam_cnt;

static void qel_free_slot(int slot)
{
	QueueParameter *q = queue_parameter[slot];

	kfree(grab_parameter[slot]);
	grab_parameter[slot] = NULL;
	if (q)
		CloseImageQueue(q);
	if (filter_parameter[slot])
		CloseTimeStats((uint8_t)slot);
	kfree(filter_parameter[slot]);
	filter_parameter[slot] = NULL;
	kfree(resend_packet_parameter[slot]);
	resend_packet_parameter[slot] = NULL;
	kfree(q);
	queue_parameter[slot] = NULL;
}

/* Frees the records of every slot; slots not (fully) built are skipped. */
static void qel_free_slots(void)
{
	int slot;

	for (slot = 0; slot < MAX_CAMERAS; slot++)
		qel_free_slot(slot);
}

/* All 50 slots exist before anything can reach them; 0 or -ENOMEM. */
static int qel_build_slots(void)
{
	int slot;

	for (slot = 0; slot < MAX_CAMERAS; slot++) {
		GrabParameter *g;
		FilterParameter *f;
		ResendPacketParameter *r;
		QueueParameter *q;

		g = kmalloc(sizeof(*g), GFP_KERNEL);
		if (!g)
			goto fail;
		grab_parameter[slot] = g;
		memset(g, 0, sizeof(*g));

		f = kmalloc(sizeof(*f), GFP_KERNEL);
		if (!f)
			goto fail;
		filter_parameter[slot] = f;
		memset(f, 0, sizeof(*f));
		g->time_stats = &f->time_stats;
		InitTimeStats((uint8_t)slot);

		r = kmalloc(sizeof(*r), GFP_KERNEL);
		if (!r)
			goto fail;
		memset(r, 0, sizeof(*r));
		resend_packet_parameter[slot] = r;
		g->resend = r;

		q = kmalloc(sizeof(*q), GFP_KERNEL);
		if (!q)
			goto fail;
		queue_parameter[slot] = q;
		g->queue = q;
		memset(q, 0, sizeof(*q));
		smp_store_release(&q->grab_state, GRAB_IDLE);
		OsInitQueue(q);
	}
	return 0;

fail:
	/*
	 * The slot under construction is freed with the others; a
	 * QueueParameter is only in the table once it is about to be
	 * initialised, and deque_close of a zeroed deque is harmless.
	 */
	qel_free_slots();
	return -ENOMEM;
}

static int __init qelGEVFilter_init(void)
{
	char version[16];
	int ret;

	smp_store_release(&cam_cnt, 0);
	ret = qel_build_slots();
	if (ret)
		return ret;

	sprintf(version, "V%d.%d.%d", QEL_VERSION_MAJOR, QEL_VERSION_MINOR,
		QEL_VERSION_PATCH);
	printk(KERN_INFO "init module " ZQGEV_DEVICE_NAME " %s\n", version);
	return 0;
}

static void __exit qelGEVFilter_fini(void)
{
	qel_free_slots();
}

module_init(qelGEVFilter_init);
module_exit(qelGEVFilter_fini);

MODULE_DESCRIPTION("ZQ GigE-Vision netfilter module");
MODULE_LICENSE("GPL");
MODULE_VERSION("26.7.0");
