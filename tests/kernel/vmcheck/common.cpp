// Reporting, system-call outcomes, the kernel log reader, device nodes and
// GrabCommand records.
#include "vmcheck.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace vmc {

// ------------------------------------------------------------ reporting

void Report::line(const char *tag, const char *fmt, va_list ap)
{
	// A message longer than 1023 characters is cut here. The line still ends in a newline, because
	// the printf below adds it.
	char msg[1024];
	vsnprintf(msg, sizeof(msg), fmt, ap);
	printf("zqgev-vmcheck %s: %s %s\n", suite_, tag, msg);
	// Flushed line by line, so that a kernel crash in a later check does not lose reported lines
	// still in the stdio buffer.
	fflush(stdout);
}

// Prints its line for a pass as well as a failure, so the text should say what was seen. Returns
// ok so that a caller can branch on it.
bool Report::check(bool ok, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	checks_++;
	if (!ok)
		failed_++;
	line(ok ? "ok  " : "FAIL", fmt, ap);
	va_end(ap);
	return ok;
}

void Report::fail(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	checks_++;
	failed_++;
	line("FAIL", fmt, ap);
	va_end(ap);
}

void Report::note(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	line("    ", fmt, ap);
	va_end(ap);
}

int Report::finish()
{
	if (failed_ == 0)
		printf("zqgev-vmcheck %s: all %d checks passed\n", suite_,
		       checks_);
	else
		printf("zqgev-vmcheck %s: %d of %d checks FAILED\n", suite_,
		       failed_, checks_);
	fflush(stdout);
	return failed_ == 0 ? 0 : 1;
}

Sys sys_ioctl(int fd, unsigned long cmd, void *arg)
{
	errno = 0;
	long r = ioctl(fd, cmd, arg);
	// errno is taken right after the call, before another library call can change it. A success
	// carries err 0.
	return {r, r < 0 ? errno : 0};
}

Sys sys_read(int fd, void *buf, size_t n)
{
	errno = 0;
	long r = read(fd, buf, n);
	return {r, r < 0 ? errno : 0};
}

Sys sys_pread(int fd, void *buf, size_t n, long pos)
{
	errno = 0;
	long r = pread(fd, buf, n, pos);
	return {r, r < 0 ? errno : 0};
}

std::string errname(int err)
{
	switch (err) {
	case 0:
		return "0";
	case ENOENT:
		return "ENOENT";
	case EINVAL:
		return "EINVAL";
	case EBUSY:
		return "EBUSY";
	case ESPIPE:
		return "ESPIPE";
	case EPIPE:
		return "EPIPE";
	case EAGAIN:
		return "EAGAIN";
	case EIO:
		return "EIO";
	case EFAULT:
		return "EFAULT";
	case ENOMEM:
		return "ENOMEM";
	case ENXIO:
		return "ENXIO";
	case ENODEV:
		return "ENODEV";
	case ENOTTY:
		return "ENOTTY";
	default:
		return "errno " + std::to_string(err);
	}
}

std::string describe(Sys s)
{
	if (s.ret >= 0)
		return std::to_string(s.ret);
	return std::to_string(s.ret) + " (" + errname(s.err) + ")";
}

// err counts only when a failure is wanted (ret below 0). A mismatch shows both outcomes, such as
// "-1 (EINVAL), expected -1 (ENOENT)".
bool expect_sys(Report &r, Sys got, long ret, int err, const char *what)
{
	Sys want{ret, ret < 0 ? err : 0};
	bool ok = got.ret == want.ret && (ret >= 0 || got.err == want.err);
	return r.check(ok, "%s: %s%s%s", what, describe(got).c_str(),
		       ok ? "" : ", expected ",
		       ok ? "" : describe(want).c_str());
}

std::string hex(const uint8_t *p, size_t n)
{
	std::string s;
	// Holds a space, two digits and the terminator. The bytes 1A 70 give "1a 70", with no space in
	// front.
	char b[4];
	for (size_t i = 0; i < n; i++) {
		snprintf(b, sizeof(b), i ? " %02x" : "%02x", p[i]);
		s += b;
	}
	return s;
}

