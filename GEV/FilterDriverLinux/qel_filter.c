// SPDX-License-Identifier: GPL-2.0
/*
 * zqgevmodule device front end: module load and unload, camera slot
 * tables, netfilter hook, character device, commands, start/stop and read.
 *
 * Locking
 *
 * Per slot, locks are taken in this order only: while one is held, only
 * those further down the list may be taken.
 *
 *   1. read_mutex               QueueParameter; sleeping
 *   2. lock                     QueueParameter; spin lock, interrupts saved
 *   3. ImageDeque locks,        OsSpin; one at a time, never two of them
 *      TimeStats lock
 *   4. wait-queue lock          inside wake_up_interruptible and the waits
 *      resend queue lock        OsResendQueue: appended to under lock,
 *                               taken alone to transmit
 *
 * read_mutex serialises start, stop and the readers of a slot.  Start
 * holds it from its state test to the publication, the stop for its whole
 * tear-down, a reader while it waits for and copies an image.  What start
 * allocates is allocated under it alone, as the allocations may sleep.
 *
 * lock serialises the packets of a slot (the hook holds it across
 * gev_process) against each other and against start's arming and stop.
 * It protects the engine's state in the GrabParameter (block roles,
 * packet maps, offsets, block tracking) and the ResendPacketParameter,
 * and start writes the FilterParameter's filter under it.  The stop
 * takes and releases it once after leaving GRAB_RUNNING: after that no
 * packet is inside the slot.
 *
 * The deque and TimeStats locks guard their own records only; a deque
 * notifies its waiters after releasing its lock.  Resend requests are
 * built under the slot's lock and queued; the hook transmits them after
 * releasing it, in the order they were built (OsTransmitResends).
 *
 * Read without a lock, each with its rule:
 *
 * - grab_state: acquire loads, release stores, compare-and-exchange at
 *   stop.  Start stores GRAB_RUNNING last, stop leaves it first; the test
 *   the hook repeats under the slot's lock is the one that counts.
 * - cam_cnt: READ_ONCE in the hook, changed by compare-and-exchange.  A
 *   stale value costs one walk over the slots, or lets pass a packet that
 *   arrives in the instant in which the first camera starts.
 * - qel_port_slots: the slots the hook looks at for a destination port,
 *   one bit per slot in the word of the port's bucket (qel_port_bucket),
 *   so that a packet costs nothing for a running slot of another port.
 *   Arm sets the slot's bit, under read_mutex and the lock, before start
 *   publishes GRAB_RUNNING; the tear-down clears it after its pass
 *   through the lock.  The words are changed by compare-and-exchange
 *   (slots of one bucket start and stop at the same time under different
 *   mutexes) and read once per packet with READ_ONCE.  A bit only names
 *   a slot to look at: a packet that races a start may miss a slot, as it
 *   may miss its GRAB_RUNNING, and a stale bit costs one look at a slot
 *   whose own tests then fail.  qel_slot_bucket, the bucket of a slot's
 *   bit (+1, 0 for none), is read and written under its read_mutex.
 * - cam_ip, stream_port, host_ip: the hook compares them with READ_ONCE
 *   before it takes a slot's lock, so that a packet costs no lock for a
 *   slot it does not belong to.  Start writes them with WRITE_ONCE under
 *   the lock before it publishes GRAB_RUNNING; stop clears cam_ip and
 *   stream_port with WRITE_ONCE after its pass through the lock.  The
 *   early comparison may see old or mixed values: it only decides whether
 *   to take the lock.  Under the lock, with GRAB_RUNNING seen, the fields
 *   are stable, and that comparison decides.
 * - Settings (resend_enabled, buffer_count, resend_threshold, test drop,
 *   aux_value, resend_retries): the setting commands store them with
 *   WRITE_ONCE at any time (stop puts resend_retries back to 0); the
 *   engine reads them with relaxed loads, one load per use.
 * - Counters (block_count, lost_blocks, lost_packets,
 *   device_dropped_blocks, dropped_blocks, no_buffer_blocks): the engine
 *   stores each whole under the slot's lock; the statistics command
 *   reads them with READ_ONCE.  Each counter is a value the engine
 *   wrote; the set is not one snapshot.
 * - read_timeout_ms: written by start under read_mutex, read by readers
 *   with READ_ONCE.
 * - last_image: written by a reader under read_mutex, copied by the
 *   image-info command without a lock; a copy that races a read may mix
 *   the information of two images.
 *
 * Lent blocks: a borrower takes the block off the ready queue under
 * read_mutex, as a reader does, and records its holder in the pool's
 * owner table under the slot's lock; the give-back clears the entry and
 * puts the block on the clean queue under the slot's lock alone.  The
 * lending record's fields and the owner table change only under the
 * slot's lock.  Holders are a file of the node (GEV_IOC_BORROW_BLOCK) or
 * the module's own address space (qel_borrow_block, over hostkernel).
 * The stop waits, holding read_mutex (so that no borrower is half-way),
 * until nothing is lent in the module's own address space (its count is
 * read with READ_ONCE, so it is stored with WRITE_ONCE); it waits for no
 * file: their loans end with the grab.
 *
 * The pool's payloads lie in one vmalloc_user area (struct qel_pool) that
 * the node maps read-only.  It is counted: one reference for the grab,
 * dropped by the stop, and one for every mapping, dropped by its vm
 * close, so that pages a mapping shows outlive the grab.  mmap takes its
 * reference under the slot's lock while the grab holds one.
 */
#include <linux/module.h>
#include <linux/init.h>
#include <linux/kernel.h>
#include <linux/slab.h>
#include <linux/mm.h>
#include <linux/vmalloc.h>
#include <linux/refcount.h>
#include <linux/string.h>
#include <linux/atomic.h>
#include <linux/printk.h>
#include <linux/fs.h>
#include <linux/uaccess.h>
#include <linux/sched.h>
#include <linux/nsproxy.h>
#include <linux/jiffies.h>
#include <linux/lockdep.h>
#include <linux/skbuff.h>
#include <linux/ip.h>
#include <linux/udp.h>
#include <linux/in.h>
#include <linux/netfilter.h>
#include <linux/netfilter_ipv4.h>
#include <net/ip.h>
#include <net/net_namespace.h>

