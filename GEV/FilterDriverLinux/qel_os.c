// SPDX-License-Identifier: GPL-2.0
/*
 * OS layer: clock, locks, wake-ups, tagged memory and printing for the
 * stream engine and the queue utilities, the set-up of a slot's queue
 * record, and the transmission of GVCP resend requests.
 */
#include <linux/kernel.h>
#include <linux/printk.h>
#include <linux/bug.h>
#include <linux/slab.h>
#include <linux/vmalloc.h>
#include <linux/string.h>
#include <linux/preempt.h>
#include <linux/hardirq.h>
#include <linux/irqflags.h>
#include <linux/sched.h>
#include <linux/lockdep.h>
#include <linux/atomic.h>
#include <linux/bottom_half.h>
#include <linux/timekeeping.h>
#include <linux/timer.h>
#include <linux/jiffies.h>
#include <linux/rcupdate.h>
#include <linux/skbuff.h>
#include <linux/netdevice.h>
#include <linux/inetdevice.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <linux/in.h>
#include <linux/ip.h>
#include <linux/udp.h>
#include <net/ip.h>
#include <net/checksum.h>

#include "qel_kernel.h"

#define OS_TAG_SIZE 8

uint32_t OsGetFrequency(void)
{
	return 1000000;
}

uint64_t OsGetTickCount(void)
{
	struct timespec64 ts;

	ktime_get_real_ts64(&ts);
	return (uint64_t)ts.tv_sec * 1000000u + (uint64_t)ts.tv_nsec / 1000u;
}

uint64_t OsGetMonotonicUs(void)
{
	return ktime_get_ns() / 1000u;
}

void OsInitSpin(OsSpin *s)
{
	spin_lock_init(qel_spinlock(&s->spinlock));
}

void OsCloseSpin(OsSpin *s)
{
}

void OsLockSpin(OsSpin *s)
	__acquires(qel_spinlock(&s->spinlock))
{
	unsigned long flags;

	spin_lock_irqsave(qel_spinlock(&s->spinlock), flags);
	s->irq_flags = flags;
}

void OsUnlockSpin(OsSpin *s)
	__releases(qel_spinlock(&s->spinlock))
{
	spin_unlock_irqrestore(qel_spinlock(&s->spinlock), s->irq_flags);
}

void OsInitSignal(OsSignal *s)
{
	static struct lock_class_key key;

	__init_waitqueue_head(qel_waitqueue(&s->signal), "&(s->signal)", &key);
}

void OsCloseSignal(OsSignal *s)
{
	OsInitSignal(s);
}

void OsNotifySignal(OsSignal *s)
{
	wake_up_interruptible(qel_waitqueue(&s->signal));
}

static void *os_tag(void *block, uint64_t tag)
{
	*(uint64_t *)block = tag;
	return (uint8_t *)block + OS_TAG_SIZE;
}

void *OsMalloc(uint64_t size)
{
	uint64_t total;
	bool atomic_ctx;
	void *block;

	if (size == 0)
		return NULL;
	if (in_hardirq()) {
		printk("%s cannot be used at hardirq level.\n", __func__);
		BUG();
	}
	/* A size near 2^64 must not wrap into a small request. */
	if (size > (uint64_t)-1 - OS_TAG_SIZE)
		return NULL;
	total = size + OS_TAG_SIZE;
	atomic_ctx = in_interrupt();

	/*
	 * Sizes come from user records: a request that cannot be met is an
	 * error for the caller, not a stack dump in the kernel log.  vmalloc
	 * stands in for a failed kmalloc, as in kvmalloc.
	 */
	if (total <= OS_KMALLOC_LIMIT) {
		block = kmalloc((size_t)total,
				atomic_ctx ? GFP_ATOMIC : GFP_KERNEL | __GFP_NOWARN);
		if (block)
			return os_tag(block, OS_TAG_KMALLOC);
	}
	if (atomic_ctx)
		return NULL;
	if (total != (unsigned long)total)
		return NULL;
	block = __vmalloc((unsigned long)total, GFP_KERNEL | __GFP_NOWARN);
	if (!block)
		return NULL;
	return os_tag(block, OS_TAG_VMALLOC);
}

