// SPDX-License-Identifier: GPL-2.0
//
// Socket buffers.  The linear area is exactly as large as asked for (no
// slack), and the non-linear part is held in fragments, so that reading
// or writing past the bytes a buffer holds is caught.
#include <stdlib.h>
#include <string.h>

#include "internal.h"
#include "skb.h"

#include <linux/skbuff.h>
#include <linux/netdevice.h>

namespace hk::detail {

namespace {

// Builds, reshapes and frees socket buffers whose memory comes from malloc or, for a borrowed one,
// from the caller. The linear area and an array of separately allocated fragments together hold
// len bytes, of which data_len are in fragments; the operations here keep those two counts in
// step. kfree_skb drops a reference and the last one leads to release_skb, which tells a thread's
// borrowed buffer from tracked heap ones. The sk_buff must stay the first member, because
// release_skb casts its address back to this type.
struct Skb {
	struct sk_buff skb {};
	struct skb_shared_info shinfo {};
	// The head is the caller's memory (borrow_skb): never freed here.
	bool lent_head = false;
};

// Each thread (CPU) receives one frame at a time: one borrowed buffer each.
thread_local Skb tl_borrowed;
thread_local bool tl_borrowed_in_use;

// Knows only the calling thread's buffer, so a borrowed buffer has to be freed on the thread that
// borrowed it.
bool is_borrowed(const struct sk_buff *skb)
{
	return skb == &tl_borrowed.skb;
}

} // namespace

struct sk_buff *borrow_skb(unsigned char *head, unsigned int size)
{
	if (tl_borrowed_in_use)
		return nullptr;
	Skb &s = tl_borrowed;
	// The object is reused for every frame, so everything the last one left behind, such as its
	// mark or control block, is cleared first.
	s.skb = sk_buff{};
	s.shinfo = skb_shared_info{};
	s.lent_head = true;
	struct sk_buff *skb = &s.skb;
	skb->head = head;
	skb->data = head;
	// end equals tail: there is no tailroom, and any growth must go through pskb_expand_head,
	// which moves the bytes off the caller's memory.
	skb->end = size;
	skb->tail = size;
	skb->len = size;
	// All ones means that the header position has not been set; pskb_expand_head tests for it
	// before shifting.
	skb->mac_header = (__u16)~0U;
	skb->transport_header = (__u16)~0U;
	skb->truesize = size + (unsigned int)sizeof(Skb);
	refcount_set(&skb->users, 1);
	skb->hk_shinfo = &s.shinfo;
	atomic_set(&s.shinfo.dataref, 1);
	tl_borrowed_in_use = true;
	return skb;
}

bool borrowed_skb_in_use()
{
	return tl_borrowed_in_use;
}

struct sk_buff *new_skb(unsigned int headroom_and_size, bool counted)
{
	// The order matters: take_failure is not called for uncounted buffers, so building a received
	// frame does not use up a failure meant for the module.
	if (counted && take_failure())
		return nullptr;
	auto *s = new Skb;
	// malloc(0) may return null, which would look like a lack of memory, hence at least one byte.
	unsigned char *data =
		(unsigned char *)malloc(headroom_and_size ? headroom_and_size : 1);
	if (!data) {
		delete s;
		return nullptr;
	}
	struct sk_buff *skb = &s->skb;
	skb->head = data;
	skb->data = data;
	skb->end = headroom_and_size;
	skb_reset_tail_pointer(skb);
	skb->mac_header = (__u16)~0U;
	skb->transport_header = (__u16)~0U;
	skb->truesize = headroom_and_size + (unsigned int)sizeof(Skb);
	refcount_set(&skb->users, 1);
	skb->hk_shinfo = &s->shinfo;
	atomic_set(&s->shinfo.dataref, 1);
	// Registers the buffer as live; release_skb later demands this entry and dies if it is gone.
	track(skb, headroom_and_size, BlockKind::skb);
	return skb;
}

// Each fragment gets an allocation of exactly its own length, so an overrun leaves the block at
// once. Both len and data_len grow, since the bytes are not in the linear part.
void add_frag(struct sk_buff *skb, const void *bytes, unsigned int len)
{
	struct skb_shared_info *sh = skb_shinfo(skb);
	if (sh->nr_frags >= MAX_SKB_FRAGS)
		die("hostkernel: too many fragments\n");
	void *page = malloc(len ? len : 1);
	memcpy(page, bytes, len);
	sh->frags[sh->nr_frags++] = skb_frag_t{page, len, 0};
	skb->len += len;
	skb->data_len += len;
}

void split_frags(struct sk_buff *skb, unsigned int frag_len)
{
	struct skb_shared_info *sh = skb_shinfo(skb);
	skb_frag_t old[MAX_SKB_FRAGS];
	unsigned int n = sh->nr_frags;

	if (!frag_len)
		die("hostkernel: fragments of 0 bytes\n");
	// Works from a copy because add_frag refills the same array from slot 0 while the old entries
	// are still being read.
	memcpy(old, sh->frags, n * sizeof(old[0]));
	sh->nr_frags = 0;
	// add_frag counts every piece again, so the old fragment bytes are taken out first.
	skb->len -= skb->data_len;
	skb->data_len = 0;
	for (unsigned i = 0; i < n; i++) {
		const unsigned char *p =
			(const unsigned char *)old[i].hk_page + old[i].bv_offset;
		// A 250-byte fragment with frag_len 100 gives offsets 0, 100 and 200 and lengths 100, 100
		// and 50. Running out of slots ends in add_frag's die.
		for (unsigned int off = 0; off < old[i].bv_len; off += frag_len) {
			unsigned int left = old[i].bv_len - off;
			add_frag(skb, p + off, left < frag_len ? left : frag_len);
		}
		free(old[i].hk_page);
	}
}

// Leaves len and data_len alone; a caller that keeps the buffer must correct them.
static void free_frags(struct skb_shared_info *sh)
{
	for (unsigned i = 0; i < sh->nr_frags; i++)
		free(sh->frags[i].hk_page);
	sh->nr_frags = 0;
}

static void release_skb(struct sk_buff *skb)
{
	if (is_borrowed(skb)) {
		free_frags(skb_shinfo(skb));
		// False once pskb_expand_head has replaced the caller's memory with a heap block, which
		// then does have to be freed.
		if (!tl_borrowed.lent_head)
			free(skb->head);
		tl_borrowed_in_use = false;
		return;
	}
	// Checked before anything is read or freed, so a second free ends in a message instead of heap
	// damage.
	if (!untrack(skb, BlockKind::skb))
		die(printf_string("BUG: kfree_skb(%p): not a live socket buffer "
				  "(double free or a foreign address)\n",
				  (void *)skb));
	free_frags(skb_shinfo(skb));
	free(skb->head);
	delete reinterpret_cast<Skb *>(skb);
}

std::vector<uint8_t> skb_bytes(const struct sk_buff *skb)
{
	std::vector<uint8_t> out(skb->len);
	if (skb->len && skb_copy_bits(skb, 0, out.data(), (int)skb->len))
		die("hostkernel: socket buffer shorter than its length\n");
	return out;
}

} // namespace hk::detail

