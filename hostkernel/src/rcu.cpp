// SPDX-License-Identifier: GPL-2.0
//
// Read-side critical sections and grace periods: what netfilter needs so
// that no hook call is running once unregistering has returned.
#include <vector>

#include "internal.h"

#include <linux/rcupdate.h>

namespace hk::detail {

namespace {

struct Readers {
	std::mutex m;
	std::vector<std::atomic<unsigned long> *> cpus;
};

Readers &readers()
{
	static auto *r = new Readers;
	return *r;
}

thread_local std::atomic<unsigned long> *tl_seq;
thread_local int tl_nesting;

std::atomic<unsigned long> *my_seq()
{
	if (!tl_seq) {
		// Never freed: a grace period may look at it after the
		// thread has gone (it then reads even, i.e. outside).
		tl_seq = new std::atomic<unsigned long>(0);
		Readers &r = readers();
		std::lock_guard<std::mutex> g(r.m);
		r.cpus.push_back(tl_seq);
	}
	return tl_seq;
}

} // namespace

void rcu_enter()
{
	if (tl_nesting++ == 0)
		my_seq()->fetch_add(1, std::memory_order_seq_cst);
}

void rcu_exit()
{
	if (tl_nesting <= 0)
		die("BUG: rcu_read_unlock without rcu_read_lock\n");
	// Only this CPU writes its counter: leaving needs no read-modify-write,
	// only that the section's reads come before it (release), which the
	// grace period's load then sees.  Entering stays a full barrier: the
	// counter must be visible before the section reads anything.
	if (--tl_nesting == 0) {
		std::atomic<unsigned long> *c = tl_seq;
		c->store(c->load(std::memory_order_relaxed) + 1,
			 std::memory_order_release);
	}
}

void synchronize()
{
	if (tl_nesting > 0)
		die("BUG: synchronize_rcu called inside an RCU read-side "
		    "critical section\n");
	std::vector<std::pair<std::atomic<unsigned long> *, unsigned long>>
		inside;
	{
		Readers &r = readers();
		std::lock_guard<std::mutex> g(r.m);
		for (auto *c : r.cpus) {
			unsigned long v = c->load(std::memory_order_seq_cst);
			if (v & 1)
				inside.emplace_back(c, v);
		}
	}
	// Readers that entered before now leave their section in finite
	// time; later ones see the updated data.
	for (auto &[c, v] : inside)
		while (c->load(std::memory_order_seq_cst) == v)
			std::this_thread::yield();
}

} // namespace hk::detail

using namespace hk::detail;

extern "C" {

void __rcu_read_lock(void)
{
	rcu_enter();
}

void __rcu_read_unlock(void)
{
	rcu_exit();
}

void synchronize_rcu(void)
{
	check_might_sleep(__FILE__, __LINE__);
	synchronize();
}

void synchronize_net(void)
{
	synchronize_rcu();
}

} // extern "C"
