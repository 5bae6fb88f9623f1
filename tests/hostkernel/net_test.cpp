// SPDX-License-Identifier: GPL-2.0
//
// Namespaces and devices, IPv4 reception up to the PRE_ROUTING hooks,
// socket buffers, transmission and checksums.
#include "hk_test.h"

#include <string.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include <linux/kernel.h>
#include <linux/skbuff.h>
#include <linux/netdevice.h>
#include <linux/inetdevice.h>
#include <linux/netfilter.h>
#include <linux/netfilter_ipv4.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <linux/ip.h>
#include <linux/udp.h>
#include <linux/in.h>
#include <linux/nsproxy.h>
#include <linux/sched.h>
#include <linux/delay.h>
#include <linux/slab.h>
#include <linux/uaccess.h>
#include <linux/timekeeping.h>
#include <net/ip.h>
#include <net/checksum.h>
#include <net/net_namespace.h>

#include "fake_module.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The first octet 0x02 marks a locally administered address and leaves the multicast bit clear, so
// frames to it count as unicast.
const uint8_t kDevMac[6] = {0x02, 0, 0, 0, 0, 1};
const uint8_t kCamMac[6] = {0x02, 0, 0, 0, 0, 2};
const uint32_t kDevIp = htonl(0xC0A80001); // 192.168.0.1
const uint32_t kCamIp = htonl(0xC0A80002);

// Straightforward one's-complement sum over big-endian words.
uint16_t reference_csum(const uint8_t *p, size_t n, uint32_t sum = 0)
{
	// Written as i + 1 < n so that n = 0 does not wrap around; empty input then gives 0xffff.
	for (size_t i = 0; i + 1 < n; i += 2)
		sum += (uint32_t)(p[i] << 8 | p[i + 1]);
	// An odd last byte counts as the high half of a word whose low half is zero.
	if (n & 1)
		sum += (uint32_t)p[n - 1] << 8;
	while (sum >> 16)
		sum = (sum & 0xffff) + (sum >> 16);
	// The result is in host order, so callers store the high byte first. Run over data that
	// already holds its correct checksum, the sum folds to 0xffff and this returns 0.
	return (uint16_t)~sum;
}

// An Ethernet/IPv4/UDP frame with `payload` bytes and `pad` trailing
// padding bytes.
Bytes udp_frame(size_t payload, size_t pad = 0, const uint8_t *dst = kDevMac)
{
	// The 0xEE fill survives only in the padding, so padding that leaked into a received datagram
	// would be visible.
	Bytes f(14 + 20 + 8 + payload + pad, 0xEE);
	memcpy(&f[0], dst, 6);
	memcpy(&f[6], kCamMac, 6);
	f[12] = 0x08;
	f[13] = 0x00;
	uint8_t *ip = &f[14];
	// The padding is left out of the total length, which is how reception can tell it from
	// payload: 10 payload and 8 padding bytes make a 60-byte frame with a total length of 38.
	size_t tot = 20 + 8 + payload;
	ip[0] = 0x45;
	ip[1] = 0;
	ip[2] = (uint8_t)(tot >> 8);
	ip[3] = (uint8_t)tot;
	ip[4] = 0x12;
	ip[5] = 0x34;
	ip[6] = ip[7] = 0;
	ip[8] = 64;
	ip[9] = 17;
	// The checksum field has to be zero while the header is summed.
	ip[10] = ip[11] = 0;
	memcpy(ip + 12, &kCamIp, 4);
	memcpy(ip + 16, &kDevIp, 4);
	uint16_t c = reference_csum(ip, 20);
	ip[10] = (uint8_t)(c >> 8);
	ip[11] = (uint8_t)c;
	uint8_t *udp = ip + 20;
	udp[0] = 0x12;
	udp[1] = 0x34;
	udp[2] = 0xC3;
	udp[3] = 0x50;
	udp[4] = (uint8_t)((8 + payload) >> 8);
	udp[5] = (uint8_t)(8 + payload);
	// A zero UDP checksum over IPv4 means that none was computed.
	udp[6] = udp[7] = 0;
	for (size_t i = 0; i < payload; i++)
		udp[8 + i] = (uint8_t)(i * 7 + 1);
	return f;
}

// The frame's bytes placed so that its IPv4 header is 4-byte aligned, as
// in a packet ring; frame() points at them.
struct RingSlot {
	explicit RingSlot(const Bytes &f) : mem(f.size() + 2)
	{
		// Two spare bytes in front put the IPv4 header, 14 bytes into the frame, at offset 16 of
		// the allocation.
		std::copy(f.begin(), f.end(), mem.begin() + 2);
	}
	uint8_t *frame() { return mem.data() + 2; }
	Bytes mem;
};

void fix_ip_checksum(Bytes &f)
{
	uint8_t *ip = &f[14];
	// The header length is taken from the frame itself, so a test that changes it must leave that
	// many bytes in place. Tests call this after changing a field so that the frame is dropped for
	// that field and not for its checksum.
	size_t hlen = (ip[0] & 15) * 4u;
	ip[10] = ip[11] = 0;
	uint16_t c = reference_csum(ip, hlen);
	ip[10] = (uint8_t)(c >> 8);
	ip[11] = (uint8_t)c;
}

