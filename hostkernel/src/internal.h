// SPDX-License-Identifier: GPL-2.0
//
// hostkernel internals shared by its sources.  Standard headers come first:
// the kernel's `current`, `barrier()` and friends are macros.
#ifndef HOSTKERNEL_INTERNAL_H
#define HOSTKERNEL_INTERNAL_H

#include <stdarg.h>
#include <stdint.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "hostkernel/harness.h"

#include <linux/types.h>
#include <linux/kernel.h>
#include <linux/sched.h>
#include <linux/nsproxy.h>
#include <net/net_namespace.h>

struct file;

namespace hk::detail {

// Per-thread task record behind `current`.
struct Task {
	struct task_struct task {};
	struct nsproxy ns {};
	std::mutex m; // guards task.__state changes made by wakers
	std::condition_variable cv;
	std::thread::id tid;
};

Task &self();
// The task of a thread that has one, nullptr otherwise.  Caller holds
// tasks_lock().
Task *find_task(std::thread::id tid);
std::mutex &tasks_lock();
// Calls fn for every live task.  Caller holds tasks_lock().
void for_each_task(void (*fn)(Task &));
// Wakes t if its state matches `state`; 1 if it was woken.
int wake_task(Task &t, unsigned int state);

// Appends one record to the kernel log (and to stderr when HK_PRINTK=1).
void log_append(int level, std::string text);
// Logs the lines (level 0), writes them to stderr, aborts.
[[noreturn]] void die(const std::string &text);
std::string printf_string(const char *fmt, va_list ap);
std::string printf_string(const char *fmt, ...)
	__attribute__((format(printf, 1, 2)));
// A source path as kbuild would print it: relative to the source tree.
const char *source_path(const char *file);

// Sleeping-context check, named after the caller's location.
void check_might_sleep(const char *file, int line);

// Allocation bookkeeping.
enum class BlockKind { kmalloc, vmalloc, skb };
bool take_failure(); // true when the fail plan makes this allocation fail
void track(const void *p, size_t size, BlockKind kind);
// False when p is not a live block of that kind.
bool untrack(const void *p, BlockKind kind);
void reset_memory_plans();

// vmalloc_user areas (mm.cpp): vfree of one unmaps the kernel's view and
// returns true; false for any other address.
bool free_user_area(const void *p);
// The kernel's file behind a harness file (chrdev.cpp).
struct file *kernel_file(File *f);
// A device mapping counts as user memory while it lives (usermem.cpp).
void add_user_mapping(void *p, size_t n, bool writable);
void remove_user_mapping(void *p);

// Jiffies and the sleeping clock.
std::chrono::steady_clock::time_point jiffies_to_time(unsigned long j);
void reset_clock();

// Harness parts reset by hk::reset().
void reset_chrdevs();
void reset_user_memory();
void reset_net();
void reset_signals();
void reset_log();
// Frames transmitted and not yet taken, on every device.
void reset_transmitted();
// Clears a hook registration failure set with fail_next_hook_registration.
void reset_hook_failure();
bool module_is_loaded();
int module_begin_load(const std::string &name); // -EEXIST when loaded
void module_end_load(bool live);
int module_begin_unload(); // -ENOENT, -EBUSY
void module_end_unload();

// RCU-style grace periods (rcu.cpp).
void rcu_enter();
void rcu_exit();
void synchronize();

} // namespace hk::detail

#endif // HOSTKERNEL_INTERNAL_H
