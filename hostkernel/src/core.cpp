// SPDX-License-Identifier: GPL-2.0
//
// Tasks, execution context, the kernel log and fatal traps.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <deque>
#include <unordered_map>
#include <vector>

#include "internal.h"

#include <linux/bug.h>
#include <linux/module.h>
#include <linux/preempt.h>
#include <linux/irqflags.h>
#include <linux/bottom_half.h>
#include <linux/smp.h>
#include <linux/printk.h>

#ifndef HK_SOURCE_ROOT
// Gives each host thread a task record on first use, tracks its preemption and interrupt state,
// and keeps the kernel log in memory. self() builds and registers the record, and hk_get_current()
// hands out the task_struct inside it. vprintk, hk_warn and die all feed log_append, whose bounded
// queue take_log drains. Failed checks end in die, which logs the text, prints it and aborts. The
// reset functions at the end clear shared state by calling each part's own reset.
#define HK_SOURCE_ROOT ""
#endif

namespace hk::detail {

namespace {

std::atomic<u32> next_cpu{0};

// Registries live for the whole process: thread exits may run after
// static destructors would have.
std::mutex &task_registry_mutex()
{
	static auto *m = new std::mutex;
	return *m;
}

std::unordered_map<std::thread::id, Task *> &task_registry()
{
	static auto *r = new std::unordered_map<std::thread::id, Task *>;
	return *r;
}

// Its destructor runs at thread exit. The record leaves the registry under the lock before it is
// deleted, so a caller holding tasks_lock() cannot find a freed Task; a pointer kept after
// unlocking lasts only as long as its thread.
struct TaskHolder {
	Task *t = nullptr;
	~TaskHolder()
	{
		if (!t)
			return;
		std::lock_guard<std::mutex> g(task_registry_mutex());
		task_registry().erase(t->tid);
		// The RCU counter stays: grace periods may still look at it.
		delete t;
	}
};
thread_local TaskHolder tl_task;

// The kernel log.
struct Log {
	std::mutex m;
	std::deque<LogLine> lines;
	bool echo = false;
};

Log &log()
{
	// The initialiser runs once, so HK_PRINTK is read at the first use of the log and later
	// changes to the environment have no effect.
	static Log *l = [] {
		auto *p = new Log;
		const char *e = getenv("HK_PRINTK");
		p->echo = e && e[0] == '1';
		return p;
	}();
	return *l;
}

// Counts records, not bytes: at 1048576 lines each new one pushes out the oldest.
constexpr size_t kLogLimit = 1u << 20;

} // namespace

std::mutex &tasks_lock()
{
	return task_registry_mutex();
}

// fn runs with the registry mutex held. It must not take tasks_lock() again, nor call self() on a
// thread that has no task yet, because the mutex is not recursive.
void for_each_task(void (*fn)(Task &))
{
	for (auto &e : task_registry())
		fn(*e.second);
}

Task *find_task(std::thread::id tid)
{
	auto &r = task_registry();
	auto it = r.find(tid);
	return it == r.end() ? nullptr : it->second;
}

void new_task_signals(Task &t); // signals.cpp: a signal sent before the task

Task &self()
{
	if (tl_task.t)
		return *tl_task.t;
	auto *t = new Task;
	t->tid = std::this_thread::get_id();
	t->task.pid = (pid_t)syscall(SYS_gettid);
	t->task.tgid = getpid();
	t->task.hk_cpu = hk_cpu_id();
	t->task.__state = TASK_RUNNING;
	t->task.hk_private = t;
	t->ns.net_ns = &init_net;
	atomic_set(&t->ns.count, 1);
	t->task.nsproxy = &t->ns;
	char name[TASK_COMM_LEN] = {};
	if (pthread_getname_np(pthread_self(), name, sizeof(name)) != 0)
		snprintf(name, sizeof(name), "hk-cpu%d", t->task.hk_cpu);
	memcpy(t->task.comm, name, sizeof(t->task.comm));
	t->task.comm[TASK_COMM_LEN - 1] = 0;
	{
		// Registration and the pickup of earlier signals share one critical section, so a sender
		// holding tasks_lock() sees the thread either without a task or with its signals already
		// set up.
		std::lock_guard<std::mutex> g(task_registry_mutex());
		task_registry()[t->tid] = t;
		new_task_signals(*t);
	}
	// Set last: until this point a nested self() on the same thread would start building a second
	// record.
	tl_task.t = t;
	return *t;
}

std::string printf_string(const char *fmt, va_list ap)
{
	char small[512];
	va_list copy;
	// The first vsnprintf consumes the copy, which leaves ap intact for a second pass. A
	// 511-character result fits the buffer; one of 512 needs the second pass into 513 bytes, and
	// resize then drops the terminator.
	va_copy(copy, ap);
	int n = vsnprintf(small, sizeof(small), fmt, copy);
	va_end(copy);
	if (n < 0)
		return std::string();
	if ((size_t)n < sizeof(small))
		return std::string(small, (size_t)n);
	std::string s((size_t)n + 1, '\0');
	vsnprintf(s.data(), s.size(), fmt, ap);
	s.resize((size_t)n);
	return s;
}

std::string printf_string(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	std::string s = printf_string(fmt, ap);
	va_end(ap);
	return s;
}

const char *source_path(const char *file)
{
	const char *root = HK_SOURCE_ROOT;
	size_t n = strlen(root);
	// The '/' test keeps a root of "/src/hk" from matching "/src/hk2/a.c", while "/src/hk/a.c"
	// becomes "a.c". With an empty root the path is returned unchanged.
	if (n && strncmp(file, root, n) == 0 && file[n] == '/')
		return file + n + 1;
	return file;
}

void log_append(int level, std::string text)
{
	Log &l = log();
	if (l.echo) {
		fprintf(stderr, "<%d>%s%s", level, text.c_str(),
			(!text.empty() && text.back() == '\n') ? "" : "\n");
	}
	std::lock_guard<std::mutex> g(l.m);
	if (l.lines.size() >= kLogLimit)
		l.lines.pop_front();
	l.lines.push_back(LogLine{level, std::move(text)});
}

void reset_log()
{
	Log &l = log();
	std::lock_guard<std::mutex> g(l.m);
	l.lines.clear();
}

void die(const std::string &text)
{
	// Each line becomes its own record and keeps its newline: "a\nb" is logged as "a\n" and then
	// "b".
	size_t pos = 0;
	while (pos < text.size()) {
		size_t nl = text.find('\n', pos);
		size_t end = nl == std::string::npos ? text.size() : nl + 1;
		log_append(LOGLEVEL_EMERG, text.substr(pos, end - pos));
		pos = end;
	}
	fputs(text.c_str(), stderr);
	if (text.empty() || text.back() != '\n')
		fputc('\n', stderr);
	fflush(stderr);
	abort();
}

void check_might_sleep(const char *file, int line)
{
	int pc = hk_this_cpu.preempt_count;
	bool irqs = hk_this_cpu.irqs_off;
	if (pc == 0 && !irqs)
		return;
	Task &t = self();
	die(printf_string(
		"BUG: sleeping function called from invalid context at %s:%d\n"
		"in_atomic(): %d, irqs_disabled(): %d, non_block: 0, pid: %d, "
		"name: %s\n"
		"preempt_count: %x, expected: 0\n",
		source_path(file), line, pc != 0, irqs ? 1 : 0, t.task.pid,
		t.task.comm, (unsigned)pc));
}

} // namespace hk::detail

