/* SPDX-License-Identifier: GPL-2.0 */
#ifndef OS_TEST_HELPERS_H
#define OS_TEST_HELPERS_H

#include "qel_os.h"

QEL_EXTERN_C_BEGIN
/* Sleeps interruptibly on s until woken or timed out; jiffies left, 0 on time-out. */
long os_test_sleep_on(OsSignal *s, long timeout_jiffies);
/* Tasks queued on s right now. */
unsigned int os_test_waiters(OsSignal *s);
int os_test_irqs_disabled(void);
unsigned long os_test_jiffies_per_second(void);
struct sk_buff;
/* Makes skb look as if it came without a link-layer header (tun). */
void os_test_drop_link_header(struct sk_buff *skb);
struct QueueParameter;
/* spin_lock_irqsave of the slot's queue lock, and its release. */
unsigned long os_test_lock_queue(struct QueueParameter *q);
void os_test_unlock_queue(struct QueueParameter *q, unsigned long flags);
QEL_EXTERN_C_END

#endif /* OS_TEST_HELPERS_H */
