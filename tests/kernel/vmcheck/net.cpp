// GVSP packets and GVCP resend commands as a camera sends and receives
// them, the camera's network namespace with its veth pair (set up over
// rtnetlink: busybox's ip has no namespaces), UDP sockets and a packet
// capture on the camera's end of the link.
#include "vmcheck.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/if_link.h>
#include <linux/if_packet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/veth.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vmc {

// ------------------------------------------------------------ GVSP, GVCP

Bytes gvsp_leader(uint16_t block, uint64_t timestamp, uint32_t pixel_format,
		  uint32_t size_x, uint32_t size_y)
{
	// The packet id stays as Header initialises it; data packets and trailers get theirs from the
	// caller.
	gvsp::Header h;
	h.block_id = block;
	gvsp::Leader l;
	l.timestamp = timestamp;
	l.pixel_format = pixel_format;
	l.size_x = size_x;
	l.size_y = size_y;
	return gvsp::make_leader(h, l);
}

// With retransmission set, the packet is the camera's answer to a resend command rather than part
// of the first sending.
Bytes gvsp_data(uint16_t block, uint32_t packet_id, const uint8_t *data,
		size_t n, bool retransmission)
{
	gvsp::Header h;
	h.block_id = block;
	h.packet_id = packet_id;
	h.retransmission = retransmission;
	return gvsp::make_generic(h, {data, n});
}

// Callers pass the id after the last data packet: a block of six data packets has trailer 7.
Bytes gvsp_trailer(uint16_t block, uint32_t packet_id, uint32_t size_y)
{
	gvsp::Header h;
	h.block_id = block;
	h.packet_id = packet_id;
	gvsp::Trailer t;
	t.size_y = size_y;
	return gvsp::make_trailer(h, t);
}

// The terms in i >> 8 and block >> 8 break repeats that the products alone would have modulo 256:
// for block 1, bytes 0 and 256 are 101 and 104, and byte 0 of block 0x0101 is 130.
uint8_t pattern(uint16_t block, size_t i)
{
	// Differs between neighbouring positions, 256-byte periods and blocks.
	return (uint8_t)(i * 7 + (i >> 8) * 3 + block * 101 + (block >> 8) * 29);
}

bool decode_resend(const uint8_t *p, size_t n, gvsp::ResendCommand &c,
		   std::string &why)
{
	// 20 bytes are the 8-byte command header and its 12 bytes of payload.
	if (n != 20) {
		why = "length " + std::to_string(n) + ", expected 20";
		return false;
	}
	// An empty text means success, so why is both result and reason.
	why = gvsp::read_resend_command({p, n}, c);
	return why.empty();
}

// ------------------------------------------------------------ rtnetlink