#include "qel_kernel.h"

#define QEL_GRAB_WAIT_JIFFIES 250
#define QEL_UDP_HLEN 8
/* copy_to_user refuses longer copies. */
#define QEL_COPY_MAX 0x7FFFFFFFu

QueueParameter *queue_parameter[SLOT_TABLE_SIZE];
FilterParameter *filter_parameter[SLOT_TABLE_SIZE];
GrabParameter *grab_parameter[SLOT_TABLE_SIZE];
ResendPacketParameter *resend_packet_parameter[SLOT_TABLE_SIZE];
uint8_t cam_cnt;

/* Every slot has a bit in a u64; see "Locking" for both tables. */
#define QEL_PORT_BUCKET_BITS 6
#define QEL_PORT_BUCKETS (1u << QEL_PORT_BUCKET_BITS)
static u64 qel_port_slots[QEL_PORT_BUCKETS];
static u8 qel_slot_bucket[MAX_CAMERAS];
_Static_assert(MAX_CAMERAS <= 64, "a slot bit per u64");

// The namespace of the process that loaded the module; the hook is registered there alone, and
// unload must unregister it from the same one.
static struct net *our_net_namespace;

/*
 * The payload memory of one grab's pool; see "Locking".  Buffer i's
 * payload lies at i * stride.  owner[i] is the holder of buffer i while
 * it is lent (a struct file, or the slot's qel_lending), else NULL; it
 * means something only while the pool is its slot's.
 */
struct qel_pool {
	refcount_t refs;
	void *area;
	unsigned long size; /* a multiple of PAGE_SIZE */
	unsigned long stride;
	u64 map_offset;
	u16 count;
	const void *owner[];
};

/* The loans of a slot's pool; see "Locking". */
struct qel_lending {
	struct qel_pool *pool; /* the running grab's, else NULL */
	ImageBuffer *buffers; /* the pool while it exists, else NULL */
	u16 pool_size;
	u32 count; /* buffers lent in the module's own address space */
	u32 generation; /* changed by every build: a loan names its grab */
};

static struct qel_lending lending[MAX_CAMERAS];

/* The holder of in-process loans, which the stop waits for. */
static inline const void *qel_in_process(struct qel_lending *l)
{
	return l;
}

/*
 * Any member of the nodes' group chooses a pool's size (buffer count x
 * payload size), and a start allocates it whole: without a bound, one
 * start could drive the machine into the OOM killer.  The payload areas
 * of all pools together (those a mapping keeps after their grab
 * included) stay within pool_limit_mb; a start beyond it is refused.
 * 0 means half of the RAM; the load sets that figure in, so that the
 * parameter shows the limit in force.  Root may change it at any time;
 * pools that exist keep their memory.
 */
static unsigned long pool_limit_mb;
module_param(pool_limit_mb, ulong, 0644);
MODULE_PARM_DESC(pool_limit_mb,
		 "Payload memory of all buffer pools together, in MiB (0: half of the RAM)");

/* Bytes of payload area that the pools hold now. */
static atomic64_t qel_pool_bytes;

static unsigned long qel_default_pool_limit_mb(void)
{
	/* Half of the RAM, in MiB. */
	return totalram_pages() >> (21 - PAGE_SHIFT);
}

static u64 qel_pool_limit_bytes(void)
{
	unsigned long mb = READ_ONCE(pool_limit_mb);

	if (!mb)
		mb = qel_default_pool_limit_mb();
	return mb > (U64_MAX >> 20) ? U64_MAX : (u64)mb << 20;
}

/*
 * Takes size bytes of the limit for slot cam_nr's pool of count buffers;
 * false, with one (rate-limited) line saying why, when they do not fit.
 */
static bool qel_pool_charge(u8 cam_nr, u16 count, u32 payload_size, u64 size)
{
	u64 limit = qel_pool_limit_bytes();
	s64 used = atomic64_read(&qel_pool_bytes);

	do {
		if (size > limit || (u64)used > limit - size) {
			pr_warn_ratelimited(ZQGEV_DEVICE_NAME
					    ": slot %u: a pool of %u x %u bytes is over the limit: %llu bytes asked, %lld of %llu in use (pool_limit_mb)\n",
					    cam_nr, count, payload_size,
					    (unsigned long long)size,
					    (long long)used,
					    (unsigned long long)limit);
			return false;
		}
	} while (!atomic64_try_cmpxchg(&qel_pool_bytes, &used,
				       used + (s64)size));
	return true;
}

static void qel_pool_put(struct qel_pool *p)
{
	if (!p || !refcount_dec_and_test(&p->refs))
		return;
	vfree(p->area);
	atomic64_sub((s64)p->size, &qel_pool_bytes);
	kfree(p);
}

/*
 * The payload area of a pool of count buffers, zeroed (it is shown to
 * user space) and page-aligned per buffer.  NULL when out of memory or
 * over the pools' limit.
 */
static struct qel_pool *qel_pool_new(u8 cam_nr, u32 generation, u16 count,
				     u32 payload_size)
{
	u64 stride = PAGE_ALIGN((u64)payload_size);
	u64 size = stride * count;
	struct qel_pool *p;

	if (!size || !qel_pool_charge(cam_nr, count, payload_size, size))
		return NULL;
	p = kzalloc(sizeof(*p) + count * sizeof(p->owner[0]), GFP_KERNEL);
	if (!p)
		goto uncharge;
	p->stride = (unsigned long)stride;
	p->size = (unsigned long)size;
	p->count = count;
	p->map_offset = ((u64)cam_nr << GEV_MAP_SLOT_SHIFT) |
			((u64)generation << GEV_MAP_GRAB_SHIFT);
	p->area = vmalloc_user(p->size);
	if (!p->area) {
		kfree(p);
		goto uncharge;
	}
	refcount_set(&p->refs, 1);
	return p;

uncharge:
	atomic64_sub((s64)size, &qel_pool_bytes);
	return NULL;
}

// Also works on a half-built slot, because kfree ignores NULL and the two close calls are guarded.
// The time statistics live inside the FilterParameter, so they are closed before it is freed; the
// queue is likewise closed before its record goes.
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

