// SPDX-License-Identifier: GPL-2.0
//
// hostkernel harness: drives the module linked into this program as a test,
// a client and a network would.  Standard headers only; the kernel's own
// headers are for the module's C units.
//
// Threads: every thread that calls into hostkernel is a CPU of its own with
// its own task (`current`), preempt count and interrupt state.  A thread
// starts in process context, in the initial network namespace.
#ifndef HOSTKERNEL_HARNESS_H
#define HOSTKERNEL_HARNESS_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <thread>
#include <vector>

struct sk_buff;
struct net_device;

namespace hk {

struct File;
struct Net;
struct NetDevice;

// ---- Module --------------------------------------------------------------

// Runs the module's init (module_init) in process context on the calling
// thread and returns its result.  -EEXIST when it is already loaded.
// params are insmod's arguments ("name=value ..."): every parameter
// (module_param) starts from the value the module was built with, then
// takes its argument; an unknown name is ignored with a warning, a value
// its type cannot take fails the load with -EINVAL before init runs.
int load_module(const char *params = nullptr);
// Runs the module's exit.  -EBUSY, and nothing happens, while a file of a
// device whose file_operations the module owns is open; -ENOENT when the
// module is not loaded.
int unload_module();
bool module_loaded();
// Module metadata by tag ("description", "license", "author", "name", ...);
// empty when the module has no such entry.
std::string module_info(const char *tag);
// Root writes value to /sys/module/<module>/parameters/<name>: 0, -ENOENT
// (no such parameter, or the module is not loaded), -EACCES (its
// permissions give the owner no write), -EINVAL (the type cannot take it).
int set_module_param(const char *name, const char *value);
// The parameter's value as its sysfs file shows it (without the line end);
// empty for no such parameter.
std::string module_param_value(const char *name);

// ---- Character devices ---------------------------------------------------

// Opens the node (major, minor) in process context.  nullptr when no driver
// holds that number or the driver's open failed; *error (if given) receives
// the kernel's error code (-ENXIO for no driver).
File *open(unsigned major, unsigned minor, int *error = nullptr);
// A second reference to the same open file: close it separately.
File *dup(File *file);
// Results as the handler gave them (negative errno values as they are).
// An ioctl without a handler gives -ENOTTY; a read without one -EINVAL.
long ioctl(File *file, unsigned int cmd, void *arg);
long ioctl(File *file, unsigned int cmd, unsigned long arg);
// Reads at position pos (the handler's *ppos starts there), as pread.
long read(File *file, void *buf, size_t count, long long pos = 0);
long write(File *file, const void *buf, size_t count, long long pos = 0);
// Drops one reference; the driver's release runs when the last one goes.
void close(File *file);

// Another driver takes all minors of `major` (-EBUSY if any is taken) or
// gives them back.  Opening its nodes fails with -ENXIO.
int hold_chrdev(unsigned major);
void release_chrdev(unsigned major);

// ---- User memory ---------------------------------------------------------

// Exactly n bytes of zero-filled user memory, readable and writable,
// followed by an inaccessible guard gap.  copy_from_user/copy_to_user reach
// only such memory.
void *user_alloc(size_t n);
// Changes the access of bytes [p, p + n) of one region.
void user_protect(void *p, size_t n, bool readable, bool writable);
void user_free(void *p);
// Ordinary memory of the program [p, p + n) counts as user memory until
// user_unlend(p): reads of a device can land in a caller's own buffer.
// False (and nothing lent) when the range is empty or overlaps a region.
bool user_lend(void *p, size_t n);
void user_unlend(void *p);

// ---- Mappings ------------------------------------------------------------

// mmap(2) of an open file: len bytes (rounded up to 4 KiB pages) from the
// byte offset (a multiple of 4096), readable, writable when asked, shared
// or private.  The checks of mmap(2) come first (-EINVAL, -EACCES, -ENODEV
// without a handler); then the driver's mmap runs in process context and
// its error is the result.  The mapping holds a reference to the file, so
// the driver's release runs only once it is unmapped too.  The program
// reads the mapping directly, and it counts as user memory with the
// mapping's access.  nullptr on failure, *error (if given) the errno.
void *mmap_file(File *file, size_t len, bool writable, bool shared,
	   uint64_t offset, int *error = nullptr);
// munmap(2) of a whole mapping from mmap_file(): the driver's vm close runs,
// then the mapping's file reference goes.
void munmap_file(void *addr);
// mprotect(2) of a whole mapping: 0, or -EACCES when it may not become
// writable (VM_MAYWRITE cleared), or the error of the driver's vm
// mprotect.
int mprotect_file(void *addr, bool writable);
// Mappings that mmap_file made and munmap_file has not removed.
size_t mappings();

// ---- Network -------------------------------------------------------------

// A new network namespace (lives until reset()).
Net *new_net();
// The namespace of the calling thread's task; nullptr is the initial one.
void set_current_net(Net *net);
Net *current_net();
// A device with a MAC address and a primary IPv4 address (network order)
// in `net` (nullptr: the initial namespace).  Devices start up.
NetDevice *add_device(const char *name, const uint8_t mac[6],
		      uint32_t ipv4_network_order, Net *net = nullptr);
void set_device_up(NetDevice *dev, bool up);
// The kernel's view of the device (skb->dev of its packets).
struct net_device *netdev(NetDevice *dev);

// An Ethernet frame arrives on dev.  Frames that IPv4 reception drops
// (not IPv4, bad header, bad checksum, bad total length, addressed to
// another host's MAC) and frames on a device that is down reach no hook.
// Otherwise the padding is trimmed and the IPv4 PRE_ROUTING hooks of the
// device's namespace run in priority order, in softirq context on the
// calling thread.  The socket buffer is non-linear after linear_len bytes
// of the IPv4 datagram (the IPv4 header itself is always linear).  NF_DROP
// ends the chain; the buffer is freed after the chain, except after
// NF_STOLEN, which leaves it to the hook.  Result: the final verdict;
// NF_ACCEPT (1) when no hook took the packet (also for frames that reached
// no hook).  Set HK_PRINTK=1 in the environment to see printk on stderr.
unsigned receive(NetDevice *dev, const void *frame, size_t len,
		 size_t linear_len = SIZE_MAX);
// As receive(), with no copy and no allocation: the socket buffer is
// linear and points into `frame` itself (a packet ring's slot, which hooks
// may write to) while the hooks run, and is gone when this returns.  The
// IPv4 header (frame + 14) must be 4-byte aligned, as in a packet ring;
// other frames are received as receive() does, with a copy.  A hook
// that keeps it (NF_STOLEN, or a reference of its own) is a bug that ends
// the program.
unsigned receive_in_place(NetDevice *dev, void *frame, size_t len);
// The socket buffer a hook would see for that frame, or nullptr where
// reception would drop it.  Free it with free_skb.
struct sk_buff *build_rx_skb(NetDevice *dev, const void *frame, size_t len,
			     size_t linear_len = SIZE_MAX);
void free_skb(struct sk_buff *skb);
// As receive and build_rx_skb, with the non-linear part cut into page
// fragments of frag_len bytes each (the last one shorter), as a driver
// that receives into pages, or GRO, hands a packet up.  At most
// MAX_SKB_FRAGS (17) fragments.
unsigned receive_paged(NetDevice *dev, const void *frame, size_t len,
		       size_t linear_len, size_t frag_len);
struct sk_buff *build_rx_skb_paged(NetDevice *dev, const void *frame,
				   size_t len, size_t linear_len,
				   size_t frag_len);

// Frames given to dev_queue_xmit on dev since the last call, oldest first.
std::vector<std::vector<uint8_t>> take_transmitted(NetDevice *dev);

// From now on dev_queue_xmit on dev adds 1 to the eventfd `eventfd` after
// queueing each frame, so a reader can wait for frames instead of polling;
// -1 ends that: once it returns, no transmit writes to the old descriptor,
// which stays the caller's.
void notify_transmit(NetDevice *dev, int eventfd);

// The next nf_register_net_hook fails with err (a negative errno value).
void fail_next_hook_registration(int err);

// ---- Kernel log ----------------------------------------------------------

struct LogLine {
	int level; // 0..7 from the message's level prefix; -1 without one
	std::string text; // as formatted, prefix removed, line end kept
};
// The printk lines since the last call.  Each printk is one entry.
std::vector<LogLine> take_log();

// ---- Memory --------------------------------------------------------------

// After `skip` more successful allocations (kmalloc, vmalloc, alloc_skb and
// the one inside __pskb_pull_tail), the next `count` fail.
void fail_allocations(unsigned skip, unsigned count = 1);
// kmalloc and vmalloc blocks and socket buffers not yet freed.
size_t live_allocations();
// The RAM that totalram_pages() reports, in bytes (rounded down to pages);
// 0: the host's own.  reset() sets it back to 0.
void set_total_ram(uint64_t bytes);
// kmalloc, vmalloc and socket-buffer allocations made since the program
// started, freed or not (reset() keeps the count).
uint64_t allocations_made();

// ---- Time and signals ----------------------------------------------------

// The wall clock that ktime_get_real_ts64 reads: from now on it advances
// with real time from (sec, nsec).  Default: the host's real-time clock.
void set_real_time(int64_t sec, long nsec);
unsigned long jiffies_now();
// Moves jiffies and the monotonic clocks (ktime_get*) n ticks forward.
// Timers that become due run before this returns, unless they are held
// back (set_timers_manual).
void advance_jiffies(unsigned long n);

// Kernel timers run by themselves on hostkernel's timer CPU, in softirq
// context, when they are due.  Held back (manual), none runs until
// run_timers(), which runs every due one on the calling thread, in softirq
// context, and returns how many; and the monotonic clocks (ktime_get*)
// stand still but for advance_jiffies, so that what a test sees does not
// depend on how fast it runs (jiffies, and with them the time-outs of
// waits, go on).  reset() and reset_keeping_module() let them run by
// themselves again.
void set_timers_manual(bool manual);
unsigned run_timers();

// The interruptible wait that thread is in (wait_event_interruptible*,
// mutex_lock_interruptible, schedule_timeout_interruptible), or its next
// one, ends as if a signal had arrived.  One-shot: the wait it ends
// consumes it.
void interrupt(std::thread::id thread);

// Whether that thread sleeps now: in a wait (a wait queue, a mutex, a timed
// sleep) until it is woken or its time is up.  Tests wait for this before
// they do what should end the wait.
bool sleeping(std::thread::id thread);

// ---- Execution context ---------------------------------------------------

// While one of these lives, the calling thread runs in that context.
class SoftirqScope {
public:
	SoftirqScope();
	~SoftirqScope();
	SoftirqScope(const SoftirqScope &) = delete;
	SoftirqScope &operator=(const SoftirqScope &) = delete;
};

// Hard interrupt context, local interrupts disabled.
class HardirqScope {
public:
	HardirqScope();
	~HardirqScope();
	HardirqScope(const HardirqScope &) = delete;
	HardirqScope &operator=(const HardirqScope &) = delete;

private:
	unsigned long flags_;
};

// ---- Fixtures ------------------------------------------------------------

// Back to a clean state: no devices, namespaces, hooks, character devices,
// user memory, log, failure plans, pending signals or clock setting.
// Aborts with a message while the module is loaded.
void reset();

// Between the runs of a program that keeps the module loaded (the fuzz
// targets): back to a clean state as reset() gives it, except that the
// module, the devices and namespaces, and the hooks and character devices
// registered stay.  User memory, the log, failure plans (allocations and
// hook registration), pending signals, the clock setting and the frames
// transmitted and not yet taken go.  Aborts with a message while a file
// of a device the module owns is open.
void reset_keeping_module();

} // namespace hk

#endif // HOSTKERNEL_HARNESS_H