// ------------------------------------------------------------ kernel log

Kmsg::~Kmsg()
{
	if (fd_ >= 0)
		close(fd_);
}

bool Kmsg::open(std::string &err)
{
	// Non-blocking, so that take() stops with EAGAIN once the log is drained instead of waiting
	// for the next record.
	fd_ = ::open("/dev/kmsg", O_RDONLY | O_NONBLOCK | O_CLOEXEC);
	if (fd_ < 0) {
		err = std::string("open /dev/kmsg: ") + strerror(errno);
		return false;
	}
	// Only what happens from now on is of interest.
	lseek(fd_, 0, SEEK_END);
	return true;
}

// Returns the records logged since the previous call, or since open(), and uses them up: a line is
// seen by one call only.
std::vector<LogLine> Kmsg::take()
{
	std::vector<LogLine> out;
	char rec[8192];
	for (;;) {
		// Each read yields one record. One byte stays free for the terminator that the string
		// functions below rely on.
		ssize_t n = read(fd_, rec, sizeof(rec) - 1);
		if (n < 0) {
			// EPIPE: records were overwritten; go on with the next.
			if (errno == EPIPE)
				continue;
			break;
		}
		rec[n] = 0;
		// "level,seq,time,flags[,...];text\n" and continuation lines.
		char *semi = strchr(rec, ';');
		if (!semi)
			continue;
		char *end = strchr(semi + 1, '\n');
		if (end)
			*end = 0;
		// The leading number holds the facility above three level bits: 14 & 7 gives level 6. atoi
		// stops at the comma.
		out.push_back({atoi(rec) & 7, semi + 1});
	}
	return out;
}

DefaultLevel::~DefaultLevel()
{
	// Empty when set() never read the old levels, so there is nothing to restore.
	if (saved_.empty())
		return;
	int fd = ::open("/proc/sys/kernel/printk", O_WRONLY | O_CLOEXEC);
	if (fd >= 0) {
		if (write(fd, saved_.data(), saved_.size()) < 0) {
			// Nothing to be done about it at the end of a test.
		}
		close(fd);
	}
}

// Replaces the second of the four printk numbers, the default message level, and leaves the
// others: with level 5, "7 4 1 7" becomes "7 5 1 7". The old text is saved before the write, and
// the destructor puts it back.
bool DefaultLevel::set(int level, std::string &err)
{
	int c, d, m, b;
	FILE *f = fopen("/proc/sys/kernel/printk", "r");
	if (!f || fscanf(f, "%d %d %d %d", &c, &d, &m, &b) != 4) {
		if (f)
			fclose(f);
		err = "cannot read /proc/sys/kernel/printk";
		return false;
	}
	fclose(f);
	saved_ = std::to_string(c) + " " + std::to_string(d) + " " +
		 std::to_string(m) + " " + std::to_string(b) + "\n";
	std::string want = std::to_string(c) + " " + std::to_string(level) +
			   " " + std::to_string(m) + " " + std::to_string(b) +
			   "\n";
	int fd = ::open("/proc/sys/kernel/printk", O_WRONLY | O_CLOEXEC);
	bool ok = fd >= 0 &&
		  write(fd, want.data(), want.size()) == (ssize_t)want.size();
	if (fd >= 0)
		close(fd);
	if (!ok) {
		err = std::string("cannot set the default message level: ") +
		      strerror(errno);
		// The write failed, so level_ takes the default that was read, and expected log lines can
		// still be built from it.
		level_ = d;
		return false;
	}
	level_ = level;
	return true;
}

// The beginnings of every line that the module prints.
static bool is_module_line(const std::string &t)
{
	// A line that matches none of these is dropped by expect_log, so a new module message needs
	// its beginning here. "stop_grab" has no bracket because it must match both "stop_grab (5)"
	// and "stop_grab(60) failed".
	static const char *const prefixes[] = {
		"start_grab (",
		"cam_nr: ",
		"width: ",
		"height: ",
		"pixel_format: ",
		"CamIP: ",
		"CamPort: ",
		"PacketResendCount: ",
		"stop_grab",
		"release zqgevmodule ",
		"already stopped zqgevmodule ",
		"init module zqgevmodule",
		"zqgevmodule: can't get major",
		"registered hook on netns",
	};
	for (const char *p : prefixes)
		if (t.compare(0, strlen(p), p) == 0)
			return true;
	return false;
}

