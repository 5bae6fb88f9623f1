// SPDX-License-Identifier: GPL-2.0
//
// kmalloc and vmalloc over the C library, with every block tracked so that
// tests can count them, make them fail and catch bad frees.
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <unordered_map>

#include "internal.h"

#include <linux/mm.h>
#include <linux/slab.h>
#include <linux/vmalloc.h>
#include <linux/string.h>
#include <linux/printk.h>

namespace hk::detail {

namespace {

// Serves kernel-style allocations from the C library while recording the size and kind of each
// live block. An allocation checks the calling context, consults the failure plan, fills the new
// memory and then calls track. A free must first get past untrack, and a pointer that is unknown
// or of another kind ends in bad_free, which aborts. The table, the counters and the failure plan
// sit in one Memory object behind one mutex, shared by all threads.
struct Block {
	size_t size;
	BlockKind kind;
};

struct Memory {
	std::mutex m;
	std::unordered_map<const void *, Block> blocks;
	uint64_t made = 0; // every tracked allocation, for benchmarks
	unsigned skip = 0;
	unsigned fail = 0;
};

Memory &mem()
{
	static auto *m = new Memory;
	return *m;
}

// Fresh kmalloc and vmalloc memory is not cleared: make that visible.
constexpr int kUninitialisedByte = 0x5a;

const char *kind_name(BlockKind k)
{
	switch (k) {
	case BlockKind::kmalloc:
		return "kmalloc";
	case BlockKind::vmalloc:
		return "vmalloc";
	case BlockKind::skb:
		return "an skb";
	}
	return "?";
}

} // namespace

// Each call uses up one step of the plan. After fail_allocations(2, 1) the first two calls return
// false, the third returns true and later ones return false again. With fail at 0, skip is not
// counted down.
bool take_failure()
{
	Memory &m = mem();
	std::lock_guard<std::mutex> g(m.m);
	if (m.fail == 0)
		return false;
	if (m.skip > 0) {
		m.skip--;
		return false;
	}
	m.fail--;
	return true;
}

void track(const void *p, size_t size, BlockKind kind)
{
	Memory &m = mem();
	std::lock_guard<std::mutex> g(m.m);
	m.blocks[p] = Block{size, kind};
	m.made++;
}

bool untrack(const void *p, BlockKind kind)
{
	Memory &m = mem();
	std::lock_guard<std::mutex> g(m.m);
	auto it = m.blocks.find(p);
	// A block of the wrong kind stays in the table, so bad_free can still look up where it came
	// from.
	if (it == m.blocks.end() || it->second.kind != kind)
		return false;
	m.blocks.erase(it);
	return true;
}

static size_t block_size(const void *p)
{
	Memory &m = mem();
	std::lock_guard<std::mutex> g(m.m);
	auto it = m.blocks.find(p);
	return it == m.blocks.end() ? 0 : it->second.size;
}

// Does not return, as both paths end in die; callers rely on this to avoid releasing the pointer
// afterwards.
static void bad_free(const char *fn, const void *p, BlockKind expected)
{
	BlockKind actual;
	bool known = false;
	{
		Memory &m = mem();
		std::lock_guard<std::mutex> g(m.m);
		auto it = m.blocks.find(p);
		if (it != m.blocks.end()) {
			known = true;
			actual = it->second.kind;
		}
	}
	if (known)
		die(printf_string("BUG: %s(%p): the block came from %s, not %s\n",
				  fn, p, kind_name(actual),
				  kind_name(expected)));
	die(printf_string("BUG: %s(%p): not a live %s block (double free or "
			  "a foreign address)\n",
			  fn, p, kind_name(expected)));
}

// 0 means no override: totalram_pages then asks the host.
std::atomic<uint64_t> total_ram_setting{0};

void reset_memory_plans()
{
	// Live blocks and the running total are left alone, so memory held across a reset is still
	// counted and can still be freed.
	Memory &m = mem();
	std::lock_guard<std::mutex> g(m.m);
	m.skip = 0;
	m.fail = 0;
	total_ram_setting = 0;
}

} // namespace hk::detail

using namespace hk::detail;