void OsFree(void *p)
{
	uint8_t *block;
	uint64_t tag;

	if (in_hardirq()) {
		printk("%s cannot be used at hardirq level.\n", __func__);
		BUG();
	}
	if (!p)
		return;
	block = (uint8_t *)p - OS_TAG_SIZE;
	tag = *(uint64_t *)block;
	if (tag == OS_TAG_KMALLOC) {
		kfree(block);
	} else if (tag == OS_TAG_VMALLOC) {
		vfree(block);
	} else {
		printk("Trying to %s memory not OsMalloc'd (or memory corruption occured).\n",
		       __func__);
		BUG();
	}
}

void OsMemSet(void *dst, int value, uint32_t len)
{
	memset(dst, value, len);
}

int OsPrintk(const char *fmt, ...)
{
	va_list args;
	int ret;

	va_start(args, fmt);
	ret = vprintk(fmt, args);
	va_end(args);
	return ret;
}

void OsGetThreadId(uint32_t *process_id, uint32_t *thread_id)
{
	*process_id = (uint32_t)task_tgid_nr(current);
	*thread_id = (uint32_t)task_pid_nr(current);
}

void OsAssertSlotLocked(struct QueueParameter *q)
{
	if (q)
		lockdep_assert_held(qel_spinlock(&q->lock));
}

/*
 * The slot's retry timer: the engine's part under the slot's lock while
 * the slot runs (a stop has left GRAB_RUNNING before it cancels the timer,
 * so a late run finds nothing to do and arms nothing), then what it asked
 * for goes out.  The devices its requests name are looked up under RCU.
 */
static void os_retry_timer(struct timer_list *t)
{
	QueueParameter *q = container_of((QelKTimer *)(void *)t, QueueParameter,
					 retry_timer);
	unsigned long flags;

	rcu_read_lock();
	spin_lock_irqsave(qel_spinlock(&q->lock), flags);
	/* Acquire: pairs with the start's release of GRAB_RUNNING. */
	if (smp_load_acquire(&q->grab_state) == GRAB_RUNNING && q->retry_grab)
		gev_retry_expired(q->retry_grab);
	spin_unlock_irqrestore(qel_spinlock(&q->lock), flags);
	OsTransmitResends(&q->resend_tx, OS_CONTEXT_SOFTIRQ);
	rcu_read_unlock();
}

void OsInitQueue(struct QueueParameter *q)
{
	static struct lock_class_key wait_key;
	static struct lock_class_key mutex_key;

	spin_lock_init(qel_spinlock(&q->lock));
	__init_waitqueue_head(qel_waitqueue(&q->grab_wait), "&(q->grab_wait)",
			      &wait_key);
	__mutex_init(qel_mutex(&q->read_mutex), "&q->read_mutex", &mutex_key);
	InitImageQueue(q);
	OsInitResendQueue(&q->resend_tx);
	timer_setup(qel_timer(&q->retry_timer), os_retry_timer, 0);
}

void OsRetryAfter(struct QueueParameter *q, uint32_t microseconds)
{
	struct timer_list *t;
	unsigned long expires;

	if (!q)
		return;
	t = qel_timer(&q->retry_timer);
	/*
	 * The first tick after the time: a timer due at the next tick may run
	 * at once, and then the engine asks again for what is left of it.
	 */
	expires = jiffies + usecs_to_jiffies(microseconds);
	if (!timer_pending(t) || time_before(expires, t->expires))
		mod_timer(t, expires);
}

void OsCancelRetryTimer(struct QueueParameter *q)
{
	del_timer_sync(qel_timer(&q->retry_timer));
}