using namespace hk::detail;

extern "C" {

struct sk_buff *__alloc_skb(unsigned int size, gfp_t priority, int flags,
			    int node)
{
	(void)flags;
	(void)node;
	// Checked on every call, before the allocation, so a blocking request from atomic context is
	// reported even when memory is plentiful.
	if (gfpflags_allow_blocking(priority))
		check_might_sleep(__FILE__, __LINE__);
	return new_skb(size, true);
}

void kfree_skb(struct sk_buff *skb)
{
	if (!skb)
		return;
	// Other holders keep the buffer alive; only the last reference goes on to release it.
	if (!refcount_dec_and_test(&skb->users))
		return;
	release_skb(skb);
}

void consume_skb(struct sk_buff *skb)
{
	kfree_skb(skb);
}

void skb_over_panic(struct sk_buff *skb, unsigned int sz, void *addr)
{
	die(printf_string("skbuff: skb_over_panic: text:%p len:%u put:%u "
			  "head:%p data:%p tail:%#x end:%#x dev:%s\n"
			  "kernel BUG at net/core/skbuff.c:113!\n",
			  addr, skb->len, sz, (void *)skb->head,
			  (void *)skb->data, skb->tail, skb->end,
			  skb->dev ? skb->dev->name : "<NULL>"));
}

void skb_under_panic(struct sk_buff *skb, unsigned int sz, void *addr)
{
	die(printf_string("skbuff: skb_under_panic: text:%p len:%u put:%u "
			  "head:%p data:%p tail:%#x end:%#x dev:%s\n"
			  "kernel BUG at net/core/skbuff.c:113!\n",
			  addr, skb->len, sz, (void *)skb->head,
			  (void *)skb->data, skb->tail, skb->end,
			  skb->dev ? skb->dev->name : "<NULL>"));
}

void *skb_put(struct sk_buff *skb, unsigned int len)
{
	// New bytes are added at the linear tail. With fragments present they would land in the middle
	// of the packet.
	if (skb_is_nonlinear(skb))
		hk_bug(__FILE__, __LINE__);
	void *tmp = skb_tail_pointer(skb);
	skb->tail += len;
	skb->len += len;
	// Tested after the move so that the report shows the overshoot: tail 40, end 54 and len 20
	// report tail 60. The caller never gets the pointer.
	if (unlikely(skb->tail > skb->end))
		skb_over_panic(skb, len, __builtin_return_address(0));
	return tmp;
}

void *skb_push(struct sk_buff *skb, unsigned int len)
{
	if (unlikely(len > skb_headroom(skb)))
		skb_under_panic(skb, len, __builtin_return_address(0));
	skb->data -= len;
	skb->len += len;
	return skb->data;
}

void *skb_pull(struct sk_buff *skb, unsigned int len)
{
	// Too long a pull leaves the buffer unchanged and returns NULL, so callers must check.
	if (unlikely(len > skb->len))
		return NULL;
	skb->len -= len;
	// Only linear bytes can be pulled. With len 120 and data_len 100 there are 20 of them; pulling
	// 30 leaves len 90, below data_len, and stops here.
	if (unlikely(skb->len < skb->data_len))
		hk_bug(__FILE__, __LINE__);
	skb->data += len;
	return skb->data;
}

void skb_trim(struct sk_buff *skb, unsigned int len)
{
	if (skb->len <= len)
		return;
	// Cutting at the linear tail would leave the fragments uncounted; such a buffer needs
	// ___pskb_trim and is left as it was.
	if (skb_is_nonlinear(skb)) {
		hk_warn(__FILE__, __LINE__);
		return;
	}
	skb->len = len;
	skb_set_tail_pointer(skb, (int)len);
}

// Expects len to be at most skb->len, since it can only drop bytes, not add them.
int ___pskb_trim(struct sk_buff *skb, unsigned int len)
{
	unsigned int headlen = skb_headlen(skb);
	struct skb_shared_info *sh = skb_shinfo(skb);
	if (len <= headlen) {
		free_frags(sh);
		skb->data_len = 0;
		skb->len = len;
		skb_set_tail_pointer(skb, (int)len);
		return 0;
	}
	// With 34 linear bytes, two fragments of 100 and len 184, keep starts at 150: the first
	// fragment stays whole, the second is cut to 50, and any later one is freed.
	unsigned int keep = len - headlen, n = 0;
	for (unsigned i = 0; i < sh->nr_frags; i++) {
		skb_frag_t &f = sh->frags[i];
		if (keep == 0) {
			free(f.hk_page);
			continue;
		}
		if (f.bv_len > keep)
			f.bv_len = keep;
		keep -= f.bv_len;
		sh->frags[n++] = f;
	}
	sh->nr_frags = (__u8)n;
	skb->data_len = len - headlen;
	skb->len = len;
	return 0;
}

// Pointers into the old linear area are invalid after success and must be fetched again; on
// -ENOMEM the buffer is unchanged.
int pskb_expand_head(struct sk_buff *skb, int nhead, int ntail,
		     gfp_t gfp_mask)
{
	if (nhead < 0 || ntail < 0 || skb_shared(skb))
		hk_bug(__FILE__, __LINE__);
	if (gfpflags_allow_blocking(gfp_mask))
		check_might_sleep(__FILE__, __LINE__);
	if (take_failure())
		return -ENOMEM;
	unsigned int size = skb->end + (unsigned)nhead + (unsigned)ntail;
	unsigned char *data = (unsigned char *)malloc(size);
	if (!data)
		return -ENOMEM;
	// Copies from head, not data, so headers that were already pulled survive. Fragments stay
	// where they are.
	memcpy(data + nhead, skb->head, skb->tail);
	long off = (data + nhead) - skb->head;
	if (is_borrowed(skb) && tl_borrowed.lent_head)
		tl_borrowed.lent_head = false; // the caller keeps its memory
	else
		free(skb->head);
	skb->head = data;
	// data is a pointer and moves by the distance between the blocks; tail and the header
	// positions are offsets from head and move by nhead alone.
	skb->data += off;
	skb->end = size;
	skb->tail += (unsigned)nhead;
	skb->transport_header += (__u16)nhead;
	skb->network_header += (__u16)nhead;
	if (skb->mac_header != (__u16)~0U)
		skb->mac_header += (__u16)nhead;
	skb->truesize += (unsigned)(nhead + ntail);
	return 0;
}

int skb_copy_bits(const struct sk_buff *skb, int offset, void *to, int len)
{
	// Both values are non-negative ints, so their unsigned sum cannot wrap.
	if (offset < 0 || len < 0 || (unsigned)offset + (unsigned)len > skb->len)
		return -EFAULT;
	unsigned char *out = (unsigned char *)to;
	unsigned int start = skb_headlen(skb);
	unsigned int off = (unsigned)offset, left = (unsigned)len;
	if (off < start) {
		// With 20 linear bytes, one fragment of 100, offset 10 and len 50, this copies 10 bytes
		// and the loop takes the other 40 from the start of the fragment.
		unsigned int n = start - off < left ? start - off : left;
		memcpy(out, skb->data + off, n);
		out += n;
		off += n;
		left -= n;
	}
	struct skb_shared_info *sh = skb_shinfo(skb);
	for (unsigned i = 0; i < sh->nr_frags && left; i++) {
		const skb_frag_t &f = sh->frags[i];
		unsigned int end = start + f.bv_len;
		if (off < end) {
			unsigned int in = off - start;
			unsigned int n = end - off < left ? end - off : left;
			memcpy(out, (unsigned char *)f.hk_page + f.bv_offset + in,
			       n);
			out += n;
			off += n;
			left -= n;
		}
		start = end;
	}
	return left ? -EFAULT : 0;
}

// Moves delta bytes from the fragments into the linear part; len stays the same. Pointers into the
// buffer may be stale afterwards, because the area can be reallocated. Asking for more than the
// fragments hold is a bug, not an error return.
void *__pskb_pull_tail(struct sk_buff *skb, int delta)
{
	// Bytes missing at the end: tail and end both 54 and delta 20 give 20, so the area grows by
	// 148, and the surplus serves later pulls.
	int eat = (int)(skb->tail + (unsigned)delta) - (int)skb->end;
	if (eat > 0 &&
	    pskb_expand_head(skb, 0, eat + 128, GFP_ATOMIC) != 0)
		return NULL;
	if (skb_copy_bits(skb, (int)skb_headlen(skb), skb_tail_pointer(skb),
			  delta))
		hk_bug(__FILE__, __LINE__);

	// Drop what was copied from the front of the fragments.
	struct skb_shared_info *sh = skb_shinfo(skb);
	unsigned int left = (unsigned)delta, n = 0;
	for (unsigned i = 0; i < sh->nr_frags; i++) {
		skb_frag_t f = sh->frags[i];
		// A fully copied fragment is freed; a partly copied one keeps its block and starts later.
		// Taking 30 from a 100-byte fragment leaves offset 30 and length 70.
		if (left >= f.bv_len) {
			left -= f.bv_len;
			free(f.hk_page);
			continue;
		}
		f.bv_offset += left;
		f.bv_len -= left;
		left = 0;
		sh->frags[n++] = f;
	}
	sh->nr_frags = (__u8)n;
	skb->tail += (unsigned)delta;
	skb->data_len -= (unsigned)delta;
	return skb_tail_pointer(skb);
}

struct sk_buff *skb_copy(const struct sk_buff *skb, gfp_t priority)
{
	if (gfpflags_allow_blocking(priority))
		check_might_sleep(__FILE__, __LINE__);
	unsigned int headroom = skb_headroom(skb);
	// The copy has room for all bytes in one block, so it is linear even when the source has
	// fragments, and it has no tailroom.
	struct sk_buff *n = new_skb(headroom + skb->len, true);
	if (!n)
		return NULL;
	skb_reserve(n, (int)headroom);
	skb_put(n, skb->len);
	// The header area before data as well, so header offsets stay valid.
	memcpy(n->head, skb->head, headroom);
	skb_copy_bits(skb, 0, n->data, (int)skb->len);
	n->dev = skb->dev;
	n->protocol = skb->protocol;
	n->pkt_type = skb->pkt_type;
	n->ip_summed = skb->ip_summed;
	n->priority = skb->priority;
	n->mark = skb->mark;
	n->skb_iif = skb->skb_iif;
	// These offsets count from head and hold in the copy because its headroom is the same as the
	// source's.
	n->mac_header = skb->mac_header;
	n->network_header = skb->network_header;
	n->transport_header = skb->transport_header;
	n->mac_len = skb->mac_len;
	memcpy(n->cb, skb->cb, sizeof(n->cb));
	return n;
}

} // extern "C"

namespace hk {

void free_skb(struct sk_buff *skb)
{
	kfree_skb(skb);
}

} // namespace hk
