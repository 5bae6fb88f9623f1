// SPDX-License-Identifier: GPL-2.0
//
// The fake driver module of the hostkernel tests, and the C helpers through
// which tests run kernel macros as C code would.
#ifndef HOSTKERNEL_TESTS_FAKE_MODULE_H
#define HOSTKERNEL_TESTS_FAKE_MODULE_H

#ifdef __cplusplus
extern "C" {
#endif

struct wait_queue_head;

#define FAKE_MAJOR 200
#define FAKE_MINORS 256
#define FAKE_BAD_MINOR 13 /* open of this minor fails with -ENODEV */
#define FAKE_IOC_ECHO 1 /* returns arg */

extern int fake_init_result; /* what the next init returns */
extern int fake_init_calls;
extern int fake_exit_calls;
extern int fake_release_calls;
extern unsigned fake_last_release_minor;
extern unsigned long fake_limit_at_init;

/* wait_event_interruptible_timeout(*wq, (++*evals, *flag), timeout) */
long fake_wait_timeout(struct wait_queue_head *wq, const int *flag,
		       long timeout, int *evals);
/* wait_event_interruptible(*wq, *flag) */
int fake_wait(struct wait_queue_head *wq, const int *flag);
void fake_wake(struct wait_queue_head *wq);

#ifdef __cplusplus
}
#endif

#endif
