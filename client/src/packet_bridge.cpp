/*
 * Carries a camera's stream from a real interface to a hostkernel device, and that device's own
 * packets back to the wire. The constructor sets up a filtered packet socket with a memory-mapped
 * receive ring, holds the stream's UDP port and adds the device. After start, one thread in run
 * walks the ring block by block, hands over the frames and sends what the device has transmitted
 * in between. stop joins that thread, which has to happen before the ring is unmapped.
 */
#include "zqgev/network.h"

#include <arpa/inet.h>
#include <linux/filter.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "hostkernel/harness.h"
#include "zqgev/zqgev.h"

namespace zqgev {

namespace {

// The default argument reads errno at the call, so a caller that does other work first has to pass
// a saved value.
[[noreturn]] void fail(const std::string &what, int e = errno)
{
	throw Error(what + ": " + std::strerror(e), e);
}

// The ring takes 32 blocks of 4 MiB, 128 MiB in all. The frame size must divide the block size,
// which gives 2048 frames a block.
constexpr size_t kBlockSize = 1u << 22;
constexpr size_t kBlockCount = 32;
constexpr unsigned kFrameSize = 2048;

} // namespace

InterfaceInfo interface_info(const std::string &name)
{
	InterfaceInfo info;
	info.name = name;
	// IFNAMSIZ counts the terminating zero, so a name has at most 15 characters.
	if (name.empty() || name.size() >= IFNAMSIZ)
		throw Error("\"" + name + "\" is not an interface name", EINVAL);
	int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	if (s < 0)
		fail("cannot create a socket");
	ifreq r{};
	// The name stays in r through all three ioctls, because their answers go into the other part
	// of ifreq.
	std::strncpy(r.ifr_name, name.c_str(), IFNAMSIZ - 1);
	if (::ioctl(s, SIOCGIFINDEX, &r) < 0) {
		int e = errno;
		::close(s);
		throw Error("no network interface \"" + name + "\"", e);
	}
	info.index = r.ifr_ifindex;
	// An interface may lack a hardware or IPv4 address; a failed query leaves that field as it
	// was.
	if (::ioctl(s, SIOCGIFHWADDR, &r) == 0)
		std::memcpy(info.mac, r.ifr_hwaddr.sa_data, 6);
	if (::ioctl(s, SIOCGIFADDR, &r) == 0)
		info.ipv4 = reinterpret_cast<sockaddr_in *>(&r.ifr_addr)->sin_addr.s_addr;
	::close(s);
	return info;
}

PacketBridge::PacketBridge(const InterfaceInfo &iface, uint32_t cam_ip, uint32_t host_ip,
			   uint16_t stream_port, bool copy_rx)
	: iface_(iface)
{
	// With protocol 0 the socket receives nothing until bind, so the filter and the ring are in
	// place before the first packet.
	packet_ = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
	if (packet_ < 0) {
		if (errno == EPERM || errno == EACCES)
			throw Error("receiving on " + iface.name +
					    " needs CAP_NET_RAW for a packet socket: run as "
					    "root, or give zqgev the capability (setcap "
					    "cap_net_raw+ep)",
				    EPERM);
		fail("cannot create a packet socket");
	}
	try {
		// Only the camera's stream: IPv4, UDP, from the camera, not a
		// later fragment, to the stream port (past any IPv4 options).
		uint32_t cam = ntohl(cam_ip);
		// Offsets count from the Ethernet header: 23 is the IP protocol, 26 the source address, 20
		// the fragment offset. BPF_MSH loads the IP header's length, so with 20 bytes the port is
		// read at 20 + 16 = 36. Jumps are relative, and each failed test lands on the last
		// instruction, which drops the packet; adding an instruction means recounting them.
		sock_filter code[] = {
			{BPF_LD | BPF_H | BPF_ABS, 0, 0, 12},
			{BPF_JMP | BPF_JEQ | BPF_K, 0, 10, ETH_P_IP},
			{BPF_LD | BPF_B | BPF_ABS, 0, 0, 23},
			{BPF_JMP | BPF_JEQ | BPF_K, 0, 8, IPPROTO_UDP},
			{BPF_LD | BPF_W | BPF_ABS, 0, 0, 26},
			{BPF_JMP | BPF_JEQ | BPF_K, 0, 6, cam},
			{BPF_LD | BPF_H | BPF_ABS, 0, 0, 20},
			{BPF_JMP | BPF_JSET | BPF_K, 4, 0, 0x1FFF},
			{BPF_LDX | BPF_B | BPF_MSH, 0, 0, 14},
			{BPF_LD | BPF_H | BPF_IND, 0, 0, 16},
			{BPF_JMP | BPF_JEQ | BPF_K, 0, 1, stream_port},
			{BPF_RET | BPF_K, 0, 0, 0x40000},
			{BPF_RET | BPF_K, 0, 0, 0},
		};
		sock_fprog prog{static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
		if (setsockopt(packet_, SOL_SOCKET, SO_ATTACH_FILTER, &prog, sizeof prog) < 0)
			fail("cannot attach the stream filter");
		int v = TPACKET_V3;
		if (setsockopt(packet_, SOL_PACKET, PACKET_VERSION, &v, sizeof v) < 0)
			fail("cannot select TPACKET_V3");
		tpacket_req3 req{};
		req.tp_block_size = kBlockSize;
		req.tp_block_nr = kBlockCount;
		req.tp_frame_size = kFrameSize;
		req.tp_frame_nr = kBlockSize / kFrameSize * kBlockCount;
		req.tp_retire_blk_tov = 2; // ms: hand over a part-filled block soon
		if (setsockopt(packet_, SOL_PACKET, PACKET_RX_RING, &req, sizeof req) < 0)
			fail("cannot set up the receive ring");
		block_size_ = kBlockSize;
		block_count_ = kBlockCount;
		ring_size_ = kBlockSize * kBlockCount;
		ring_ = ::mmap(nullptr, ring_size_, PROT_READ | PROT_WRITE, MAP_SHARED, packet_, 0);
		if (ring_ == MAP_FAILED) {
			// MAP_FAILED is not null, and the cleanup below would otherwise unmap it.
			ring_ = nullptr;
			fail("cannot map the receive ring");
		}
		sockaddr_ll ll{};
		ll.sll_family = AF_PACKET;
		ll.sll_protocol = htons(ETH_P_IP);
		ll.sll_ifindex = iface.index;
		if (::bind(packet_, reinterpret_cast<sockaddr *>(&ll), sizeof ll) < 0)
			fail("cannot bind the packet socket to " + iface.name);

		// Hold the stream port so that the host stack takes the stream
		// quietly instead of answering it with port-unreachable.
		udp_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
		if (udp_ < 0)
			fail("cannot create the stream port's socket");
		// Nothing reads this socket, so its buffer is kept small and the kernel discards what no
		// longer fits.
		int small = 4096;
		setsockopt(udp_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
		sockaddr_in a{};
		a.sin_family = AF_INET;
		a.sin_port = htons(stream_port);
		if (::bind(udp_, reinterpret_cast<sockaddr *>(&a), sizeof a) < 0)
			fail("cannot hold UDP port " + std::to_string(stream_port) +
			     " (is another receiver using it?)");
		// host_ip is in network order, so its first byte in memory is the first octet: 239 is 0xEF
		// and passes as multicast.
		if ((reinterpret_cast<const uint8_t *>(&host_ip)[0] & 0xF0) == 0xE0) {
			ip_mreqn m{};
			m.imr_multiaddr.s_addr = host_ip;
			m.imr_ifindex = iface.index;
			if (setsockopt(udp_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) < 0)
				fail("cannot join the stream's multicast group");
		}
	} catch (...) {
		// The destructor does not run for a constructor that throws, so whatever was acquired is
		// released here.
		if (ring_)
			::munmap(ring_, ring_size_);
		::close(packet_);
		if (udp_ >= 0)
			::close(udp_);
		throw;
	}
	// The counter keeps device names apart when several bridges use one interface.
	static std::atomic<unsigned> n{0};
	std::string name = "hk-" + iface.name + "-" + std::to_string(n++);
	uint32_t ip = iface.ipv4 ? iface.ipv4 : host_ip;
	dev_ = hk::add_device(name.c_str(), iface.mac, ip);
	copy_rx_ = copy_rx;
}

PacketBridge::~PacketBridge()
{
	// The thread reads the ring and both directions use the socket, so it must have ended before
	// they go.
	stop();
	if (ring_)
		::munmap(ring_, ring_size_);
	::close(packet_);
	::close(udp_);
}

void PacketBridge::start()
{
	if (thread_.joinable())
		return;
	// Cleared before the thread exists; a flag left from an earlier stop would end run at once.
	stop_ = false;
	thread_ = std::thread([this] { run(); });
}

void PacketBridge::stop()
{
	stop_ = true;
	if (thread_.joinable())
		thread_.join();
}

uint64_t PacketBridge::ring_drops() const
{
	tpacket_stats_v3 st{};
	socklen_t len = sizeof st;
	if (getsockopt(packet_, SOL_PACKET, PACKET_STATISTICS, &st, &len) < 0)
		return 0;
	// A caller that wants a total has to add up the answers.
	return st.tp_drops; // since the last call
}

void PacketBridge::forward_transmitted()
{
	for (const auto &f : hk::take_transmitted(dev_)) {
		if (::send(packet_, f.data(), f.size(), 0) == static_cast<ssize_t>(f.size()))
			out_++;
	}
}

void PacketBridge::run()
{
	auto *ring = static_cast<uint8_t *>(ring_);
	size_t cur = 0;
	while (!stop_) {
		auto *bd = reinterpret_cast<tpacket_block_desc *>(ring + cur * block_size_);
		// The acquire load pairs with the kernel's handover, so the block's contents are visible
		// once the status is.
		if (!(__atomic_load_n(&bd->hdr.bh1.block_status, __ATOMIC_ACQUIRE) & TP_STATUS_USER)) {
			// The timeout bounds how long a stop or a packet to be sent waits on a quiet line.
			pollfd p{packet_, POLLIN | POLLERR, 0};
			::poll(&p, 1, 20);
			forward_transmitted();
			continue;
		}
		auto *h = reinterpret_cast<tpacket3_hdr *>(reinterpret_cast<uint8_t *>(bd) +
							   bd->hdr.bh1.offset_to_first_pkt);
		for (uint32_t i = 0; i < bd->hdr.bh1.num_pkts; i++) {
			auto *ll = reinterpret_cast<sockaddr_ll *>(
				reinterpret_cast<uint8_t *>(h) + TPACKET_ALIGN(sizeof(tpacket3_hdr)));
			// On loopback every frame shows up outgoing and incoming.
			if (ll->sll_pkttype != PACKET_OUTGOING) {
				// The module reads the frame where it lies in the
				// ring: the slot is ours until the block goes back.
				uint8_t *frame = reinterpret_cast<uint8_t *>(h) + h->tp_mac;
				if (copy_rx_)
					hk::receive(dev_, frame, h->tp_snaplen);
				else
					hk::receive_in_place(dev_, frame, h->tp_snaplen);
				in_++;
			}
			h = reinterpret_cast<tpacket3_hdr *>(reinterpret_cast<uint8_t *>(h) +
							     h->tp_next_offset);
			// Sending after each frame lets the module's answers leave without waiting for the
			// rest of the block.
			forward_transmitted();
		}
		// From this store on the kernel may overwrite the block, so no frame in it may be touched
		// afterwards.
		__atomic_store_n(&bd->hdr.bh1.block_status, TP_STATUS_KERNEL, __ATOMIC_RELEASE);
		cur = (cur + 1) % block_count_;
	}
}

} // namespace zqgev
