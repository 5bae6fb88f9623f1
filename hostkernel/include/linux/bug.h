/* SPDX-License-Identifier: GPL-2.0 */
/* hostkernel: fatal traps and warnings. */
#ifndef _HK_LINUX_BUG_H
#define _HK_LINUX_BUG_H

#include <linux/types.h>
#include <linux/compiler.h>
#include <linux/printk.h>

/* Reports broken assumptions, either fatally or as a warning after which the code carries on. BUG
   and BUG_ON end in hk_bug, which is declared noreturn, so the compiler treats what follows a
   taken BUG as unreachable. The WARN family calls hk_warn and then yields the condition as 0 or 1,
   so a check can sit inside an if that handles the bad case. The ONCE forms keep a static flag for
   each place they are expanded; once it is set, the report is skipped but the condition is still
   returned. */
HK_EXTERN_C_BEGIN
/* Logs "kernel BUG at <file>:<line>!" (log and stderr), then aborts. */
__attribute__((__noreturn__, __cold__)) void hk_bug(const char *file,
						    int line);
/* Logs the kernel's "WARNING: CPU: ... at <file>:<line>" line. */
__attribute__((__cold__)) void hk_warn(const char *file, int line);
/* The checks below are macros so that __FILE__ and __LINE__ name the caller's position. Each
   condition is evaluated once, and !! reduces it to 0 or 1 before it is stored in an int; without
   that, a 64-bit value such as 0x100000000 would be cut to 0 and missed. WARN and WARN_ONCE log
   the location first, then the caller's message. */
HK_EXTERN_C_END

#define BUG()                                                                  \
	do {                                                                   \
		hk_bug(__FILE__, __LINE__);                                    \
	} while (0)

#define BUG_ON(condition)                                                      \
	do {                                                                   \
		if (unlikely(condition))                                       \
			BUG();                                                 \
	} while (0)

#define WARN_ON(condition)                                                     \
	({                                                                     \
		int __ret_warn_on = !!(condition);                             \
		if (unlikely(__ret_warn_on))                                   \
			hk_warn(__FILE__, __LINE__);                           \
		unlikely(__ret_warn_on);                                       \
	})

#define WARN_ON_ONCE(condition)                                                \
	({                                                                     \
		static bool __warned;                                          \
		int __ret_warn_once = !!(condition);                           \
		if (unlikely(__ret_warn_once && !__warned)) {                  \
			__warned = true;                                       \
			hk_warn(__FILE__, __LINE__);                           \
		}                                                              \
		unlikely(__ret_warn_once);                                     \
	})

#define WARN(condition, format, ...)                                           \
	({                                                                     \
		int __ret_warn_on = !!(condition);                             \
		if (unlikely(__ret_warn_on)) {                                 \
			hk_warn(__FILE__, __LINE__);                           \
			printk(format, ##__VA_ARGS__);                         \
		}                                                              \
		unlikely(__ret_warn_on);                                       \
	})

#define WARN_ONCE(condition, format, ...)                                      \
	({                                                                     \
		static bool __warned;                                          \
		int __ret_warn_once = !!(condition);                           \
		if (unlikely(__ret_warn_once && !__warned)) {                  \
			__warned = true;                                       \
			hk_warn(__FILE__, __LINE__);                           \
			printk(format, ##__VA_ARGS__);                         \
		}                                                              \
		unlikely(__ret_warn_once);                                     \
	})

#endif /* _HK_LINUX_BUG_H */