/* The four linked records of one slot; 0 or -ENOMEM with none left. */
static int qel_build_slot(int slot)
{
	GrabParameter *g;
	FilterParameter *f;
	ResendPacketParameter *r;
	QueueParameter *q;

	g = kzalloc(sizeof(*g), GFP_KERNEL);
	if (!g)
		return -ENOMEM;
	f = kzalloc(sizeof(*f), GFP_KERNEL);
	if (!f)
		goto free_grab;
	r = kzalloc(sizeof(*r), GFP_KERNEL);
	if (!r)
		goto free_filter;
	q = kzalloc(sizeof(*q), GFP_KERNEL);
	if (!q)
		goto free_resend;

	grab_parameter[slot] = g;
	filter_parameter[slot] = f;
	g->time_stats = &f->time_stats;
	InitTimeStats((uint8_t)slot);
	resend_packet_parameter[slot] = r;
	g->resend = r;
	queue_parameter[slot] = q;
	g->queue = q;
	/* Pairs with slot_state(); nothing can reach the slot yet. */
	smp_store_release(&q->grab_state, GRAB_IDLE);
	OsInitQueue(q);
	return 0;

free_resend:
	kfree(r);
free_filter:
	kfree(f);
free_grab:
	kfree(g);
	return -ENOMEM;
}

/* Frees the records of every slot. */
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

	for (slot = 0; slot < MAX_CAMERAS; slot++)
		if (qel_build_slot(slot))
			goto free_slots;
	return 0;

free_slots:
	while (slot-- > 0)
		qel_free_slot(slot);
	return -ENOMEM;
}

static inline spinlock_t *slot_lock(QueueParameter *q)
{
	return qel_spinlock(&q->lock);
}

static inline struct mutex *slot_mutex(QueueParameter *q)
{
	return qel_mutex(&q->read_mutex);
}

// The acquire pairs with the release stores of grab_state: whoever sees GRAB_RUNNING also sees the
// addresses, buffers and counters that the start wrote before it.
static inline u32 slot_state(QueueParameter *q)
{
	/* A slot seen GRAB_RUNNING is seen with all that start built. */
	return smp_load_acquire(&q->grab_state);
}

/* Starts and stops of different slots race on the count. */
static void cam_cnt_inc(void)
{
	u8 old;

	// If two starts both read 3, one stores 4; the other's cmpxchg fails, rereads 4 and stores 5,
	// so no start is lost.
	do {
		old = READ_ONCE(cam_cnt);
	} while (cmpxchg(&cam_cnt, old, (u8)(old + 1)) != old);
}

static void cam_cnt_dec(void)
{
	u8 old;

	do {
		old = READ_ONCE(cam_cnt);
		// The count stops at 0; wrapping to 255 would keep the hook scanning slots with nothing
		// running.
		if (!old)
			return;
	} while (cmpxchg(&cam_cnt, old, (u8)(old - 1)) != old);
}

/*
 * Multiplicative hashing of the 16-bit port: its top bits, so that ports
 * in a row, or a step apart, fall into different buckets.
 */
static inline unsigned int qel_port_bucket(u16 port)
{
	return (u16)(port * 40503u) >> (16 - QEL_PORT_BUCKET_BITS);
}

static void qel_port_slots_change(unsigned int bucket, u64 set, u64 clear)
{
	u64 old;

	do {
		old = READ_ONCE(qel_port_slots[bucket]);
	} while (cmpxchg(&qel_port_slots[bucket], old, (old & ~clear) | set) !=
		 old);
}

/* The slot's bit moves to the bucket of port; read_mutex held. */
static void qel_index_slot(u8 cam_nr, u16 port)
{
	unsigned int bucket = qel_port_bucket(port);
	u64 bit = 1ull << cam_nr;

	if (qel_slot_bucket[cam_nr] && qel_slot_bucket[cam_nr] - 1u != bucket)
		qel_port_slots_change(qel_slot_bucket[cam_nr] - 1u, 0, bit);
	qel_port_slots_change(bucket, bit, 0);
	qel_slot_bucket[cam_nr] = (u8)(bucket + 1);
}

/* The slot leaves the index; read_mutex held. */
static void qel_unindex_slot(u8 cam_nr)
{
	if (!qel_slot_bucket[cam_nr])
		return;
	qel_port_slots_change(qel_slot_bucket[cam_nr] - 1u, 0,
			      1ull << cam_nr);
	qel_slot_bucket[cam_nr] = 0;
}

/* 224.0.0.0/4; the address is kept in network order. */
static inline bool qel_is_multicast(u32 addr)
{
	return (((const u8 *)&addr)[0] & 0xF0) == 0xE0;
}

/*
 * What the filter compares (port in host order, addresses as sent), and
 * where the datagram's GVSP bytes are: after the IPv4 header of its own
 * length and the UDP header, as many as the UDP length gives.
 */
struct qel_flow {
	u16 dport;
	u32 saddr;
	u32 daddr;
	u32 gvsp_offset;
	u32 gvsp_len;
};

/*
 * Reads the flow of a UDP packet without touching the packet: the headers
 * may lie in page fragments.  False for any other packet; for a fragment,
 * which holds no whole datagram (and after the first no UDP header); and
 * for a UDP length below the UDP header or beyond the bytes received: the
 * stack drops and counts such a datagram as malformed.
 */
static bool qel_read_flow(const struct sk_buff *skb, struct qel_flow *flow)
{
	struct iphdr ipbuf;
	struct udphdr udpbuf;
	const struct iphdr *iph;
	const struct udphdr *udph;
	unsigned int ihl, ulen, len;

	iph = skb_header_pointer(skb, skb_network_offset(skb), sizeof(ipbuf),
				 &ipbuf);
	if (!iph || iph->protocol != IPPROTO_UDP || ip_is_fragment(iph))
		return false;
	/* IPv4 reception has checked ihl against the datagram's length. */
	ihl = iph->ihl * 4u;
	len = skb->len - skb_network_offset(skb);
	if (ihl < sizeof(*iph) || len < ihl + QEL_UDP_HLEN)
		return false;
	udph = skb_header_pointer(skb, skb_network_offset(skb) + ihl,
				  sizeof(udpbuf), &udpbuf);
	if (!udph)
		return false;
	ulen = ntohs(udph->len);
	if (ulen < QEL_UDP_HLEN || ulen > len - ihl)
		return false;
	flow->dport = ntohs(udph->dest);
	flow->saddr = (__force u32)iph->saddr;
	flow->daddr = (__force u32)iph->daddr;
	flow->gvsp_offset = ihl + QEL_UDP_HLEN;
	flow->gvsp_len = ulen - QEL_UDP_HLEN;
	return true;
}

