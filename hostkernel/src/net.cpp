// SPDX-License-Identifier: GPL-2.0
//
// Network namespaces, devices, the netfilter hook chain, IPv4 reception
// up to PRE_ROUTING, and transmission.
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "internal.h"
#include "skb.h"

#include <net/net_namespace.h>
#include <net/checksum.h>
#include <linux/bug.h>
#include <linux/printk.h>
#include <linux/preempt.h>
#include <linux/irqflags.h>
#include <linux/netdevice.h>
#include <linux/inetdevice.h>
#include <linux/netfilter.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <linux/ip.h>

namespace hk::detail {

namespace {

// Keeps hook registrations per namespace and runs the IPv4 PRE_ROUTING ones over frames handed in
// by the harness. Registering or removing a hook edits a locked list, builds a new sorted chain
// from it, swaps that in atomically and frees the old one after a grace period, so receivers walk
// a chain without a lock. A frame must pass the reception checks, then becomes a socket buffer and
// goes through the chain. Transmission copies a buffer's bytes into the device's queue, which
// take_transmitted empties. Code that holds only the kernel struct reaches the wrapper around it
// through hk_private.
struct HookEntry {
	nf_hookfn *hook;
	void *priv;
	const struct nf_hook_ops *ops;
	int priority;
	unsigned int hooknum;
	u_int8_t pf;
};

using Chain = std::vector<HookEntry>;

// Per-namespace state behind struct net.
struct NsData {
	std::mutex m; // registrations
	Chain all; // every registered hook, any family and point
	// The IPv4 PRE_ROUTING chain as receivers see it, in calling order.
	std::atomic<const Chain *> ipv4_pre{nullptr};
};

} // namespace

} // namespace hk::detail

// new_net points net.hk_private back at this object, which is how ns_data gets from a struct net
// to its hook lists. The object must therefore never move; the list of namespaces holds it by
// unique_ptr, so growing that list leaves its address alone.
struct hk::Net {
	struct net net {};
	hk::detail::NsData data;
};

// dev.dev_addr points into addr and dev.hk_private at the object itself, so it must stay where it
// was allocated. The mutex guards transmitted and transmit_eventfd; ipv4 is set before add_device
// publishes the device and is read without it.
struct hk::NetDevice {
	struct net_device dev {};
	unsigned char addr[MAX_ADDR_LEN] = {};
	__be32 ipv4 = 0;
	std::mutex m;
	std::vector<std::vector<uint8_t>> transmitted;
	int transmit_eventfd = -1; // told of every frame queued, when set
};

