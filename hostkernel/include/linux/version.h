/* SPDX-License-Identifier: GPL-2.0 */
/* hostkernel: the interfaces it provides are those of Linux 5.15. */
#ifndef _HK_LINUX_VERSION_H
#define _HK_LINUX_VERSION_H

#define KERNEL_VERSION(a, b, c) (((a) << 16) + ((b) << 8) + ((c) > 255 ? 255 : (c)))
#define LINUX_VERSION_CODE KERNEL_VERSION(5, 15, 0)

#endif /* _HK_LINUX_VERSION_H */
