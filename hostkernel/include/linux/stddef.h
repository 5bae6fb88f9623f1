/* SPDX-License-Identifier: GPL-2.0 */
#ifndef _HK_LINUX_STDDEF_H
#define _HK_LINUX_STDDEF_H

#include <stddef.h>

#ifndef __cplusplus
#undef NULL
/* Gives C code a pointer-typed NULL and adds member-layout macros. */
#define NULL ((void *)0)
#endif

#define sizeof_field(TYPE, MEMBER) sizeof((((TYPE *)0)->MEMBER))
/* A 4-byte member at offset 8 gives 12. */
#define offsetofend(TYPE, MEMBER)                                              \
	(offsetof(TYPE, MEMBER) + sizeof_field(TYPE, MEMBER))

#endif /* _HK_LINUX_STDDEF_H */
