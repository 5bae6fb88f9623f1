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
#include <linux/fs.h>
#include <linux/uaccess.h>
#include <linux/sched.h>
#include <linux/nsproxy.h>
#include <linux/jiffies.h>
#include <linux/skbuff.h>
#include <linux/ip.h>
#include <linux/udp.h>
#include <linux/in.h>
#include <linux/netfilter.h>
#include <linux/netfilter_ipv4.h>
#include <net/net_namespace.h>

#include "qel_kernel.h"

#define QEL_GRAB_WAIT_JIFFIES 250
/* IPv4 header without options, then the UDP header. */
#define QEL_IP_HLEN 20
#define QEL_UDP_OFFSET QEL_IP_HLEN
#define QEL_GVSP_OFFSET (QEL_IP_HLEN + 8)
/* copy_to_user refuses longer copies. */
#define QEL_COPY_MAX 0x7FFFFFFFu

QueueParameter *queue_parameter[SLOT_TABLE_SIZE];
FilterParameter *filter_parameter[SLOT_TABLE_SIZE];
GrabParameter *grab_parameter[SLOT_TABLE_SIZE];
ResendPacketParameter *resend_packet_parameter[SLOT_TABLE_SIZE];
uint8_t cam_cnt;

static struct nf_hook_ops netfilter_ops;
static struct net *our_net_namespace;

static int ioctl_cmd_stop_grab(u8 cam_nr);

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

static inline spinlock_t *slot_lock(QueueParameter *q)
{
	return qel_spinlock(&q->lock);
}

static inline u32 slot_state(QueueParameter *q)
{
	return smp_load_acquire(&q->grab_state);
}

/* Starts and stops of different slots race on the count. */
static void cam_cnt_inc(void)
{
	u8 old;

	do {
		old = READ_ONCE(cam_cnt);
	} while (cmpxchg(&cam_cnt, old, (u8)(old + 1)) != old);
}

static void cam_cnt_dec(void)
{
	u8 old;

	do {
		old = READ_ONCE(cam_cnt);
		if (!old)
			return;
	} while (cmpxchg(&cam_cnt, old, (u8)(old - 1)) != old);
}

/* 224.0.0.0/4; the address is kept in network order. */
static inline bool qel_is_multicast(u32 addr)
{
	return (((const u8 *)&addr)[0] & 0xF0) == 0xE0;
}

static unsigned int main_hook(void *priv, struct sk_buff *skb,
			      const struct nf_hook_state *state)
{
	unsigned int verdict = NF_ACCEPT;
	const struct iphdr *iph;
	const struct udphdr *udph;
	unsigned int linear;
	u16 dport;
	int slot;

	if (!READ_ONCE(cam_cnt))
		return NF_ACCEPT;

	if (skb->data_len && !__pskb_pull_tail(skb, skb->data_len))
		return NF_ACCEPT;

	iph = ip_hdr(skb);
	if (iph->protocol != IPPROTO_UDP)
		return NF_ACCEPT;

	linear = skb_headlen(skb);
	if (linear < QEL_GVSP_OFFSET)
		return NF_ACCEPT;

	/* Options are not looked at: the UDP header is taken at byte 20. */
	udph = (const struct udphdr *)((const u8 *)iph + QEL_UDP_OFFSET);
	dport = ntohs(udph->dest);

	for (slot = 0; slot < MAX_CAMERAS; slot++) {
		QueueParameter *q = queue_parameter[slot];
		FilterParameter *f = filter_parameter[slot];
		unsigned long flags;
		bool multicast;

		if (slot_state(q) != GRAB_RUNNING)
			continue;

		spin_lock_irqsave(slot_lock(q), flags);
		if (slot_state(q) != GRAB_RUNNING ||
		    dport != f->stream_port ||
		    (__force u32)iph->saddr != f->cam_ip ||
		    (__force u32)iph->daddr != f->host_ip) {
			spin_unlock_irqrestore(slot_lock(q), flags);
			continue;
		}

		if (gev_process(grab_parameter[slot], skb,
				(const u8 *)iph + QEL_GVSP_OFFSET,
				linear - QEL_GVSP_OFFSET) == 0)
			verdict = NF_DROP;
		else
			verdict = NF_ACCEPT;

		/* Other slots may listen to the same group. */
		multicast = qel_is_multicast(f->host_ip);
		spin_unlock_irqrestore(slot_lock(q), flags);
		if (!multicast)
			return verdict;
	}
	return verdict;
}