/* See "Locking" for when these reads decide and when they only hint. */
static bool qel_flow_matches(const FilterParameter *f,
			     const struct qel_flow *flow)
{
	return flow->dport == READ_ONCE(f->stream_port) &&
	       flow->saddr == READ_ONCE(f->cam_ip) &&
	       flow->daddr == READ_ONCE(f->host_ip);
}

static unsigned int main_hook(void *priv, struct sk_buff *skb,
			      const struct nf_hook_state *state)
{
	unsigned int verdict = NF_ACCEPT;
	struct qel_flow flow;
	bool linear = false;
	u64 slots;

	if (!READ_ONCE(cam_cnt))
		return NF_ACCEPT;
	if (!qel_read_flow(skb, &flow))
		return NF_ACCEPT;

	/* The slots of this port's bucket, lowest first. */
	slots = READ_ONCE(qel_port_slots[qel_port_bucket(flow.dport)]);
	for (; slots; slots &= slots - 1) {
		int slot = __builtin_ctzll(slots);
		QueueParameter *q = queue_parameter[slot];
		FilterParameter *f = filter_parameter[slot];
		const u8 *iph;
		unsigned long flags;
		bool multicast;

		/* A slot that is not running, or not this flow's, costs no lock. */
		if (slot_state(q) != GRAB_RUNNING || !qel_flow_matches(f, &flow))
			continue;

		/* The engine reads the packet in one piece. */
		if (!linear) {
			if (skb_linearize(skb))
				return verdict;
			linear = true;
		}

		spin_lock_irqsave(slot_lock(q), flags);
		if (slot_state(q) != GRAB_RUNNING ||
		    !qel_flow_matches(f, &flow)) {
			spin_unlock_irqrestore(slot_lock(q), flags);
			continue;
		}

		iph = (const u8 *)ip_hdr(skb);
		if (gev_process(grab_parameter[slot], skb,
				iph + flow.gvsp_offset, flow.gvsp_len) == 0)
			verdict = NF_DROP;
		else
			verdict = NF_ACCEPT;

		/* Other slots may listen to the same group. */
		multicast = qel_is_multicast(f->host_ip);
		spin_unlock_irqrestore(slot_lock(q), flags);
		/* The resend requests the packet made, in their order. */
		OsTransmitResends(&q->resend_tx, OS_CONTEXT_SOFTIRQ);
		if (!multicast)
			return verdict;
	}
	return verdict;
}

static const struct nf_hook_ops netfilter_ops = {
	.hook = main_hook,
	.pf = NFPROTO_IPV4,
	.hooknum = NF_INET_PRE_ROUTING,
	.priority = NF_IP_PRI_FIRST,
};

/*
 * Everything a grab needs, built from the command while the slot is not
 * running: what set-up derives, the buffer pool with every buffer on the
 * clean queue, and the packet offset table.  The allocations may sleep,
 * so no spin lock is held.  0, or -ENOMEM with nothing left allocated.
 */
int qel_grab_build(uint8_t cam_nr, const GrabCommand *cmd)
{
	GrabParameter *g = grab_parameter[cam_nr];
	QueueParameter *q = queue_parameter[cam_nr];
	struct qel_lending *l = &lending[cam_nr];
	struct qel_pool *pool;
	unsigned long flags;
	u16 count;

	lockdep_assert_held(slot_mutex(q));

	gev_setup_parameters(g, cmd);
	/* The set-buffer-count command may store at any time. */
	if (!READ_ONCE(g->buffer_count))
		WRITE_ONCE(g->buffer_count, DEFAULT_BUFFER_COUNT);
	if (g->trailer_extra)
		g->packets_per_block++;

again:
	count = READ_ONCE(g->buffer_count);
	pool = g->payload_size ? qel_pool_new(cam_nr, l->generation + 1, count,
					      g->payload_size) :
				 NULL;
	if (!pool)
		return -ENOMEM;
	g->payload_area = pool->area;
	g->payload_stride = pool->stride;

	if (InitImageBuffer(cam_nr, g->payload_size, g->packet_size, 1))
		goto close_pool;
	/*
	 * The pool reads the count again: a set-buffer-count in between
	 * would leave buffers without room in the area.  Nothing has been
	 * written into the payloads yet; build again with the new count.
	 */
	if (g->pool_buffer_count > pool->count) {
		CloseImageBuffer(cam_nr);
		qel_pool_put(pool);
		goto again;
	}
	if (gev_init_extra_buffers(g))
		goto close_offsets;
	spin_lock_irqsave(slot_lock(q), flags);
	l->pool = pool;
	l->buffers = g->buffers;
	l->pool_size = g->pool_buffer_count;
	WRITE_ONCE(l->count, 0);
	l->generation++;
	spin_unlock_irqrestore(slot_lock(q), flags);
	return 0;

close_offsets:
	gev_close_extra_buffers(g);
close_pool:
	CloseImageBuffer(cam_nr);
	g->payload_area = NULL;
	g->payload_stride = 0;
	qel_pool_put(pool);
	return -ENOMEM;
}

/*
 * The filter, resend ports, counters, block tracking and frame-rate
 * window of a built grab.  The slot is armed, not yet running: start
 * publishes it.
 */
void qel_grab_arm(uint8_t cam_nr, const GrabCommand *cmd)
{
	GrabParameter *g = grab_parameter[cam_nr];
	FilterParameter *f = filter_parameter[cam_nr];
	ResendPacketParameter *r = resend_packet_parameter[cam_nr];

	lockdep_assert_held(slot_mutex(queue_parameter[cam_nr]));
	lockdep_assert_held(slot_lock(queue_parameter[cam_nr]));

	WRITE_ONCE(f->read_timeout_ms, cmd->read_timeout_ms);
	WRITE_ONCE(f->cam_ip, cmd->cam_ip);
	WRITE_ONCE(f->stream_port, cmd->cam_port);
	f->control_port = cmd->control_port;
	WRITE_ONCE(f->host_ip, cmd->host_ip);
	qel_index_slot(cam_nr, cmd->cam_port);
	gev_init_grab_counters(g);
	gev_init_grab_parameters(g);
	r->src_port = f->control_port;
	r->dst_port = GVCP_PORT;
	r->tx = &queue_parameter[cam_nr]->resend_tx;
	queue_parameter[cam_nr]->retry_grab = g;
	ResetTimeStats(cam_nr, OsGetTickCount(), OsGetFrequency());
}

