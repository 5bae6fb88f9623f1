/* SPDX-License-Identifier: GPL-2.0 */
#ifndef _HK_LINUX_BYTEORDER_H
#define _HK_LINUX_BYTEORDER_H
#include <asm/byteorder.h>
#endif
