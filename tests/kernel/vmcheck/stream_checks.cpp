// Real frames: a camera in a second network namespace sends GVSP blocks
// over a veth pair to two running slots; the blocks are read back through
// the device nodes.  A lost packet is asked for by the module with a GVCP
// resend command, which the camera answers.
#include "vmcheck.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vmc {

namespace {

const uint32_t HOST_IP = ipv4(192, 168, 77, 1);
const uint32_t CAM_IP = ipv4(192, 168, 77, 2);
constexpr uint16_t GVCP_PORT = 3956;
constexpr uint16_t CAM_STREAM_SRC = 40000; // the camera's sending port
constexpr uint16_t OTHER_PORT = 20299; // a host port that no slot uses

constexpr uint32_t WIDTH = 64, HEIGHT = 16, PAYLOAD = WIDTH * HEIGHT;
constexpr uint16_t PACKET = 200; // five full packets and one of 24 bytes
constexpr uint32_t PACKETS = (PAYLOAD + PACKET - 1) / PACKET;
constexpr int READ_TIMEOUT_MS = 2000;

uint64_t timestamp_of(uint16_t block)
{
	return 0x1122334455660000ull | block;
}

// One data packet's bytes of a block: packet ids from 1.
Bytes packet_payload(uint16_t block, uint32_t id)
{
	Bytes b;
	for (size_t i = (id - 1) * PACKET; i < id * PACKET && i < PAYLOAD; i++)
		b.push_back(pattern(block, i));
	return b;
}

struct Slot {
	GrabSettings s;
	int fd = -1;
	int guard = -1; // host socket on the stream port, or none
};

struct StreamChecks {
	Report r{"stream"};
	Kmsg log;
	DefaultLevel level;
	int def = 4;
	TestNet net;
	Capture cap;
	int cam_src = -1; // camera: sends the stream
	int cam_paged = -1; // camera: sends the stream in page fragments
	int cam_gvcp = -1; // camera: receives resend commands
	int cam_raw = -1; // camera: sends datagrams with headers of its own
	int other = -1; // host socket on OTHER_PORT
	std::vector<Frame> frames; // captured so far

	void collect()
	{
		for (Frame &f : cap.take())
			frames.push_back(std::move(f));
	}
	Slot a, b;
	std::string err;

	bool send(uint16_t port, const Bytes &p, bool paged = false)
	{
		if (paged ? udp_send_paged(cam_paged, HOST_IP, port, p, err) :
			    udp_send(cam_src, HOST_IP, port, p, err))
			return true;
		r.fail("camera: %s", err.c_str());
		return false;
	}
	// The whole block, leaving out the data packet ids in skip.
	void send_block(const Slot &s, uint16_t block,
			std::initializer_list<uint32_t> skip = {},
			bool paged = false)
	{
		uint16_t port = s.s.cam_port;
		send(port,
		     gvsp_leader(block, timestamp_of(block), MONO8, WIDTH,
				 HEIGHT),
		     paged);
		for (uint32_t id = 1; id <= PACKETS; id++) {
			bool left_out = false;
			for (uint32_t k : skip)
				left_out = left_out || k == id;
			if (left_out)
				continue;
			Bytes d = packet_payload(block, id);
			send(port,
			     gvsp_data(block, id, d.data(), d.size(), false),
			     paged);
		}
		send(port, gvsp_trailer(block, PACKETS + 1, HEIGHT), paged);
	}

	// A datagram of the stream's addresses with its IPv4 header built
	// here: `options` bytes of no-operation options, and the UDP length
	// field set to ulen (0: the right one).
	bool send_raw(uint16_t port, const Bytes &p, size_t options,
		      uint32_t ulen = 0);
	void send_block_with_options(const Slot &s, uint16_t block);

