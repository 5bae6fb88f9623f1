/* SPDX-License-Identifier: GPL-2.0 */
/*
 * hostkernel: socket buffers.  The layout follows the kernel's on 64-bit
 * machines: head and data are pointers, tail and end are offsets from
 * head, and the header positions are 16-bit offsets from head.  The part
 * beyond the linear area lives in page fragments (skb_shinfo()->frags).
 * Socket buffers count as allocations for hk::live_allocations and
 * hk::fail_allocations.
 */
#ifndef _HK_LINUX_SKBUFF_H
#define _HK_LINUX_SKBUFF_H

#include <linux/types.h>
#include <linux/compiler.h>
#include <linux/kernel.h>
#include <linux/bug.h>
#include <linux/gfp.h>
#include <linux/refcount.h>
#include <linux/string.h>
#include <linux/ktime.h>
#include <linux/if_packet.h>

/* Carries a packet as one linear block, optionally continued in page fragments. A sender
   allocates, reserves headroom, appends at the tail with the put calls and prepends headers with
   skb_push; a receiver calls pskb_may_pull before reading a header and skb_pull to step past it.
   In this bookkeeping len counts the whole packet and data_len only the part outside the linear
   block, and the size helpers derive from these two and the head, data, tail and end positions.
   References are counted in users. */
struct net_device;
struct sock;

typedef unsigned int sk_buff_data_t;

#define CHECKSUM_NONE 0
#define CHECKSUM_UNNECESSARY 1
#define CHECKSUM_COMPLETE 2
#define CHECKSUM_PARTIAL 3

#define MAX_SKB_FRAGS 17
#define SMP_CACHE_BYTES 64
#define L1_CACHE_BYTES 64
#define NET_SKB_PAD 64
#define NET_IP_ALIGN 2
#define NUMA_NO_NODE (-1)
/* Rounds up to a multiple of 64, so 100 becomes 128. */
#define SKB_DATA_ALIGN(X) ALIGN(X, SMP_CACHE_BYTES)

typedef struct skb_frag {
	void *hk_page; /* the fragment's memory */
	unsigned int bv_len;
	unsigned int bv_offset;
} skb_frag_t;

struct skb_shared_info {
	__u8 flags;
	__u8 meta_len;
	/* Number of entries of frags in use, at most MAX_SKB_FRAGS. */
	__u8 nr_frags;
	__u8 tx_flags;
	unsigned short gso_size;
	unsigned short gso_segs;
	struct sk_buff *frag_list;
	unsigned int gso_type;
	atomic_t dataref;
	skb_frag_t frags[MAX_SKB_FRAGS];
};

struct sk_buff {
	struct sk_buff *next;
	struct sk_buff *prev;
	struct net_device *dev;
	struct sock *sk;
	ktime_t tstamp;
	/* Scratch space for whichever layer currently owns the buffer, aligned so that a struct with
	   64-bit members can be laid over it. */
	char cb[48] __aligned(8);
	unsigned int len;
	unsigned int data_len;
	__u16 mac_len;
	__u16 hdr_len;
	__u16 queue_mapping;
	__u8 cloned : 1;
	__u8 nohdr : 1;
	__u8 fclone : 2;
	__u8 peeked : 1;
	__u8 head_frag : 1;
	__u8 pfmemalloc : 1;
	__u8 pkt_type : 3;
	__u8 ignore_df : 1;
	__u8 ip_summed : 2;
	__u8 ooo_okay : 1;
	__u32 priority;
	int skb_iif;
	__u32 hash;
	__u32 mark;
	__wsum csum;
	__be16 protocol;
	__u16 transport_header;
	__u16 network_header;
	__u16 mac_header;
	sk_buff_data_t tail;
	sk_buff_data_t end;
	unsigned char *head;
	unsigned char *data;
	unsigned int truesize;
	refcount_t users;
	/* skb_shinfo() reads this pointer, so the shared info is not located by way of end. */
	struct skb_shared_info *hk_shinfo;
};

HK_EXTERN_C_BEGIN
struct sk_buff *__alloc_skb(unsigned int size, gfp_t priority, int flags,
			    int node);
void kfree_skb(struct sk_buff *skb);
void consume_skb(struct sk_buff *skb);
void *skb_put(struct sk_buff *skb, unsigned int len);
void *skb_push(struct sk_buff *skb, unsigned int len);
void *skb_pull(struct sk_buff *skb, unsigned int len);
void skb_trim(struct sk_buff *skb, unsigned int len);
int ___pskb_trim(struct sk_buff *skb, unsigned int len);
void *__pskb_pull_tail(struct sk_buff *skb, int delta);
int pskb_expand_head(struct sk_buff *skb, int nhead, int ntail,
		     gfp_t gfp_mask);
