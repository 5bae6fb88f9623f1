#pragma once

#include <cstdint>

// malloc, calloc and realloc calls of the process so far.
uint64_t bench_mallocs();
// False where they are not counted (sanitizer builds).
bool bench_mallocs_counted();