// Hooks that record what they saw.
struct Recorder {
	// Each hook appends its number here, while the seen_ fields are overwritten and so describe
	// the last hook that ran.
	std::vector<int> order;
	// Indexed by the number of the hook, so a test can steer one hook and leave the others
	// accepting.
	unsigned verdicts[4] = {NF_ACCEPT, NF_ACCEPT, NF_ACCEPT, NF_ACCEPT};
	Bytes seen; // the linear bytes of the last packet, from data on
	unsigned seen_len = 0, seen_data_len = 0;
	u8 seen_pkt_type = 0;
	struct net *seen_net = nullptr;
	struct net_device *seen_in = nullptr;
	bool seen_softirq = false;
	// Kept only to compare addresses: the buffer may be gone once the packet has been handled, so
	// it must not be read through.
	const unsigned char *seen_head = nullptr;
	bool keep = false; // take a reference of its own and keep it
	struct sk_buff *kept = nullptr;
};
// Global because the hooks are plain functions. SetUp replaces it for each test, and nothing
// guards it against hooks running on several threads at once.
Recorder rec;

template <int N>
unsigned record_hook(void *priv, struct sk_buff *skb,
		     const struct nf_hook_state *state)
{
	(void)priv;
	rec.order.push_back(N);
	rec.seen.assign(skb->data, skb->data + skb_headlen(skb));
	rec.seen_len = skb->len;
	rec.seen_data_len = skb->data_len;
	rec.seen_pkt_type = skb->pkt_type;
	rec.seen_net = state->net;
	rec.seen_in = state->in;
	// Both halves are checked: the hook must be in softirq context and must not count as running
	// in a task.
	rec.seen_softirq = in_serving_softirq() && !in_task();
	rec.seen_head = skb->head;
	if (rec.keep)
		rec.kept = skb_get(skb);
	// At PRE_ROUTING the data starts at the IPv4 header, with the Ethernet header still readable
	// in the 14 bytes before it.
	EXPECT_EQ(skb_network_header(skb), skb->data);
	EXPECT_EQ(skb_mac_header(skb) + ETH_HLEN, skb->data);
	EXPECT_EQ(state->hook, (unsigned)NF_INET_PRE_ROUTING);
	EXPECT_EQ(state->pf, NFPROTO_IPV4);
	unsigned v = rec.verdicts[N];
	// NF_STOLEN hands the buffer to the hook, so nobody else frees it; without this call each
	// stolen packet would leak.
	if (v == NF_STOLEN)
		kfree_skb(skb);
	return v;
}

struct nf_hook_ops make_ops(nf_hookfn *fn, int priority,
			    u_int8_t pf = NFPROTO_IPV4,
			    unsigned hooknum = NF_INET_PRE_ROUTING)
{
	// Returned by value for the caller to keep in a variable, because registering and
	// unregistering both take its address.
	struct nf_hook_ops ops = {};
	ops.hook = fn;
	ops.pf = pf;
	ops.hooknum = hooknum;
	ops.priority = priority;
	return ops;
}

class NetTest : public HkTest {
protected:
	void SetUp() override
	{
		HkTest::SetUp();
		rec = Recorder();
		dev = hk::add_device("eth0", kDevMac, kDevIp);
		// NF_IP_PRI_FIRST puts hook 0 ahead of the hooks the tests add, so a recorded order in
		// this namespace starts with 0.
		ops0 = make_ops(record_hook<0>, NF_IP_PRI_FIRST);
		ASSERT_EQ(nf_register_net_hook(&init_net, &ops0), 0);
	}
	void TearDown() override
	{
		// The hook goes before the base class tears down the harness it is registered with.
		nf_unregister_net_hook(&init_net, &ops0);
		HkTest::TearDown();
	}
	hk::NetDevice *dev = nullptr;
	struct nf_hook_ops ops0;
};

TEST_F(NetTest, FramesThatIpv4ReceptionDropsReachNoHook)
{
	struct Case {
		const char *what;
		void (*mutate)(Bytes &);
	};
	// Each entry breaks one thing in a frame of 14 + 60 bytes. Where the checksum is recomputed,
	// only the named field is wrong: a total length of 19 is one below the 20-byte header, and 61
	// is one beyond the 60 bytes present. In the long-header case, ihl 7 asks for 28 bytes where
	// 24 are left.
	const std::vector<Case> cases = {
		{"not IPv4", [](Bytes &f) { f[13] = 0x06; }},
		{"version 6", [](Bytes &f) { f[14] = 0x65; fix_ip_checksum(f); }},
		{"ihl 4", [](Bytes &f) { f[14] = 0x44; }},
		{"header longer than the frame",
		 [](Bytes &f) { f.resize(14 + 24); f[14] = 0x47; }},
		{"shorter than an IPv4 header", [](Bytes &f) { f.resize(14 + 19); }},
		{"bad header checksum", [](Bytes &f) { f[24] ^= 1; }},
		{"total length below the header",
		 [](Bytes &f) { f[16] = 0; f[17] = 19; fix_ip_checksum(f); }},
		{"total length beyond the frame",
		 [](Bytes &f) { f[17] += 1; fix_ip_checksum(f); }},
		{"another host's MAC", [](Bytes &f) { f[5] = 0x77; }},
		{"no Ethernet header", [](Bytes &f) { f.resize(13); }},
	};
	for (const Case &c : cases) {
		Bytes f = udp_frame(32);
		c.mutate(f);
		// The verdict is NF_ACCEPT for a dropped frame too, so it proves nothing alone; the null
		// buffer and the empty order after the loop show the drop.
		EXPECT_EQ(hk::receive(dev, f.data(), f.size()), (unsigned)NF_ACCEPT)
			<< c.what;
		EXPECT_EQ(hk::build_rx_skb(dev, f.data(), f.size()), nullptr)
			<< c.what;
		EXPECT_EQ(hk::receive_in_place(dev, f.data(), f.size()),
			  (unsigned)NF_ACCEPT)
			<< c.what;
	}
	EXPECT_TRUE(rec.order.empty());
	// A device that is down hands nothing on.
	hk::set_device_up(dev, false);
	Bytes good = udp_frame(32);
	hk::receive(dev, good.data(), good.size());
	EXPECT_TRUE(rec.order.empty());
	// The same frame gets through once the device is up, so it was the device state that held it
	// back.
	hk::set_device_up(dev, true);
	hk::receive(dev, good.data(), good.size());
	EXPECT_EQ(rec.order.size(), 1u);
}

