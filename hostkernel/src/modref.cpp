// SPDX-License-Identifier: GPL-2.0
//
// The module object: state and reference count (files open on its devices).
#include "internal.h"

#include <linux/module.h>

namespace hk::detail {

namespace {

// Moves the module from unloaded through coming to live, and through going back to unloaded. The
// begin and end functions bracket a load or an unload, and the mutex is held for each transition
// but not between them, so the module's own init and exit code can call the functions here.
// References can be taken while the module is coming or live, and an unload is refused while one
// is held.
enum { kUnloaded = 0, kLive = 1, kComing = 2, kGoing = 3 };

std::mutex &ref_mutex()
{
	static auto *m = new std::mutex;
	return *m;
}

} // namespace

bool module_is_loaded()
{
	std::lock_guard<std::mutex> g(ref_mutex());
	return __this_module.hk_state != kUnloaded;
}

int module_begin_load(const std::string &name)
{
	std::lock_guard<std::mutex> g(ref_mutex());
	if (__this_module.hk_state != kUnloaded)
		return -EEXIST;
	__this_module.hk_state = kComing;
	snprintf(__this_module.name, sizeof(__this_module.name), "%s",
		 name.c_str());
	return 0;
}

void module_end_load(bool live)
{
	std::lock_guard<std::mutex> g(ref_mutex());
	// A failed init returns to unloaded, so loading can be tried again.
	__this_module.hk_state = live ? kLive : kUnloaded;
}

int module_begin_unload()
{
	std::lock_guard<std::mutex> g(ref_mutex());
	if (__this_module.hk_state != kLive)
		return -ENOENT;
	// Tested under the same lock that sets kGoing, so try_module_get cannot slip in a reference
	// between the two.
	if (__this_module.hk_refcnt > 0)
		return -EBUSY;
	__this_module.hk_state = kGoing;
	return 0;
}

void module_end_unload()
{
	std::lock_guard<std::mutex> g(ref_mutex());
	__this_module.hk_state = kUnloaded;
}

} // namespace hk::detail

using namespace hk::detail;

extern "C" {

struct module __this_module;

bool try_module_get(struct module *module)
{
	// No module means nothing to count: this succeeds, and module_put ignores null to match.
	if (!module)
		return true;
	std::lock_guard<std::mutex> g(ref_mutex());
	if (module->hk_state != kLive && module->hk_state != kComing)
		return false;
	module->hk_refcnt++;
	return true;
}

void module_put(struct module *module)
{
	if (!module)
		return;
	std::lock_guard<std::mutex> g(ref_mutex());
	if (module->hk_refcnt <= 0)
		die("BUG: module_put without a reference\n");
	module->hk_refcnt--;
}

unsigned int module_refcount(struct module *module)
{
	std::lock_guard<std::mutex> g(ref_mutex());
	return (unsigned int)module->hk_refcnt;
}

} // extern "C"

namespace hk {

bool module_loaded()
{
	return module_is_loaded();
}

} // namespace hk
