// zqgev-vmcheck: drives the real zqgevmodule inside the test VM through
// device nodes of major 120 (open, ioctl, read, close) and through GVSP
// frames sent over a veth pair from a second network namespace, and checks
// the results and the kernel log.  Built static for the VM's architecture.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "gvsp/frame.h"
#include "gvsp/packet.h"
#include "zqgev_ioctl.h"

namespace vmc {

using Bytes = gvsp::Bytes;

// ------------------------------------------------------------ reporting

// Counts checks and prints one line per check: "<prog> <suite>: ok ..." or
// "<prog> <suite>: FAIL ...", and a summary line at the end that the
// console expectations look for.
class Report {
public:
	explicit Report(const char *suite) : suite_(suite)
	{
	}
	bool check(bool ok, const char *fmt, ...)
		__attribute__((format(printf, 3, 4)));
	// A failure that is not the outcome of a comparison (set-up, I/O).
	void fail(const char *fmt, ...) __attribute__((format(printf, 2, 3)));
	void note(const char *fmt, ...) __attribute__((format(printf, 2, 3)));
	int finish(); // prints the summary; exit status
	int failures() const
	{
		return failed_;
	}

private:
	void line(const char *tag, const char *fmt, va_list ap);
	const char *suite_;
	int checks_ = 0;
	int failed_ = 0;
};

// The outcome of a system call: its result and errno when it failed.
struct Sys {
	long ret;
	int err;
};
Sys sys_ioctl(int fd, unsigned long cmd, void *arg);
Sys sys_read(int fd, void *buf, size_t n);
Sys sys_pread(int fd, void *buf, size_t n, long pos);
std::string describe(Sys s); // "0" or "-1 (ENOENT)"
std::string errname(int err);
// Checks that a call returned exactly ret (and, for -1, errno err).
bool expect_sys(Report &r, Sys got, long ret, int err, const char *what);

std::string hex(const uint8_t *p, size_t n);

// ------------------------------------------------------------ kernel log

struct LogLine {
	int level;
	std::string text;
};

// Reader of /dev/kmsg that returns the records written since the last
// call, so that every action can be matched with the lines it caused.
class Kmsg {
public:
	~Kmsg();
	bool open(std::string &err);
	std::vector<LogLine> take();

private:
	int fd_ = -1;
};

// Sets the kernel's default message level (the level of lines printed
// without a level prefix) for the lifetime of the object, so that such
// lines can be told apart from KERN_WARNING and KERN_INFO ones.
class DefaultLevel {
public:
	~DefaultLevel();
	bool set(int level, std::string &err);
	int level() const
	{
		return level_;
	}

private:
	std::string saved_;
	int level_ = -1;
};

// The module's own lines among the records new since the last take must be
// exactly want, in this order (other kernel lines are ignored).
void expect_log(Report &r, Kmsg &k, const std::vector<LogLine> &want,
		const char *what);

// ------------------------------------------------------------ device

// (Re)creates a character node of major 120 with the given minor.
bool make_node(Report &r, const char *path, unsigned minor);

// Address bytes in network order, as GrabCommand and packets hold them.
using gvsp::ipv4;
inline std::string ipv4_text(uint32_t addr) { return gvsp::ipv4_string(addr); }
// "CamIP: %08X" prints the address as a little-endian number.
std::string camip_text(uint32_t addr);

constexpr uint32_t MONO8 = gvsp::pixel::mono8;

struct GrabSettings {
	uint8_t cam_nr = 0;
	uint32_t width = 0;
	uint32_t height = 0;
	uint32_t pixel_format = MONO8;
	uint32_t cam_ip = 0;
	uint32_t host_ip = 0;
	uint16_t cam_port = 0;
	uint16_t control_port = 0;
	uint32_t payload_size = 0;
	uint16_t packet_size = 0;
	uint8_t resend_enabled = 0;
	uint32_t packet_resend_count = 0;
	uint32_t read_timeout_ms = 0;
};
GrabCommand grab_command(const GrabSettings &s);
// The log lines of a successful start, at the default level.
std::vector<LogLine> start_lines(const GrabSettings &s, int def_level);

// ------------------------------------------------------------ GVSP, GVCP

// Standard-form (8-byte header, 16-bit block id) GVSP packets.
Bytes gvsp_leader(uint16_t block, uint64_t timestamp, uint32_t pixel_format,
		  uint32_t size_x, uint32_t size_y);
Bytes gvsp_data(uint16_t block, uint32_t packet_id, const uint8_t *data,
		size_t n, bool retransmission);
Bytes gvsp_trailer(uint16_t block, uint32_t packet_id, uint32_t size_y);

// Image content of a test block: byte i of block b.
uint8_t pattern(uint16_t block, size_t i);

// A standard-form PACKETRESEND_CMD of exactly 20 bytes, its fields as sent.
bool decode_resend(const uint8_t *p, size_t n, gvsp::ResendCommand &out,
		   std::string &why);

// ------------------------------------------------------------ network

// A second network namespace (the camera's) joined to the VM's own one by
// a veth pair.  The process holds both namespaces open and switches with
// setns; a socket stays in the namespace in which it was created.
class TestNet {
public:
	~TestNet();
	bool setup(uint32_t host_ip, uint32_t cam_ip, std::string &err);
	bool enter_camera(std::string &err);
	bool enter_host(std::string &err);
	int camera_ifindex() const
	{
		return cam_if_;
	}

private:
	int host_ns_ = -1;
	int cam_ns_ = -1;
	int cam_if_ = 0;
};

int udp_socket(uint32_t addr, uint16_t port, std::string &err);
bool udp_send(int fd, uint32_t addr, uint16_t port, const Bytes &b,
	      std::string &err);
// The same datagram with MSG_ZEROCOPY: the UDP payload leaves in page
// fragments of the socket buffer, and veth hands it over so.
bool udp_send_paged(int fd, uint32_t addr, uint16_t port, const Bytes &b,
		    std::string &err);
// Waits up to timeout_ms for a datagram; false when none came.
bool udp_recv(int fd, int timeout_ms, Bytes &out, uint32_t &from_addr,
	      uint16_t &from_port);

struct Frame {
	bool outgoing;
	Bytes bytes; // from the Ethernet header on
};

// Every frame that passes the camera's veth end, both directions.
class Capture {
public:
	~Capture();
	bool open(int ifindex, std::string &err);
	std::vector<Frame> take(); // frames captured since the last call

private:
	int fd_ = -1;
};

// Checksums as a receiver verifies them; true when they hold.
bool ipv4_header_ok(const uint8_t *ip);
bool udp_checksum_ok(const uint8_t *ip);

int run_device_checks();
int run_stream_checks();
int run_lending_checks();

} // namespace vmc
