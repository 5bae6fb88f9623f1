// Sanitizer defaults of the libFuzzer targets (ASAN_OPTIONS in the
// environment still overrides them).  Allocation and free stacks of five
// frames reach from the allocator through OsMalloc to the module's caller;
// the full depth of the default (30) is a good part of every allocation,
// and a crash case replayed with ASAN_OPTIONS=malloc_context_size=30 shows
// it.  A 16 MiB quarantine keeps the memory of the last several inputs
// poisoned (a start allocates at most 2 MiB of pool) without the cache
// misses of the default 256 MiB.  Fresh malloc memory is not filled:
// hostkernel fills kmalloc and vmalloc blocks itself, and the targets'
// own buffers are initialised.
extern "C" const char *__asan_default_options()
{
	return "malloc_context_size=5:quarantine_size_mb=16:max_malloc_fill_size=0";
}
