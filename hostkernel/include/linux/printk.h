/* SPDX-License-Identifier: GPL-2.0 */
/* hostkernel: the kernel log. */
#ifndef _HK_LINUX_PRINTK_H
#define _HK_LINUX_PRINTK_H

#include <stdarg.h>
#include <linux/types.h>
#include <linux/compiler_types.h>

/* Builds kernel log messages whose severity travels inside the format string. Each KERN_ prefix is
   the SOH byte and one level character, glued on by adjacent-literal concatenation, so pr_err("x")
   passes "\001" "3" "x" to _printk. The format given to a pr_ macro must therefore be a string
   literal. A source file that defines pr_fmt before including this header changes the text put in
   front of its messages. The _once and _ratelimited names are aliases of the plain macros, so they
   log on each call. */
#define KERN_SOH "\001"
#define KERN_SOH_ASCII '\001'

#define KERN_EMERG KERN_SOH "0"
#define KERN_ALERT KERN_SOH "1"
#define KERN_CRIT KERN_SOH "2"
#define KERN_ERR KERN_SOH "3"
#define KERN_WARNING KERN_SOH "4"
#define KERN_NOTICE KERN_SOH "5"
#define KERN_INFO KERN_SOH "6"
#define KERN_DEBUG KERN_SOH "7"
#define KERN_DEFAULT ""
/* pr_cont uses this marker and skips pr_fmt, so that a continued line does not repeat the file's
   prefix in the middle. */
#define KERN_CONT KERN_SOH "c"

/* The two negative values lie outside 0 to 7, the range that matches the digits in the KERN_
   strings. */
#define LOGLEVEL_SCHED -2
#define LOGLEVEL_DEFAULT -1
#define LOGLEVEL_EMERG 0
#define LOGLEVEL_ALERT 1
#define LOGLEVEL_CRIT 2
#define LOGLEVEL_ERR 3
#define LOGLEVEL_WARNING 4
#define LOGLEVEL_NOTICE 5
#define LOGLEVEL_INFO 6
#define LOGLEVEL_DEBUG 7

HK_EXTERN_C_BEGIN

asmlinkage __printf(1, 2) __cold int _printk(const char *fmt, ...);
/* The 0 tells the compiler that the arguments come as a va_list, so only the format string itself
   can be checked. */
asmlinkage __printf(1, 0) int vprintk(const char *fmt, va_list args);

HK_EXTERN_C_END

#define printk(fmt, ...) _printk(fmt, ##__VA_ARGS__)

#ifndef pr_fmt
#define pr_fmt(fmt) fmt
#endif

#define pr_emerg(fmt, ...) printk(KERN_EMERG pr_fmt(fmt), ##__VA_ARGS__)
#define pr_alert(fmt, ...) printk(KERN_ALERT pr_fmt(fmt), ##__VA_ARGS__)
#define pr_crit(fmt, ...) printk(KERN_CRIT pr_fmt(fmt), ##__VA_ARGS__)
#define pr_err(fmt, ...) printk(KERN_ERR pr_fmt(fmt), ##__VA_ARGS__)
#define pr_warn(fmt, ...) printk(KERN_WARNING pr_fmt(fmt), ##__VA_ARGS__)
#define pr_warning pr_warn
#define pr_notice(fmt, ...) printk(KERN_NOTICE pr_fmt(fmt), ##__VA_ARGS__)
#define pr_info(fmt, ...) printk(KERN_INFO pr_fmt(fmt), ##__VA_ARGS__)
#define pr_cont(fmt, ...) printk(KERN_CONT fmt, ##__VA_ARGS__)
/* pr_debug is compiled out, as without DEBUG or dynamic debug. */
#define pr_debug(fmt, ...)                                                     \
	({                                                                     \
		if (0)                                                         \
			printk(KERN_DEBUG pr_fmt(fmt), ##__VA_ARGS__);         \
		0;                                                             \
	})
#define pr_devel pr_debug

#define printk_ratelimited printk
#define pr_err_ratelimited pr_err
#define pr_warn_ratelimited pr_warn
#define pr_info_ratelimited pr_info

#define pr_err_once pr_err
#define pr_warn_once pr_warn
#define pr_info_once pr_info

#endif /* _HK_LINUX_PRINTK_H */
