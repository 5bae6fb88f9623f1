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

struct QueueParameter;
/* A held-lock check (lockdep): this CPU holds the slot's queue lock. */
void OsAssertSlotLocked(struct QueueParameter *q);
void OsInitQueue(struct QueueParameter *q);
void OsCloseQueue(struct QueueParameter *q);

struct sk_buff;
struct ResendPacketParameter;
/* 0 handed to the device, 1 no socket buffer, 2 the device refused it. */
int resend_packet(struct sk_buff *skb, struct ResendPacketParameter *resend,
		  uint64_t block_id, uint32_t first_packet_id,
		  uint32_t last_packet_id, uint8_t id_mode);

QEL_EXTERN_C_END

#endif /* QEL_OS_H */
