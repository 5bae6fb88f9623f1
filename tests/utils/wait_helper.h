// A reader's wait on an ImageDeque, written in C the way the read path
// waits: over the kernel's wait_event_interruptible_timeout.
#pragma once

#include "qel_utils.h"

#ifdef __cplusplus
extern "C" {
#endif

// Waits up to timeout_ms for deque_pop_front(d) to yield a buffer, which is
// stored in *out (none when the wait ended without one).  Every test of the
// condition adds 1 to *tries.  Returns what the wait macro returned: the
// jiffies left (at least 1) once a buffer was taken, 0 on time-out, or
// -ERESTARTSYS when interrupted.
long utils_wait_pop(ImageDeque *d, unsigned int timeout_ms, ImageBuffer **out,
		    unsigned int *tries);

// Whether some task is on d's wait queue right now.
int utils_has_waiter(ImageDeque *d);

#ifdef __cplusplus
}
#endif