namespace hk::detail {

namespace {

// Owns every namespace and device until reset_net. When this mutex is held together with that of a
// namespace or a device, this one is taken first; keep that order, or two threads can deadlock.
struct Network {
	std::mutex m; // namespaces and devices
	std::vector<std::unique_ptr<hk::Net>> nets;
	std::vector<std::unique_ptr<hk::NetDevice>> devices;
	unsigned next_inum = 0xF0000099;
	int next_ifindex = 2;
	std::atomic<int> fail_next_hook{0};
};

Network &network()
{
	// Allocated on first use and never freed, so it can be used during static construction and
	// while the process exits.
	static auto *n = new Network;
	return *n;
}

NsData &init_net_data()
{
	static auto *d = new NsData;
	return *d;
}

// init_net is a plain static object with no wrapper and a null hk_private, so its hook lists live
// in a separate static. The cast is valid only for a struct net that new_net made.
NsData &ns_data(struct net *net)
{
	if (net == &init_net)
		return init_net_data();
	return static_cast<hk::Net *>(net->hk_private)->data;
}

// Caller holds d.m.  Publishes a new IPv4 PRE_ROUTING chain and returns
// the old one, to be freed after a grace period.
const Chain *rebuild_ipv4_pre(NsData &d)
{
	// A published chain is never modified, only replaced, because receivers iterate it with no
	// lock. NFPROTO_INET hooks are copied in as well, since they see IPv4 packets too.
	auto *c = new Chain;
	for (const HookEntry &e : d.all)
		if ((e.pf == NFPROTO_IPV4 || e.pf == NFPROTO_INET) &&
		    e.hooknum == NF_INET_PRE_ROUTING)
			c->push_back(e);
	// Lower priority first; equal priorities keep registration order.
	std::stable_sort(c->begin(), c->end(),
			 [](const HookEntry &a, const HookEntry &b) {
				 return a.priority < b.priority;
			 });
	// Sequentially consistent to pair with the receiver: this side swaps the chain and then reads
	// the reader counters, the receiver raises its counter and then loads the chain. So either
	// synchronize sees the receiver inside, or the receiver sees the new chain.
	return d.ipv4_pre.exchange(c, std::memory_order_seq_cst);
}

hk::NetDevice *hk_dev(const struct net_device *dev)
{
	return static_cast<hk::NetDevice *>(dev->hk_private);
}

// Which hook numbers exist depends on the family. The ingress points are tied to one device, so
// they are refused without ops->dev.
bool valid_hook(const struct nf_hook_ops *ops)
{
	if (!ops->hook)
		return false;
	switch (ops->pf) {
	case NFPROTO_IPV4:
	case NFPROTO_IPV6:
	case NFPROTO_INET:
	case NFPROTO_BRIDGE:
		return ops->hooknum < NF_INET_NUMHOOKS ||
		       (ops->pf == NFPROTO_INET &&
			ops->hooknum == NF_INET_INGRESS && ops->dev);
	case NFPROTO_ARP:
		return ops->hooknum < 3;
	case NFPROTO_NETDEV:
		return ops->hooknum == NF_NETDEV_INGRESS && ops->dev;
	default:
		return false;
	}
}

// IPv4 reception (ip_rcv_core) up to the PRE_ROUTING hooks: nullptr when
// the frame would be dropped before them.
struct sk_buff *build_rx(hk::NetDevice *hd, const void *frame, size_t len,
			 size_t linear_len)
{
	const uint8_t *f = (const uint8_t *)frame;
	struct net_device *dev = &hd->dev;
	// Atomic because set_device_up may change the flags from another thread while frames arrive.
	if (!(__atomic_load_n(&dev->flags, __ATOMIC_RELAXED) & IFF_UP))
		return nullptr;
	if (len < ETH_HLEN)
		return nullptr;
	const struct ethhdr *eth = (const struct ethhdr *)f;
	if (eth->h_proto != cpu_to_be16(ETH_P_IP))
		return nullptr;

	unsigned char pkt_type;
	// The lowest bit of the first address byte marks a group address; broadcast is the group
	// address with all bits set, so it has to be told apart from multicast here.
	if (eth->h_dest[0] & 1) {
		static const uint8_t bcast[ETH_ALEN] = {0xff, 0xff, 0xff,
							0xff, 0xff, 0xff};
		pkt_type = memcmp(eth->h_dest, bcast, ETH_ALEN) == 0 ?
				   PACKET_BROADCAST :
				   PACKET_MULTICAST;
	} else if (memcmp(eth->h_dest, dev->dev_addr, ETH_ALEN) == 0) {
		pkt_type = PACKET_HOST;
	} else {
		pkt_type = PACKET_OTHERHOST;
	}
	// Frames for another station never reach the hooks, as if the device were not in promiscuous
	// mode.
	if (pkt_type == PACKET_OTHERHOST)
		return nullptr;

	const uint8_t *ip = f + ETH_HLEN;
	size_t avail = len - ETH_HLEN;
	if (avail < sizeof(struct iphdr))
		return nullptr;
	unsigned ihl = ip[0] & 0x0f, version = ip[0] >> 4;
	if (ihl < 5 || version != 4)
		return nullptr;
	// The header length field counts 32-bit words: 5 gives 20 bytes, 15 gives 60. It must be
	// checked against avail before the checksum below, which reads that many bytes.
	size_t hlen = ihl * 4u;
	if (hlen > avail)
		return nullptr;
	// The sum covers the checksum field itself, so an intact header folds to 0.
	if (ip_fast_csum(ip, ihl) != 0)
		return nullptr;
	// The IP total length, not the frame length, decides how much is kept. A 60-byte frame has 46
	// bytes after the Ethernet header; with a total length of 40, the last 6 are padding and are
	// left out.
	size_t tot = ((size_t)ip[2] << 8) | ip[3];
	if (tot > avail || tot < hlen)
		return nullptr;

	// The header itself is always linear after reception.
	size_t linear = linear_len < tot ? linear_len : tot;
	// With linear_len 0, a 20-byte header and a total length of 120, linear becomes 20 and the
	// other 100 bytes go into a fragment. Hooks can then read the header directly but must pull or
	// copy the rest.
	if (linear < hlen)
		linear = hlen;
	// The area is sized to end exactly at the last linear byte, so there is no tailroom after the
	// copies below.
	const unsigned headroom = NET_SKB_PAD + NET_IP_ALIGN;
	struct sk_buff *skb =
		new_skb(headroom + ETH_HLEN + (unsigned)linear, false);
	if (!skb)
		die("hostkernel: out of memory building a received packet\n");
	skb_reserve(skb, (int)headroom);
	// The header position has to be recorded while data still points at the Ethernet header; the
	// pull then moves data on to the IP header, where hooks expect it.
	skb_reset_mac_header(skb);
	memcpy(skb_put(skb, ETH_HLEN), f, ETH_HLEN);
	skb_pull(skb, ETH_HLEN);
	skb_reset_network_header(skb);
	memcpy(skb_put(skb, (unsigned)linear), ip, linear);
	// This has to follow the last skb_put, which refuses a buffer that already has fragments.
	if (tot > linear)
		add_frag(skb, ip + linear, (unsigned)(tot - linear));
	// Header positions are offsets from head, not pointers, so they survive a move of the linear
	// area.
	skb->transport_header = (__u16)(skb->network_header + hlen);
	skb->mac_len = ETH_HLEN;
	skb->dev = dev;
	skb->protocol = cpu_to_be16(ETH_P_IP);
	skb->pkt_type = pkt_type;
	skb->ip_summed = CHECKSUM_NONE;
	skb->skb_iif = dev->ifindex;
	return skb;
}

// The checks of IPv4 reception (as build_rx makes them) for a frame that
// is received in place: false when it would be dropped before the hooks.
bool check_rx_in_place(hk::NetDevice *hd, const uint8_t *f, size_t len,
		       unsigned char *pkt_type, size_t *tot, size_t *hlen)
{
	struct net_device *dev = &hd->dev;
	if (!(__atomic_load_n(&dev->flags, __ATOMIC_RELAXED) & IFF_UP))
		return false;
	// Asks for both headers at once, so the reads below need no further length checks up to the
	// end of the fixed IP header.
	if (len < ETH_HLEN + sizeof(struct iphdr))
		return false;
	const struct ethhdr *eth = (const struct ethhdr *)f;
	if (eth->h_proto != cpu_to_be16(ETH_P_IP))
		return false;
	if (eth->h_dest[0] & 1) {
		static const uint8_t bcast[ETH_ALEN] = {0xff, 0xff, 0xff,
							0xff, 0xff, 0xff};
		*pkt_type = memcmp(eth->h_dest, bcast, ETH_ALEN) == 0 ?
				    PACKET_BROADCAST :
				    PACKET_MULTICAST;
	} else if (memcmp(eth->h_dest, dev->dev_addr, ETH_ALEN) == 0) {
		*pkt_type = PACKET_HOST;
	} else {
		return false;
	}
	const uint8_t *ip = f + ETH_HLEN;
	size_t avail = len - ETH_HLEN;
	unsigned ihl = ip[0] & 0x0f, version = ip[0] >> 4;
	if (ihl < 5 || version != 4)
		return false;
	*hlen = ihl * 4u;
	if (*hlen > avail)
		return false;
	if (ip_fast_csum(ip, ihl) != 0)
		return false;
	*tot = ((size_t)ip[2] << 8) | ip[3];
	// tot leaves out Ethernet padding; the caller sizes the borrowed buffer with it. The outputs
	// are meaningful only when the result is true.
	return *tot <= avail && *tot >= *hlen;
}

// Runs the chain in softirq context: the verdict the caller reports.
unsigned run_ipv4_pre_routing(struct sk_buff *skb)
{
	struct net_device *dev = skb->dev;
	struct net *net = dev_net(dev);
	NsData &d = ns_data(net);
	struct nf_hook_state state = {};
	state.hook = NF_INET_PRE_ROUTING;
	state.pf = NFPROTO_IPV4;
	state.in = dev;
	state.net = net;

	// Raised around the whole walk, so hooks see themselves in softirq context and a call that may
	// sleep can be caught.
	hk_preempt_count_add(SOFTIRQ_OFFSET);
	// Must come before the chain is loaded. A chain loaded outside the section could be deleted by
	// an unregistering thread while it is being walked.
	rcu_enter();
	unsigned result = NF_ACCEPT;
	const Chain *chain = d.ipv4_pre.load(std::memory_order_seq_cst);
	bool consumed = false;
	// The pointer is null until the first registration in this namespace; the packet is then
	// accepted with no hook called.
	if (chain) {
		for (const HookEntry &e : *chain) {
			unsigned v = e.hook(e.priv, skb, &state);
			// The upper bits of a verdict carry flags or a queue number, so only the masked part
			// may be compared.
			unsigned code = v & NF_VERDICT_MASK;
			if (code == NF_ACCEPT)
				continue;
			consumed = true;
			if (code == NF_DROP) {
				kfree_skb(skb);
				result = NF_DROP;
			} else if (code == NF_QUEUE) {
				// No queue handler: dropped unless bypassed.
				if (v & NF_VERDICT_FLAG_QUEUE_BYPASS) {
					// Bypass counts as acceptance: the buffer is still ours and the next hook gets
					// it.
					consumed = false;
					continue;
				}
				kfree_skb(skb);
				result = NF_DROP;
			} else {
				// NF_STOLEN and anything else: the hook now
				// owns the socket buffer.
				result = code;
			}
			break;
		}
	}
	rcu_exit();
	// Nothing follows PRE_ROUTING here, so an accepted packet ends its life at this point.
	if (!consumed)
		kfree_skb(skb);
	hk_preempt_count_sub(SOFTIRQ_OFFSET);
	return result;
}

} // namespace

// Runs in two phases: empty chains are published everywhere, and only after a grace period are the
// old chains and then the namespaces and devices freed. Pointers from new_net and add_device
// dangle afterwards. next_inum is left alone, so namespace numbers are not reused.
void reset_net()
{
	Network &n = network();
	std::vector<const Chain *> old;
	{
		std::lock_guard<std::mutex> g(n.m);
		{
			NsData &d = init_net_data();
			std::lock_guard<std::mutex> h(d.m);
			d.all.clear();
			old.push_back(rebuild_ipv4_pre(d));
		}
		for (auto &net : n.nets) {
			std::lock_guard<std::mutex> h(net->data.m);
			net->data.all.clear();
			old.push_back(rebuild_ipv4_pre(net->data));
		}
	}
	// Called with no lock held: a running hook may be waiting for n.m in dev_get_by_name or
	// inet_select_addr, and waiting for that hook while holding n.m would never end.
	synchronize();
	for (const Chain *c : old)
		delete c;
	std::lock_guard<std::mutex> g(n.m);
	// The empty chains published above belong to no destructor, so they are freed by hand before
	// their namespaces go. The one of init_net stays in use.
	for (auto &net : n.nets)
		delete net->data.ipv4_pre.load();
	n.nets.clear();
	n.devices.clear();
	n.next_ifindex = 2;
	n.fail_next_hook = 0;
	// Tasks may still point at a namespace that was just destroyed, so all of them go back to
	// init_net.
	std::lock_guard<std::mutex> t(tasks_lock());
	for_each_task([](Task &task) { task.ns.net_ns = &init_net; });
}

void reset_transmitted()
{
	Network &n = network();
	std::lock_guard<std::mutex> g(n.m);
	for (auto &d : n.devices) {
		std::lock_guard<std::mutex> h(d->m);
		d->transmitted.clear();
	}
}

void reset_hook_failure()
{
	network().fail_next_hook = 0;
}

} // namespace hk::detail