static int ioctl_cmd_start_grab(unsigned long arg)
{
	GrabCommand cmd;
	GrabParameter *g;
	FilterParameter *f;
	ResendPacketParameter *r;
	QueueParameter *q;
	unsigned long flags;
	u8 cam_nr;

	memset(&cmd, 0, sizeof(cmd));
	/* A short record is taken as it came; what is missing reads 0. */
	if (copy_from_user(&cmd, (const void __user *)arg, sizeof(cmd))) {
		cmd.trailer_extra = 0;
		cmd.extra_packets = 0;
	}

	cam_nr = cmd.cam_nr;
	printk("start_grab (%d)\n", cam_nr);
	if (cam_nr >= MAX_CAMERAS)
		return -ENOENT;

	g = grab_parameter[cam_nr];
	f = filter_parameter[cam_nr];
	r = resend_packet_parameter[cam_nr];
	q = queue_parameter[cam_nr];

	mutex_lock(qel_mutex(&q->read_mutex));
	if (slot_state(q) != GRAB_IDLE) {
		mutex_unlock(qel_mutex(&q->read_mutex));
		return -EBUSY;
	}

	printk("cam_nr: %d\n", cam_nr);
	gev_setup_parameters(g, &cmd);
	printk("width: %d\n", cmd.width);
	printk("height: %d\n", cmd.height);
	printk("pixel_format: %d\n", cmd.pixel_format);
	printk("CamIP: %08X\n", cmd.cam_ip);
	printk("CamPort: %d\n", cmd.cam_port);
	printk("PacketResendCount: %d\n", cmd.packet_resend_count);

	/* The set-buffer-count command may store at any time. */
	if (!READ_ONCE(g->buffer_count))
		WRITE_ONCE(g->buffer_count, DEFAULT_BUFFER_COUNT);
	if (g->trailer_extra)
		g->packets_per_block++;

	/* Allocations may sleep: only read_mutex is held here. */
	if (InitImageBuffer(cam_nr, g->payload_size, g->packet_size, 1)) {
		CloseImageBuffer(cam_nr);
		mutex_unlock(qel_mutex(&q->read_mutex));
		return -ENOMEM;
	}
	if (gev_init_extra_buffers(g)) {
		gev_close_extra_buffers(g);
		CloseImageBuffer(cam_nr);
		mutex_unlock(qel_mutex(&q->read_mutex));
		return -ENOMEM;
	}

	spin_lock_irqsave(slot_lock(q), flags);
	f->read_timeout_ms = cmd.read_timeout_ms;
	f->cam_ip = cmd.cam_ip;
	f->stream_port = cmd.cam_port;
	f->control_port = cmd.control_port;
	f->host_ip = cmd.host_ip;
	gev_init_grab_counters(g);
	gev_init_grab_parameters(g);
	r->src_port = f->control_port;
	r->dst_port = GVCP_PORT;
	ResetTimeStats(cam_nr, OsGetTickCount(), OsGetFrequency());
	cam_cnt_inc();
	/* Last: from here on the hook feeds the slot. */
	smp_store_release(&q->grab_state, GRAB_RUNNING);
	spin_unlock_irqrestore(slot_lock(q), flags);
	mutex_unlock(qel_mutex(&q->read_mutex));

	wake_up_interruptible(qel_waitqueue(&q->grab_wait));
	return 0;
}

static int ioctl_cmd_stop_grab(u8 cam_nr)
{
	QueueParameter *q;
	FilterParameter *f;
	unsigned long flags;

	if (cam_nr >= MAX_CAMERAS)
		return -ENOENT;
	q = queue_parameter[cam_nr];
	f = filter_parameter[cam_nr];

	/* Exactly one stop wins; the hook and new readers leave the slot. */
	if (cmpxchg(&q->grab_state, GRAB_RUNNING, GRAB_STOPPING) !=
	    GRAB_RUNNING)
		return -EINVAL;

	/* Readers waiting for an image see the state and leave. */
	deque_cancel(&q->ready_queue);
	mutex_lock(qel_mutex(&q->read_mutex));

	/* A packet being processed on another CPU finishes first. */
	spin_lock_irqsave(slot_lock(q), flags);
	spin_unlock_irqrestore(slot_lock(q), flags);

	printk("stop_grab (%d)\n", cam_nr);
	f->cam_ip = 0;
	f->stream_port = 0;
	CloseImageBuffer(cam_nr);
	gev_close_extra_buffers(grab_parameter[cam_nr]);
	deque_flush(&q->ready_queue, NULL, 0);
	deque_flush(&q->clean_queue, NULL, 0);
	memset(resend_packet_parameter[cam_nr], 0,
	       sizeof(*resend_packet_parameter[cam_nr]));
	CloseTimeStats(cam_nr);
	cam_cnt_dec();
	smp_store_release(&q->grab_state, GRAB_IDLE);
	mutex_unlock(qel_mutex(&q->read_mutex));

	wake_up_interruptible(qel_waitqueue(&q->grab_wait));
	return 0;
}