/*
 * Releases what a grab built, once the slot has left GRAB_RUNNING: the
 * filter's camera and port, the pool, the offset table, both queues and
 * the resend record.  Settings, counters and the frame-rate figures stay
 * for the statistics command.
 */
void qel_grab_tear_down(uint8_t cam_nr)
{
	QueueParameter *q = queue_parameter[cam_nr];
	FilterParameter *f = filter_parameter[cam_nr];
	GrabParameter *g = grab_parameter[cam_nr];
	struct qel_lending *l = &lending[cam_nr];
	struct qel_pool *pool;
	unsigned long flags;

	lockdep_assert_held(slot_mutex(q));

	/*
	 * A block lent in the module's own address space is given back
	 * before its pool goes; one lent to a file stays mapped as long as
	 * the file maps it, and the pool's count keeps the pages.
	 */
	wait_event(*qel_waitqueue(&q->grab_wait), !READ_ONCE(l->count));

	/*
	 * A packet being processed on another CPU finishes first; a late
	 * give-back or mmap finds no pool.
	 */
	spin_lock_irqsave(slot_lock(q), flags);
	pool = l->pool;
	l->pool = NULL;
	l->buffers = NULL;
	l->pool_size = 0;
	spin_unlock_irqrestore(slot_lock(q), flags);
	/* A retry timer that runs now finds the slot stopped and arms none. */
	OsCancelRetryTimer(q);

	qel_unindex_slot(cam_nr);
	WRITE_ONCE(f->cam_ip, 0);
	WRITE_ONCE(f->stream_port, 0);
	CloseImageBuffer(cam_nr);
	g->payload_area = NULL;
	g->payload_stride = 0;
	qel_pool_put(pool);
	gev_close_extra_buffers(g);
	deque_flush(&q->ready_queue, NULL, 0);
	deque_flush(&q->clean_queue, NULL, 0);
	memset(resend_packet_parameter[cam_nr], 0,
	       sizeof(*resend_packet_parameter[cam_nr]));
	CloseTimeStats(cam_nr);
}

static int ioctl_cmd_start_grab(unsigned long arg)
{
	GrabCommand cmd;
	QueueParameter *q;
	unsigned long flags;
	u8 cam_nr;
	int ret;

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
	q = queue_parameter[cam_nr];

	/*
	 * A reader holds the mutex for as long as its time-out, which the
	 * caller chose: the wait for it must end on a signal.
	 */
	if (mutex_lock_interruptible(slot_mutex(q)))
		return -ERESTARTSYS;
	if (slot_state(q) != GRAB_IDLE) {
		ret = -EBUSY;
		goto unlock_mutex;
	}

	printk("cam_nr: %d\n", cam_nr);
	printk("width: %d\n", cmd.width);
	printk("height: %d\n", cmd.height);
	printk("pixel_format: %d\n", cmd.pixel_format);
	printk("CamIP: %08X\n", cmd.cam_ip);
	printk("CamPort: %d\n", cmd.cam_port);
	printk("PacketResendCount: %d\n", cmd.packet_resend_count);

	ret = qel_grab_build(cam_nr, &cmd);
	if (ret)
		goto unlock_mutex;

	spin_lock_irqsave(slot_lock(q), flags);
	qel_grab_arm(cam_nr, &cmd);
	cam_cnt_inc();
	/* Last: from here on the hook feeds the slot. */
	smp_store_release(&q->grab_state, GRAB_RUNNING);
	spin_unlock_irqrestore(slot_lock(q), flags);
	mutex_unlock(slot_mutex(q));

	wake_up_interruptible(qel_waitqueue(&q->grab_wait));
	return 0;

unlock_mutex:
	mutex_unlock(slot_mutex(q));
	return ret;
}

static int ioctl_cmd_stop_grab(u8 cam_nr)
{
	QueueParameter *q;

	if (cam_nr >= MAX_CAMERAS)
		return -ENOENT;
	q = queue_parameter[cam_nr];

	/* Exactly one stop wins; the hook and new readers leave the slot. */
	if (cmpxchg(&q->grab_state, GRAB_RUNNING, GRAB_STOPPING) !=
	    GRAB_RUNNING)
		return -EINVAL;

	/* Readers waiting for an image see the state and leave. */
	deque_cancel(&q->ready_queue);
	mutex_lock(slot_mutex(q));
	printk("stop_grab (%d)\n", cam_nr);
	qel_grab_tear_down(cam_nr);
	/* The next grab retries only when it is asked to. */
	WRITE_ONCE(grab_parameter[cam_nr]->resend_retries, 0);
	cam_cnt_dec();
	/* Release: a start that sees GRAB_IDLE finds the slot torn down. */
	smp_store_release(&q->grab_state, GRAB_IDLE);
	mutex_unlock(slot_mutex(q));

	wake_up_interruptible(qel_waitqueue(&q->grab_wait));
	return 0;
}

