// SPDX-License-Identifier: GPL-2.0
//
// Every hostkernel header, compiled as C++20 after the standard library.
#include "hk_test.h"

#include <asm/barrier.h>
#include <asm/byteorder.h>
#include <asm/checksum.h>
#include <linux/atomic.h>
#include <linux/bottom_half.h>
#include <linux/bug.h>
#include <linux/compiler.h>
#include <linux/compiler_types.h>
#include <linux/delay.h>
#include <linux/errno.h>
#include <linux/export.h>
#include <linux/fs.h>
#include <linux/gfp.h>
#include <linux/hardirq.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <linux/in.h>
#include <linux/inetdevice.h>
#include <linux/init.h>
#include <linux/ip.h>
#include <linux/irqflags.h>
#include <linux/jiffies.h>
#include <linux/kdev_t.h>
#include <linux/kernel.h>
#include <linux/ktime.h>
#include <linux/list.h>
#include <linux/lockdep.h>
#include <linux/minmax.h>
#include <linux/module.h>
#include <linux/mutex.h>
#include <linux/netdevice.h>
#include <linux/netfilter.h>
#include <linux/netfilter_ipv4.h>
#include <linux/nsproxy.h>
#include <linux/preempt.h>
#include <linux/printk.h>
#include <linux/rcupdate.h>
#include <linux/refcount.h>
#include <linux/rtnetlink.h>
#include <linux/sched.h>
#include <linux/skbuff.h>
#include <linux/slab.h>
#include <linux/smp.h>
#include <linux/spinlock.h>
#include <linux/spinlock_types.h>
#include <linux/stddef.h>
#include <linux/string.h>
#include <linux/time64.h>
#include <linux/timekeeping.h>
#include <linux/types.h>
#include <linux/uaccess.h>
#include <linux/udp.h>
#include <linux/vmalloc.h>
#include <linux/wait.h>
#include <net/checksum.h>
#include <net/ip.h>
#include <net/net_namespace.h>

namespace {

// The kernel objects that the module's records hold in opaque storage.
static_assert(sizeof(spinlock_t) == 4, "one 32-bit word");
// An upper bound, not an exact size: a smaller object fits the opaque storage, a larger one would
// spill out of it.
static_assert(sizeof(wait_queue_head_t) <= 128, "fits QelKWaitQueue");
static_assert(sizeof(struct mutex) <= 128, "fits QelKMutex");
static_assert(GFP_KERNEL == 0xCC0 && GFP_ATOMIC == 0xA20, "gfp flags");
// Kernel-internal codes that the user-space errno header does not define.
static_assert(ERESTARTSYS == 512 && ENOIOCTLCMD == 515, "errno");
// The lowest priority is the smallest int, so no hook can sort ahead of it.
static_assert(NF_IP_PRI_FIRST == INT_MIN && NFPROTO_IPV4 == 2, "netfilter");
static_assert(NF_INET_PRE_ROUTING == 0 && NF_DROP == 0 && NF_ACCEPT == 1,
	      "netfilter");
// Packet code lays these structs over raw bytes, so padding would shift fields. An IPv4 header
// without options takes 20 bytes.
static_assert(sizeof(struct iphdr) == 20 && sizeof(struct udphdr) == 8 &&
		      sizeof(struct ethhdr) == 14,
	      "header layouts");
// The masks join without a gap above the low 8 bits, which remain for the preempt depth; with
// hardirq at 0xF0000, softirq takes 0xFF00 and NMI 0xF00000.
static_assert(HARDIRQ_MASK == 0xF0000 &&
		      (SOFTIRQ_MASK | HARDIRQ_MASK | NMI_MASK) == 0xFFFF00,
	      "preempt count layout");

TEST(HeadersTest, IhlIsTheLowNibbleOfTheFirstByte)
{
	struct iphdr h = {};
	h.ihl = 5;
	h.version = 4;
	unsigned char first;
	// Reads the byte as it lies in memory: version 4 in the high nibble and ihl 5 in the low one
	// give 0x45, while swapped bit-fields would give 0x54.
	memcpy(&first, &h, 1);
	EXPECT_EQ(first, 0x45);
}

} // namespace
