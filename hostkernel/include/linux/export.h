/* SPDX-License-Identifier: GPL-2.0 */
#ifndef _HK_LINUX_EXPORT_H
#define _HK_LINUX_EXPORT_H

/* Expands the export markers to nothing, so annotated code compiles unchanged. */
#define EXPORT_SYMBOL(sym)
#define EXPORT_SYMBOL_GPL(sym)
#define EXPORT_SYMBOL_NS(sym, ns)
#define EXPORT_SYMBOL_NS_GPL(sym, ns)

#endif /* _HK_LINUX_EXPORT_H */