TEST_F(NetTest, HookSeesTheDatagramWithPaddingTrimmed)
{
	Bytes f = udp_frame(10, 8);
	EXPECT_EQ(hk::receive(dev, f.data(), f.size()), (unsigned)NF_ACCEPT);
	ASSERT_EQ(rec.order, std::vector<int>{0});
	// 20 + 8 + 10 bytes: of the 46 bytes behind the Ethernet header, the last 8 are padding and
	// are cut off.
	EXPECT_EQ(rec.seen_len, 38u);
	EXPECT_EQ(rec.seen, Bytes(f.begin() + 14, f.begin() + 14 + 38));
	EXPECT_EQ(rec.seen_pkt_type, PACKET_HOST);
	EXPECT_EQ(rec.seen_net, &init_net);
	EXPECT_EQ(rec.seen_in, hk::netdev(dev));
	EXPECT_TRUE(rec.seen_softirq);
	// The softirq context lasts only for the reception and has ended by the time receive()
	// returns.
	EXPECT_FALSE(in_softirq());
}

// In place: the hooks see what receive() shows them, in the caller's own
// frame (no copy), with every verdict; the buffer is gone afterwards.
TEST_F(NetTest, ReceivedInPlaceTheHookSeesTheFrameItself)
{
	struct nf_hook_ops later = make_ops(record_hook<1>, 10);
	ASSERT_EQ(nf_register_net_hook(&init_net, &later), 0);
	Bytes f = udp_frame(10, 8);
	hk::receive(dev, f.data(), f.size());
	// The recording of the ordinary, copying path is the yardstick for the in-place runs below.
	Recorder copied = rec;
	RingSlot slot(f);
	for (unsigned v : {NF_ACCEPT, NF_DROP, NF_STOLEN}) {
		rec.order.clear();
		rec.verdicts[0] = v;
		// Whatever the verdict, the count must come back to this value; for NF_STOLEN it is the
		// hook that frees the buffer.
		size_t live = hk::live_allocations();
		EXPECT_EQ(hk::receive_in_place(dev, slot.frame(), f.size()), v);
		EXPECT_EQ(hk::live_allocations(), live);
		// Hook 1 runs only after an accept, since a drop or a steal by hook 0 ends the walk.
		EXPECT_EQ(rec.order, v == NF_ACCEPT ? (std::vector<int>{0, 1}) :
						      std::vector<int>{0});
		EXPECT_EQ(rec.seen_head, slot.frame()) << "the frame was copied";
		EXPECT_EQ(rec.seen, copied.seen);
		EXPECT_EQ(rec.seen_len, 38u);
		EXPECT_EQ(rec.seen_data_len, 0u);
		EXPECT_EQ(rec.seen_pkt_type, PACKET_HOST);
		EXPECT_EQ(rec.seen_in, hk::netdev(dev));
		EXPECT_TRUE(rec.seen_softirq);
	}
	nf_unregister_net_hook(&init_net, &later);

	// An IPv4 header that is not 4-byte aligned: received from a copy.
	Bytes odd(f.size() + 4);
	size_t o = 0;
	// Finds a start that leaves the IPv4 header one byte past a 4-byte boundary. At most 3 bytes
	// are skipped, which the 4 spare bytes cover.
	while (((uintptr_t)odd.data() + o + 14) % 4 != 1)
		o++;
	uint8_t *odd_frame = odd.data() + o;
	memcpy(odd_frame, f.data(), f.size());
	// The loop left NF_STOLEN as the verdict of hook 0.
	rec.verdicts[0] = NF_ACCEPT;
	EXPECT_EQ(hk::receive_in_place(dev, odd_frame, f.size()), (unsigned)NF_ACCEPT);
	EXPECT_NE(rec.seen_head, odd_frame);
	EXPECT_EQ(rec.seen, copied.seen);

	// A reference that outlives the call would point into the caller's frame, so the harness
	// aborts. The exit(0) is reached only if it does not, and then the expected SIGABRT is missing
	// and the test fails.
	rec.keep = true;
	ASSERT_EXIT((hk::receive_in_place(dev, slot.frame(), f.size()), exit(0)),
		    ::testing::KilledBySignal(SIGABRT), "kept a socket buffer that was "
							"received in place");
}

TEST_F(NetTest, ABorrowedHeadIsNeverFreed)
{
	Bytes bytes = udp_frame(20);
	RingSlot f(bytes);
	Bytes before = f.mem;
	struct nf_hook_ops grow = make_ops(
		[](void *, struct sk_buff *skb, const struct nf_hook_state *) -> unsigned {
			// 18 + 14 bytes of Ethernet keep the IPv4 header aligned.
			EXPECT_EQ(pskb_expand_head(skb, 18, 16, GFP_ATOMIC), 0);
			// Expanding moves the data to a new head, so the header is looked up again through the
			// buffer; a pointer taken earlier would be stale.
			EXPECT_EQ(ip_hdr(skb)->protocol, IPPROTO_UDP);
			return NF_DROP;
		},
		5);
	ASSERT_EQ(nf_register_net_hook(&init_net, &grow), 0);
	EXPECT_EQ(hk::receive_in_place(dev, f.frame(), bytes.size()), (unsigned)NF_DROP);
	// The drop frees the new head only. The old one lies inside this vector, which must be neither
	// freed nor changed.
	EXPECT_EQ(f.mem, before);
	nf_unregister_net_hook(&init_net, &grow);
}

