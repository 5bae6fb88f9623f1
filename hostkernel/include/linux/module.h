/* SPDX-License-Identifier: GPL-2.0 */
/* hostkernel: the (single) loadable module of the process. */
#ifndef _HK_LINUX_MODULE_H
#define _HK_LINUX_MODULE_H

#include <linux/types.h>
#include <linux/compiler.h>
#include <linux/init.h>
#include <linux/kernel.h>
#include <linux/export.h>
#include <linux/moduleparam.h>

/* Declares the object that stands for the module and turns the MODULE_* macros into metadata
   strings. THIS_MODULE is the address of one shared object, so owner pointers set from it compare
   equal. The metadata macros go through MODULE_INFO to HK_MODINFO_ENTRY, so MODULE_LICENSE("GPL")
   stores "license=GPL", while MODULE_DEVICE_TABLE expands to nothing. */
#define MODULE_NAME_LEN 56

struct module {
	char name[MODULE_NAME_LEN];
	int hk_refcnt; /* files open on devices the module owns */
	int hk_state; /* 0 not loaded, 1 live, 2 coming, 3 going */
};

HK_EXTERN_C_BEGIN
extern struct module __this_module;
/* False means no reference was taken, so module_put is due only after a true result. */
bool try_module_get(struct module *module);
void module_put(struct module *module);
unsigned int module_refcount(struct module *module);
HK_EXTERN_C_END

#define THIS_MODULE (&__this_module)

#define MODULE_INFO(tag, info) HK_MODINFO_ENTRY(tag, info)
#define MODULE_LICENSE(_license) MODULE_INFO(license, _license)
#define MODULE_AUTHOR(_author) MODULE_INFO(author, _author)
#define MODULE_DESCRIPTION(_description) MODULE_INFO(description, _description)
#define MODULE_VERSION(_version) MODULE_INFO(version, _version)
#define MODULE_ALIAS(_alias) MODULE_INFO(alias, _alias)
#define MODULE_SOFTDEP(_softdep) MODULE_INFO(softdep, _softdep)
#define MODULE_FIRMWARE(_firmware) MODULE_INFO(firmware, _firmware)
#define MODULE_IMPORT_NS(ns) MODULE_INFO(import_ns, #ns)
#define MODULE_DEVICE_TABLE(type, name)

#endif /* _HK_LINUX_MODULE_H */