namespace {

// Builds one rtnetlink request in a growing buffer: the header first, then a fixed structure, then
// attributes, which may nest. finish() must come last, since only then is the total length known.
class NlMsg {
public:
	NlMsg(uint16_t type, uint16_t flags) : b_(NLMSG_HDRLEN)
	{
		nlmsghdr h{};
		h.nlmsg_type = type;
		h.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | flags;
		memcpy(b_.data(), &h, sizeof(h));
	}
	// Appends a structure padded to netlink's 4-byte alignment; resize() zeroes the padding.
	template <class T> void put(const T &v)
	{
		size_t at = b_.size();
		b_.resize(at + NLMSG_ALIGN(sizeof(T)));
		memcpy(&b_[at], &v, sizeof(T));
	}
	void attr(uint16_t type, const void *data, size_t n)
	{
		size_t at = b_.size();
		rtattr a{};
		a.rta_type = type;
		// The length counts header and data but not the padding: "veth" with its NUL is 5 bytes,
		// so rta_len is 9 while the buffer grows by 12.
		a.rta_len = RTA_LENGTH(n);
		b_.resize(at + RTA_ALIGN(a.rta_len));
		memcpy(&b_[at], &a, sizeof(a));
		if (n)
			memcpy(&b_[at + RTA_LENGTH(0)], data, n);
	}
	// The terminating NUL is sent as part of the attribute.
	void attr_str(uint16_t type, const char *s)
	{
		attr(type, s, strlen(s) + 1);
	}
	void attr_u32(uint16_t type, uint32_t v)
	{
		attr(type, &v, 4);
	}
	// Writes an attribute header without data and returns its offset. A pointer would not do, as
	// later appends can move the buffer.
	size_t nest_begin(uint16_t type)
	{
		size_t at = b_.size();
		attr(type, nullptr, 0);
		return at;
	}
	// Everything appended since nest_begin() becomes the content of the nest, so inner nests are
	// closed before outer ones.
	void nest_end(size_t at)
	{
		uint16_t len = (uint16_t)(b_.size() - at);
		memcpy(&b_[at], &len, 2); // rta_len
	}
	Bytes &finish(uint32_t seq)
	{
		nlmsghdr h;
		memcpy(&h, b_.data(), sizeof(h));
		h.nlmsg_len = (uint32_t)b_.size();
		h.nlmsg_seq = seq;
		memcpy(b_.data(), &h, sizeof(h));
		return b_;
	}

private:
	Bytes b_;
};

// An rtnetlink socket of the namespace in which it was opened.
class Netlink {
public:
	~Netlink()
	{
		if (fd_ >= 0)
			close(fd_);
	}
	bool open(std::string &err)
	{
		// If bind() fails the descriptor stays in fd_ and the destructor closes it. The address
		// has port id 0, which lets the kernel assign one.
		fd_ = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
		sockaddr_nl sa{};
		sa.nl_family = AF_NETLINK;
		if (fd_ < 0 || bind(fd_, (sockaddr *)&sa, sizeof(sa)) != 0) {
			err = std::string("netlink socket: ") + strerror(errno);
			return false;
		}
		return true;
	}
	// Sends one request and waits for its acknowledgement.
	bool request(NlMsg &m, const char *what, std::string &err)
	{
		// A fresh number per request, by which the loop below tells its own acknowledgement from
		// other messages.
		uint32_t seq = ++seq_;
		Bytes &b = m.finish(seq);
		sockaddr_nl to{};
		to.nl_family = AF_NETLINK;
		if (sendto(fd_, b.data(), b.size(), 0, (sockaddr *)&to,
			   sizeof(to)) != (ssize_t)b.size()) {
			err = std::string(what) + ": send: " + strerror(errno);
			return false;
		}
		// Aligned because the bytes are read in place as nlmsghdr.
		alignas(nlmsghdr) char buf[8192];
		for (;;) {
			ssize_t n = recv(fd_, buf, sizeof(buf), 0);
			if (n < 0) {
				err = std::string(what) +
				      ": recv: " + strerror(errno);
				return false;
			}
			int len = (int)n;
			for (nlmsghdr *h = (nlmsghdr *)buf; NLMSG_OK(h, len);
			     h = NLMSG_NEXT(h, len)) {
				// The acknowledgement is itself an NLMSG_ERROR message, with error 0; a failure
				// carries a negative errno. Other messages are skipped and the outer loop receives
				// again.
				if (h->nlmsg_seq != seq ||
				    h->nlmsg_type != NLMSG_ERROR)
					continue;
				int e = ((nlmsgerr *)NLMSG_DATA(h))->error;
				if (e == 0)
					return true;
				err = std::string(what) + ": " + strerror(-e);
				return false;
			}
		}
	}
	// The peer is described by a complete link message of its own, nested in the first one, and
	// IFLA_NET_NS_FD places it in the other namespace at creation. With NLM_F_EXCL an existing
	// name fails with EEXIST, on which TestNet::setup() waits.
	bool add_veth(const char *name, const char *peer, int peer_ns,
		      std::string &err)
	{
		NlMsg m(RTM_NEWLINK, NLM_F_CREATE | NLM_F_EXCL);
		m.put(ifinfomsg{});
		m.attr_str(IFLA_IFNAME, name);
		size_t info = m.nest_begin(IFLA_LINKINFO);
		m.attr_str(IFLA_INFO_KIND, "veth");
		size_t data = m.nest_begin(IFLA_INFO_DATA);
		size_t p = m.nest_begin(VETH_INFO_PEER);
		m.put(ifinfomsg{});
		m.attr_str(IFLA_IFNAME, peer);
		m.attr_u32(IFLA_NET_NS_FD, (uint32_t)peer_ns);
		m.nest_end(p);
		m.nest_end(data);
		m.nest_end(info);
		return request(m, "create veth pair", err);
	}
	// addr is in network byte order and copied as it stands. Both attributes hold the same
	// address, as the link is not configured as point-to-point.
	bool add_addr(int ifindex, uint32_t addr, int prefix, std::string &err)
	{
		NlMsg m(RTM_NEWADDR, NLM_F_CREATE | NLM_F_EXCL);
		ifaddrmsg a{};
		a.ifa_family = AF_INET;
		a.ifa_prefixlen = (uint8_t)prefix;
		a.ifa_scope = RT_SCOPE_UNIVERSE;
		a.ifa_index = (uint32_t)ifindex;
		m.put(a);
		m.attr(IFA_LOCAL, &addr, 4);
		m.attr(IFA_ADDRESS, &addr, 4);
		return request(m, "add address", err);
	}
	bool set_up(int ifindex, std::string &err)
	{
		NlMsg m(RTM_NEWLINK, 0);
		ifinfomsg i{};
		i.ifi_index = ifindex;
		i.ifi_flags = IFF_UP;
		// The mask of flags to change: only IFF_UP is touched.
		i.ifi_change = IFF_UP;
		m.put(i);
		return request(m, "set link up", err);
	}

private:
	int fd_ = -1;
	uint32_t seq_ = 0;
};

} // namespace