int skb_copy_bits(const struct sk_buff *skb, int offset, void *to, int len);
struct sk_buff *skb_copy(const struct sk_buff *skb, gfp_t priority);
void skb_over_panic(struct sk_buff *skb, unsigned int len, void *here);
void skb_under_panic(struct sk_buff *skb, unsigned int len, void *here);
HK_EXTERN_C_END

static inline struct sk_buff *alloc_skb(unsigned int size, gfp_t priority)
{
	return __alloc_skb(size, priority, 0, NUMA_NO_NODE);
}

#define dev_kfree_skb(a) consume_skb(a)
#define dev_kfree_skb_any(a) consume_skb(a)
#define dev_consume_skb_any(a) consume_skb(a)
/* The reason argument is dropped by the preprocessor and never evaluated. */
#define kfree_skb_reason(skb, reason) kfree_skb(skb)

#define skb_shinfo(SKB) ((SKB)->hk_shinfo)

static inline struct sk_buff *skb_get(struct sk_buff *skb)
{
	refcount_inc(&skb->users);
	return skb;
}

static inline int skb_shared(const struct sk_buff *skb)
{
	/* With more than one holder the buffer must not be modified in place, since the others would
	   see the change. */
	return refcount_read(&skb->users) != 1;
}

static inline int skb_cloned(const struct sk_buff *skb)
{
	(void)skb;
	/* The cloned bit is not consulted, so callers take their path for an unshared data area. */
	return 0;
}

static inline bool skb_is_nonlinear(const struct sk_buff *skb)
{
	return skb->data_len;
}

static inline unsigned int skb_headlen(const struct sk_buff *skb)
{
	/* With len 1500 and data_len 1000, 500 bytes can be read directly from data. */
	return skb->len - skb->data_len;
}

static inline unsigned char *skb_tail_pointer(const struct sk_buff *skb)
{
	return skb->head + skb->tail;
}

static inline void skb_reset_tail_pointer(struct sk_buff *skb)
{
	/* Makes the linear area empty by moving tail to data; len is left as it was, so the caller has
	   to keep it in step. */
	skb->tail = (sk_buff_data_t)(skb->data - skb->head);
}

static inline void skb_set_tail_pointer(struct sk_buff *skb, const int offset)
{
	/* The reset overwrites tail, so it has to come before the offset is added. */
	skb_reset_tail_pointer(skb);
	skb->tail += offset;
}

static inline unsigned char *skb_end_pointer(const struct sk_buff *skb)
{
	return skb->head + skb->end;
}

static inline unsigned int skb_end_offset(const struct sk_buff *skb)
{
	return skb->end;
}

static inline unsigned int skb_headroom(const struct sk_buff *skb)
{
	return (unsigned int)(skb->data - skb->head);
}

static inline int skb_tailroom(const struct sk_buff *skb)
{
	/* A nonlinear buffer reports no room even if the block has some, because bytes added at tail
	   would come before the fragments in packet order. */
	return skb_is_nonlinear(skb) ? 0 : (int)(skb->end - skb->tail);
}

static inline void skb_reserve(struct sk_buff *skb, int len)
{
	/* Moves data and tail together, so the buffer stays empty while headroom grows and tailroom
	   shrinks by len. Meant for an empty buffer, before anything is put into it. */
	skb->data += len;
	skb->tail += len;
}

static inline void *__skb_put(struct sk_buff *skb, unsigned int len)
{
	/* Taken before tail moves, because the caller needs the start of the new area. This variant
	   does no bounds check: the caller must know that the buffer is linear and that len bytes fit
	   before end. */
	void *tmp = skb_tail_pointer(skb);
	skb->tail += len;
	skb->len += len;
	return tmp;
}

static inline void *skb_put_data(struct sk_buff *skb, const void *data,
				 unsigned int len)
{
	void *tmp = skb_put(skb, len);
	memcpy(tmp, data, len);
	return tmp;
}

static inline void *skb_put_zero(struct sk_buff *skb, unsigned int len)
{
	void *tmp = skb_put(skb, len);
	memset(tmp, 0, len);
	return tmp;
}