	bool setup();
	bool start(Slot &s, uint8_t slot, uint16_t port, uint16_t control,
		   bool guard);
	void read_block(Slot &s, uint16_t block, uint32_t requested,
			uint32_t resent);
	void expect_stats(Slot &s, uint32_t blocks, const char *what);
	void clean_stream();
	void lost_packet(uint16_t block, uint32_t missing, uint16_t req_id,
			 uint8_t trigger_format, uint32_t trigger_id);
	void check_resend_frame(const Bytes &f, uint16_t block,
				uint8_t trigger_format, uint32_t trigger_id);
	void nothing_passed(const char *when);
	void ip_options_stream();
	void bad_udp_length(uint16_t block, uint32_t bad_id, uint16_t req_id);
	int run();
};

bool StreamChecks::setup()
{
	if (!net.setup(HOST_IP, CAM_IP, err)) {
		r.fail("network set-up: %s", err.c_str());
		return false;
	}
	if (!net.enter_camera(err)) {
		r.fail("%s", err.c_str());
		return false;
	}
	cam_src = udp_socket(CAM_IP, CAM_STREAM_SRC, err);
	if (cam_src >= 0) {
		// Without DF the stack numbers the datagrams, which lets the
		// identification of a resend frame be compared with its
		// trigger's.
		int v = IP_PMTUDISC_DONT;
		setsockopt(cam_src, IPPROTO_IP, IP_MTU_DISCOVER, &v, sizeof(v));
		cam_gvcp = udp_socket(CAM_IP, GVCP_PORT, err);
	}
	if (cam_gvcp >= 0)
		cam_paged = udp_socket(CAM_IP, 0, err);
	if (cam_paged >= 0) {
		// IPPROTO_RAW: the header is ours, the stack adds the total
		// length and the header checksum.
		cam_raw = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
		if (cam_raw < 0)
			err = std::string("raw socket: ") + strerror(errno);
	}
	bool ok = cam_src >= 0 && cam_gvcp >= 0 && cam_paged >= 0 &&
		  cam_raw >= 0 && cap.open(net.camera_ifindex(), err);
	std::string e2;
	if (!net.enter_host(e2)) {
		r.fail("%s", e2.c_str());
		return false;
	}
	if (!ok) {
		r.fail("camera side: %s", err.c_str());
		return false;
	}
	other = udp_socket(HOST_IP, OTHER_PORT, err);
	if (other < 0) {
		r.fail("host side: %s", err.c_str());
		return false;
	}
	// The link carries traffic once both ends have come up; until then
	// datagrams may be dropped, so the first one is repeated.
	Bytes ping = {'p', 'i', 'n', 'g'}, got;
	uint32_t from;
	uint16_t port;
	bool up = false;
	for (int i = 0; i < 60 && !up; i++) {
		if (!send(OTHER_PORT, ping))
			return false;
		up = udp_recv(other, 50, got, from, port);
	}
	bool back = false;
	for (int i = 0; up && i < 60 && !back; i++) {
		if (!udp_send(other, CAM_IP, CAM_STREAM_SRC, ping, err)) {
			r.fail("host: %s", err.c_str());
			return false;
		}
		back = udp_recv(cam_src, 50, got, from, port);
	}
	r.check(up && back, "veth link carries datagrams both ways (%s)",
		up ? (back ? "camera to host and back" : "camera to host only")
		   : "camera to host: nothing");
	return up && back;
}

bool StreamChecks::start(Slot &s, uint8_t slot, uint16_t port,
			 uint16_t control, bool guard)
{
	char path[32];
	snprintf(path, sizeof(path), "/dev/zqgev%u", slot);
	if (!make_node(r, path, slot))
		return false;
	s.fd = ::open(path, O_RDWR | O_CLOEXEC);
	if (s.fd < 0) {
		r.fail("open %s: %s", path, strerror(errno));
		return false;
	}
	s.guard = guard ? udp_socket(HOST_IP, port, err) : -1;
	if (guard && s.guard < 0) {
		r.fail("host side: %s", err.c_str());
		return false;
	}
	s.s.cam_nr = slot;
	s.s.width = WIDTH;
	s.s.height = HEIGHT;
	s.s.pixel_format = MONO8;
	s.s.cam_ip = CAM_IP;
	s.s.host_ip = HOST_IP;
	s.s.cam_port = port;
	s.s.control_port = control;
	s.s.payload_size = PAYLOAD;
	s.s.packet_size = PACKET;
	s.s.resend_enabled = 1;
	s.s.packet_resend_count = 16;
	s.s.read_timeout_ms = READ_TIMEOUT_MS;
	GrabCommand c = grab_command(s.s);
	char what[64];
	snprintf(what, sizeof(what), "start of slot %u (stream port %u)", slot,
		 port);
	bool ok = expect_sys(r, sys_ioctl(s.fd, GEV_IOC_START_GRAB, &c), 0, 0,
			     what);
	expect_log(r, log, start_lines(s.s, def), what);
	return ok;
}

void StreamChecks::read_block(Slot &s, uint16_t block, uint32_t requested,
			      uint32_t resent)
{
	// A guard area after the count shows any write beyond it.
	uint8_t buf[PAYLOAD + 64];
	memset(buf, 0xCC, sizeof(buf));
	buf[0] = s.s.cam_nr;
	char what[96];
	snprintf(what, sizeof(what), "read of block 0x%04x from slot %u",
		 block, s.s.cam_nr);
	if (!expect_sys(r, sys_read(s.fd, buf, PAYLOAD), 0, 0, what))
		return;
	size_t bad = PAYLOAD;
	for (size_t i = 0; i < PAYLOAD && bad == PAYLOAD; i++)
		if (buf[i] != pattern(block, i))
			bad = i;
	if (bad == PAYLOAD)
		r.check(true, "block 0x%04x: %u bytes as sent", block, PAYLOAD);
	else
		r.check(false,
			"block 0x%04x: byte %zu is 0x%02x, sent 0x%02x "
			"(bytes %zu-: %s)",
			block, bad, buf[bad], pattern(block, bad), bad,
			hex(buf + bad, bad + 16 <= PAYLOAD ? 16 : PAYLOAD - bad)
				.c_str());
	bool guard = true;
	for (size_t i = PAYLOAD; i < sizeof(buf); i++)
		guard = guard && buf[i] == 0xCC;
	r.check(guard, "read writes nothing beyond its count");

	GevImageInfo ii;
	memset(&ii, 0, sizeof(ii));
	ii.cam_nr = s.s.cam_nr;
	expect_sys(r, sys_ioctl(s.fd, GEV_IOC_GET_IMAGE_INFO, &ii), 0, 0,
		   "GEV_IOC_GET_IMAGE_INFO");
	const GevBlockInfo &i = ii.info;
	r.check(i.block_id == block && i.timestamp == timestamp_of(block) &&
			i.payload_type == 0x0001,
		"block info: id 0x%llx timestamp 0x%llx payload type 0x%04x",
		(unsigned long long)i.block_id,
		(unsigned long long)i.timestamp, i.payload_type);
	r.check(i.pixel_format == MONO8 && i.size_x == WIDTH &&
			i.size_y == HEIGHT && i.offset_x == 0 &&
			i.offset_y == 0 && i.padding_x == 0 &&
			i.padding_y == 0,
		"block info: %u x %u pixel format 0x%08x offset %u,%u "
		"padding %u,%u",
		i.size_x, i.size_y, i.pixel_format, i.offset_x, i.offset_y,
		i.padding_x, i.padding_y);
	r.check(i.missing_packets == 0 && i.lost_blocks_before == 0 &&
			i.bytes_received == PAYLOAD && i.max_offset == PAYLOAD,
		"block info: missing %u lost before %u bytes received %u "
		"max offset %u",
		i.missing_packets, i.lost_blocks_before, i.bytes_received,
		i.max_offset);
	r.check(i.requested_packets == requested && i.resent_packets == resent &&
			i.late_packets == 0,
		"block info: requested %u (want %u) resent %u (want %u) "
		"late %u",
		i.requested_packets, requested, i.resent_packets, resent,
		i.late_packets);
}

void StreamChecks::expect_stats(Slot &s, uint32_t blocks, const char *what)
{
	GrabStatistics st{};
	st.cam_nr = s.s.cam_nr;
	expect_sys(r, sys_ioctl(s.fd, GEV_IOC_GET_STATISTICS, &st), 0, 0,
		   "GEV_IOC_GET_STATISTICS");
	r.check(st.block_count == blocks && st.lost_blocks == 0 &&
			st.lost_packets == 0 && st.device_dropped_blocks == 0,
		"%s: slot %u blocks %u (want %u) lost %u packets lost %u "
		"device dropped %u",
		what, s.s.cam_nr, st.block_count, blocks, st.lost_blocks,
		st.lost_packets, st.device_dropped_blocks);
}

void StreamChecks::nothing_passed(const char *when)
{
	Bytes got;
	uint32_t from;
	uint16_t port;
	for (Slot *s : {&a, &b}) {
		if (s->guard < 0)
			continue;
		// All of them, so that later checks start from an empty socket.
		size_t leaked = 0;
		while (udp_recv(s->guard, 0, got, from, port))
			leaked++;
		r.check(leaked == 0,
			"%s: no stream packet of slot %u passed the hook "
			"(%zu reached the host socket)",
			when, s->s.cam_nr, leaked);
	}
}

bool StreamChecks::send_raw(uint16_t port, const Bytes &p, size_t options,
			    uint32_t ulen)
{
	static uint16_t ident = 0x5000;
	const size_t ihl = 20 + options;
	Bytes d(ihl + 8 + p.size(), 0);
	d[0] = static_cast<uint8_t>(0x40 | ihl / 4);
	d[4] = static_cast<uint8_t>(ident >> 8);
	d[5] = static_cast<uint8_t>(ident++);
	d[8] = 64;
	d[9] = IPPROTO_UDP;
	memcpy(&d[12], &CAM_IP, 4);
	memcpy(&d[16], &HOST_IP, 4);
	memset(&d[20], 1, options); // no-operation
	uint8_t *u = &d[ihl];
	const uint32_t len = ulen ? ulen : 8 + p.size();
	u[0] = CAM_STREAM_SRC >> 8;
	u[1] = CAM_STREAM_SRC & 0xFF;
	u[2] = static_cast<uint8_t>(port >> 8);
	u[3] = static_cast<uint8_t>(port);
	u[4] = static_cast<uint8_t>(len >> 8);
	u[5] = static_cast<uint8_t>(len);
	memcpy(u + 8, p.data(), p.size()); // UDP checksum 0: none
	sockaddr_in to{};
	to.sin_family = AF_INET;
	to.sin_addr.s_addr = HOST_IP;
	if (sendto(cam_raw, d.data(), d.size(), 0,
		   reinterpret_cast<const sockaddr *>(&to), sizeof(to)) ==
	    static_cast<ssize_t>(d.size()))
		return true;
	r.fail("camera: raw send: %s", strerror(errno));
	return false;
}

void StreamChecks::send_block_with_options(const Slot &s, uint16_t block)
{
	const uint16_t port = s.s.cam_port;
	const size_t opts[] = {4, 40};
	size_t k = 0;
	send_raw(port,
		 gvsp_leader(block, timestamp_of(block), MONO8, WIDTH, HEIGHT),
		 opts[k++ % 2]);
	for (uint32_t id = 1; id <= PACKETS; id++) {
		Bytes d = packet_payload(block, id);
		send_raw(port, gvsp_data(block, id, d.data(), d.size(), false),
			 opts[k++ % 2]);
	}
	send_raw(port, gvsp_trailer(block, PACKETS + 1, HEIGHT), opts[k++ % 2]);
}

// A stream whose packets carry IPv4 options (4 and 40 bytes of them, the
// longest header there is) is read after each packet's whole header.
void StreamChecks::ip_options_stream()
{
	send_block_with_options(b, 0x0014);
	read_block(b, 0x0014, 0, 0);
	expect_stats(b, 5, "after a block sent with IPv4 options");
}

// The host's "Udp: ... InErrors" count (/proc/net/snmp), or -1.
long udp_in_errors()
{
	FILE *f = fopen("/proc/net/snmp", "re");
	char names[1024], values[1024];
	long found = -1;

	if (!f)
		return -1;
	while (found < 0 && fgets(names, sizeof(names), f)) {
		if (strncmp(names, "Udp: ", 5) || !fgets(values, sizeof(values), f))
			continue;
		char *ns = nullptr, *vs = nullptr;
		char *n = strtok_r(names, " \n", &ns);
		char *v = strtok_r(values, " \n", &vs);
		for (; n && v; n = strtok_r(nullptr, " \n", &ns),
			       v = strtok_r(nullptr, " \n", &vs))
			if (!strcmp(n, "InErrors"))
				found = strtol(v, nullptr, 10);
	}
	fclose(f);
	return found;
}

// Data packet bad_id of a block comes twice with a UDP length that cannot
// be, below the UDP header and beyond the datagram: the hook leaves both
// to the stack, which counts them as UDP errors, and the module asks for
// the packet as for a lost one.
void StreamChecks::bad_udp_length(uint16_t block, uint32_t bad_id,
				  uint16_t req_id)
{
	const uint16_t port = b.s.cam_port;
	const long before = udp_in_errors();

	send(port, gvsp_leader(block, timestamp_of(block), MONO8, WIDTH,
			       HEIGHT));
	for (uint32_t id = 1; id <= PACKETS; id++) {
		Bytes d = packet_payload(block, id);
		Bytes p = gvsp_data(block, id, d.data(), d.size(), false);
		if (id == bad_id) {
			send_raw(port, p, 0, 7);
			send_raw(port, p, 4, 8 + p.size() + 100);
		} else {
			send(port, p);
		}
	}
	send(port, gvsp_trailer(block, PACKETS + 1, HEIGHT));

	Bytes cmd;
	uint32_t from = 0;
	uint16_t rport = 0;
	gvsp::ResendCommand c;
	std::string why;
	bool got = udp_recv(cam_gvcp, 3000, cmd, from, rport) &&
		   decode_resend(cmd.data(), cmd.size(), c, why);
	r.check(got && c.req_id == req_id && c.block_id16 == block &&
			c.first_packet_id == bad_id && c.last_packet_id == bad_id,
		"block 0x%04x with packet %u of bad UDP lengths: resend command "
		"%s (want request id %u, packets %u-%u)",
		block, bad_id, got ? hex(cmd.data(), cmd.size()).c_str() : "none",
		req_id, bad_id, bad_id);
	const long after = udp_in_errors();
	r.check(before >= 0 && after == before + 2,
		"both datagrams of bad UDP length reached the stack: Udp "
		"InErrors %ld -> %ld",
		before, after);
	if (!got)
		return;
	Bytes d = packet_payload(block, bad_id);
	send(port, gvsp_data(block, bad_id, d.data(), d.size(), true));
	read_block(b, block, 1, 1);
	expect_stats(b, 6, "after a block with packets of bad UDP lengths");
}

// Three complete blocks across the wrap of the 16-bit block id.
void StreamChecks::clean_stream()
{
	const uint16_t blocks[] = {0xFFFE, 0xFFFF, 0x0001};
	for (uint16_t blk : blocks)
		send_block(a, blk);
	for (uint16_t blk : blocks)
		read_block(a, blk, 0, 0);
	expect_stats(a, 3, "after three blocks");
	nothing_passed("clean stream");
}

// A block with one data packet left out: the module asks for it, the
// camera sends it again flagged as a retransmission, and the block is
// read complete.  The request is triggered by trigger_id of format
// trigger_format (the packet after a gap, or the trailer).
void StreamChecks::lost_packet(uint16_t block, uint32_t missing,
			       uint16_t req_id, uint8_t trigger_format,
			       uint32_t trigger_id)
{
	send_block(b, block, {missing});
	Bytes cmd;
	uint32_t from = 0;
	uint16_t port = 0;
	bool got = udp_recv(cam_gvcp, 3000, cmd, from, port);
	r.check(got,
		"block 0x%04x without packet %u: camera receives a resend "
		"command on port %u",
		block, missing, GVCP_PORT);
	// The frame as it came off the link, also when no socket took it.
	collect();
	Bytes frame;
	for (const Frame &f : frames) {
		const Bytes &x = f.bytes;
		if (!f.outgoing && x.size() >= 62 && x[12] == 0x08 &&
		    x[13] == 0x00 && x[14 + 9] == 17 &&
		    (x[36] << 8 | x[37]) == GVCP_PORT &&
		    (x[52] << 8 | x[53]) == block)
			frame = x;
	}
	if (r.check(!frame.empty(), "capture holds the resend frame"))
		check_resend_frame(frame, block, trigger_format, trigger_id);
	if (!got)
		return;
	r.check(from == HOST_IP && port == b.s.control_port,
		"resend command from %s:%u (want %s:%u)",
		ipv4_text(from).c_str(), port, ipv4_text(HOST_IP).c_str(),
		b.s.control_port);
	gvsp::ResendCommand c;
	std::string why;
	if (!r.check(decode_resend(cmd.data(), cmd.size(), c, why),
		     "resend command: %s",
		     why.empty() ? hex(cmd.data(), cmd.size()).c_str()
				 : why.c_str()))
		return;
	r.check(c.key == 0x42 && c.flags == 0 && c.command == 0x0040 &&
			c.length == 12,
		"resend command header: key 0x%02x flags 0x%02x command "
		"0x%04x length %u",
		c.key, c.flags, c.command, c.length);
	r.check(c.req_id == req_id && c.stream_channel == 0 &&
			c.block_id16 == block && c.first_packet_id == missing &&
			c.last_packet_id == missing,
		"resend command: request id %u (want %u) channel %u block "
		"0x%04x packets %u-%u (want %u-%u)",
		c.req_id, req_id, c.stream_channel, c.block_id16,
		c.first_packet_id, c.last_packet_id, missing, missing);

	// The camera's answer.
	Bytes d = packet_payload(block, c.first_packet_id);
	send(b.s.cam_port,
	     gvsp_data(block, c.first_packet_id, d.data(), d.size(), true));
	read_block(b, block, 1, 1);
}

// The frame as it came off the link, against the stream packet that
// triggered it (seen leaving the camera).
void StreamChecks::check_resend_frame(const Bytes &f, uint16_t block,
				      uint8_t trigger_format,
				      uint32_t trigger_id)
{
	const Bytes *trig = nullptr;
	for (const Frame &x : frames) {
		const Bytes &t = x.bytes;
		if (x.outgoing && t.size() >= 50 && t[12] == 0x08 &&
		    t[13] == 0x00 && t[14 + 9] == 17 &&
		    (t[36] << 8 | t[37]) == b.s.cam_port &&
		    (t[44] << 8 | t[45]) == block && t[46] == trigger_format &&
		    (uint32_t)(t[47] << 16 | t[48] << 8 | t[49]) == trigger_id)
			trig = &t;
	}
	if (!r.check(trig, "capture holds the triggering packet"))
		return;
	const Bytes &t = *trig;
	const uint8_t *ip = f.data() + 14;
	r.check(memcmp(f.data(), t.data() + 6, 6) == 0 &&
			memcmp(f.data() + 6, t.data(), 6) == 0,
		"resend frame MACs %s -> %s, trigger %s -> %s",
		hex(f.data() + 6, 6).c_str(), hex(f.data(), 6).c_str(),
		hex(t.data() + 6, 6).c_str(), hex(t.data(), 6).c_str());
	uint32_t src, dst;
	memcpy(&src, ip + 12, 4);
	memcpy(&dst, ip + 16, 4);
	uint16_t tot = ip[2] << 8 | ip[3], id = ip[4] << 8 | ip[5];
	uint16_t tid = t[18] << 8 | t[19];
	r.check(f.size() >= 62 && ip[0] == 0x45 && tot == 48 && ip[8] == 64 &&
			src == HOST_IP && dst == CAM_IP,
		"resend frame IPv4: %zu bytes, version/length 0x%02x, total "
		"%u, ttl %u, %s -> %s",
		f.size(), ip[0], tot, ip[8], ipv4_text(src).c_str(),
		ipv4_text(dst).c_str());
	r.check(id == (uint16_t)(tid + 1),
		"resend frame identification 0x%04x, trigger's 0x%04x", id,
		tid);
	const uint8_t *udp = ip + 20;
	uint16_t ulen = udp[4] << 8 | udp[5];
	r.check(ipv4_header_ok(ip) && ulen == 28 && udp_checksum_ok(ip),
		"resend frame checksums: IPv4 header %s, UDP length %u, UDP "
		"checksum 0x%02x%02x %s",
		ipv4_header_ok(ip) ? "valid" : "INVALID", ulen, udp[6], udp[7],
		ulen == 28 && udp_checksum_ok(ip) ? "valid" : "INVALID");
}

int StreamChecks::run()
{
	if (!log.open(err)) {
		r.fail("%s", err.c_str());
		return r.finish();
	}
	if (!level.set(5, err))
		r.fail("%s", err.c_str());
	def = level.level();
	if (!setup())
		return r.finish();

	// Two slots, same camera and host, different stream ports.  A host
	// socket on slot 2's port would receive whatever of its stream passed
	// the hook; slot 4's port has none, so what passed would be answered
	// with ICMP port unreachable, which the camera's capture would see.
	if (!start(a, 2, 20202, 20302, true) ||
	    !start(b, 4, 20204, 20304, false))
		return r.finish();

	// Other traffic of the camera goes on while grabs run.
	Bytes hello = {'o', 't', 'h', 'e', 'r'}, got;
	uint32_t from;
	uint16_t port;
	send(OTHER_PORT, hello);
	// A ping of the link check repeated on a slow boot may still come
	// first.
	const Bytes ping = {'p', 'i', 'n', 'g'};
	bool passed = false;
	while (udp_recv(other, 2000, got, from, port))
		if (got != ping) {
			passed = got == hello;
			break;
		}
	r.check(passed, "a datagram of the camera to port %u passes while grabs run",
		OTHER_PORT);

	clean_stream();
	// First the gap, found by the packet after it; then a last packet
	// missing, found by the trailer; then a complete block.
	lost_packet(0x0010, 2, 1, 3, 3);
	lost_packet(0x0011, PACKETS, 2, 2, PACKETS + 1);
	send_block(b, 0x0012);
	read_block(b, 0x0012, 0, 0);
	expect_stats(b, 3, "after three blocks with two resends");
	expect_stats(a, 3, "slot 2 unchanged by the stream of slot 4");
	// The payload in page fragments (sendfile): taken whole and placed
	// as sent.
	send_block(b, 0x0013, {}, true);
	read_block(b, 0x0013, 0, 0);
	expect_stats(b, 4, "after a block sent in page fragments");
	ip_options_stream();
	bad_udp_length(0x0015, 3, 3);
	nothing_passed("all streams");

	collect();
	size_t icmp = 0;
	for (const Frame &f : frames)
		if (!f.outgoing && f.bytes.size() > 34 && f.bytes[12] == 0x08 &&
		    f.bytes[13] == 0 && f.bytes[14 + 9] == 1)
			icmp++;
	r.check(icmp == 0, "the camera received no ICMP (%zu)", icmp);
	Bytes extra;
	bool more = udp_recv(cam_gvcp, 200, extra, from, port);
	r.check(!more, "no further resend command (%s)",
		more ? hex(extra.data(), extra.size()).c_str() : "none");

	// A stopped slot's stream reaches the host's socket untouched.
	GrabCommand c = grab_command(a.s);
	expect_sys(r, sys_ioctl(a.fd, GEV_IOC_STOP_GRAB, &c), 0, 0,
		   "stop of slot 2");
	expect_log(r, log, {{def, "stop_grab (2)"}}, "stop of slot 2");
	Bytes leader = gvsp_leader(0x0002, timestamp_of(2), MONO8, WIDTH,
				   HEIGHT);
	send(a.s.cam_port, leader);
	r.check(udp_recv(a.guard, 2000, got, from, port) && got == leader,
		"after the stop, a GVSP leader to port %u reaches the host "
		"socket",
		a.s.cam_port);

	close(b.fd);
	expect_log(r, log,
		   {{6, "release zqgevmodule 4"}, {def, "stop_grab (4)"}},
		   "close of minor 4 while slot 4 runs");
	close(a.fd);
	expect_log(r, log,
		   {{6, "release zqgevmodule 2"},
		    {def, "already stopped zqgevmodule 2"}},
		   "close of minor 2");
	return r.finish();
}

} // namespace

int run_stream_checks()
{
	StreamChecks s;
	return s.run();
}

} // namespace vmc