// ------------------------------------------------------------ namespaces

TestNet::~TestNet()
{
	// Puts the calling thread back into the host's namespace before the descriptors are closed.
	if (host_ns_ >= 0) {
		setns(host_ns_, CLONE_NEWNET);
		close(host_ns_);
	}
	if (cam_ns_ >= 0)
		close(cam_ns_);
}

// Moves only the calling thread, and sockets already open keep their namespace. That is why a test
// can open sockets on both sides and then use them all from the host's.
bool TestNet::enter_camera(std::string &err)
{
	if (setns(cam_ns_, CLONE_NEWNET) != 0) {
		err = std::string("setns (camera): ") + strerror(errno);
		return false;
	}
	return true;
}

bool TestNet::enter_host(std::string &err)
{
	if (setns(host_ns_, CLONE_NEWNET) != 0) {
		err = std::string("setns (host): ") + strerror(errno);
		return false;
	}
	return true;
}

bool TestNet::setup(uint32_t host_ip, uint32_t cam_ip, std::string &err, unsigned link)
{
	// zqhostN in the VM's namespace, zqcamN in the camera's: link N.
	const std::string host_if = "zqhost" + std::to_string(link);
	const std::string cam_if = "zqcam" + std::to_string(link);
	// Opened before unshare(), as afterwards this path would lead to the new namespace. /proc/self
	// shows the main thread's namespaces, so setup() has to run on the main thread.
	host_ns_ = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
	if (host_ns_ < 0) {
		err = std::string("open own netns: ") + strerror(errno);
		return false;
	}
	if (unshare(CLONE_NEWNET) != 0) {
		err = std::string("unshare(CLONE_NEWNET): ") + strerror(errno);
		return false;
	}
	// The descriptor keeps the new namespace alive once the thread has left it.
	cam_ns_ = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
	if (cam_ns_ < 0) {
		err = std::string("open new netns: ") + strerror(errno);
		return false;
	}
	if (!enter_host(err))
		return false;
	{
		// Opened after enter_host(), because a netlink socket acts on the namespace in which it
		// was created. The camera's end needs a second one.
		Netlink nl;
		if (!nl.open(err))
			return false;
		// The pair of an earlier step goes only when the kernel has torn
		// down that step's namespace, after the step's exit: up to 5 s.
		bool made = false;
		for (int i = 0; i < 50 && !made; i++) {
			// Clears the text of the previous try, so that a success does not leave "File exists"
			// in err.
			err.clear();
			made = nl.add_veth(host_if.c_str(), cam_if.c_str(), cam_ns_, err);
			// Only an existing name is worth waiting for; another error ends the set-up at once.
			if (!made && err.find("File exists") == std::string::npos)
				return false;
			if (!made)
				usleep(100000);
		}
		if (!made)
			return false;
		int idx = (int)if_nametoindex(host_if.c_str());
		if (idx == 0) {
			err = "no " + host_if + " after creation";
			return false;
		}
		// The 24-bit prefix gives each end a route to the other, so both addresses must lie in the
		// same /24.
		if (!nl.add_addr(idx, host_ip, 24, err) || !nl.set_up(idx, err))
			return false;
	}
	if (!enter_camera(err))
		return false;
	{
		Netlink nl;
		if (!nl.open(err))
			return false;
		// Interface indexes belong to a namespace, so this end is looked up only after entering
		// the camera's.
		cam_if_ = (int)if_nametoindex(cam_if.c_str());
		if (cam_if_ == 0) {
			err = "no " + cam_if + " in the camera's namespace";
			return false;
		}
		if (!nl.add_addr(cam_if_, cam_ip, 24, err) ||
		    !nl.set_up(cam_if_, err))
			return false;
	}
	return enter_host(err);
}