using namespace hk::detail;

extern "C" {

// hk_private stays null here; ns_data and current_net recognise this namespace by its address
// instead.
struct net init_net = {
	.ns = {.count = REFCOUNT_INIT(1), .inum = 0xF0000098},
	.list = LIST_HEAD_INIT(init_net.list),
	.loopback_dev = nullptr,
	.hk_private = nullptr,
};

void __put_net(struct net *net)
{
	// The harness holds a reference on every namespace until reset().
	printk(KERN_ERR "hostkernel: put_net dropped the last reference of "
			"namespace %p, which is still in use\n",
	       (void *)net);
	hk_warn(__FILE__, __LINE__);
}

// Returns 0 once receivers that start later see the hook. It waits for a grace period, so it must
// not be called from inside a hook: synchronize dies in a read-side section.
int nf_register_net_hook(struct net *net, const struct nf_hook_ops *ops)
{
	// Reads and clears the injected error in one step, so it fails exactly one registration, even
	// with several threads registering. It is used up before the arguments are looked at.
	int err = network().fail_next_hook.exchange(0);
	if (err)
		return err;
	if (!net || !valid_hook(ops))
		return -EINVAL;
	NsData &d = ns_data(net);
	const Chain *old;
	{
		std::lock_guard<std::mutex> g(d.m);
		// The values are copied, so later changes to *ops have no effect on the hook. The address
		// of ops is kept as its identity and is what unregistering looks for.
		d.all.push_back(HookEntry{ops->hook, ops->priv, ops, ops->priority,
					  ops->hooknum, ops->pf});
		old = rebuild_ipv4_pre(d);
	}
	// Receivers may still be walking the old chain; the lock is already released, so other
	// registrations need not wait for them.
	synchronize();
	delete old;
	return 0;
}

void nf_unregister_net_hook(struct net *net, const struct nf_hook_ops *ops)
{
	NsData &d = ns_data(net);
	const Chain *old = nullptr;
	bool found = false;
	{
		std::lock_guard<std::mutex> g(d.m);
		// Matches by address, not by content, and removes one entry only: ops registered twice
		// must be unregistered twice.
		for (auto it = d.all.begin(); it != d.all.end(); ++it) {
			if (it->ops == ops) {
				d.all.erase(it);
				found = true;
				break;
			}
		}
		if (found)
			old = rebuild_ipv4_pre(d);
	}
	if (!found) {
		printk(KERN_WARNING "hook not found, pf %d num %d\n", ops->pf,
		       ops->hooknum);
		hk_warn(__FILE__, __LINE__);
		return;
	}
	// No receiver may still be inside a call of the removed hook.
	synchronize();
	delete old;
}

// All or nothing: after an error none of the n hooks stays registered.
int nf_register_net_hooks(struct net *net, const struct nf_hook_ops *reg,
			  unsigned int n)
{
	for (unsigned int i = 0; i < n; i++) {
		int err = nf_register_net_hook(net, &reg[i]);
		if (err) {
			// The hook at i was never added, so undoing starts one below it: a failure at i = 2
			// removes 1 and then 0.
			while (i-- > 0)
				nf_unregister_net_hook(net, &reg[i]);
			return err;
		}
	}
	return 0;
}

void nf_unregister_net_hooks(struct net *net, const struct nf_hook_ops *reg,
			     unsigned int n)
{
	// Last registered goes first; n = 3 removes 2, 1, 0, and n = 0 does nothing.
	while (n-- > 0)
		nf_unregister_net_hook(net, &reg[n]);
}

// Takes over the caller's reference on every path that returns, so the caller must not touch or
// free the buffer afterwards, even on -ENETDOWN.
int hk_dev_queue_xmit_at(struct sk_buff *skb, const char *file, int line)
{
	if (irqs_disabled()) {
		Task &t = self();
		die(printf_string(
			"BUG: dev_queue_xmit called with local interrupts "
			"disabled at %s:%d\n"
			"in_atomic(): %d, irqs_disabled(): 1, pid: %d, name: %s\n",
			source_path(file), line, preempt_count() != 0,
			t.task.pid, t.task.comm));
	}
	struct net_device *dev = skb->dev;
	if (!dev)
		die("BUG: dev_queue_xmit of a socket buffer without a device\n");
	hk::NetDevice *hd = hk_dev(dev);
	if (!(__atomic_load_n(&dev->flags, __ATOMIC_RELAXED) & IFF_UP)) {
		kfree_skb(skb);
		return -ENETDOWN;
	}
	// Copied before the lock is taken, to keep the lock short, and before consume_skb, which may
	// free the bytes.
	std::vector<uint8_t> bytes = skb_bytes(skb);
	{
		std::lock_guard<std::mutex> g(hd->m);
		hd->transmitted.push_back(std::move(bytes));
		// Under the lock: once notify_transmit(-1) returns, nothing
		// writes to the descriptor the caller is about to close.
		if (hd->transmit_eventfd >= 0) {
			uint64_t one = 1;
			ssize_t r = ::write(hd->transmit_eventfd, &one, sizeof one);
			(void)r; // a full counter has a wake-up pending anyway
		}
	}
	consume_skb(skb);
	return NET_XMIT_SUCCESS;
}

// Parentheses around the name keep a function-like macro of the same name from expanding in this
// definition.
int(dev_queue_xmit)(struct sk_buff *skb)
{
	return hk_dev_queue_xmit_at(skb, __FILE__, __LINE__);
}

// Prefers the device's own address, then that of the earliest added device in the same namespace
// that has one, and returns 0 if there is none. The destination and scope play no part.
__be32 inet_select_addr(const struct net_device *dev, __be32 dst, int scope)
{
	(void)dst;
	(void)scope;
	hk::NetDevice *hd = hk_dev(dev);
	if (hd->ipv4)
		return hd->ipv4;
	Network &n = network();
	std::lock_guard<std::mutex> g(n.m);
	for (auto &other : n.devices)
		if (other->ipv4 && dev_net(&other->dev) == dev_net(dev))
			return other->ipv4;
	return 0;
}

// The result carries no reference; it stays valid until reset_net destroys the devices.
struct net_device *__dev_get_by_name(struct net *net, const char *name)
{
	Network &n = network();
	std::lock_guard<std::mutex> g(n.m);
	for (auto &d : n.devices)
		if (dev_net(&d->dev) == net && strcmp(d->dev.name, name) == 0)
			return &d->dev;
	return NULL;
}

struct net_device *dev_get_by_name(struct net *net, const char *name)
{
	return __dev_get_by_name(net, name);
}

struct net_device *dev_get_by_index(struct net *net, int ifindex)
{
	Network &n = network();
	std::lock_guard<std::mutex> g(n.m);
	for (auto &d : n.devices)
		if (dev_net(&d->dev) == net && d->dev.ifindex == ifindex)
			return &d->dev;
	return NULL;
}

// Takes the device list's mutex rather than relying on the read-side section. That is fine inside
// a hook, because no thread here waits for a grace period while holding it.
struct net_device *dev_get_by_index_rcu(struct net *net, int ifindex)
{
	return dev_get_by_index(net, ifindex);
}

// There is nothing to count: devices live until reset_net, whatever references are taken or
// dropped.
void dev_hold(struct net_device *dev)
{
	(void)dev;
}

void dev_put(struct net_device *dev)
{
	(void)dev;
}

} // extern "C"