using namespace hk::detail;

extern "C" {

int hk_barrier_word; // see <asm/barrier.h>

struct task_struct *hk_get_current(void)
{
	return &self().task;
}

// Thread-local, so each host thread acts as a CPU of its own and changes its counts without
// locking. It starts zeroed, which is why a lock_word of 0 can mean "not assigned yet".
__thread struct hk_cpu_state hk_this_cpu;

u32 hk_cpu_assign(void)
{
	// The added 1 keeps the first assigned value, 1, distinct from the unassigned 0.
	if (!hk_this_cpu.lock_word)
		hk_this_cpu.lock_word = next_cpu.fetch_add(1) + 1;
	return hk_this_cpu.lock_word;
}

void hk_preempt_count_underflow(int val)
{
	die(printf_string("BUG: preempt count underflow: %x - %x\n",
			  (unsigned)hk_this_cpu.preempt_count, (unsigned)val));
}

void local_bh_disable(void)
{
	hk_preempt_count_add(SOFTIRQ_DISABLE_OFFSET);
}

void local_bh_enable(void)
{
	// Only a warning: the count is still lowered below, so the pair with local_bh_disable stays
	// balanced.
	if (hk_this_cpu.irqs_off || (hk_preempt_count() & HARDIRQ_MASK))
		hk_warn(__FILE__, __LINE__);
	hk_preempt_count_sub(SOFTIRQ_DISABLE_OFFSET);
}

// Strips the prefixes after formatting; the last digit wins and -1 means no level was given.
// "\0016hi\n" is logged at level 6 as "hi\n" and returns 2, since the final newline is stored but
// not counted.
int vprintk(const char *fmt, va_list args)
{
	std::string s = printf_string(fmt, args);
	int level = -1;
	size_t skip = 0;
	// Leading level and control prefixes: "\001" then 0-7, c or d.
	while (skip + 1 < s.size() && s[skip] == KERN_SOH_ASCII) {
		char c = s[skip + 1];
		if (c >= '0' && c <= '7')
			level = c - '0';
		else if (c != 'c' && c != 'd')
			break;
		skip += 2;
	}
	s.erase(0, skip);
	int len = (int)s.size();
	if (len && s.back() == '\n')
		len--;
	log_append(level, std::move(s));
	return len;
}

int _printk(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	int r = vprintk(fmt, ap);
	va_end(ap);
	return r;
}

int scnprintf(char *buf, size_t size, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	int r = vscnprintf(buf, size, fmt, ap);
	va_end(ap);
	return r;
}

int vscnprintf(char *buf, size_t size, const char *fmt, va_list args)
{
	if (size == 0)
		return 0;
	int r = vsnprintf(buf, size, fmt, args);
	if (r < 0)
		return 0;
	// Reports what was stored, not what was needed: a 20-character result in an 8-byte buffer
	// gives 7.
	return (size_t)r < size ? r : (int)(size - 1);
}

void hk_bug(const char *file, int line)
{
	die(printf_string("kernel BUG at %s:%d!\n", source_path(file), line));
}

void hk_warn(const char *file, int line)
{
	Task &t = self();
	log_append(LOGLEVEL_WARNING,
		   printf_string("WARNING: CPU: %d PID: %d at %s:%d\n",
				 t.task.hk_cpu, t.task.pid, source_path(file),
				 line));
}

void __might_sleep(const char *file, int line)
{
	check_might_sleep(file, line);
}

} // extern "C"

