/* SPDX-License-Identifier: GPL-2.0 */
/*
 * hostkernel: tasks.  Every thread that enters hostkernel gets its own
 * task (and is a CPU of its own); `current` is the calling thread's.
 */
#ifndef _HK_LINUX_SCHED_H
#define _HK_LINUX_SCHED_H

#include <linux/types.h>
#include <linux/compiler.h>
#include <linux/kernel.h>
#include <linux/preempt.h>
#include <linux/jiffies.h>
#include <asm/barrier.h>

/* Describes a task and the calls by which it sleeps, is woken and notices signals. A sleeper sets
   its state through current, tests its condition, and only then calls schedule or one of the
   timeout forms. Those names are macros that add the file and line and lead to two hk_ functions,
   the timeout forms differing only in the state they pass. Signal checks read hk_sigpending in the
   task. */
#define TASK_RUNNING 0x0000
#define TASK_INTERRUPTIBLE 0x0001
#define TASK_UNINTERRUPTIBLE 0x0002
#define __TASK_STOPPED 0x0004
#define __TASK_TRACED 0x0008
#define TASK_PARKED 0x0040
#define TASK_DEAD 0x0080
#define TASK_WAKEKILL 0x0100
#define TASK_NOLOAD 0x0400
/* Equals 0x0102, which lacks the TASK_INTERRUPTIBLE bit, so signal_pending_state reports nothing
   for it. */
#define TASK_KILLABLE (TASK_WAKEKILL | TASK_UNINTERRUPTIBLE)
#define TASK_IDLE (TASK_UNINTERRUPTIBLE | TASK_NOLOAD)
#define TASK_NORMAL (TASK_INTERRUPTIBLE | TASK_UNINTERRUPTIBLE)

#define TASK_COMM_LEN 16

#define MAX_SCHEDULE_TIMEOUT LONG_MAX

struct nsproxy;

struct task_struct {
	/* Holds TASK_ bits. set_current_state stores it with sequentially consistent ordering, for use
	   before testing a wake-up condition; __set_current_state is relaxed and gives no such
	   ordering. */
	unsigned int __state;
	pid_t pid; /* thread id */
	pid_t tgid; /* process id */
	int hk_sigpending; /* a signal (hk::interrupt) is pending */
	int hk_cpu;
	struct nsproxy *nsproxy;
	char comm[TASK_COMM_LEN];
	void *hk_private; /* the harness's per-task record */
};

HK_EXTERN_C_BEGIN
struct task_struct *hk_get_current(void);

int wake_up_process(struct task_struct *tsk);
int wake_up_state(struct task_struct *tsk, unsigned int state);
/* This and the timeout prototypes must stay above the macros of the same names, or the
   preprocessor would rewrite the declarations. */
void schedule(void);
long schedule_timeout(long timeout);
long schedule_timeout_interruptible(long timeout);
long schedule_timeout_killable(long timeout);
long schedule_timeout_uninterruptible(long timeout);
void yield(void);
void hk_schedule_at(const char *file, int line);
/* Plain schedule_timeout passes ~0U as the state, which is none of the TASK_ values that the other
   forms pass. */
long hk_schedule_timeout_at(long timeout, unsigned int state,
			    const char *file, int line);
HK_EXTERN_C_END

/* Sleeping-context reports name the caller's source line. */
#define schedule() hk_schedule_at(__FILE__, __LINE__)
#define schedule_timeout(timeout)                                              \
	hk_schedule_timeout_at((timeout), ~0U, __FILE__, __LINE__)
#define schedule_timeout_interruptible(timeout)                                \
	hk_schedule_timeout_at((timeout), TASK_INTERRUPTIBLE, __FILE__,        \
			       __LINE__)
#define schedule_timeout_uninterruptible(timeout)                              \
	hk_schedule_timeout_at((timeout), TASK_UNINTERRUPTIBLE, __FILE__,      \
			       __LINE__)
#define schedule_timeout_killable(timeout)                                     \
	hk_schedule_timeout_at((timeout), TASK_KILLABLE, __FILE__, __LINE__)

#define current (hk_get_current())
#define get_current() (hk_get_current())

#define __set_current_state(state_value)                                       \
	do {                                                                   \
		__atomic_store_n(&current->__state, (state_value),             \
				 __ATOMIC_RELAXED);                            \
	} while (0)
#define set_current_state(state_value)                                         \
	do {                                                                   \
		__atomic_store_n(&current->__state, (state_value),             \
				 __ATOMIC_SEQ_CST);                            \
	} while (0)

static inline pid_t task_pid_nr(struct task_struct *tsk)
{
	return tsk->pid;
}

static inline pid_t task_tgid_nr(struct task_struct *tsk)
{
	return tsk->tgid;
}

static inline int signal_pending(struct task_struct *p)
{
	/* The acquire load keeps later reads from being moved ahead of the check of the flag. */
	return unlikely(__atomic_load_n(&p->hk_sigpending, __ATOMIC_ACQUIRE));
}

/* hk::interrupt stands for an ordinary signal, never a fatal one. */
static inline int fatal_signal_pending(struct task_struct *p)
{
	(void)p;
	return 0;
}

static inline int signal_pending_state(unsigned int state,
				       struct task_struct *p)
{
	/* Tests a single bit, so TASK_NORMAL (0x0003) goes on to the signal check, while
	   TASK_UNINTERRUPTIBLE (0x0002) and TASK_KILLABLE (0x0102) return 0 even with a signal
	   pending. */
	if (!(state & TASK_INTERRUPTIBLE))
		return 0;
	return signal_pending(p);
}

#endif /* _HK_LINUX_SCHED_H */
