// SPDX-License-Identifier: GPL-2.0
//
// User memory: regions handed out by hk::user_alloc, and the copies that
// reach them.  Every access is checked byte-exactly against the region
// registry, so a copy never faults the process: it stops at the first
// byte that is outside a region or protected against that access.
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <iterator>
#include <map>
#include <shared_mutex>
#include <vector>

#include "internal.h"

#include <linux/uaccess.h>
#include <linux/bug.h>

namespace hk::detail {

namespace {

// Keeps a registry of address ranges that count as user memory and carries out copies against it.
// region_of looks an address up, accessible counts the bytes that may be read or written from
// there, and just those are copied; the number left over is returned, as the kernel's copy
// functions do. Copies and clears share the registry lock and hold it to their end, while calls
// that add, change or drop a region take it alone, so no entry is dropped during a copy.
struct Protection {
	size_t off;
	size_t len;
	bool readable;
	bool writable;
};

struct Region {
	uint8_t *base;
	// The exact byte count asked for, not rounded to pages.
	size_t size;
	size_t map_len; // 0: lent by the program (user_lend), not ours
	std::vector<Protection> prots; // later entries override earlier ones
	bool mapping = false; // a device mapping (mm.cpp), unmapped there
};

struct UserMemory {
	std::shared_mutex m;
	std::map<uintptr_t, Region> regions; // by base address
};

UserMemory &um()
{
	static auto *u = new UserMemory;
	return *u;
}

size_t page_size()
{
	static const size_t p = (size_t)sysconf(_SC_PAGESIZE);
	return p;
}

// The region holding address a, if any.  Caller holds the lock.
Region *region_of(uintptr_t a)
{
	auto &r = um().regions;
	// The region before the first base above a is the one candidate. With base 0x1000 and size
	// 0x100, 0x10ff is found and 0x1100 is not; a region of size 0 holds no address.
	auto it = r.upper_bound(a);
	if (it == r.begin())
		return nullptr;
	--it;
	Region &reg = it->second;
	if (a - (uintptr_t)reg.base >= reg.size)
		return nullptr;
	return &reg;
}

// Number of bytes from `off` on (at most n) that allow the access.
size_t accessible(const Region &reg, size_t off, size_t n, bool write)
{
	size_t end = off + n;
	if (end > reg.size)
		end = reg.size;
	// Goes in steps within which no entry begins or ends. In a 100-byte region with bytes 10 to 29
	// read-only, a 50-byte write from 0 stops at 10, while a read steps through 10, 30 and 50 and
	// gets all 50.
	size_t pos = off;
	while (pos < end) {
		// The permission at pos and how far it stays the same.
		bool ok = true;
		size_t next = end;
		for (const Protection &p : reg.prots) {
			size_t pend = p.off + p.len;
			if (pos >= p.off && pos < pend) {
				ok = write ? p.writable : p.readable;
				if (pend < next)
					next = pend;
			} else if (p.off > pos && p.off < next) {
				next = p.off;
			}
		}
		if (!ok)
			break;
		pos = next;
	}
	return pos - off;
}

unsigned long copy_user(void *kernel, uintptr_t user, unsigned long n,
			bool to_user)
{
	std::shared_lock<std::shared_mutex> g(um().m);
	Region *reg = region_of(user);
	if (!reg)
		return n;
	size_t off = user - (uintptr_t)reg->base;
	size_t ok = accessible(*reg, off, n, to_user);
	if (to_user)
		memcpy(reg->base + off, kernel, ok);
	else
		memcpy(kernel, reg->base + off, ok);
	return n - ok;
}

// check_copy_size: the kernel refuses such lengths with a warning.
bool length_refused(unsigned long n, const char *file, int line)
{
	if (n <= 0x7FFFFFFFul)
		return false;
	// One warning for the whole run; later oversized lengths are refused in silence.
	static std::atomic<bool> warned{false};
	if (!warned.exchange(true))
		hk_warn(file, line);
	return true;
}

} // namespace

void reset_user_memory()
{
	UserMemory &u = um();
	std::unique_lock<std::shared_mutex> g(u.m);
	for (auto &e : u.regions)
		if (e.second.map_len && !e.second.mapping)
			munmap(e.second.base, e.second.map_len);
	// Lent memory and device mappings are forgotten but left mapped.
	u.regions.clear();
}

void add_user_mapping(void *p, size_t n, bool writable)
{
	UserMemory &u = um();
	std::unique_lock<std::shared_mutex> g(u.m);
	Region r{(uint8_t *)p, n, n, {Protection{0, n, true, writable}}};
	// Keeps user_free and reset_user_memory from unmapping it; the nonzero map_len makes
	// user_unlend refuse it too.
	r.mapping = true;
	u.regions[(uintptr_t)p] = std::move(r);
}

void remove_user_mapping(void *p)
{
	UserMemory &u = um();
	std::unique_lock<std::shared_mutex> g(u.m);
	u.regions.erase((uintptr_t)p);
}

} // namespace hk::detail

using namespace hk::detail;