namespace hk {

std::vector<LogLine> take_log()
{
	Log &l = log();
	std::lock_guard<std::mutex> g(l.m);
	// Moving the lines out and clearing the queue under one lock means a record added concurrently
	// lands either in this result or in the next one.
	std::vector<LogLine> out(std::make_move_iterator(l.lines.begin()),
				 std::make_move_iterator(l.lines.end()));
	l.lines.clear();
	return out;
}

SoftirqScope::SoftirqScope()
{
	hk_preempt_count_add(SOFTIRQ_OFFSET);
}

SoftirqScope::~SoftirqScope()
{
	hk_preempt_count_sub(SOFTIRQ_OFFSET);
}

// Interrupts are saved and turned off before the count rises, and the destructor undoes this in
// reverse, so a nested scope leaves them off for the outer one.
HardirqScope::HardirqScope() : flags_(arch_local_irq_save())
{
	hk_preempt_count_add(HARDIRQ_OFFSET);
}

HardirqScope::~HardirqScope()
{
	hk_preempt_count_sub(HARDIRQ_OFFSET);
	arch_local_irq_restore(flags_);
}

void reset()
{
	if (module_is_loaded())
		die("hk::reset: the module is still loaded; unload it first\n");
	reset_net();
	reset_chrdevs();
	reset_user_memory();
	reset_memory_plans();
	reset_signals();
	reset_clock();
	reset_timers();
	forget_timers();
	reset_log();
}

// For use between runs with the module still loaded. Unlike reset(), it leaves out reset_net,
// reset_chrdevs and forget_timers, and clears only transmitted frames and a planned hook failure
// on the network side. Open device files make it abort.
void reset_keeping_module()
{
	if (module_refcount(&__this_module))
		die(printf_string("hk::reset_keeping_module: %u files of the "
				  "module's devices are still open\n",
				  module_refcount(&__this_module)));
	reset_transmitted();
	reset_hook_failure();
	reset_user_memory();
	reset_memory_plans();
	reset_signals();
	reset_clock();
	reset_timers();
	reset_log();
}

} // namespace hk