static inline bool pskb_may_pull(struct sk_buff *skb, unsigned int len)
{
	/* With 40 linear bytes of 100 in total, a len of 30 succeeds at once, 120 fails, and 60 pulls
	   the missing 20 out of the fragments. */
	if (likely(len <= skb_headlen(skb)))
		return true;
	if (unlikely(len > skb->len))
		return false;
	/* The pull may move the linear area, so header pointers taken earlier must be derived again.
	   False here can also mean that memory ran out. */
	return __pskb_pull_tail(skb, (int)(len - skb_headlen(skb))) != NULL;
}

static inline int __skb_linearize(struct sk_buff *skb)
{
	return __pskb_pull_tail(skb, (int)skb->data_len) ? 0 : -ENOMEM;
}

static inline int skb_linearize(struct sk_buff *skb)
{
	return skb_is_nonlinear(skb) ? __skb_linearize(skb) : 0;
}

static inline int pskb_trim(struct sk_buff *skb, unsigned int len)
{
	/* Only shortens: a len equal to or above the present one leaves the buffer alone and counts as
	   success. */
	return (len < skb->len) ? ___pskb_trim(skb, len) : 0;
}

static inline void *skb_header_pointer(const struct sk_buff *skb, int offset,
				       int len, void *buffer)
{
	/* The sign checks matter because offset -4 with len 20 sums to 16 and would otherwise pass as
	   inside the linear area. */
	if (offset >= 0 && len >= 0 &&
	    (unsigned int)(offset + len) <= skb_headlen(skb))
		return skb->data + offset;
	/* The buffer must hold len bytes. Callers have to use the returned pointer, which is either
	   inside the packet or this copy, and must not expect writes through it to reach the packet. */
	if (skb_copy_bits(skb, offset, buffer, len) < 0)
		return NULL;
	return buffer;
}

static inline unsigned int skb_frag_size(const skb_frag_t *frag)
{
	return frag->bv_len;
}

static inline void *skb_frag_address(const skb_frag_t *frag)
{
	return (unsigned char *)frag->hk_page + frag->bv_offset;
}

/* Header positions. */
static inline bool skb_mac_header_was_set(const struct sk_buff *skb)
{
	/* All ones, 65535, marks a header position that has not been set. */
	return skb->mac_header != (__u16)~0U;
}

static inline unsigned char *skb_mac_header(const struct sk_buff *skb)
{
	return skb->head + skb->mac_header;
}

static inline void skb_reset_mac_header(struct sk_buff *skb)
{
	/* The cast keeps 16 bits, so the distance from head to data must stay below 65536. */
	skb->mac_header = (__u16)(skb->data - skb->head);
}

static inline void skb_set_mac_header(struct sk_buff *skb, const int offset)
{
	skb_reset_mac_header(skb);
	/* The offset may be negative: a reset position of 100 with offset -14 gives 86. */
	skb->mac_header += offset;
}

static inline unsigned char *skb_network_header(const struct sk_buff *skb)
{
	return skb->head + skb->network_header;
}

static inline void skb_reset_network_header(struct sk_buff *skb)
{
	skb->network_header = (__u16)(skb->data - skb->head);
}

static inline void skb_set_network_header(struct sk_buff *skb, const int offset)
{
	skb_reset_network_header(skb);
	skb->network_header += offset;
}

static inline unsigned char *skb_transport_header(const struct sk_buff *skb)
{
	return skb->head + skb->transport_header;
}

static inline void skb_reset_transport_header(struct sk_buff *skb)
{
	skb->transport_header = (__u16)(skb->data - skb->head);
}

static inline void skb_set_transport_header(struct sk_buff *skb,
					    const int offset)
{
	skb_reset_transport_header(skb);
	skb->transport_header += offset;
}

static inline int skb_network_offset(const struct sk_buff *skb)
{
	/* Becomes negative once data has been pulled past the network header. */
	return (int)(skb_network_header(skb) - skb->data);
}

static inline int skb_transport_offset(const struct sk_buff *skb)
{
	return (int)(skb_transport_header(skb) - skb->data);
}

static inline u32 skb_network_header_len(const struct sk_buff *skb)
{
	/* Needs both positions set: transport at 98 and network at 78 give 20. */
	return (u32)(skb->transport_header - skb->network_header);
}

static inline void skb_reset_mac_len(struct sk_buff *skb)
{
	/* Call after both the mac and network positions are set; 78 and 64 give 14. */
	skb->mac_len = (__u16)(skb->network_header - skb->mac_header);
}

#endif /* _HK_LINUX_SKBUFF_H */