/* A reply that cannot be written to the caller is not reported. */
static void qel_reply(unsigned long arg, const void *rec, unsigned long len)
{
	if (copy_to_user((void __user *)arg, rec, len))
		return;
}

static int ioctl_cmd_stop(unsigned long arg)
{
	GrabCommand cmd;
	int ret;

	if (copy_from_user(&cmd, (const void __user *)arg, sizeof(cmd)))
		return -EINVAL;
	if (cmd.cam_nr >= MAX_CAMERAS)
		return -ENOENT;
	ret = ioctl_cmd_stop_grab(cmd.cam_nr);
	/* The record goes back as it came. */
	qel_reply(arg, &cmd, sizeof(cmd));
	return ret;
}

static int ioctl_cmd_get_statistics(unsigned long arg)
{
	GrabStatistics st;
	GrabParameter *g;
	u32 frames;
	u64 ms;

	if (copy_from_user(&st, (const void __user *)arg, sizeof(st)))
		return -EINVAL;
	if (st.cam_nr >= MAX_CAMERAS)
		return -ENOENT;
	g = grab_parameter[st.cam_nr];
	st.block_count = READ_ONCE(g->block_count);
	st.lost_blocks = READ_ONCE(g->lost_blocks);
	st.lost_packets = READ_ONCE(g->lost_packets);
	st.device_dropped_blocks = READ_ONCE(g->device_dropped_blocks);
	GetTimeStats(st.cam_nr, &frames, &ms);
	st.frame_count = frames;
	st.frame_time_ms = ms;
	qel_reply(arg, &st, sizeof(st));
	return 0;
}

static int ioctl_cmd_get_image_info(unsigned long arg)
{
	GevImageInfo info;

	if (copy_from_user(&info, (const void __user *)arg, sizeof(info)))
		return -EINVAL;
	if (info.cam_nr >= MAX_CAMERAS)
		return -ENOENT;
	memcpy(&info.info, filter_parameter[info.cam_nr]->last_image,
	       IMAGE_SPAN_SIZE);
	qel_reply(arg, &info, sizeof(info));
	return 0;
}

static int qelGEVFilter_ioctl(unsigned int cmd, unsigned long arg)
{
	const void __user *uarg = (const void __user *)arg;

	switch (cmd) {
	case GEV_IOC_START_GRAB:
		return ioctl_cmd_start_grab(arg);
	case GEV_IOC_STOP_GRAB:
		return ioctl_cmd_stop(arg);
	case GEV_IOC_GET_VERSION: {
		u16 version = GEV_VERSION;

		qel_reply(arg, &version, sizeof(version));
		return 0;
	}
	case GEV_IOC_GET_IMAGE_INFO:
		return ioctl_cmd_get_image_info(arg);
	case GEV_IOC_GET_STATISTICS:
		return ioctl_cmd_get_statistics(arg);
	case GEV_IOC_SET_RESEND: {
		GevSetResend rec;

		if (copy_from_user(&rec, uarg, sizeof(rec)))
			return -EINVAL;
		if (rec.cam_nr >= MAX_CAMERAS)
			return -ENOENT;
		WRITE_ONCE(grab_parameter[rec.cam_nr]->resend_enabled,
			   rec.resend_enabled);
		return 0;
	}
	case GEV_IOC_SET_BUFFER_COUNT: {
		GevSetBufferCount rec;

		if (copy_from_user(&rec, uarg, sizeof(rec)))
			return -EINVAL;
		if (rec.cam_nr >= MAX_CAMERAS)
			return -ENOENT;
		/* A pool that exists keeps the count it was built with. */
		WRITE_ONCE(grab_parameter[rec.cam_nr]->buffer_count,
			   rec.buffer_count);
		return 0;
	}
	case GEV_IOC_SET_RESEND_THRESHOLD: {
		GevSetResendThreshold rec;

		if (copy_from_user(&rec, uarg, sizeof(rec)))
			return -EINVAL;
		if (rec.cam_nr >= MAX_CAMERAS)
			return -ENOENT;
		WRITE_ONCE(grab_parameter[rec.cam_nr]->resend_threshold,
			   rec.resend_threshold);
		return 0;
	}
	case GEV_IOC_SET_TEST_DROP: {
		GevSetTestDrop rec;
		GrabParameter *g;

		if (copy_from_user(&rec, uarg, sizeof(rec)))
			return -EINVAL;
		if (rec.cam_nr >= MAX_CAMERAS)
			return -ENOENT;
		g = grab_parameter[rec.cam_nr];
		WRITE_ONCE(g->test_drop_first, rec.test_drop_first);
		WRITE_ONCE(g->test_drop_count, rec.test_drop_count);
		return 0;
	}
	case GEV_IOC_SET_AUX_VALUE: {
		GevSetAuxValue rec;

		if (copy_from_user(&rec, uarg, sizeof(rec)))
			return -EINVAL;
		if (rec.cam_nr >= MAX_CAMERAS)
			return -ENOENT;
		WRITE_ONCE(grab_parameter[rec.cam_nr]->aux_value,
			   rec.aux_value);
		return 0;
	}
	default:
		return -EINVAL;
	}
}

