/* SPDX-License-Identifier: GPL-2.0 */
/*
 * OS layer: the only way in which the stream engine and the queue
 * utilities reach the kernel.  Neutral header: included from C and C++,
 * no kernel header.  Kernel objects embedded in records are opaque, sized
 * and aligned storage here; qel_kernel.h (C only) checks that the real
 * objects fit and hands out typed pointers to them.
 */
#ifndef QEL_OS_H
#define QEL_OS_H

#include "qel_types.h"

QEL_EXTERN_C_BEGIN

/* Room for spinlock_t, wait_queue_head_t and struct mutex. */
typedef struct QelKSpinlock {
	uint64_t opaque[8];
} QelKSpinlock;

typedef struct QelKWaitQueue {
	uint64_t opaque[16];
} QelKWaitQueue;

/* A lockdep kernel's struct mutex takes 144 bytes (x86_64, 6.1). */
typedef struct QelKMutex {
	uint64_t opaque[24];
} QelKMutex;

/* Room for struct timer_list. */
typedef struct QelKTimer {
	uint64_t opaque[16];
} QelKTimer;

/* A spin lock that keeps the holder's saved interrupt state. */
typedef struct OsSpin {
	QelKSpinlock spinlock; /* spinlock_t, taken with interrupts saved */
	unsigned long irq_flags; /* written and read by the holder only */
} OsSpin;

/* A wake-up object: notifications reach only tasks waiting right then. */
typedef struct OsSignal {
	QelKWaitQueue signal; /* wait_queue_head_t, guarded by its own lock */
} OsSignal;

/* Tags written in the 8 bytes before every OsMalloc block. */
#define OS_TAG_KMALLOC 0x6C616D6Bull /* "kmal" */
#define OS_TAG_VMALLOC 0x6C616D76ull /* "vmal" */
#define OS_KMALLOC_LIMIT 0x20000u /* largest kmalloc request, tag included */

uint32_t OsGetFrequency(void);
uint64_t OsGetTickCount(void);
/* Microseconds of a clock that never jumps (round trips, time-outs). */
uint64_t OsGetMonotonicUs(void);

void OsInitSpin(OsSpin *s);
void OsCloseSpin(OsSpin *s);
void OsLockSpin(OsSpin *s);
void OsUnlockSpin(OsSpin *s);

void OsInitSignal(OsSignal *s);
void OsCloseSignal(OsSignal *s);
void OsNotifySignal(OsSignal *s);

void *OsMalloc(uint64_t size);
void OsFree(void *p);
void OsMemSet(void *dst, int value, uint32_t len);
/*
 * memcpy, inline: it places every payload packet, and a call into another
 * unit for the one call to memcpy costs a call more per packet.
 */
static inline void OsMemCopy(void *dst, const void *src, uint32_t len)
{
	__builtin_memcpy(dst, src, len);
}

int OsPrintk(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void OsGetThreadId(uint32_t *process_id, uint32_t *thread_id);

/*
 * Resend frames of one slot, built under the slot's queue lock and
 * transmitted after it is released, in the order they were built: frames
 * are appended under lock, and one CPU at a time (running) takes them
 * from the head and transmits them, so that frames of one slot never
 * overtake each other, also when packets of the slot come on several
 * CPUs one after the other.
 */
typedef struct OsResendQueue {
	OsSpin lock; /* inside the slot's queue lock, or alone */
	void *head; /* struct sk_buff, linked through next; lock */
	void *tail; /* lock */
	uint32_t running; /* 1 while a CPU transmits: xchg, store-release */
} OsResendQueue;

/* Who transmits, as the caller knows it. */
#define OS_CONTEXT_SOFTIRQ 0 /* the packet hook, a timer */
#define OS_CONTEXT_PROCESS 1 /* a command or a test, bottom halves on */

void OsInitResendQueue(OsResendQueue *q);
/* Transmits what is queued; never with the slot's queue lock held. */
void OsTransmitResends(OsResendQueue *q, int context);
/* Frees what is still queued; the slot is unreachable. */
void OsCloseResendQueue(OsResendQueue *q);

/*
 * What a resend request takes from the stream packet that triggered it,
 * kept so that a request can be made later without a packet (a retry
 * after a time-out): the link and IPv4 headers as received and the
 * device by its index in the namespace.
 */
typedef struct OsResendTemplate {
	uint8_t eth[12]; /* destination and source MAC of the trigger */
	uint8_t ip[20]; /* the trigger's IPv4 header, options left out */
	void *net; /* struct net: the module's namespace, held until unload */
	int32_t ifindex; /* the receiving device; 0: no template */
	uint32_t priority;
	uint16_t protocol; /* skb->protocol, network order */
	uint8_t ip_summed;
} OsResendTemplate;

struct QueueParameter;
/* A held-lock check (lockdep): this CPU holds the slot's queue lock. */
void OsAssertSlotLocked(struct QueueParameter *q);
void OsInitQueue(struct QueueParameter *q);
void OsCloseQueue(struct QueueParameter *q);
/*
 * The slot's retry timer (slot's queue lock held): due in at least
 * microseconds, or earlier when it already is.  It runs gev_retry_expired
 * in softirq context under the slot's queue lock while the slot runs, and
 * transmits the requests made after releasing it.
 */
void OsRetryAfter(struct QueueParameter *q, uint32_t microseconds);
/* Stop, no spin lock held: the timer is off and its function has ended. */
void OsCancelRetryTimer(struct QueueParameter *q);

struct sk_buff;
struct ResendPacketParameter;
/*
 * Builds the request and queues it on resend->tx for OsTransmitResends:
 * 0 queued, 1 no socket buffer (or no queue, or nothing to address it
 * from), 2 the device is down and takes nothing (the frame is freed,
 * req_id has advanced).  The addresses come from skb, and are kept in
 * resend->last_trigger; with no skb, from what was kept.
 */
int resend_packet(struct sk_buff *skb, struct ResendPacketParameter *resend,
		  uint64_t block_id, uint32_t first_packet_id,
		  uint32_t last_packet_id, uint8_t id_mode);

QEL_EXTERN_C_END

#endif /* QEL_OS_H */