extern "C" {

unsigned long hk_copy_from_user_at(void *to, const void __user *from,
				   unsigned long n, const char *file, int line)
{
	check_might_sleep(file, line);
	if (length_refused(n, file, line))
		return n;
	unsigned long left = copy_user(to, (uintptr_t)from, n, false);
	// The tail is zeroed so that the caller's buffer keeps no stale bytes: with n 8 and 3 left,
	// bytes 5 to 7 become 0.
	if (left)
		memset((uint8_t *)to + (n - left), 0, left);
	return left;
}

unsigned long hk_copy_to_user_at(void __user *to, const void *from,
				 unsigned long n, const char *file, int line)
{
	check_might_sleep(file, line);
	if (length_refused(n, file, line))
		return n;
	return copy_user(const_cast<void *>(from), (uintptr_t)to, n, true);
}

unsigned long(copy_from_user)(void *to, const void __user *from,
			      unsigned long n)
{
	return hk_copy_from_user_at(to, from, n, __FILE__, __LINE__);
}

unsigned long(copy_to_user)(void __user *to, const void *from,
			    unsigned long n)
{
	return hk_copy_to_user_at(to, from, n, __FILE__, __LINE__);
}

unsigned long clear_user(void __user *to, unsigned long n)
{
	check_might_sleep(__FILE__, __LINE__);
	std::shared_lock<std::shared_mutex> g(um().m);
	Region *reg = region_of((uintptr_t)to);
	if (!reg)
		return n;
	size_t off = (uintptr_t)to - (uintptr_t)reg->base;
	size_t ok = accessible(*reg, off, n, true);
	memset(reg->base + off, 0, ok);
	return n - ok;
}

} // extern "C"

namespace hk {

void *user_alloc(size_t n)
{
	size_t pg = page_size();
	// For n 5000 and 4096-byte pages, data is 8192 and map_len 12288, while the region's size
	// stays 5000. For n 0 there is just the guard page.
	size_t data = (n + pg - 1) / pg * pg;
	size_t map_len = data + pg; // one inaccessible guard page after
	void *p = mmap(nullptr, map_len, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS,
		       -1, 0);
	if (p == MAP_FAILED)
		die(printf_string("hk::user_alloc(%zu): out of memory\n", n));
	if (data && mprotect(p, data, PROT_READ | PROT_WRITE) != 0)
		die("hk::user_alloc: mprotect failed\n");
	UserMemory &u = um();
	std::unique_lock<std::shared_mutex> g(u.m);
	u.regions[(uintptr_t)p] = Region{(uint8_t *)p, n, map_len, {}};
	return p;
}

void user_protect(void *p, size_t n, bool readable, bool writable)
{
	UserMemory &u = um();
	std::unique_lock<std::shared_mutex> g(u.m);
	Region *reg = region_of((uintptr_t)p);
	// The address from user_alloc(0) lies in no region, so an empty range there is let through.
	if (!reg && n == 0)
		return;
	if (!reg || (uintptr_t)p - (uintptr_t)reg->base + n > reg->size)
		die(printf_string("hk::user_protect(%p, %zu): not inside one "
				  "user memory region\n",
				  p, n));
	// Changes the registry alone, not the pages' own protection, and goes last so that it
	// overrides earlier entries.
	reg->prots.push_back(Protection{(size_t)((uint8_t *)p - reg->base), n,
					readable, writable});
}

void user_free(void *p)
{
	if (!p)
		return;
	UserMemory &u = um();
	std::unique_lock<std::shared_mutex> g(u.m);
	auto it = u.regions.find((uintptr_t)p);
	if (it == u.regions.end() || !it->second.map_len || it->second.mapping)
		die(printf_string("hk::user_free(%p): not a user memory region\n",
				  p));
	munmap(it->second.base, it->second.map_len);
	u.regions.erase(it);
}

bool user_lend(void *p, size_t n)
{
	if (!p || n == 0)
		return false;
	uintptr_t a = (uintptr_t)p;
	// The range would wrap past the top of the address space.
	if (a + n < a)
		return false;
	UserMemory &u = um();
	std::unique_lock<std::shared_mutex> g(u.m);
	auto &r = u.regions;
	auto next = r.lower_bound(a);
	if (next != r.end() && next->first < a + n)
		return false;
	if (next != r.begin()) {
		auto prev = std::prev(next);
		// Both lengths count: map_len takes in the guard page, so nothing is lent inside it, and
		// size covers lent regions, whose map_len is 0.
		if (prev->first + prev->second.map_len > a ||
		    prev->first + prev->second.size > a)
			return false;
	}
	r.emplace(a, Region{(uint8_t *)p, n, 0, {}});
	return true;
}

void user_unlend(void *p)
{
	UserMemory &u = um();
	std::unique_lock<std::shared_mutex> g(u.m);
	auto it = u.regions.find((uintptr_t)p);
	if (it == u.regions.end() || it->second.map_len)
		die(printf_string("hk::user_unlend(%p): not lent memory\n", p));
	u.regions.erase(it);
}

} // namespace hk
