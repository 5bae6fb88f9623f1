// The module linked into this program over hostkernel as a libzqgev back end.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "zqgev/zqgev.h"

namespace zqgev {

// Loads the module (hk::load_module) when created and unloads it when the
// last in-process back end goes away; opens the node (120, minor).  Records
// and read buffers are hostkernel user memory.  Closing it stops the slot
// numbered like its minor, as closing a real node does.
std::unique_ptr<Backend> open_in_process(unsigned minor = 0);
// The same module, lending its blocks as a device node does: through the
// node's borrow and give-back commands and its read-only mapping of the
// pool (hostkernel's mmap), so that a stop waits for no frame.
std::unique_ptr<Backend> open_in_process_node(unsigned minor = 0);

// The module's kernel log lines since the last call ("<level>text").
std::vector<std::string> take_kernel_log();

} // namespace zqgev
