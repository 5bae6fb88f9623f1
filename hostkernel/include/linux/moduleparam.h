/* SPDX-License-Identifier: GPL-2.0 */
/*
 * hostkernel: module parameters.  module_param(name, type, perm) makes a
 * static variable of the module a parameter: hk::load_module("name=value")
 * sets it before the module's init runs, as insmod does, and
 * hk::set_module_param writes it while the module is loaded, as root
 * writing /sys/module/<module>/parameters/<name> would (only when perm
 * lets the owner write).  Types: bool, int, uint, ulong.
 */
#ifndef _HK_LINUX_MODULEPARAM_H
#define _HK_LINUX_MODULEPARAM_H

#include <linux/types.h>
#include <linux/compiler.h>

enum hk_param_type {
	HK_PARAM_bool,
	HK_PARAM_int,
	HK_PARAM_uint,
	HK_PARAM_ulong,
};

#define HK_PARAM_CTYPE_bool bool
#define HK_PARAM_CTYPE_int int
#define HK_PARAM_CTYPE_uint unsigned int
#define HK_PARAM_CTYPE_ulong unsigned long

struct hk_param {
	const char *name;
	enum hk_param_type type;
	void *arg;
	unsigned short perm;
};

/* Kept in the section "hk_params", which hostkernel walks. */
#define module_param(name, type, perm)                                         \
	_Static_assert(__builtin_types_compatible_p(__typeof__(name),          \
						    HK_PARAM_CTYPE_##type),    \
		       "module_param " #name ": not of type " #type);          \
	static const struct hk_param __hk_param_##name __attribute__((         \
		__used__, __section__("hk_params"),                            \
		__aligned__(sizeof(void *)))) = { #name, HK_PARAM_##type,      \
						  &(name), (perm) }

#define MODULE_PARM_DESC(_parm, desc)                                          \
	static const char __UNIQUE_ID(parmdesc)[] __attribute__((              \
		__used__, __section__("hk_modinfo"), __aligned__(1))) =        \
		"parm=" #_parm ":" desc

#endif /* _HK_LINUX_MODULEPARAM_H */
