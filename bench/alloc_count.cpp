// Counts the C library allocations of the whole process (module, hostkernel,
// client, bench), so a benchmark can tell allocations per packet.  Not under
// the sanitizers, which bring their own allocator.
#include "alloc_count.h"

#include <atomic>
#include <cstddef>

namespace {
std::atomic<uint64_t> g_mallocs{0};
}

uint64_t bench_mallocs()
{
	return g_mallocs.load(std::memory_order_relaxed);
}

#if defined(__SANITIZE_ADDRESS__)
bool bench_mallocs_counted()
{
	return false;
}
#else
bool bench_mallocs_counted()
{
	return true;
}

extern "C" {
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);

void *malloc(size_t n)
{
	g_mallocs.fetch_add(1, std::memory_order_relaxed);
	return __libc_malloc(n);
}

void *calloc(size_t n, size_t m)
{
	g_mallocs.fetch_add(1, std::memory_order_relaxed);
	return __libc_calloc(n, m);
}

void *realloc(void *p, size_t n)
{
	g_mallocs.fetch_add(1, std::memory_order_relaxed);
	return __libc_realloc(p, n);
}
}
#endif