void OsCloseQueue(struct QueueParameter *q)
{
	CloseImageQueue(q);
}

#define RESEND_HEADROOM 10
#define RESEND_FRAME_FIXED (ETH_HLEN + 20 + 8) /* 42 */

void OsInitResendQueue(OsResendQueue *q)
{
	OsInitSpin(&q->lock);
	q->head = NULL;
	q->tail = NULL;
	WRITE_ONCE(q->running, 0);
}

/* Under the slot's queue lock: the frame waits for OsTransmitResends. */
static void os_resend_enqueue(OsResendQueue *q, struct sk_buff *frame)
{
	frame->next = NULL;
	OsLockSpin(&q->lock);
	if (q->tail)
		((struct sk_buff *)q->tail)->next = frame;
	else
		WRITE_ONCE(q->head, frame);
	q->tail = frame;
	OsUnlockSpin(&q->lock);
}

static struct sk_buff *os_resend_dequeue(OsResendQueue *q)
{
	struct sk_buff *frame;

	OsLockSpin(&q->lock);
	frame = q->head;
	if (frame) {
		WRITE_ONCE(q->head, frame->next);
		if (!frame->next)
			q->tail = NULL;
		frame->next = NULL;
	}
	OsUnlockSpin(&q->lock);
	return frame;
}

/*
 * dev_queue_xmit wants local interrupts enabled, which the slot's queue
 * lock keeps off: the frames built under it go out here, after it is
 * released.  A CPU that finds another one transmitting leaves its frames
 * to it; the one transmitting looks again after it stops, so none is
 * left behind.  From process context bottom halves are held off while
 * this CPU transmits: a preempted transmitter would hold up the frames
 * of the other CPUs.
 */
void OsTransmitResends(OsResendQueue *q, int context)
{
	struct sk_buff *frame;

	if (!q)
		return;
	if (context == OS_CONTEXT_PROCESS)
		local_bh_disable();
	while (READ_ONCE(q->head)) {
		/* Full barrier: pairs with the one after the release below. */
		if (xchg(&q->running, 1))
			break;
		while ((frame = os_resend_dequeue(q)))
			dev_queue_xmit(frame); /* its result says nothing new */
		smp_store_release(&q->running, 0);
		/* A frame queued by a CPU that saw us running is seen here. */
		smp_mb();
	}
	if (context == OS_CONTEXT_PROCESS)
		local_bh_enable();
}

void OsCloseResendQueue(OsResendQueue *q)
{
	struct sk_buff *frame;

	while ((frame = os_resend_dequeue(q)))
		kfree_skb(frame);
}

/* What a request takes from its trigger, for this request and later ones. */
static bool os_keep_trigger(const struct sk_buff *skb, OsResendTemplate *t)
{
	/*
	 * The reply is addressed from the trigger's Ethernet header; a packet
	 * that came without one (tun, tunnels) cannot be answered.
	 */
	if (!skb_mac_header_was_set(skb) ||
	    skb_network_header(skb) - skb_mac_header(skb) < ETH_HLEN)
		return false;
	memcpy(t->eth, skb_mac_header(skb), sizeof(t->eth));
	memcpy(t->ip, ip_hdr(skb), sizeof(t->ip));
	t->net = dev_net(skb->dev);
	t->ifindex = skb->dev->ifindex;
	t->priority = skb->priority;
	t->protocol = (__force u16)skb->protocol;
	t->ip_summed = skb->ip_summed;
	return true;
}