static std::string show(const std::vector<LogLine> &v)
{
	std::string s;
	for (const LogLine &l : v)
		s += (s.empty() ? "" : " | ") + std::string("<") +
		     std::to_string(l.level) + ">" + l.text;
	return s.empty() ? "(none)" : s;
}

// Compares the module's lines since the last call with want, in order, level and text. As take()
// uses lines up, a step without its own expect_log leaves its lines to the next call. An empty
// want means that the module must have printed nothing.
void expect_log(Report &r, Kmsg &k, const std::vector<LogLine> &want,
		const char *what)
{
	std::vector<LogLine> got;
	for (LogLine &l : k.take())
		if (is_module_line(l.text))
			got.push_back(l);
	bool same = got.size() == want.size();
	for (size_t i = 0; same && i < got.size(); i++)
		same = got[i].level == want[i].level &&
		       got[i].text == want[i].text;
	if (same)
		r.check(true, "%s: log %s", what, show(got).c_str());
	else
		r.check(false, "%s: log %s, expected %s", what,
			show(got).c_str(), show(want).c_str());
}

// ------------------------------------------------------------ device

bool make_node(Report &r, const char *path, unsigned minor)
{
	// A node left from an earlier run would make mknod fail with EEXIST. A path that does not
	// exist is fine, so the result is ignored.
	unlink(path);
	if (mknod(path, S_IFCHR | 0600, makedev(ZQGEV_MAJOR, minor)) != 0) {
		r.fail("mknod %s c %d %u: %s", path, ZQGEV_MAJOR, minor,
		       strerror(errno));
		return false;
	}
	return true;
}

std::string camip_text(uint32_t addr)
{
	uint8_t b[4];
	memcpy(b, &addr, 4);
	char s[16];
	// Prints the bytes from the last in memory to the first: 0A 01 02 03 gives "0302010A".
	snprintf(s, sizeof(s), "%02X%02X%02X%02X", b[3], b[2], b[1], b[0]);
	return s;
}

GrabCommand grab_command(const GrabSettings &s)
{
	GrabCommand c;
	// The bytes that the module does not read carry a mark, so that a
	// record written back can be compared whole.
	memset(&c, 0x5A, sizeof(c));
	c.width = s.width;
	c.height = s.height;
	c.cam_ip = s.cam_ip;
	c.cam_port = s.cam_port;
	c.control_port = s.control_port;
	c.pixel_format = s.pixel_format;
	c.host_ip = s.host_ip;
	c.payload_size = s.payload_size;
	c.packet_size = s.packet_size;
	c.resend_enabled = s.resend_enabled;
	c.packet_resend_count = s.packet_resend_count;
	c.cam_nr = s.cam_nr;
	c.read_timeout_ms = s.read_timeout_ms;
	// These two must be cleared by hand, or they would keep the 0x5A fill.
	c.trailer_extra = 0;
	c.extra_packets = 0;
	return c;
}

// The lines of an accepted start, in the order in which expect_log requires them. A refused start
// is checked against the first line alone, or less.
std::vector<LogLine> start_lines(const GrabSettings &s, int def)
{
	auto n = [](long v) { return std::to_string(v); };
	return {
		{def, "start_grab (" + n(s.cam_nr) + ")"},
		{def, "cam_nr: " + n(s.cam_nr)},
		{def, "width: " + n(s.width)},
		{def, "height: " + n(s.height)},
		{def, "pixel_format: " + n(s.pixel_format)},
		{def, "CamIP: " + camip_text(s.cam_ip)},
		{def, "CamPort: " + n(s.cam_port)},
		{def, "PacketResendCount: " + n(s.packet_resend_count)},
	};
}

} // namespace vmc