/* A reply that cannot be written to the caller is not reported. */
static void qel_reply(unsigned long arg, const void *rec, unsigned long len)
{
	// The test is there because copy_to_user demands that its result be used; both outcomes end
	// the same way.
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
	st.no_buffer_blocks = READ_ONCE(g->no_buffer_blocks);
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
	// Bytes saved by the most recent read of this slot. They are zero until a first read and carry
	// over from one grab to the next.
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
	case GEV_IOC_SET_RESEND_RETRIES: {
		GevSetResendRetries rec;

		if (copy_from_user(&rec, uarg, sizeof(rec)))
			return -EINVAL;
		if (rec.cam_nr >= MAX_CAMERAS)
			return -ENOENT;
		WRITE_ONCE(grab_parameter[rec.cam_nr]->resend_retries,
			   rec.resend_retries);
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

static int ioctl_cmd_borrow(struct file *file, unsigned long arg);
static int ioctl_cmd_give_back(struct file *file, unsigned long arg);
static int ioctl_cmd_give_back_and_borrow(struct file *file,
					  unsigned long arg);

static long qelGEVFilter_unlocked_ioctl(struct file *file, unsigned int cmd,
					unsigned long arg)
{
	/* Loans belong to the file. */
	switch (cmd) {
	case GEV_IOC_BORROW_BLOCK:
		return ioctl_cmd_borrow(file, arg);
	case GEV_IOC_GIVE_BACK_BLOCK:
		return ioctl_cmd_give_back(file, arg);
	case GEV_IOC_GIVE_BACK_AND_BORROW:
		return ioctl_cmd_give_back_and_borrow(file, arg);
	default:
		return qelGEVFilter_ioctl(cmd, arg);
	}
}

// Opening claims no slot: commands and reads name their camera number themselves, so any node can
// reach any slot. Only release uses the minor.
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

// The first byte of the caller's buffer names the camera on entry and is overwritten by the image.
// The result is a status, not a length: 0 for a good image, -EIO for an incomplete one that was
// still copied, -EINVAL for an invalid one that was not.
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
		// Gives a start a short time to arrive: 250 jiffies are one second at HZ 250. A time-out
		// and a signal both end in -EPIPE.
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
	// The condition itself takes the buffer, and the macro stops evaluating once it holds, so one
	// call pops at most one image. A ready image is preferred over noticing a stop.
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
	// Failed copies return the buffer too, otherwise the pool would shrink with each error. The
	// span is saved first, because the engine may refill the buffer once it is in the clean queue.
	deque_push_back(&q->clean_queue, b);
	mutex_unlock(qel_mutex(&q->read_mutex));
	return result;
}

/* What read() would copy of the block, bounded by the payload size. */
static void qel_lent_shape(struct qel_lent_block *lent, const ImageBuffer *b,
			   u32 payload_size)
{
	u64 lines = 0;

	lent->payload = b->payload;
	if (!b->copy_stride) {
		lent->copy_bytes = min_t(u64, b->copy_bytes, payload_size);
		return;
	}
	/* Line i is whole while i * stride + line <= payload_size. */
	if (b->copy_line <= payload_size)
		lines = (payload_size - b->copy_line) / b->copy_stride + 1;
	lent->copy_line = b->copy_line;
	lent->copy_stride = b->copy_stride;
	lent->copy_lines = (u32)min_t(u64, lines, b->copy_lines);
}

/* Where a lent block lies in the mapping of its pool. */
struct qel_lent_place {
	u64 map_offset;
	u64 map_size;
	u64 block_offset;
};

/*
 * Lends the slot's next finished block to owner; see qel_borrow_block for
 * the waits and results.  place (if given) is filled for a block lent.
 */
static int qel_lend_block(u8 cam_nr, long timeout_ms, const void *owner,
			  struct qel_lent_block *lent,
			  struct qel_lent_place *place)
{
	struct qel_lending *l;
	struct qel_pool *pool;
	ImageBuffer *b = NULL;
	FilterParameter *f;
	QueueParameter *q;
	unsigned long timeout, flags;
	long waited;
	int result;

	if (cam_nr >= MAX_CAMERAS)
		return -ENOENT;
	q = queue_parameter[cam_nr];
	f = filter_parameter[cam_nr];
	l = &lending[cam_nr];
	memset(lent, 0, sizeof(*lent));
	lent->cam_nr = cam_nr;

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

	if (mutex_lock_interruptible(slot_mutex(q)))
		return -EAGAIN;

	timeout = msecs_to_jiffies(timeout_ms < 0 ?
					   READ_ONCE(f->read_timeout_ms) :
					   (unsigned long)timeout_ms);
	wait_event_interruptible_timeout(
		*qel_waitqueue(&q->ready_queue.event.signal),
		(b = deque_pop_front(&q->ready_queue)) != NULL ||
			slot_state(q) != GRAB_RUNNING,
		timeout);
	if (!b) {
		result = slot_state(q) != GRAB_RUNNING ? -EPIPE : -EAGAIN;
		mutex_unlock(slot_mutex(q));
		return result;
	}

	memcpy(f->last_image, (const u8 *)b + offsetof(ImageBuffer, block_id),
	       IMAGE_SPAN_SIZE);
	memcpy(lent->info, f->last_image, IMAGE_SPAN_SIZE);
	lent->status = b->status;
	if (b->status == IMAGE_INVALID) {
		deque_push_back(&q->clean_queue, b);
		mutex_unlock(slot_mutex(q));
		return -EINVAL;
	}
	qel_lent_shape(lent, b, grab_parameter[cam_nr]->payload_size);

	result = b->status == IMAGE_INCOMPLETE ? -EIO : 0;
	spin_lock_irqsave(slot_lock(q), flags);
	pool = l->pool;
	if (pool && l->buffers && b->pool_index < l->pool_size &&
	    b == &l->buffers[b->pool_index] && !pool->owner[b->pool_index]) {
		pool->owner[b->pool_index] = owner;
		if (owner == qel_in_process(l))
			WRITE_ONCE(l->count, l->count + 1);
		lent->generation = l->generation;
		lent->pool_index = b->pool_index;
		if (place) {
			place->map_offset = pool->map_offset;
			place->map_size = pool->size;
			place->block_offset =
				(u64)b->pool_index * pool->stride;
		}
	} else {
		/* Not of this slot's pool: never handed out. */
		result = -EPIPE;
	}
	spin_unlock_irqrestore(slot_lock(q), flags);
	if (result == -EPIPE) {
		lent->payload = NULL;
		deque_push_back(&q->clean_queue, b);
	}
	mutex_unlock(slot_mutex(q));
	return result;
}

/*
 * Gives back buffer index of the grab numbered generation, lent to owner,
 * under the slot's lock.  0; -EPIPE when that grab is not the running one
 * (it has ended, and its loans with it); -EINVAL when the buffer is not
 * lent to owner, or there is no such buffer.  Nothing changes on failure.
 */
static int qel_return_block(u8 cam_nr, u32 generation, u64 index,
			    const void *owner)
{
	QueueParameter *q = queue_parameter[cam_nr];
	struct qel_lending *l = &lending[cam_nr];
	unsigned long flags;
	bool last = false;
	int ret = 0;

	spin_lock_irqsave(slot_lock(q), flags);
	/* The pool lives while l->pool is set: the stop clears it first. */
	if (!l->pool || generation != l->generation)
		ret = -EPIPE;
	else if (index >= l->pool_size || l->pool->owner[index] != owner)
		ret = -EINVAL;
	if (!ret) {
		l->pool->owner[index] = NULL;
		if (owner == qel_in_process(l)) {
			/* The stop's wait reads the count without the lock. */
			WRITE_ONCE(l->count, l->count - 1);
			last = !l->count;
		}
		deque_push_back(&q->clean_queue, &l->buffers[index]);
	}
	spin_unlock_irqrestore(slot_lock(q), flags);

	/* A stop may wait for the last one. */
	if (last)
		wake_up(qel_waitqueue(&q->grab_wait));
	return ret;
}

int qel_borrow_block(uint8_t cam_nr, long timeout_ms,
		     struct qel_lent_block *lent)
{
	if (cam_nr >= MAX_CAMERAS) {
		memset(lent, 0, sizeof(*lent));
		lent->cam_nr = cam_nr;
		return -ENOENT;
	}
	return qel_lend_block(cam_nr, timeout_ms,
			      qel_in_process(&lending[cam_nr]), lent, NULL);
}

int qel_give_back_block(const struct qel_lent_block *lent)
{
	struct qel_lending *l;
	QueueParameter *q;
	unsigned long flags;
	bool same;

	if (!lent || lent->cam_nr >= MAX_CAMERAS)
		return -EINVAL;
	q = queue_parameter[lent->cam_nr];
	l = &lending[lent->cam_nr];

	/* The loan names its buffer's payload too. */
	spin_lock_irqsave(slot_lock(q), flags);
	same = l->buffers && lent->generation == l->generation &&
	       lent->pool_index < l->pool_size &&
	       l->buffers[lent->pool_index].payload == lent->payload;
	spin_unlock_irqrestore(slot_lock(q), flags);
	if (!same)
		return -EINVAL;
	/* A grab that ended in between: not lent any more. */
	if (qel_return_block(lent->cam_nr, lent->generation, lent->pool_index,
			     qel_in_process(l)))
		return -EINVAL;
	return 0;
}

/*
 * The next block of rec->cam_nr, lent to this file; the record goes back
 * to dst.
 */
static int qel_borrow_rec(struct file *file, GevBorrowBlock *rec,
			  void __user *dst)
{
	struct qel_lent_place place = { 0 };
	struct qel_lent_block lent;
	long timeout;
	int ret;

	if (rec->cam_nr >= MAX_CAMERAS)
		return -ENOENT;
	timeout = rec->timeout_ms == GEV_BORROW_READ_TIMEOUT ?
			  -1 :
			  (long)rec->timeout_ms;
	ret = qel_lend_block(rec->cam_nr, timeout, file, &lent, &place);
	if (ret && ret != -EIO && ret != -EINVAL)
		return ret;

	rec->status = lent.status;
	rec->map_offset = place.map_offset;
	rec->map_size = place.map_size;
	rec->block_offset = place.block_offset;
	rec->data_size = lent.copy_stride ? 0 : lent.copy_bytes;
	rec->line_size = lent.copy_line;
	rec->line_stride = lent.copy_stride;
	rec->lines = lent.copy_lines;
	rec->reserved1 = 0;
	memcpy(&rec->info, lent.info, sizeof(rec->info));
	if (copy_to_user(dst, rec, sizeof(*rec))) {
		/* The caller cannot know the block: consumed, as read() does. */
		if (ret != -EINVAL)
			qel_return_block(rec->cam_nr, lent.generation,
					 lent.pool_index, file);
		return -EFAULT;
	}
	return ret;
}

/* A block that this file borrowed goes back. */
static int qel_give_back_rec(struct file *file, const GevGiveBackBlock *rec)
{
	const u64 grab_bits = (1ull << GEV_MAP_GRAB_SHIFT) - 1;
	struct qel_pool *pool;
	struct qel_lending *l;
	unsigned long flags, stride = 0;
	u32 generation = 0;
	bool current_grab;

	if (rec->cam_nr >= MAX_CAMERAS)
		return -ENOENT;
	if (rec->map_offset >> GEV_MAP_SLOT_SHIFT != rec->cam_nr ||
	    (rec->map_offset & grab_bits))
		return -EINVAL;
	l = &lending[rec->cam_nr];

	spin_lock_irqsave(slot_lock(queue_parameter[rec->cam_nr]), flags);
	pool = l->pool;
	current_grab = pool && pool->map_offset == rec->map_offset;
	if (current_grab) {
		stride = pool->stride;
		generation = l->generation;
	}
	spin_unlock_irqrestore(slot_lock(queue_parameter[rec->cam_nr]), flags);
	if (!current_grab)
		return -EPIPE;
	/* The first byte of a buffer of the pool, nothing else. */
	if (rec->block_offset % stride)
		return -EINVAL;
	return qel_return_block(rec->cam_nr, generation,
				rec->block_offset / stride, file);
}

/* GEV_IOC_BORROW_BLOCK: the next block, lent to this file. */
static int ioctl_cmd_borrow(struct file *file, unsigned long arg)
{
	GevBorrowBlock rec;

	if (copy_from_user(&rec, (const void __user *)arg, sizeof(rec)))
		return -EINVAL;
	return qel_borrow_rec(file, &rec, (void __user *)arg);
}

/* GEV_IOC_GIVE_BACK_BLOCK: a block that this file borrowed. */
static int ioctl_cmd_give_back(struct file *file, unsigned long arg)
{
	GevGiveBackBlock rec;

	if (copy_from_user(&rec, (const void __user *)arg, sizeof(rec)))
		return -EINVAL;
	return qel_give_back_rec(file, &rec);
}

/*
 * GEV_IOC_GIVE_BACK_AND_BORROW: a reader's loop in one crossing.  A
 * give-back refused borrows nothing; its result tells the caller which
 * half answered.
 */
static int ioctl_cmd_give_back_and_borrow(struct file *file,
					  unsigned long arg)
{
	GevGiveBackAndBorrow __user *u = (GevGiveBackAndBorrow __user *)arg;
	GevGiveBackAndBorrow rec;
	int ret;

	if (copy_from_user(&rec, u, sizeof(rec)))
		return -EINVAL;
	ret = qel_give_back_rec(file, &rec.give_back);
	if (put_user(ret, &u->give_back_result))
		return -EFAULT;
	if (ret)
		return ret;
	return qel_borrow_rec(file, &rec.borrow, &u->borrow);
}

/* Every block that file holds goes back, whatever slot lent it. */
static void qel_give_back_file(struct file *file)
{
	unsigned long flags;
	int slot;
	u16 i;

	for (slot = 0; slot < MAX_CAMERAS; slot++) {
		QueueParameter *q = queue_parameter[slot];
		struct qel_lending *l = &lending[slot];

		spin_lock_irqsave(slot_lock(q), flags);
		for (i = 0; l->pool && i < l->pool_size; i++) {
			if (l->pool->owner[i] != file)
				continue;
			l->pool->owner[i] = NULL;
			deque_push_back(&q->clean_queue, &l->buffers[i]);
		}
		spin_unlock_irqrestore(slot_lock(q), flags);
	}
}

static void qel_vm_open(struct vm_area_struct *vma)
{
	struct qel_pool *pool = vma->vm_private_data;

	refcount_inc(&pool->refs);
}

static void qel_vm_close(struct vm_area_struct *vma)
{
	qel_pool_put(vma->vm_private_data);
}

/* Nor may the mapping become writable later. */
static int qel_vm_mprotect(struct vm_area_struct *vma, unsigned long start,
			   unsigned long end, unsigned long newflags)
{
	return newflags & VM_WRITE ? -EACCES : 0;
}

static const struct vm_operations_struct qel_vm_ops = {
	.open = qel_vm_open,
	.close = qel_vm_close,
	.mprotect = qel_vm_mprotect,
};

/*
 * The pool of a running grab, read-only, whole: the offset is the pool's
 * map_offset as borrowing reports it, the length its map_size.
 */
static int qelGEVFilter_mmap(struct file *file, struct vm_area_struct *vma)
{
	const u64 grab_bits = (1ull << GEV_MAP_GRAB_SHIFT) - 1;
	u64 offset = (u64)vma->vm_pgoff << PAGE_SHIFT;
	unsigned long len = vma->vm_end - vma->vm_start;
	struct qel_pool *pool = NULL;
	unsigned long flags;
	u64 cam_nr;
	int ret;

	if (vma->vm_flags & VM_WRITE)
		return -EACCES;
	cam_nr = offset >> GEV_MAP_SLOT_SHIFT;
	if (cam_nr >= MAX_CAMERAS || (offset & grab_bits))
		return -EINVAL;

	spin_lock_irqsave(slot_lock(queue_parameter[cam_nr]), flags);
	if (lending[cam_nr].pool && lending[cam_nr].pool->map_offset == offset &&
	    lending[cam_nr].pool->size == len) {
		pool = lending[cam_nr].pool;
		refcount_inc(&pool->refs);
	}
	spin_unlock_irqrestore(slot_lock(queue_parameter[cam_nr]), flags);
	if (!pool)
		return -EINVAL;

	ret = remap_vmalloc_range(vma, pool->area, 0);
	if (ret) {
		qel_pool_put(pool);
		return ret;
	}
	vma->vm_private_data = pool;
	vma->vm_ops = &qel_vm_ops;
	return 0;
}

static int qelGEVFilter_release(struct inode *inode, struct file *file)
{
	int n = iminor(inode);
	int ret;

	pr_info("release zqgevmodule %d\n", n);
	qel_give_back_file(file);
	ret = ioctl_cmd_stop_grab((u8)n);
	if (ret == -EINVAL)
		printk("already stopped zqgevmodule %d\n", n);
	else if (ret)
		pr_warn("stop_grab(%d) failed with error %d\n", n, ret);
	return 0;
}

static const struct file_operations qelGEVFilter_fops = {
	.owner = THIS_MODULE,
	.open = qelGEVFilter_open,
	.release = qelGEVFilter_release,
	.read = qelGEVFilter_read,
	.unlocked_ioctl = qelGEVFilter_unlocked_ioctl,
	.mmap = qelGEVFilter_mmap,
};

static int __init qelGEVFilter_init(void)
{
	char version[16];
	int ret;

	WRITE_ONCE(cam_cnt, 0);
	atomic64_set(&qel_pool_bytes, 0);
	if (!READ_ONCE(pool_limit_mb))
		WRITE_ONCE(pool_limit_mb, qel_default_pool_limit_mb());
	memset(qel_port_slots, 0, sizeof(qel_port_slots));
	memset(qel_slot_bucket, 0, sizeof(qel_slot_bucket));

	ret = qel_build_slots();
	if (ret)
		return ret;

	ret = __register_chrdev(ZQGEV_MAJOR, 0, 256, ZQGEV_DEVICE_NAME,
				&qelGEVFilter_fops);
	if (ret < 0) {
		pr_warn(ZQGEV_DEVICE_NAME ": can't get major %d\n", ZQGEV_MAJOR);
		goto free_slots;
	}

	/* Held until unload, so the hook's namespace cannot go away. */
	our_net_namespace = get_net(current->nsproxy->net_ns);
	ret = nf_register_net_hook(our_net_namespace, &netfilter_ops);
	if (ret < 0)
		goto put_namespace;
	if (our_net_namespace != &init_net)
		pr_warn("registered hook on netns%p. Init had netns%p",
			our_net_namespace, &init_net);

	sprintf(version, "V%d.%d.%d", QEL_VERSION_MAJOR, QEL_VERSION_MINOR,
		QEL_VERSION_PATCH);
	pr_info("init module " ZQGEV_DEVICE_NAME " %s\n", version);
	return 0;

put_namespace:
	put_net(our_net_namespace);
	our_net_namespace = NULL;
	__unregister_chrdev(ZQGEV_MAJOR, 0, 256, ZQGEV_DEVICE_NAME);
free_slots:
	qel_free_slots();
	return ret;
}

// Tears down in the order packets, device, running slots, memory, so that nothing new can start
// while the slots are stopped and freed.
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