// A paged buffer as drivers and GRO hand it up: headers are read through
// skb_header_pointer without changing it, pskb_may_pull pulls exactly what
// it is asked for, skb_linearize the rest.
TEST_F(NetTest, PagedBufferKeepsItsFragmentsUntilPulled)
{
	Bytes f = udp_frame(1000);
	const Bytes ip(f.begin() + 14, f.end()); // 1028 bytes
	struct sk_buff *skb =
		hk::build_rx_skb_paged(dev, f.data(), f.size(), 20, 100);
	ASSERT_NE(skb, nullptr);
	EXPECT_EQ(skb_headlen(skb), 20u);
	EXPECT_EQ(skb->len, 1028u);
	// 1028 bytes less the 20 linear ones leave 1008 for the fragments.
	EXPECT_EQ(skb_shinfo(skb)->nr_frags, 11); // 10 x 100, then 8

	uint8_t buf[64];
	// Inside the linear area: a pointer into it, no copy.
	EXPECT_EQ(skb_header_pointer(skb, 0, 20, buf), (void *)skb->data);
	// Across the linear area and two fragments: copied into buf.
	const uint8_t *h = (const uint8_t *)skb_header_pointer(skb, 10, 64, buf);
	ASSERT_EQ(h, buf);
	EXPECT_EQ(Bytes(h, h + 64), Bytes(ip.begin() + 10, ip.begin() + 74));
	// Bytes 1000 to 1027 end exactly at the end of the packet and lie in two fragments, 20 in the
	// tenth and 8 in the last. One byte further, as tried below, is out of range.
	h = (const uint8_t *)skb_header_pointer(skb, 1000, 28, buf);
	ASSERT_EQ(h, buf);
	EXPECT_EQ(Bytes(h, h + 28), Bytes(ip.end() - 28, ip.end()));
	// Past the end: nothing.
	EXPECT_EQ(skb_header_pointer(skb, 1001, 28, buf), nullptr);
	EXPECT_EQ(skb_headlen(skb), 20u);
	EXPECT_EQ(skb_shinfo(skb)->nr_frags, 11);

	// 130 bytes are missing from the linear area: the whole first fragment and 30 bytes of the
	// second. That leaves 10 fragments and 1028 - 150 = 878 bytes outside it.
	EXPECT_TRUE(pskb_may_pull(skb, 150));
	EXPECT_EQ(skb_headlen(skb), 150u);
	EXPECT_EQ(skb->data_len, 878u);
	EXPECT_EQ(skb_shinfo(skb)->nr_frags, 10); // 70 left of the second
	// A request beyond the packet's 1028 bytes fails and leaves the 150 linear bytes as they are.
	EXPECT_FALSE(pskb_may_pull(skb, 1029));
	EXPECT_EQ(Bytes(skb->data, skb->data + 150),
		  Bytes(ip.begin(), ip.begin() + 150));

	EXPECT_EQ(skb_linearize(skb), 0);
	EXPECT_FALSE(skb_is_nonlinear(skb));
	EXPECT_EQ(skb_shinfo(skb)->nr_frags, 0);
	EXPECT_EQ(Bytes(skb->data, skb->data + skb->len), ip);
	EXPECT_EQ(ip_hdr(skb)->protocol, IPPROTO_UDP);
	hk::free_skb(skb);

	// Through the hooks: the buffer a hook sees is the paged one.
	EXPECT_EQ(hk::receive_paged(dev, f.data(), f.size(), 20, 100), NF_ACCEPT);
}

TEST_F(NetTest, PacketTypeComesFromTheDestinationMac)
{
	const uint8_t bcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
	const uint8_t mcast[6] = {0x01, 0x00, 0x5e, 0x01, 0x02, 0x03};
	// Both frames still carry the device's IPv4 address, so only the MAC can make the difference.
	Bytes b = udp_frame(4, 0, bcast), m = udp_frame(4, 0, mcast);
	hk::receive(dev, b.data(), b.size());
	EXPECT_EQ(rec.seen_pkt_type, PACKET_BROADCAST);
	hk::receive(dev, m.data(), m.size());
	EXPECT_EQ(rec.seen_pkt_type, PACKET_MULTICAST);
}