// ------------------------------------------------------------ sockets

static sockaddr_in sin_of(uint32_t addr, uint16_t port)
{
	sockaddr_in sa{};
	sa.sin_family = AF_INET;
	// Addresses are passed around in network byte order, ports in host byte order; only the port
	// is converted.
	sa.sin_addr.s_addr = addr;
	sa.sin_port = htons(port);
	return sa;
}

// Port 0 lets the kernel choose a free one. On failure the socket is closed and -1 returned, so
// the caller has nothing to release.
int udp_socket(uint32_t addr, uint16_t port, std::string &err)
{
	int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	sockaddr_in sa = sin_of(addr, port);
	if (fd < 0 || bind(fd, (sockaddr *)&sa, sizeof(sa)) != 0) {
		err = "UDP socket on " + ipv4_text(addr) + ":" +
		      std::to_string(port) + ": " + strerror(errno);
		if (fd >= 0)
			close(fd);
		return -1;
	}
	return fd;
}

bool udp_send(int fd, uint32_t addr, uint16_t port, const Bytes &b,
	      std::string &err)
{
	sockaddr_in sa = sin_of(addr, port);
	if (sendto(fd, b.data(), b.size(), 0, (sockaddr *)&sa, sizeof(sa)) !=
	    (ssize_t)b.size()) {
		err = "send to " + ipv4_text(addr) + ":" +
		      std::to_string(port) + ": " + strerror(errno);
		return false;
	}
	return true;
}

bool udp_send_paged(int fd, uint32_t addr, uint16_t port, const Bytes &b,
		    std::string &err)
{
	sockaddr_in sa = sin_of(addr, port);
	int one = 1;
	iovec iov{(void *)b.data(), b.size()};
	msghdr m{};
	m.msg_name = &sa;
	m.msg_namelen = sizeof(sa);
	m.msg_iov = &iov;
	m.msg_iovlen = 1;
	// SO_ZEROCOPY has to be set first, or the kernel ignores MSG_ZEROCOPY and copies the payload
	// as usual. With both, the packet refers to the pages of b.
	if (setsockopt(fd, SOL_SOCKET, SO_ZEROCOPY, &one, sizeof(one)) != 0 ||
	    sendmsg(fd, &m, MSG_ZEROCOPY) != (ssize_t)b.size()) {
		err = "zero-copy send to " + ipv4_text(addr) + ":" +
		      std::to_string(port) + ": " + strerror(errno);
		return false;
	}
	// The completion notice on the error queue; veth has copied the
	// pages by the time sendmsg returns.
	char ctl[128];
	msghdr n{};
	n.msg_control = ctl;
	n.msg_controllen = sizeof(ctl);
	// Takes the notice off the queue without waiting; the result is not needed, as the send has
	// already succeeded.
	recvmsg(fd, &n, MSG_ERRQUEUE | MSG_DONTWAIT);
	return true;
}