int resend_packet(struct sk_buff *skb, struct ResendPacketParameter *resend,
		  uint64_t block_id, uint32_t first_packet_id,
		  uint32_t last_packet_id, uint8_t id_mode)
{
	unsigned int cmd_len = id_mode == BLOCK_ID_16 ? 20 : 28;
	const OsResendTemplate *t = &resend->last_trigger;
	OsResendTemplate trigger;
	const struct iphdr *rx_ip;
	struct net_device *dev;
	bool multicast;
	struct sk_buff *frame;
	struct ethhdr *eth;
	struct iphdr *ip;
	struct udphdr *udp;
	uint8_t *cmd;
	__wsum sum;

	if (!resend->tx)
		return 1;
	if (skb) {
		if (!os_keep_trigger(skb, &trigger))
			return 1;
		t = &trigger;
		dev = skb->dev;
	} else {
		/* A later request: the device, if it is still there. */
		if (!t->ifindex)
			return 1;
		dev = dev_get_by_index_rcu(t->net, t->ifindex);
		if (!dev)
			return 1;
	}
	rx_ip = (const struct iphdr *)t->ip;
	multicast = ipv4_is_multicast(rx_ip->daddr);

	frame = alloc_skb(RESEND_FRAME_FIXED + RESEND_HEADROOM + cmd_len,
			  GFP_ATOMIC);
	if (!frame)
		return 1;
	/* Kept with the request fields, which change from here on. */
	if (skb)
		resend->last_trigger = trigger;
	skb_reserve(frame, RESEND_HEADROOM);
	frame->dev = dev;
	frame->protocol = (__force __be16)t->protocol;
	frame->ip_summed = t->ip_summed;
	frame->priority = t->priority;
	frame->pkt_type = PACKET_OUTGOING;

	skb_reset_mac_header(frame);
	eth = (struct ethhdr *)skb_put(frame, ETH_HLEN);
	/* The trigger's source is t->eth + 6, its destination t->eth. */
	memcpy(eth->h_dest, t->eth + ETH_ALEN, ETH_ALEN);
	/* A group address is no station's own: answer from the device. */
	if (multicast)
		memcpy(eth->h_source, dev->dev_addr, ETH_ALEN);
	else
		memcpy(eth->h_source, t->eth, ETH_ALEN);
	eth->h_proto = htons(ETH_P_IP);

	skb_set_network_header(frame, ETH_HLEN);
	ip = (struct iphdr *)skb_put(frame, 20);
	memcpy(ip, rx_ip, 20);
	/*
	 * Only the fixed 20 bytes are copied: a trigger with options must not
	 * leave its longer header length behind, and a fragment's offset and
	 * more-fragments bit describe that fragment, not this datagram.
	 */
	ip->ihl = 5;
	ip->frag_off &= htons(IP_DF);
	ip->daddr = rx_ip->saddr;
	if (multicast)
		ip->saddr = inet_select_addr(dev, rx_ip->saddr,
					     RT_SCOPE_UNIVERSE);
	else
		ip->saddr = rx_ip->daddr;
	ip->tot_len = htons(28 + cmd_len);
	ip->id = htons((u16)(ntohs(rx_ip->id) + 1));
	ip->ttl = 64;
	ip_send_check(ip);

	udp = (struct udphdr *)skb_put(frame, 8);
	udp->source = htons(resend->src_port);
	udp->dest = htons(resend->dst_port);
	udp->len = htons(8 + cmd_len);
	udp->check = 0;

	cmd = (uint8_t *)skb_put(frame, cmd_len);
	gev_set_resend_packet_header(cmd, resend, block_id, first_packet_id,
				     last_packet_id, id_mode);

	sum = csum_partial(udp, 8 + cmd_len, 0);
	sum = csum_tcpudp_nofold(ip->saddr, ip->daddr, 8 + cmd_len,
				 IPPROTO_UDP, sum);
	udp->check = csum_fold(sum);
	/* A checksum of 0 would tell the camera that there is none. */
	if (!udp->check)
		udp->check = (__force __sum16)0xFFFF;

	/*
	 * A device that is down would refuse the frame: refused now, while
	 * the engine can still count it as unsent.  Going down between here
	 * and the transmission loses the frame as the link would.
	 */
	if (!netif_running(frame->dev)) {
		kfree_skb(frame);
		return 2;
	}
	os_resend_enqueue(resend->tx, frame);
	return 0;
}