static long qelGEVFilter_unlocked_ioctl(struct file *file, unsigned int cmd,
					unsigned long arg)
{
	return qelGEVFilter_ioctl(cmd, arg);
}

static int qelGEVFilter_open(struct inode *inode, struct file *file)
{
	return 0;
}

static int qel_copy_out(char __user *dst, const u8 *src, u64 len)
{
	if (len > QEL_COPY_MAX)
		return -EFAULT;
	if (len && copy_to_user(dst, src, (unsigned long)len))
		return -EFAULT;
	return 0;
}

/*
 * Copies the block into the caller's buffer in the shape the engine
 * settled at delivery: never more than count bytes written, never more
 * than payload_size bytes read; padded lines whole or not at all.
 * Returns 0 or -EFAULT.
 */
static int qel_copy_block(char __user *buf, size_t count,
			  const ImageBuffer *b, u32 payload_size)
{
	u64 line = b->copy_line;
	u32 i;

	if (!b->copy_stride)
		return qel_copy_out(buf, b->payload,
				    min_t(u64, min_t(u64, count, payload_size),
					  b->copy_bytes));
	if (line > QEL_COPY_MAX)
		return -EFAULT;
	for (i = 0; i < b->copy_lines; i++) {
		u64 src = (u64)i * b->copy_stride;
		u64 dst = (u64)i * line;

		if (dst + line > count || src + line > payload_size)
			break;
		if (copy_to_user(buf + dst, b->payload + src,
				 (unsigned long)line))
			return -EFAULT;
	}
	return 0;
}

static ssize_t qelGEVFilter_read(struct file *file, char __user *buf,
				 size_t count, loff_t *pos)
{
	ImageBuffer *b = NULL;
	FilterParameter *f;
	QueueParameter *q;
	unsigned long timeout;
	long waited;
	int result;
	u8 cam_nr;

	if (*pos != 0)
		return -ESPIPE;
	if (copy_from_user(&cam_nr, buf, 1))
		return -EINVAL;
	if (cam_nr >= MAX_CAMERAS)
		return -ESPIPE;
	q = queue_parameter[cam_nr];
	f = filter_parameter[cam_nr];

	switch (slot_state(q)) {
	case GRAB_STOPPING:
		return -EPIPE;
	case GRAB_IDLE:
		waited = wait_event_interruptible_timeout(
			*qel_waitqueue(&q->grab_wait),
			slot_state(q) == GRAB_RUNNING, QEL_GRAB_WAIT_JIFFIES);
		if (waited <= 0)
			return -EPIPE;
		break;
	default:
		break;
	}

	if (mutex_lock_interruptible(qel_mutex(&q->read_mutex)))
		return -EAGAIN;

	/*
	 * A stop wakes this wait after leaving GRAB_RUNNING; the reader then
	 * goes at once instead of holding the stop for its whole time-out.
	 */
	timeout = msecs_to_jiffies(READ_ONCE(f->read_timeout_ms));
	wait_event_interruptible_timeout(
		*qel_waitqueue(&q->ready_queue.event.signal),
		(b = deque_pop_front(&q->ready_queue)) != NULL ||
			slot_state(q) != GRAB_RUNNING,
		timeout);
	if (!b) {
		result = slot_state(q) != GRAB_RUNNING ? -EPIPE : -EAGAIN;
		mutex_unlock(qel_mutex(&q->read_mutex));
		return result;
	}

	if (b->status == IMAGE_INVALID) {
		result = -EINVAL;
	} else {
		result = b->status == IMAGE_INCOMPLETE ? -EIO : 0;
		if (qel_copy_block(buf, count, b,
				   grab_parameter[cam_nr]->payload_size))
			result = -EFAULT;
	}

	/* The span runs from block_id over the following fields. */
	memcpy(f->last_image, (const u8 *)b + offsetof(ImageBuffer, block_id),
	       IMAGE_SPAN_SIZE);
	deque_push_back(&q->clean_queue, b);
	mutex_unlock(qel_mutex(&q->read_mutex));
	return result;
}

