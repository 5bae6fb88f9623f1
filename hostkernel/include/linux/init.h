/* SPDX-License-Identifier: GPL-2.0 */
#ifndef _HK_LINUX_INIT_H
#define _HK_LINUX_INIT_H

#include <linux/compiler.h>

typedef int (*initcall_t)(void);
typedef void (*exitcall_t)(void);

#ifdef __cplusplus
#define HK_ENTRY_LINKAGE extern "C"
#else
#define HK_ENTRY_LINKAGE
#endif

/*
 * The module's init and exit become the strong entry points that the
 * harness calls (hk::load_module, hk::unload_module).  The module's name,
 * as kbuild would record it from KBUILD_MODNAME, goes with them.
 */
#define module_init(initfn)                                                    \
	static inline initcall_t __maybe_unused __inittest(void)               \
	{                                                                      \
		return initfn;                                                 \
	}                                                                      \
	HK_ENTRY_LINKAGE int hk_module_init(void);                             \
	HK_ENTRY_LINKAGE int hk_module_init(void)                              \
	{                                                                      \
		return initfn();                                               \
	}                                                                      \
	HK_MODINFO_ENTRY(name, KBUILD_MODNAME)

#define module_exit(exitfn)                                                    \
	static inline exitcall_t __maybe_unused __exittest(void)               \
	{                                                                      \
		return exitfn;                                                 \
	}                                                                      \
	HK_ENTRY_LINKAGE void hk_module_exit(void);                            \
	HK_ENTRY_LINKAGE void hk_module_exit(void)                             \
	{                                                                      \
		exitfn();                                                      \
	}

/* Module metadata: "tag=value" strings in their own section, as .modinfo. */
#define HK_MODINFO_ENTRY(tag, info)                                            \
	static const char __UNIQUE_ID(tag)[] __attribute__((                   \
		__used__, __section__("hk_modinfo"), __aligned__(1))) =        \
		#tag "=" info

#ifndef KBUILD_MODNAME
#define KBUILD_MODNAME "zqgevmodule"
#endif

#endif /* _HK_LINUX_INIT_H */