TEST_F(NetTest, NonLinearBufferIsPulledTogether)
{
	Bytes f = udp_frame(100, 4);
	struct sk_buff *skb = hk::build_rx_skb(dev, f.data(), f.size(), 30);
	ASSERT_NE(skb, nullptr);
	EXPECT_TRUE(skb_is_nonlinear(skb));
	EXPECT_EQ(skb_headlen(skb), 30u);
	// 20 + 8 + 100 bytes without the 4 of padding; 30 are linear and 98 are not.
	EXPECT_EQ(skb->len, 128u);
	EXPECT_EQ(skb->data_len, 98u);
	EXPECT_EQ((void *)ip_hdr(skb), (void *)skb->data);
	EXPECT_EQ(memcmp(eth_hdr(skb)->h_dest, kDevMac, 6), 0);

	// A pull that cannot get memory leaves the buffer as it was.
	hk::fail_allocations(0, 1);
	EXPECT_EQ(__pskb_pull_tail(skb, (int)skb->data_len), nullptr);
	EXPECT_EQ(skb_headlen(skb), 30u);
	EXPECT_EQ(skb->data_len, 98u);

	// The same pull works once the planned failure is used up, which shows that the failed attempt
	// did no harm.
	unsigned char *tail = (unsigned char *)__pskb_pull_tail(skb, (int)skb->data_len);
	ASSERT_NE(tail, nullptr);
	EXPECT_FALSE(skb_is_nonlinear(skb));
	EXPECT_EQ(tail, skb_tail_pointer(skb));
	EXPECT_EQ(skb_headlen(skb), 128u);
	EXPECT_EQ(Bytes(skb->data, skb->data + 128),
		  Bytes(f.begin() + 14, f.begin() + 14 + 128));
	// The headers still point at the same bytes.
	EXPECT_EQ(ip_hdr(skb)->protocol, IPPROTO_UDP);
	EXPECT_EQ(memcmp(eth_hdr(skb)->h_source, kCamMac, 6), 0);
	hk::free_skb(skb);
}

TEST_F(NetTest, HooksRunInPriorityOrderUntilOneTakesThePacket)
{
	struct nf_hook_ops a = make_ops(record_hook<1>, 0);
	struct nf_hook_ops b = make_ops(record_hook<2>, 0); // same, later
	struct nf_hook_ops c = make_ops(record_hook<3>, -5);
	// The lower priority runs earlier although it is registered last; hooks 1 and 2 tie at 0 and
	// keep their order of registration, giving 0, 3, 1, 2.
	struct nf_hook_ops other_point =
		make_ops(record_hook<3>, 0, NFPROTO_IPV4, NF_INET_LOCAL_IN);
	// The hook at the other point shares number 3, so if it were called a second 3 would show up
	// in the order.
	ASSERT_EQ(nf_register_net_hook(&init_net, &a), 0);
	ASSERT_EQ(nf_register_net_hook(&init_net, &b), 0);
	ASSERT_EQ(nf_register_net_hook(&init_net, &c), 0);
	ASSERT_EQ(nf_register_net_hook(&init_net, &other_point), 0);
	Bytes f = udp_frame(8);
	size_t live = hk::live_allocations();

	EXPECT_EQ(hk::receive(dev, f.data(), f.size()), (unsigned)NF_ACCEPT);
	EXPECT_EQ(rec.order, (std::vector<int>{0, 3, 1, 2}));

	rec.order.clear();
	rec.verdicts[1] = NF_DROP;
	EXPECT_EQ(hk::receive(dev, f.data(), f.size()), (unsigned)NF_DROP);
	EXPECT_EQ(rec.order, (std::vector<int>{0, 3, 1}));

	rec.order.clear();
	// Hook 1 is still set to drop, but hook 3 comes first and ends the walk.
	rec.verdicts[3] = NF_STOLEN; // the hook frees it itself
	EXPECT_EQ(hk::receive(dev, f.data(), f.size()), (unsigned)NF_STOLEN);
	EXPECT_EQ(rec.order, (std::vector<int>{0, 3}));
	// Accepted, dropped and stolen packets have all been freed, each exactly by the side that
	// owned it.
	EXPECT_EQ(hk::live_allocations(), live);

	nf_unregister_net_hook(&init_net, &a);
	nf_unregister_net_hook(&init_net, &b);
	nf_unregister_net_hook(&init_net, &c);
	nf_unregister_net_hook(&init_net, &other_point);
	rec.order.clear();
	hk::receive(dev, f.data(), f.size());
	EXPECT_EQ(rec.order, std::vector<int>{0});
}

TEST_F(NetTest, HookRegistrationCanBeMadeToFail)
{
	struct nf_hook_ops a = make_ops(record_hook<1>, 0);
	hk::fail_next_hook_registration(-ENOMEM);
	// The planned error is used up by this call: the hook is not installed, and registering the
	// same ops again succeeds.
	EXPECT_EQ(nf_register_net_hook(&init_net, &a), -ENOMEM);
	Bytes f = udp_frame(8);
	hk::receive(dev, f.data(), f.size());
	EXPECT_EQ(rec.order, std::vector<int>{0});
	EXPECT_EQ(nf_register_net_hook(&init_net, &a), 0);
	nf_unregister_net_hook(&init_net, &a);
	// 9 is no IPv4 hook point.
	struct nf_hook_ops bad = make_ops(record_hook<1>, 0, NFPROTO_IPV4, 9);
	EXPECT_EQ(nf_register_net_hook(&init_net, &bad), -EINVAL);
}

// How many calls are running at this moment, against the running total in calls.
std::atomic<int> inside{0};
std::atomic<long> calls{0};

unsigned slow_hook(void *, struct sk_buff *, const struct nf_hook_state *)
{
	inside++;
	calls++;
	// The delay makes it likely that unregistering meets a call still in progress.
	udelay(50);
	inside--;
	return NF_ACCEPT;
}