extern "C" {

void *hk_kmalloc_at(size_t size, gfp_t flags, const char *file, int line)
{
	// Comes first so that a blocking request in atomic context is caught even when the size is 0
	// or a failure is planned. The two size checks below return before take_failure and so use up
	// no step of the plan.
	if (gfpflags_allow_blocking(flags))
		check_might_sleep(file, line);
	if (size == 0)
		return ZERO_SIZE_PTR;
	if (size > KMALLOC_MAX_SIZE)
		return NULL;
	if (take_failure())
		return NULL;
	void *p = malloc(size);
	if (!p)
		return NULL;
	memset(p, (flags & __GFP_ZERO) ? 0 : kUninitialisedByte, size);
	track(p, size, BlockKind::kmalloc);
	return p;
}

void *(__kmalloc)(size_t size, gfp_t flags)
{
	return hk_kmalloc_at(size, flags, __FILE__, __LINE__);
}

void kfree(const void *objp)
{
	if (ZERO_OR_NULL_PTR(objp))
		return;
	// The record must go before the memory does: once free() returns, another thread may be given
	// the same address and track it, and a late untrack would erase that new entry.
	if (!untrack(objp, BlockKind::kmalloc))
		bad_free("kfree", objp, BlockKind::kmalloc);
	free(const_cast<void *>(objp));
}

void kfree_sensitive(const void *objp)
{
	if (ZERO_OR_NULL_PTR(objp))
		return;
	// An unknown pointer gives 0, so nothing is written through it and kfree reports it.
	size_t n = block_size(objp);
	if (n)
		memset(const_cast<void *>(objp), 0, n);
	kfree(objp);
}

size_t ksize(const void *objp)
{
	if (ZERO_OR_NULL_PTR(objp))
		return 0;
	return block_size(objp);
}

void *krealloc(const void *objp, size_t new_size, gfp_t flags)
{
	if (new_size == 0) {
		kfree(objp);
		return ZERO_SIZE_PTR;
	}
	// Always moves to a new block. If that fails, the old one is untouched and still belongs to
	// the caller. Going from 100 to 40 bytes copies 40; when growing, the tail keeps the fill
	// chosen by flags.
	void *p = hk_kmalloc_at(new_size, flags, __FILE__, __LINE__);
	if (!p)
		return NULL;
	if (!ZERO_OR_NULL_PTR(objp)) {
		size_t old = block_size(objp);
		memcpy(p, objp, old < new_size ? old : new_size);
		kfree(objp);
	}
	return p;
}

void *hk_vmalloc_at(unsigned long size, bool zero, const char *file, int line)
{
	check_might_sleep(file, line);
	// Unlike kmalloc, a size of 0 gives NULL here, not ZERO_SIZE_PTR.
	if (size == 0)
		return NULL;
	if (take_failure())
		return NULL;
	void *p = nullptr;
	if (posix_memalign(&p, 4096, size) != 0)
		return NULL;
	memset(p, zero ? 0 : kUninitialisedByte, size);
	track(p, size, BlockKind::vmalloc);
	return p;
}

void *(vmalloc)(unsigned long size)
{
	return hk_vmalloc_at(size, false, __FILE__, __LINE__);
}

void *(vzalloc)(unsigned long size)
{
	return hk_vmalloc_at(size, true, __FILE__, __LINE__);
}

void hk_vfree_at(const void *addr, const char *file, int line)
{
	check_might_sleep(file, line);
	if (!addr)
		return;
	if (!untrack(addr, BlockKind::vmalloc))
		bad_free("vfree", addr, BlockKind::vmalloc);
	// vmalloc_user areas are tracked as vmalloc too but are file mappings, so they must be
	// unmapped and never reach free().
	if (free_user_area(addr))
		return;
	free(const_cast<void *>(addr));
}

void (vfree)(const void *addr)
{
	hk_vfree_at(addr, __FILE__, __LINE__);
}

ssize_t strscpy(char *dest, const char *src, size_t count)
{
	if (count == 0)
		return -E2BIG;
	// With count 4, "abc" gives n = 3, copies 4 bytes including the terminator and returns 3;
	// "abcd" gives n = 4, stores "abc" and returns -E2BIG.
	size_t n = strnlen(src, count);
	if (n == count) {
		memcpy(dest, src, count - 1);
		dest[count - 1] = 0;
		return -E2BIG;
	}
	memcpy(dest, src, n + 1);
	return (ssize_t)n;
}

void *kmemdup(const void *src, size_t len, gfp_t gfp)
{
	void *p = hk_kmalloc_at(len, gfp, __FILE__, __LINE__);
	// A len of 0 yields ZERO_SIZE_PTR, which is not NULL but must not be written to.
	if (p && !ZERO_OR_NULL_PTR(p))
		memcpy(p, src, len);
	return p;
}

} // extern "C"

extern "C" unsigned long totalram_pages(void)
{
	uint64_t b = total_ram_setting.load();
	if (!b)
		b = (uint64_t)sysconf(_SC_PHYS_PAGES) * (uint64_t)sysconf(_SC_PAGESIZE);
	return (unsigned long)(b >> PAGE_SHIFT);
}

namespace hk {

void set_total_ram(uint64_t bytes)
{
	total_ram_setting = bytes;
}

void fail_allocations(unsigned skip, unsigned count)
{
	Memory &m = mem();
	std::lock_guard<std::mutex> g(m.m);
	// Replaces any plan still in progress.
	m.skip = skip;
	m.fail = count;
}

size_t live_allocations()
{
	Memory &m = mem();
	std::lock_guard<std::mutex> g(m.m);
	return m.blocks.size();
}

uint64_t allocations_made()
{
	Memory &m = mem();
	std::lock_guard<std::mutex> g(m.m);
	return m.made;
}

} // namespace hk