// Returns false on timeout or error and then leaves the outputs as they were. A timeout of 0 only
// looks whether a datagram is there, which lets callers drain a socket in a loop.
bool udp_recv(int fd, int timeout_ms, Bytes &out, uint32_t &from_addr,
	      uint16_t &from_port)
{
	pollfd p{fd, POLLIN, 0};
	if (poll(&p, 1, timeout_ms) != 1)
		return false;
	uint8_t buf[2048];
	sockaddr_in from{};
	socklen_t fl = sizeof(from);
	// Does not block even if the datagram that poll() announced is gone, for instance dropped for
	// a bad checksum.
	ssize_t n = recvfrom(fd, buf, sizeof(buf), MSG_DONTWAIT,
			     (sockaddr *)&from, &fl);
	if (n < 0)
		return false;
	out.assign(buf, buf + n);
	from_addr = from.sin_addr.s_addr;
	from_port = ntohs(from.sin_port);
	return true;
}

// ------------------------------------------------------------ capture

Capture::~Capture()
{
	if (fd_ >= 0)
		close(fd_);
}

bool Capture::open(int ifindex, std::string &err)
{
	// ETH_P_ALL delivers frames in both directions; a socket for a single protocol would not see
	// outgoing ones.
	fd_ = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
	if (fd_ < 0) {
		err = std::string("packet socket: ") + strerror(errno);
		return false;
	}
	int size = 1 << 20;
	// The FORCE variant may exceed the system's limit for receive buffers, but needs
	// CAP_NET_ADMIN. 1 MiB holds the frames that gather between two calls of take().
	setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof(size));
	sockaddr_ll sa{};
	sa.sll_family = AF_PACKET;
	sa.sll_protocol = htons(ETH_P_ALL);
	sa.sll_ifindex = ifindex;
	if (bind(fd_, (sockaddr *)&sa, sizeof(sa)) != 0) {
		err = std::string("bind packet socket: ") + strerror(errno);
		return false;
	}
	return true;
}

// Empties the socket without waiting and ends at the first error, normally EAGAIN. Each frame
// notes whether this end sent it, so that a test can tell a stream packet from the answer to it.
std::vector<Frame> Capture::take()
{
	std::vector<Frame> out;
	uint8_t buf[4096];
	for (;;) {
		sockaddr_ll from{};
		socklen_t fl = sizeof(from);
		ssize_t n = recvfrom(fd_, buf, sizeof(buf), MSG_DONTWAIT,
				     (sockaddr *)&from, &fl);
		if (n < 0)
			break;
		out.push_back({from.sll_pkttype == PACKET_OUTGOING,
			       Bytes(buf, buf + n)});
	}
	return out;
}

// ------------------------------------------------------------ checksums

bool ipv4_header_ok(const uint8_t *ip)
{
	// Summed over a correct header including its checksum field, the result is 0. Only the 20
	// bytes of a header without options are covered.
	return gvsp::ip_checksum({ip, 20}) == 0;
}

// Expects a 20-byte IPv4 header and reads as many bytes as the UDP length field says, so the
// caller must first compare that length with the frame, as check_resend_frame() does with 28.
bool udp_checksum_ok(const uint8_t *ip)
{
	uint32_t src, dst;
	memcpy(&src, ip + 12, 4);
	memcpy(&dst, ip + 16, 4);
	const uint8_t *udp = ip + 20;
	return gvsp::udp_checksum(src, dst, {udp, gvsp::get_be16(udp + 4)}) ==
	       gvsp::get_be16(udp + 6);
}

} // namespace vmc