// Once unregistering has returned, no call of the hook runs, on any CPU.
TEST_F(NetTest, NoHookCallRunsAfterUnregisterReturns)
{
	// Hook 0 writes to rec without a lock, and the two receiving threads below would race on it.
	nf_unregister_net_hook(&init_net, &ops0);
	ops0 = make_ops(record_hook<0>, NF_IP_PRI_FIRST);
	for (int round = 0; round < 20; round++) {
		struct nf_hook_ops slow = make_ops(slow_hook, 0);
		ASSERT_EQ(nf_register_net_hook(&init_net, &slow), 0);
		std::atomic<bool> stop{false};
		calls = 0;
		std::vector<std::thread> rx;
		for (int t = 0; t < 2; t++)
			rx.emplace_back([&] {
				Bytes f = udp_frame(8);
				while (!stop)
					hk::receive(dev, f.data(), f.size());
			});
		// Waiting for some calls makes sure that the hook is unregistered under traffic and not
		// before the threads have started.
		while (calls < 5)
			std::this_thread::yield();
		nf_unregister_net_hook(&init_net, &slow);
		EXPECT_EQ(inside.load(), 0) << round;
		long after = calls;
		// The threads go on sending during this pause, so a call that came too late would raise
		// the count. They are stopped only after the check.
		std::this_thread::sleep_for(std::chrono::milliseconds(2));
		EXPECT_EQ(calls.load(), after) << round;
		stop = true;
		for (auto &t : rx)
			t.join();
	}
	// TearDown unregisters ops0, so it has to be registered again here.
	ASSERT_EQ(nf_register_net_hook(&init_net, &ops0), 0);
}

TEST_F(NetTest, NamespacesSeparateDevicesHooksAndTasks)
{
	hk::Net *ns = hk::new_net();
	// The inner device has the same MAC and address as eth0, so nothing but the namespace tells
	// the two apart.
	hk::NetDevice *inner = hk::add_device("veth0", kDevMac, kDevIp, ns);
	EXPECT_EQ(current->nsproxy->net_ns, &init_net);
	hk::set_current_net(ns);
	struct net *n = current->nsproxy->net_ns;
	EXPECT_NE(n, &init_net);
	EXPECT_EQ(hk::current_net(), ns);
	// Other threads stay where they are.
	struct net *other = nullptr;
	std::thread([&] { other = current->nsproxy->net_ns; }).join();
	EXPECT_EQ(other, &init_net);

	struct nf_hook_ops in_ns = make_ops(record_hook<1>, 0);
	ASSERT_EQ(nf_register_net_hook(n, &in_ns), 0);
	Bytes f = udp_frame(8);
	hk::receive(inner, f.data(), f.size());
	// Hook 0 belongs to init_net and does not see a packet from a device in the new namespace.
	EXPECT_EQ(rec.order, std::vector<int>{1});
	EXPECT_EQ(rec.seen_net, n);
	hk::receive(dev, f.data(), f.size());
	EXPECT_EQ(rec.order, (std::vector<int>{1, 0}));
	EXPECT_EQ(rec.seen_in, hk::netdev(dev));
	nf_unregister_net_hook(n, &in_ns);

	EXPECT_TRUE(net_eq(get_net(n), n));
	put_net(n);
	EXPECT_EQ(maybe_get_net(&init_net), &init_net);
	put_net(&init_net);
	// A null namespace puts this thread back into init_net.
	hk::set_current_net(nullptr);
	EXPECT_EQ(current->nsproxy->net_ns, &init_net);
}

struct sk_buff *frame_skb(struct net_device *ndev, const Bytes &bytes)
{
	// The 10 extra bytes become headroom in front of the frame. The buffer then passes to
	// dev_queue_xmit, which picks the device from skb->dev.
	struct sk_buff *skb = alloc_skb((unsigned)bytes.size() + 10, GFP_ATOMIC);
	skb_reserve(skb, 10);
	memcpy(skb_put(skb, (unsigned)bytes.size()), bytes.data(), bytes.size());
	skb->dev = ndev;
	return skb;
}

TEST_F(NetTest, TransmittedFramesAreKeptInOrderUntilTaken)
{
	struct net_device *ndev = hk::netdev(dev);
	size_t live = hk::live_allocations();
	for (uint8_t i = 1; i <= 3; i++)
		EXPECT_EQ(dev_queue_xmit(frame_skb(ndev, Bytes(i, i))),
			  NET_XMIT_SUCCESS);
	// Sending consumes the buffer, and so does a refused send further down; the caller never frees
	// it.
	EXPECT_EQ(hk::live_allocations(), live);
	// Frame i is i bytes of value i, so both its length and its content show its place in the
	// order.
	EXPECT_EQ(hk::take_transmitted(dev),
		  (std::vector<Bytes>{Bytes(1, 1), Bytes(2, 2), Bytes(3, 3)}));
	EXPECT_TRUE(hk::take_transmitted(dev).empty());

	hk::set_device_up(dev, false);
	EXPECT_EQ(dev_queue_xmit(frame_skb(ndev, Bytes(4, 4))), -ENETDOWN);
	EXPECT_EQ(hk::live_allocations(), live);
	EXPECT_TRUE(hk::take_transmitted(dev).empty());
	hk::set_device_up(dev, true);

	// Softirq context with a lock held is fine; interrupts off is not.
	{
		hk::SoftirqScope s;
		EXPECT_EQ(dev_queue_xmit(frame_skb(ndev, Bytes(5, 5))),
			  NET_XMIT_SUCCESS);
	}
	auto xmit_irqs_off = [&] {
		// Runs only in the child process of the death test, so this thread's interrupts stay on.
		local_irq_disable();
		dev_queue_xmit(frame_skb(ndev, Bytes(6, 6)));
	};
	EXPECT_DEATH(xmit_irqs_off(),
		     "dev_queue_xmit called with local interrupts disabled");
	EXPECT_EQ(inet_select_addr(ndev, 0, RT_SCOPE_UNIVERSE), kDevIp);
}

