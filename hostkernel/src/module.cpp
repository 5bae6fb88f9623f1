// SPDX-License-Identifier: GPL-2.0
//
// The module: its reference count, its metadata, loading and unloading.
// This file refers to the module's entry points, so a program that loads
// the module must link one.
#include <string.h>

#include "internal.h"

#include <linux/module.h>
#include <linux/printk.h>

extern "C" {
int hk_module_init(void);
void hk_module_exit(void);
// Bounds of the module's metadata section ("tag=value" strings).
extern const char __start_hk_modinfo[] __attribute__((weak));
extern const char __stop_hk_modinfo[] __attribute__((weak));
}

namespace hk::detail {

void check_module_chrdevs(struct module *mod); // chrdev.cpp

namespace {

std::mutex &module_mutex()
{
	static auto *m = new std::mutex;
	return *m;
}

std::string modinfo(const char *tag)
{
	if (!__start_hk_modinfo || !__stop_hk_modinfo)
		return {};
	size_t tl = strlen(tag);
	for (const char *p = __start_hk_modinfo; p < __stop_hk_modinfo;) {
		if (!*p) {
			p++;
			continue;
		}
		size_t n = strnlen(p, (size_t)(__stop_hk_modinfo - p));
		if (n > tl && strncmp(p, tag, tl) == 0 && p[tl] == '=')
			return std::string(p + tl + 1, n - tl - 1);
		p += n;
	}
	return {};
}

} // namespace

} // namespace hk::detail

using namespace hk::detail;

namespace hk {

int load_module()
{
	std::lock_guard<std::mutex> serial(module_mutex());
	int ret = module_begin_load(modinfo("name"));
	if (ret)
		return ret;
	ret = hk_module_init();
	if (ret > 0)
		printk(KERN_WARNING "%s: '%s'->init suspiciously returned %d, it "
				    "should follow 0/-E convention\n",
		       __func__, __this_module.name, ret);
	module_end_load(ret >= 0);
	return ret < 0 ? ret : 0;
}

int unload_module()
{
	std::lock_guard<std::mutex> serial(module_mutex());
	int ret = module_begin_unload();
	if (ret)
		return ret;
	hk_module_exit();
	check_module_chrdevs(&__this_module);
	module_end_unload();
	return 0;
}

std::string module_info(const char *tag)
{
	return modinfo(tag);
}

} // namespace hk
