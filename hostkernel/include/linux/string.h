/* SPDX-License-Identifier: GPL-2.0 */
/* hostkernel: string and memory functions, from the C library. */
#ifndef _HK_LINUX_STRING_H
#define _HK_LINUX_STRING_H

#include <string.h>
#include <linux/types.h>

HK_EXTERN_C_BEGIN
ssize_t strscpy(char *dest, const char *src, size_t count);
void *kmemdup(const void *src, size_t len, gfp_t gfp);
HK_EXTERN_C_END

#endif /* _HK_LINUX_STRING_H */