TEST_F(NetTest, TransmitTellsTheEventfdGivenForTheDevice)
{
	// What a bridge to a real interface waits on instead of polling.
	struct net_device *ndev = hk::netdev(dev);
	// Non-blocking, so that the later read with nothing to report returns EAGAIN and does not hang
	// the test.
	int efd = eventfd(0, EFD_NONBLOCK);
	ASSERT_GE(efd, 0);
	uint64_t n = 0;
	hk::notify_transmit(dev, efd);
	{
		hk::SoftirqScope s;
		dev_queue_xmit(frame_skb(ndev, Bytes(1, 1)));
		dev_queue_xmit(frame_skb(ndev, Bytes(2, 2)));
	}
	// The eventfd adds up the notices: one read returns 2 for the two frames and sets the counter
	// back to 0.
	ASSERT_EQ(read(efd, &n, sizeof n), (ssize_t)sizeof n);
	EXPECT_EQ(n, 2u);
	EXPECT_EQ(hk::take_transmitted(dev).size(), 2u);
	// A frame refused (device down) tells nothing; -1 ends the telling.
	hk::set_device_up(dev, false);
	dev_queue_xmit(frame_skb(ndev, Bytes(3, 3)));
	hk::set_device_up(dev, true);
	hk::notify_transmit(dev, -1);
	dev_queue_xmit(frame_skb(ndev, Bytes(4, 4)));
	EXPECT_LT(read(efd, &n, sizeof n), 0);
	EXPECT_EQ(errno, EAGAIN);
	// Only the fourth frame is there, as the third was refused. Ending the notices does not stop
	// frames from being kept.
	EXPECT_EQ(hk::take_transmitted(dev).size(), 1u);
	close(efd);
}

TEST_F(NetTest, SocketBufferBoundsAreEnforced)
{
	struct sk_buff *skb = alloc_skb(16, GFP_ATOMIC);
	ASSERT_NE(skb, nullptr);
	skb_reserve(skb, 4);
	EXPECT_EQ(skb_headroom(skb), 4u);
	EXPECT_EQ(skb_tailroom(skb), 12);
	skb_put(skb, 12);
	EXPECT_EQ(skb->len, 12u);
	// The push uses up all 4 bytes of headroom, so the data starts at the head and the length is
	// 16.
	EXPECT_EQ(skb_push(skb, 4), skb->head);
	// Pulling 20 of 16 bytes is refused and changes nothing; the pull of 2 then leaves 14.
	EXPECT_EQ(skb_pull(skb, 20), nullptr);
	EXPECT_NE(skb_pull(skb, 2), nullptr);
	EXPECT_EQ(skb->len, 14u);
	// The tail is already at the end of the 16 bytes, so one more does not fit. In front only the
	// 2 pulled bytes are free, one too few for a push of 3.
	EXPECT_DEATH(skb_put(skb, 1), "skb_over_panic");
	EXPECT_DEATH(skb_push(skb, 3), "skb_under_panic");
	kfree_skb(skb);
	kfree_skb(nullptr);
	hk::fail_allocations(0, 1);
	EXPECT_EQ(alloc_skb(16, GFP_ATOMIC), nullptr);
	auto alloc_in_softirq = [] {
		// GFP_KERNEL may sleep, which softirq context forbids; hence GFP_ATOMIC in the other
		// calls.
		hk::SoftirqScope s;
		alloc_skb(16, GFP_KERNEL);
	};
	EXPECT_DEATH(alloc_in_softirq(),
		     "sleeping function called from invalid context");
}

