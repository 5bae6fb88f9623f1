/* SPDX-License-Identifier: GPL-2.0 */
/*
 * Fixed-width types for the neutral headers.  Kernel C gets them from
 * <linux/types.h>; C++ (freestanding in the kernel, hosted over
 * hostkernel) and user space get them from the compiler's <stdint.h>.
 */
#ifndef QEL_TYPES_H
#define QEL_TYPES_H

#if defined(__KERNEL__) && !defined(__cplusplus)
#include <linux/types.h>
#include <linux/stddef.h>
#else
#include <stddef.h>
#include <stdint.h>
#endif

#ifdef __cplusplus
#define QEL_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#define QEL_EXTERN_C_BEGIN extern "C" {
#define QEL_EXTERN_C_END }
#else
#define QEL_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#define QEL_EXTERN_C_BEGIN
#define QEL_EXTERN_C_END
#endif

#endif /* QEL_TYPES_H */