namespace hk {

Net *new_net()
{
	Network &n = network();
	std::lock_guard<std::mutex> g(n.m);
	auto net = std::make_unique<Net>();
	refcount_set(&net->net.ns.count, 1);
	net->net.ns.inum = n.next_inum++;
	INIT_LIST_HEAD(&net->net.list);
	// Set from the final heap address; moving the unique_ptr into the list does not move the
	// object.
	net->net.hk_private = net.get();
	n.nets.push_back(std::move(net));
	return n.nets.back().get();
}

void set_current_net(Net *net)
{
	self().ns.net_ns = net ? &net->net : &init_net;
}

// The inverse of set_current_net: nullptr stands for init_net in both.
Net *current_net()
{
	struct net *n = self().ns.net_ns;
	return n == &init_net ? nullptr : static_cast<Net *>(n->hk_private);
}

NetDevice *add_device(const char *name, const uint8_t mac[6],
		      uint32_t ipv4_network_order, Net *net)
{
	Network &n = network();
	std::lock_guard<std::mutex> g(n.m);
	auto d = std::make_unique<NetDevice>();
	struct net_device *dev = &d->dev;
	// A name too long for the array is cut, and lookups then match only the shortened form.
	snprintf(dev->name, sizeof(dev->name), "%s", name);
	memcpy(d->addr, mac, ETH_ALEN);
	memcpy(dev->perm_addr, mac, ETH_ALEN);
	memset(dev->broadcast, 0xff, ETH_ALEN);
	dev->dev_addr = d->addr;
	dev->addr_len = ETH_ALEN;
	dev->type = ARPHRD_ETHER;
	dev->hard_header_len = ETH_HLEN;
	dev->mtu = ETH_DATA_LEN;
	dev->flags = IFF_UP | IFF_RUNNING | IFF_BROADCAST | IFF_MULTICAST;
	// Numbering starts at 2 and is shared by all namespaces; reset_net starts it again.
	dev->ifindex = n.next_ifindex++;
	write_pnet(&dev->nd_net, net ? &net->net : &init_net);
	dev->hk_private = d.get();
	d->ipv4 = ipv4_network_order;
	n.devices.push_back(std::move(d));
	return n.devices.back().get();
}

// Changes just these two bits in one atomic step, so the broadcast and multicast flags survive.
void set_device_up(NetDevice *dev, bool up)
{
	// Receivers and transmitters read the flags without a lock.
	if (up)
		__atomic_fetch_or(&dev->dev.flags, IFF_UP | IFF_RUNNING,
				  __ATOMIC_RELAXED);
	else
		__atomic_fetch_and(&dev->dev.flags,
				   ~(unsigned)(IFF_UP | IFF_RUNNING),
				   __ATOMIC_RELAXED);
}

struct net_device *netdev(NetDevice *dev)
{
	return &dev->dev;
}

struct sk_buff *build_rx_skb(NetDevice *dev, const void *frame, size_t len,
			     size_t linear_len)
{
	return build_rx(dev, frame, len, linear_len);
}

// NF_ACCEPT also stands for a frame dropped before the hooks, so the result alone does not prove
// that a hook saw it.
unsigned receive(NetDevice *dev, const void *frame, size_t len,
		 size_t linear_len)
{
	struct sk_buff *skb = build_rx(dev, frame, len, linear_len);
	if (!skb)
		return NF_ACCEPT;
	return run_ipv4_pre_routing(skb);
}

unsigned receive_in_place(NetDevice *dev, void *frame, size_t len)
{
	unsigned char pkt_type;
	size_t tot, hlen;
	uint8_t *f = (uint8_t *)frame;
	if (!check_rx_in_place(dev, f, len, &pkt_type, &tot, &hlen))
		return NF_ACCEPT;
	// Hooks read the IPv4 header as a struct: it must be 4-byte aligned,
	// as NET_IP_ALIGN places it (a packet ring does).  Elsewhere, and for
	// a hook receiving on this thread, a copy.
	if (((uintptr_t)(f + ETH_HLEN) & 3) != 0)
		return receive(dev, frame, len);
	// Sized by the IP total length, so padding in the caller's memory lies outside the buffer.
	struct sk_buff *skb = borrow_skb(f, (unsigned)(ETH_HLEN + tot));
	if (!skb)
		return receive(dev, frame, len);
	skb_reset_mac_header(skb);
	skb_pull(skb, ETH_HLEN);
	skb_reset_network_header(skb);
	skb->transport_header = (__u16)(skb->network_header + hlen);
	skb->mac_len = ETH_HLEN;
	skb->dev = &dev->dev;
	skb->protocol = cpu_to_be16(ETH_P_IP);
	skb->pkt_type = pkt_type;
	skb->ip_summed = CHECKSUM_NONE;
	skb->skb_iif = dev->dev.ifindex;
	unsigned v = run_ipv4_pre_routing(skb);
	// The chain has returned, so the buffer should have been freed by now; if it has not, somebody
	// could still reach memory the caller is about to reuse.
	if (borrowed_skb_in_use())
		die("BUG: a hook kept a socket buffer that was received in "
		    "place (NF_STOLEN or a reference of its own): its memory "
		    "goes back to the caller\n");
	return v;
}

// Splits what build_rx left outside the linear part: with 250 such bytes and frag_len 100 the
// fragments hold 100, 100 and 50.
struct sk_buff *build_rx_skb_paged(NetDevice *dev, const void *frame,
				   size_t len, size_t linear_len,
				   size_t frag_len)
{
	struct sk_buff *skb = build_rx(dev, frame, len, linear_len);
	if (skb)
		split_frags(skb, (unsigned)frag_len);
	return skb;
}

unsigned receive_paged(NetDevice *dev, const void *frame, size_t len,
		       size_t linear_len, size_t frag_len)
{
	struct sk_buff *skb =
		build_rx_skb_paged(dev, frame, len, linear_len, frag_len);
	if (!skb)
		return NF_ACCEPT;
	return run_ipv4_pre_routing(skb);
}

// Swaps under the lock, so each frame is handed out once and frames queued later wait for the next
// call.
std::vector<std::vector<uint8_t>> take_transmitted(NetDevice *dev)
{
	std::lock_guard<std::mutex> g(dev->m);
	std::vector<std::vector<uint8_t>> out;
	out.swap(dev->transmitted);
	return out;
}

void notify_transmit(NetDevice *dev, int eventfd)
{
	std::lock_guard<std::mutex> g(dev->m);
	dev->transmit_eventfd = eventfd;
}

// The value is returned to the module unchanged. A second call before it is used replaces it, and
// 0 cancels it.
void fail_next_hook_registration(int err)
{
	network().fail_next_hook = err;
}

} // namespace hk
