// SPDX-License-Identifier: GPL-2.0
//
// Socket buffer helpers shared by hostkernel's sources.
#ifndef HOSTKERNEL_SKB_H
#define HOSTKERNEL_SKB_H

#include <stdint.h>

#include <vector>

struct sk_buff;

namespace hk::detail {

// A socket buffer with a linear area of `size` bytes (tail at its start).
// `counted`: subject to hk::fail_allocations (the module's allocations).
struct sk_buff *new_skb(unsigned int size, bool counted);
// Appends a fragment holding a copy of the bytes (non-linear part).
void add_frag(struct sk_buff *skb, const void *bytes, unsigned int len);
// Cuts the fragments into pieces of at most frag_len bytes, in order.
void split_frags(struct sk_buff *skb, unsigned int frag_len);
// All bytes of the buffer from data on, linear part and fragments.
std::vector<uint8_t> skb_bytes(const struct sk_buff *skb);

// The calling thread's one socket buffer over memory it does not own (a
// packet ring's slot): head at `head`, `size` bytes, all linear, tail at
// the end; no allocation.  nullptr while that thread's buffer is in use.
struct sk_buff *borrow_skb(unsigned char *head, unsigned int size);
// True while the thread's borrowed buffer has not been freed.
bool borrowed_skb_in_use();

} // namespace hk::detail

#endif // HOSTKERNEL_SKB_H