TEST_F(NetTest, ChecksumsVerify)
{
	// The IPv4 header 4-byte aligned, as in a received buffer.
	Bytes frame = udp_frame(13);
	// The frame is 14 + 20 + 8 + 13 = 55 bytes long and starts at offset 2, which puts the IPv4
	// header at 16.
	alignas(8) uint8_t raw[2 + 64];
	memcpy(raw + 2, frame.data(), frame.size());
	uint8_t *f = raw + 2;
	auto *iph = reinterpret_cast<struct iphdr *>(&f[14]);
	EXPECT_EQ(iph->ihl, 5);
	EXPECT_EQ(iph->version, 4);
	EXPECT_EQ(ip_fast_csum(iph, 5), 0);
	// The change makes the stored checksum stale until ip_send_check computes it anew.
	iph->ttl = 63;
	EXPECT_NE(ip_fast_csum(iph, 5), 0);
	ip_send_check(iph);
	EXPECT_EQ(ip_fast_csum(iph, 5), 0);
	EXPECT_EQ(reference_csum(&f[14], 20), 0);

	// UDP: pseudo-header plus header and payload, odd length.
	auto *uh = reinterpret_cast<struct udphdr *>(&f[34]);
	unsigned ulen = 8 + 13;
	// The check field is still zero here, as udp_frame left it; anything else would end up in the
	// sum.
	__wsum sum = csum_partial(uh, (int)ulen, 0);
	uh->check = csum_tcpudp_magic(iph->saddr, iph->daddr, ulen, IPPROTO_UDP, sum);
	EXPECT_EQ(uh->check, csum_fold(csum_tcpudp_nofold(iph->saddr, iph->daddr,
							 ulen, IPPROTO_UDP, sum)));
	// The pseudo-header is rebuilt by hand: both addresses, a zero byte, the protocol and the UDP
	// length. As the check field is now filled in, the reference sum over it all has to be 0.
	Bytes pseudo(12 + ulen);
	memcpy(&pseudo[0], &iph->saddr, 4);
	memcpy(&pseudo[4], &iph->daddr, 4);
	pseudo[9] = 17;
	pseudo[10] = 0;
	pseudo[11] = (uint8_t)ulen;
	memcpy(&pseudo[12], uh, ulen);
	EXPECT_EQ(reference_csum(pseudo.data(), pseudo.size()), 0);

	// Every length and start, on mixed bytes and on all-ones bytes (whose
	// sum folds to 0xffff, never 0): the sum does not depend on where the
	// data starts, nor on how its length divides.
	for (uint8_t fill : {uint8_t(0), uint8_t(0xff)}) {
		Bytes buf(48);
		for (size_t i = 0; i < buf.size(); i++)
			buf[i] = fill ? fill : (uint8_t)(i * 37 + 5);
		// The furthest byte read is 3 + 41 - 1 = 43, inside the buffer of 48.
		for (size_t off = 0; off < 4; off++)
			for (int len = 0; len <= 41; len++)
				EXPECT_EQ(csum_fold(csum_partial(&buf[off], len, 0)),
					  htons(reference_csum(&buf[off], (size_t)len)))
					<< "start " << off << ", " << len << " bytes, fill "
					<< int(fill);
	}
	// A header with options: ihl words, every length the field allows.
	for (unsigned ihl = 5; ihl <= 15; ihl++) {
		alignas(4) uint8_t h[60];
		for (unsigned i = 0; i < sizeof h; i++)
			h[i] = (uint8_t)(i * 91 + ihl);
		h[10] = h[11] = 0;
		uint16_t c = reference_csum(h, ihl * 4);
		h[10] = (uint8_t)(c >> 8);
		h[11] = (uint8_t)c;
		EXPECT_EQ(ip_fast_csum(h, ihl), 0) << ihl;
		// One flipped bit in the header's last byte must be noticed, which shows that the sum runs
		// to the end of all ihl words.
		h[ihl * 4 - 1] ^= 0x40;
		EXPECT_NE(ip_fast_csum(h, ihl), 0) << ihl;
	}
	// The sum wraps to 0 and the carry is added back in, which gives 1.
	EXPECT_EQ(csum_add(0xFFFFFFFFu, 1u), 1u);
	EXPECT_TRUE(ipv4_is_multicast(htonl(0xEF000001)));
	EXPECT_FALSE(ipv4_is_multicast(htonl(0xF0000001)));
}

// What a program that keeps the module loaded between runs gets back: the
// harness state of one run is gone, what the module and the test set up
// stays.
TEST_F(NetTest, ResetKeepingModuleClearsRunStateAndKeepsRegistrations)
{
	ASSERT_EQ(hk::load_module(), 0);
	// Drops the messages of the load, so the log checked after the reset could only hold the line
	// printed below.
	hk::take_log();
	uint8_t *u = static_cast<uint8_t *>(hk::user_alloc(16));
	struct net_device *ndev = hk::netdev(dev);
	ASSERT_EQ(dev_queue_xmit(frame_skb(ndev, Bytes(3, 3))), NET_XMIT_SUCCESS);
	printk(KERN_INFO "run log\n");
	hk::fail_allocations(0, 1);
	hk::fail_next_hook_registration(-ENOMEM);
	hk::interrupt(std::this_thread::get_id());
	hk::set_real_time(1000, 0);
	// Counted after the run state is set up, to show that the reset leaves allocations counted
	// here alone.
	size_t live = hk::live_allocations();

	hk::reset_keeping_module();

	EXPECT_TRUE(hk::module_loaded());
	EXPECT_EQ(hk::live_allocations(), live);
	EXPECT_TRUE(hk::take_log().empty());
	EXPECT_TRUE(hk::take_transmitted(dev).empty());
	const uint8_t k[4] = {1, 2, 3, 4};
	// copy_to_user returns the number of bytes it could not copy, so 4 means that the address is
	// no longer user memory.
	EXPECT_EQ(copy_to_user(u, k, 4), 4u) << "user memory outlived the reset";
	EXPECT_EQ(signal_pending(current), 0);
	struct timespec64 ts;
	ktime_get_real_ts64(&ts);
	// The test had set the clock to 1000 seconds; any present-day time is far above this bound.
	EXPECT_GT(ts.tv_sec, 1000000000) << "the clock setting outlived the reset";
	void *p = kmalloc(8, GFP_KERNEL);
	EXPECT_NE(p, nullptr) << "the allocation failure plan outlived the reset";
	kfree(p);
	struct nf_hook_ops a = make_ops(record_hook<1>, 0);
	// The registration failure planned before the reset would strike here if it were still
	// pending.
	EXPECT_EQ(nf_register_net_hook(&init_net, &a), 0);
	nf_unregister_net_hook(&init_net, &a);

	// The device, its hooks and the module's character device are still
	// there.
	Bytes f = udp_frame(8);
	hk::receive(dev, f.data(), f.size());
	EXPECT_EQ(rec.order, std::vector<int>{0});
	hk::File *file = hk::open(FAKE_MAJOR, 1);
	ASSERT_NE(file, nullptr);
	// The reset is refused while a file is open. This happens in a child process, so the file here
	// is still valid and is closed before the reset that works.
	EXPECT_DEATH(hk::reset_keeping_module(), "1 files of the module's devices are still open");
	hk::close(file);
	hk::reset_keeping_module();
	EXPECT_EQ(hk::unload_module(), 0);
}

} // namespace