static int qelGEVFilter_release(struct inode *inode, struct file *file)
{
	int n = iminor(inode);
	int ret;

	printk(KERN_INFO "release zqgevmodule %d\n", n);
	ret = ioctl_cmd_stop_grab((u8)n);
	if (ret == -EINVAL)
		printk("already stopped zqgevmodule %d\n", n);
	else if (ret)
		printk(KERN_WARNING "stop_grab(%d) failed with error %d\n", n,
		       ret);
	return 0;
}

static const struct file_operations qelGEVFilter_fops = {
	.owner = THIS_MODULE,
	.open = qelGEVFilter_open,
	.release = qelGEVFilter_release,
	.read = qelGEVFilter_read,
	.unlocked_ioctl = qelGEVFilter_unlocked_ioctl,
};

static int __init qelGEVFilter_init(void)
{
	char version[16];
	int ret;

	WRITE_ONCE(cam_cnt, 0);
	memset(&netfilter_ops, 0, sizeof(netfilter_ops));
	netfilter_ops.hook = main_hook;
	netfilter_ops.pf = NFPROTO_IPV4;
	netfilter_ops.hooknum = NF_INET_PRE_ROUTING;
	netfilter_ops.priority = NF_IP_PRI_FIRST;

	ret = qel_build_slots();
	if (ret)
		return ret;

	ret = __register_chrdev(ZQGEV_MAJOR, 0, 256, ZQGEV_DEVICE_NAME,
				&qelGEVFilter_fops);
	if (ret < 0) {
		printk(KERN_WARNING ZQGEV_DEVICE_NAME ": can't get major %d\n",
		       ZQGEV_MAJOR);
		qel_free_slots();
		return ret;
	}

	/* Held until unload, so the hook's namespace cannot go away. */
	our_net_namespace = get_net(current->nsproxy->net_ns);
	ret = nf_register_net_hook(our_net_namespace, &netfilter_ops);
	if (ret < 0) {
		put_net(our_net_namespace);
		our_net_namespace = NULL;
		__unregister_chrdev(ZQGEV_MAJOR, 0, 256, ZQGEV_DEVICE_NAME);
		qel_free_slots();
		return ret;
	}
	if (our_net_namespace != &init_net)
		printk(KERN_WARNING "registered hook on netns%p. Init had netns%p",
		       our_net_namespace, &init_net);

	sprintf(version, "V%d.%d.%d", QEL_VERSION_MAJOR, QEL_VERSION_MINOR,
		QEL_VERSION_PATCH);
	printk(KERN_INFO "init module " ZQGEV_DEVICE_NAME " %s\n", version);
	return 0;
}

static void __exit qelGEVFilter_fini(void)
{
	int slot;

	nf_unregister_net_hook(our_net_namespace, &netfilter_ops);
	put_net(our_net_namespace);
	our_net_namespace = NULL;
	__unregister_chrdev(ZQGEV_MAJOR, 0, 256, ZQGEV_DEVICE_NAME);

	/*
	 * A slot started through a node of another minor is still running:
	 * stop it, or its pool and offset table would outlive the module.
	 */
	for (slot = 0; slot < MAX_CAMERAS; slot++)
		if (slot_state(queue_parameter[slot]) == GRAB_RUNNING)
			ioctl_cmd_stop_grab((u8)slot);

	qel_free_slots();
}

module_init(qelGEVFilter_init);
module_exit(qelGEVFilter_fini);

MODULE_DESCRIPTION("ZQ GigE-Vision netfilter module");
MODULE_LICENSE("GPL");
MODULE_VERSION("26.7.0");
