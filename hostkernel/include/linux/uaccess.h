/* SPDX-License-Identifier: GPL-2.0 */
/*
 * hostkernel: user memory.  Only memory handed out by hk::user_alloc is
 * user memory; copies are byte-exact and stop at the first byte they may
 * not touch.  Both may sleep (they may fault).
 */
#ifndef _HK_LINUX_UACCESS_H
#define _HK_LINUX_UACCESS_H

#include <linux/types.h>
#include <linux/compiler.h>
#include <linux/errno.h>

HK_EXTERN_C_BEGIN
/* Both return the number of bytes NOT copied. */
unsigned long copy_from_user(void *to, const void __user *from,
			     unsigned long n);
unsigned long copy_to_user(void __user *to, const void *from,
			   unsigned long n);
unsigned long clear_user(void __user *to, unsigned long n);
unsigned long hk_copy_from_user_at(void *to, const void __user *from,
				   unsigned long n, const char *file, int line);
unsigned long hk_copy_to_user_at(void __user *to, const void *from,
				 unsigned long n, const char *file, int line);
HK_EXTERN_C_END

#define copy_from_user(to, from, n)                                            \
	hk_copy_from_user_at((to), (from), (n), __FILE__, __LINE__)
#define copy_to_user(to, from, n)                                              \
	hk_copy_to_user_at((to), (from), (n), __FILE__, __LINE__)

#define access_ok(addr, size) ((void)(addr), (void)(size), 1)

#define get_user(x, ptr)                                                       \
	({                                                                     \
		__typeof__(*(ptr)) __hk_gu_val;                                \
		int __hk_gu_err = copy_from_user(&__hk_gu_val, (ptr),          \
						 sizeof(*(ptr))) ?             \
					  -EFAULT :                            \
					  0;                                   \
		(x) = __hk_gu_err ? (__typeof__(*(ptr)))0 : __hk_gu_val;       \
		__hk_gu_err;                                                   \
	})

#define put_user(x, ptr)                                                       \
	({                                                                     \
		__typeof__(*(ptr)) __hk_pu_val = (x);                          \
		copy_to_user((ptr), &__hk_pu_val, sizeof(*(ptr))) ? -EFAULT :  \
								   0;          \
	})

#endif /* _HK_LINUX_UACCESS_H */
