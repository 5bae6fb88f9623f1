// SPDX-License-Identifier: GPL-2.0
//
// The module: its reference count, its metadata, loading and unloading.
// This file refers to the module's entry points, so a program that loads
// the module must link one.
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <vector>

#include "internal.h"

#include <linux/module.h>
#include <linux/printk.h>

extern "C" {
int hk_module_init(void);
void hk_module_exit(void);
// Bounds of the module's metadata section ("tag=value" strings).
extern const char __start_hk_modinfo[] __attribute__((weak));
extern const char __stop_hk_modinfo[] __attribute__((weak));
// Bounds of the module's parameters (module_param).
extern const struct hk_param __start_hk_params[] __attribute__((weak));
extern const struct hk_param __stop_hk_params[] __attribute__((weak));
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

const struct hk_param *find_param(const char *name)
{
	if (!__start_hk_params || !__stop_hk_params)
		return nullptr;
	for (const struct hk_param *p = __start_hk_params; p < __stop_hk_params; p++)
		if (strcmp(p->name, name) == 0)
			return p;
	return nullptr;
}

size_t param_size(const struct hk_param *p)
{
	switch (p->type) {
	case HK_PARAM_bool:
		return sizeof(bool);
	case HK_PARAM_int:
		return sizeof(int);
	case HK_PARAM_uint:
		return sizeof(unsigned int);
	case HK_PARAM_ulong:
		return sizeof(unsigned long);
	}
	return 0;
}

// The values the module was built with, taken before the first load sets
// any: each load starts from them, as insmod starts from a fresh image.
std::map<const struct hk_param *, std::vector<uint8_t>> &built_values()
{
	static auto *m = [] {
		auto *v = new std::map<const struct hk_param *, std::vector<uint8_t>>;
		if (__start_hk_params && __stop_hk_params)
			for (const struct hk_param *p = __start_hk_params;
			     p < __stop_hk_params; p++) {
				const auto *b = static_cast<const uint8_t *>(p->arg);
				(*v)[p] = std::vector<uint8_t>(b, b + param_size(p));
			}
		return v;
	}();
	return *m;
}

// The kernel's kstrto* and kstrtobool: the whole text, base 0 for numbers.
// Stored with a relaxed atomic store: the module reads with READ_ONCE.
int param_set(const struct hk_param *p, const std::string &text)
{
	const char *s = text.c_str();
	char *end = nullptr;
	errno = 0;
	switch (p->type) {
	case HK_PARAM_bool: {
		bool v;
		if (text == "1" || text == "y" || text == "Y" || text == "on")
			v = true;
		else if (text == "0" || text == "n" || text == "N" || text == "off")
			v = false;
		else
			return -EINVAL;
		__atomic_store_n(static_cast<bool *>(p->arg), v, __ATOMIC_RELAXED);
		return 0;
	}
	case HK_PARAM_int: {
		long long v = strtoll(s, &end, 0);
		if (text.empty() || *end || errno || v < INT32_MIN || v > INT32_MAX)
			return -EINVAL;
		__atomic_store_n(static_cast<int *>(p->arg), (int)v, __ATOMIC_RELAXED);
		return 0;
	}
	case HK_PARAM_uint:
	case HK_PARAM_ulong: {
		if (text.empty() || text[0] == '-')
			return -EINVAL;
		unsigned long long v = strtoull(s, &end, 0);
		if (*end || errno)
			return -EINVAL;
		if (p->type == HK_PARAM_uint) {
			if (v > UINT32_MAX)
				return -EINVAL;
			__atomic_store_n(static_cast<unsigned int *>(p->arg),
					 (unsigned int)v, __ATOMIC_RELAXED);
		} else {
			__atomic_store_n(static_cast<unsigned long *>(p->arg),
					 (unsigned long)v, __ATOMIC_RELAXED);
		}
		return 0;
	}
	}
	return -EINVAL;
}

// insmod's arguments: "name=value" words; an unknown name is ignored with
// a warning, a bad value fails the load before init runs.
int apply_load_params(const char *params)
{
	for (auto &[p, bytes] : built_values())
		memcpy(p->arg, bytes.data(), bytes.size());
	std::string all = params ? params : "";
	size_t pos = 0;
	while (pos < all.size()) {
		size_t end = all.find(' ', pos);
		if (end == std::string::npos)
			end = all.size();
		std::string word = all.substr(pos, end - pos);
		pos = end + 1;
		if (word.empty())
			continue;
		size_t eq = word.find('=');
		std::string name = word.substr(0, eq);
		const struct hk_param *p = find_param(name.c_str());
		if (!p) {
			printk(KERN_WARNING "%s: unknown parameter '%s' ignored\n",
			       __this_module.name, name.c_str());
			continue;
		}
		// A bool given without a value is set.
		const bool bare = eq == std::string::npos;
		const std::string value = !bare ? word.substr(eq + 1)
				       : p->type == HK_PARAM_bool ? std::string(1, '1')
								   : std::string();
		if (param_set(p, value)) {
			printk(KERN_ERR "%s: '%s' invalid for parameter '%s'\n",
			       __this_module.name, value.c_str(), name.c_str());
			return -EINVAL;
		}
	}
	return 0;
}

} // namespace

} // namespace hk::detail

using namespace hk::detail;

namespace hk {

int load_module(const char *params)
{
	std::lock_guard<std::mutex> serial(module_mutex());
	int ret = module_begin_load(modinfo("name"));
	if (ret)
		return ret;
	ret = apply_load_params(params);
	if (ret) {
		module_end_load(false);
		return ret;
	}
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

int set_module_param(const char *name, const char *value)
{
	std::lock_guard<std::mutex> serial(module_mutex());
	const struct hk_param *p = find_param(name);
	if (!p || !module_is_loaded())
		return -ENOENT;
	if (!(p->perm & 0200))
		return -EACCES;
	// The sysfs file takes the line as written.
	std::string v = value;
	if (!v.empty() && v.back() == '\n')
		v.pop_back();
	return param_set(p, v);
}

std::string module_param_value(const char *name)
{
	const struct hk_param *p = find_param(name);
	if (!p)
		return {};
	switch (p->type) {
	case HK_PARAM_bool:
		return __atomic_load_n(static_cast<bool *>(p->arg), __ATOMIC_RELAXED) ? "Y" : "N";
	case HK_PARAM_int:
		return std::to_string(__atomic_load_n(static_cast<int *>(p->arg), __ATOMIC_RELAXED));
	case HK_PARAM_uint:
		return std::to_string(
			__atomic_load_n(static_cast<unsigned int *>(p->arg), __ATOMIC_RELAXED));
	case HK_PARAM_ulong:
		return std::to_string(
			__atomic_load_n(static_cast<unsigned long *>(p->arg), __ATOMIC_RELAXED));
	}
	return {};
}

} // namespace hk
