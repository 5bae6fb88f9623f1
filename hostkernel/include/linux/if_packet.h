/* SPDX-License-Identifier: GPL-2.0 */
#ifndef _HK_LINUX_IF_PACKET_H
#define _HK_LINUX_IF_PACKET_H

/* Socket buffer pkt_type values. */
#define PACKET_HOST 0
#define PACKET_BROADCAST 1
#define PACKET_MULTICAST 2
#define PACKET_OTHERHOST 3
#define PACKET_OUTGOING 4
#define PACKET_LOOPBACK 5
#define PACKET_USER 6
#define PACKET_KERNEL 7

#endif /* _HK_LINUX_IF_PACKET_H */
