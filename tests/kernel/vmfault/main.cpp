// zqgev-vmfault: every allocation of the module's load and of a start
// fails in turn, through the kernel's fault injection (failslab and
// fail_page_alloc, fail-nth of the calling thread: the Nth allocation
// that can fail, counted from the call on, fails).  Each run must end as
// a clean error or a success: after a failed load the module is not
// there and its major is free; after a failed start the slot is idle, a
// stop says so and the next start (without a fault) succeeds.  The sweep
// ends at the first N that the call no longer reaches.
//
//   zqgev-vmfault load KO        sweep insmod of KO (the module unloaded)
//   zqgev-vmfault start KO       sweep the start command (loads KO first,
//                                unloads it at the end)
//   zqgev-vmfault lend KO        the same for a borrow and for the mapping
//                                of the pool, blocks sent over veth
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>
#include <sys/mman.h>
#include <thread>

#include "vmcheck.h"
#include "zqgev_ioctl.h"

namespace {

int g_failed = 0;

void fail(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void fail(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	printf("zqgev-vmfault: FAIL ");
	vprintf(fmt, ap);
	printf("\n");
	fflush(stdout);
	va_end(ap);
	g_failed++;
}

// fail-nth of this thread: written before the call, read back after it
// (0: the fault fired; otherwise the call made fewer allocations).
int g_nth = -1;

bool nth_open()
{
	g_nth = open("/proc/thread-self/fail-nth", O_RDWR);
	return g_nth >= 0;
}

void nth_arm(unsigned n)
{
	char b[16];
	int len = snprintf(b, sizeof(b), "%u", n);
	if (pwrite(g_nth, b, len, 0) != len) {
		perror("fail-nth");
		exit(2);
	}
}

// Disarms and says whether the fault fired.
bool nth_fired()
{
	char b[16] = {};
	if (pread(g_nth, b, sizeof(b) - 1, 0) < 0) {
		perror("fail-nth");
		exit(2);
	}
	bool fired = atoi(b) == 0;
	nth_arm(0);
	return fired;
}

bool module_loaded()
{
	FILE *f = fopen("/proc/modules", "r");
	char line[256];
	bool found = false;
	while (f && fgets(line, sizeof(line), f))
		found |= strncmp(line, "zqgevmodule ", 12) == 0;
	if (f)
		fclose(f);
	return found;
}

bool major_registered()
{
	FILE *f = fopen("/proc/devices", "r");
	char line[256];
	bool found = false;
	while (f && fgets(line, sizeof(line), f))
		found |= strcmp(line, "120 zqgevmodule\n") == 0;
	if (f)
		fclose(f);
	return found;
}

int load(const char *ko, bool inject, unsigned n, bool &fired)
{
	int fd = open(ko, O_RDONLY | O_CLOEXEC);
	if (fd < 0) {
		perror(ko);
		exit(2);
	}
	if (inject)
		nth_arm(n);
	long r = syscall(SYS_finit_module, fd, "", 0);
	int err = errno;
	fired = inject && nth_fired();
	close(fd);
	return r == 0 ? 0 : err;
}

int unload()
{
	// Blocking: a release still running on another CPU finishes first.
	return syscall(SYS_delete_module, "zqgevmodule", 0) == 0 ? 0 : errno;
}

// A node of the module that works: the version command answers.
bool works(const char *node)
{
	int fd = open(node, O_RDWR);
	if (fd < 0)
		return false;
	uint16_t v = 0;
	bool ok = ioctl(fd, GEV_IOC_GET_VERSION, &v) == 0 && v == GEV_VERSION;
	close(fd);
	return ok;
}

const char *NODE = "/tmp/vmfault-zqgev5";

int sweep_load(const char *ko)
{
	unsigned n, errors = 0, successes = 0;
	if (module_loaded())
		fail("the module is loaded before the sweep");
	for (n = 1; n < 100000; n++) {
		bool fired;
		int err = load(ko, true, n, fired);
		if (!fired) {
			if (err)
				fail("load without a fault (N=%u beyond its allocations) failed: %s", n,
				     strerror(err));
			else if (!works(NODE))
				fail("the module loaded without a fault does not answer");
			if (unload())
				fail("unload after the sweep: %s", strerror(errno));
			break;
		}
		if (err == 0) {
			// The allocation had a fall-back, or was not the module's.
			successes++;
			if (!works(NODE))
				fail("allocation %u failed, the load succeeded, but the module does not answer", n);
			if ((err = unload()))
				fail("allocation %u failed, the load succeeded, the unload failed: %s", n,
				     strerror(err));
		} else {
			errors++;
			if (err != ENOMEM)
				fail("allocation %u failed, the load reported %s, not ENOMEM", n,
				     strerror(err));
		}
		if (module_loaded() || major_registered()) {
			fail("allocation %u failed: the module or its major is still there", n);
			unload();
		}
		if (g_failed > 20)
			break;
	}
	printf("zqgev-vmfault: load: %u allocations failed in turn: %u clean errors, %u loads that "
	       "succeeded and unloaded\n", n - 1, errors, successes);
	return 0;
}

GrabCommand command(uint32_t payload, uint16_t packet)
{
	GrabCommand c;
	memset(&c, 0, sizeof(c));
	c.width = payload;
	c.height = 1;
	c.cam_ip = 0x0250a8c0; // 192.168.80.2
	c.host_ip = 0x0150a8c0;
	c.cam_port = 20405;
	c.control_port = 20406;
	c.pixel_format = 0x01080001;
	c.payload_size = payload;
	c.packet_size = packet;
	c.resend_enabled = 1;
	c.cam_nr = 5;
	c.read_timeout_ms = 0;
	return c;
}

void sweep_start(int fd, uint32_t payload, uint16_t packet, const char *what)
{
	unsigned n, errors = 0, successes = 0;
	for (n = 1; n < 100000; n++) {
		GrabCommand c = command(payload, packet), s = c;
		nth_arm(n);
		int r = ioctl(fd, GEV_IOC_START_GRAB, &c);
		int err = errno;
		bool fired = nth_fired();
		if (!fired && r != 0)
			fail("%s: start without a fault failed: %s", what, strerror(err));
		if (r == 0) {
			if (fired)
				successes++;
			if (ioctl(fd, GEV_IOC_STOP_GRAB, &s) != 0)
				fail("%s: allocation %u failed, the start succeeded, its stop failed: %s",
				     what, n, strerror(errno));
		} else if (fired) {
			errors++;
			if (err != ENOMEM)
				fail("%s: allocation %u failed, the start reported %s, not ENOMEM", what,
				     n, strerror(err));
			// Nothing half-built: the slot is idle and starts again.
			if (ioctl(fd, GEV_IOC_STOP_GRAB, &s) == 0 || errno != EINVAL)
				fail("%s: after the failed start %u a stop did not say idle", what, n);
			c = command(payload, packet);
			if (ioctl(fd, GEV_IOC_START_GRAB, &c) != 0)
				fail("%s: after the failed start %u the next start failed: %s", what, n,
				     strerror(errno));
			else if (ioctl(fd, GEV_IOC_STOP_GRAB, &s) != 0)
				fail("%s: stop after the failed start %u: %s", what, n, strerror(errno));
		}
		if (!fired || g_failed > 20)
			break;
	}
	printf("zqgev-vmfault: start (%s): %u allocations failed in turn: %u clean errors, %u starts "
	       "that succeeded and stopped\n", what, n - 1, errors, successes);
}

// ------------------------------------------------------------ lending

const uint32_t L_HOST = vmc::ipv4(192, 168, 82, 1), L_CAM = vmc::ipv4(192, 168, 82, 2);
const uint16_t L_PORT = 20405;

// One 64x16 Mono8 block from the camera namespace to slot 5.
void send_block(int cam_fd, uint16_t id)
{
	std::string err;
	uint8_t data[64 * 16];
	for (size_t i = 0; i < sizeof(data); i++)
		data[i] = vmc::pattern(id, i);
	vmc::udp_send(cam_fd, L_HOST, L_PORT, vmc::gvsp_leader(id, 0, vmc::MONO8, 64, 16), err);
	const size_t per = 200 - 36;
	uint32_t pid = 1;
	for (size_t off = 0; off < sizeof(data); off += per, pid++)
		vmc::udp_send(cam_fd, L_HOST, L_PORT,
			      vmc::gvsp_data(id, pid, data + off, std::min(per, sizeof(data) - off),
					     false),
			      err);
	vmc::udp_send(cam_fd, L_HOST, L_PORT, vmc::gvsp_trailer(id, pid, 16), err);
}

// Borrows slot 5's next block, sending blocks until one comes (the link
// may take a few to carry datagrams).  With n, the nth allocation of the
// borrow fails.
long borrow(int fd, int cam_fd, uint16_t &id, GevBorrowBlock &b, unsigned n, bool &fired, int &err)
{
	long r = -1;
	for (int i = 0; i < 50; i++) {
		send_block(cam_fd, id);
		id = (uint16_t)(id == 0xFFFF ? 1 : id + 1);
		memset(&b, 0, sizeof(b));
		b.cam_nr = 5;
		b.timeout_ms = 200;
		if (n)
			nth_arm(n);
		r = ioctl(fd, GEV_IOC_BORROW_BLOCK, &b);
		err = errno;
		fired = n && nth_fired();
		if (!(r == -1 && err == EAGAIN && !fired))
			break;
	}
	return r;
}

bool give_back(int fd, const GevBorrowBlock &b)
{
	GevGiveBackBlock g;
	memset(&g, 0, sizeof(g));
	g.cam_nr = 5;
	g.map_offset = b.map_offset;
	g.block_offset = b.block_offset;
	return ioctl(fd, GEV_IOC_GIVE_BACK_BLOCK, &g) == 0;
}

// Every allocation of a borrow, and of the mapping of the pool, fails in
// turn; the loan and the mapping either work or fail cleanly, and the
// next one works.
void sweep_lend(int fd)
{
	vmc::TestNet net;
	std::string err;
	bool up = false;
	for (int i = 0; i < 50 && !up; i++) {
		err.clear();
		up = net.setup(L_HOST, L_CAM, err);
		if (!up)
			std::this_thread::sleep_for(std::chrono::milliseconds(100));
	}
	int cam = -1;
	if (!up || !net.enter_camera(err) || (cam = vmc::udp_socket(L_CAM, 20000, err)) < 0 ||
	    !net.enter_host(err)) {
		fail("lend: camera namespace: %s", err.c_str());
		return;
	}
	GrabCommand c = command(64 * 16, 200);
	c.width = 64;
	c.height = 16;
	c.host_ip = L_HOST;
	c.cam_ip = L_CAM;
	c.cam_port = L_PORT;
	c.resend_enabled = 0;
	c.read_timeout_ms = 200;
	GrabCommand s = c;
	if (ioctl(fd, GEV_IOC_START_GRAB, &c) != 0) {
		fail("lend: start: %s", strerror(errno));
		return;
	}
	uint16_t id = 1;
	GevBorrowBlock b;
	bool fired;
	int e;
	unsigned n, errors = 0;
	for (n = 1; n < 10000; n++) {
		long r = borrow(fd, cam, id, b, n, fired, e);
		if (r == 0 || (r == -1 && e == EIO)) {
			if (!give_back(fd, b))
				fail("lend: allocation %u: the block lent could not be given back: %s", n,
				     strerror(errno));
		} else if (fired) {
			errors++;
			if (!(e == ENOMEM || e == EAGAIN))
				fail("lend: allocation %u failed, the borrow reported %s", n, strerror(e));
		} else {
			fail("lend: a borrow without a fault: %s", strerror(e));
		}
		if (!fired)
			break;
	}
	printf("zqgev-vmfault: borrow: %u allocations failed in turn: %u clean errors\n", n - 1,
	       errors);
	unsigned merrors = 0, m;
	for (m = 1; m < 10000; m++) {
		long r = borrow(fd, cam, id, b, 0, fired, e);
		if (!(r == 0 || (r == -1 && e == EIO))) {
			fail("lend: borrow: %s", strerror(e));
			break;
		}
		nth_arm(m);
		void *p = mmap(nullptr, b.map_size, PROT_READ, MAP_SHARED, fd, (off_t)b.map_offset);
		e = errno;
		fired = nth_fired();
		if (p != MAP_FAILED) {
			volatile const uint8_t *q = (const uint8_t *)p + b.block_offset;
			if (q[0] != vmc::pattern((uint16_t)b.info.block_id, 0))
				fail("lend: allocation %u failed, the mapping succeeded, its block is "
				     "not the one sent", m);
			munmap(p, b.map_size);
		} else if (fired) {
			merrors++;
			if (!(e == ENOMEM || e == EAGAIN))
				fail("lend: allocation %u failed, mmap reported %s", m, strerror(e));
		} else {
			fail("lend: mmap without a fault: %s", strerror(e));
		}
		if (!give_back(fd, b))
			fail("lend: give back after mmap %u: %s", m, strerror(errno));
		if (!fired || g_failed > 20)
			break;
	}
	printf("zqgev-vmfault: map: %u allocations failed in turn: %u clean errors\n", m - 1,
	       merrors);
	if (ioctl(fd, GEV_IOC_STOP_GRAB, &s) != 0)
		fail("lend: stop: %s", strerror(errno));
	close(cam);
}

} // namespace

int main(int argc, char **argv)
{
	setvbuf(stdout, nullptr, _IOLBF, 0);
	if (argc != 3 || (strcmp(argv[1], "load") && strcmp(argv[1], "start") &&
			  strcmp(argv[1], "lend"))) {
		fprintf(stderr, "usage: zqgev-vmfault load|start|lend KO\n");
		return 2;
	}
	unlink(NODE);
	if (mknod(NODE, S_IFCHR | 0600, makedev(ZQGEV_MAJOR, 5)) != 0) {
		perror(NODE);
		return 2;
	}
	if (!nth_open()) {
		perror("/proc/thread-self/fail-nth (no fault injection in this kernel?)");
		return 2;
	}
	if (!strcmp(argv[1], "load")) {
		sweep_load(argv[2]);
	} else {
		bool fired;
		int err = load(argv[2], false, 0, fired);
		if (err) {
			fail("load: %s", strerror(err));
		} else {
			int fd = open(NODE, O_RDWR);
			if (fd < 0) {
				fail("open %s: %s", NODE, strerror(errno));
			} else {
				if (!strcmp(argv[1], "lend")) {
					sweep_lend(fd);
				} else {
					// A pool in kmalloc'd buffers, and one in vmalloc'd ones.
					sweep_start(fd, 64 * 16, 200, "small blocks");
					sweep_start(fd, 1024 * 1024, 1400, "1 MiB blocks");
				}
				close(fd);
			}
			if ((err = unload()))
				fail("unload after the start sweeps: %s", strerror(err));
		}
	}
	unlink(NODE);
	if (g_failed)
		printf("zqgev-vmfault %s: %d FAILED\n", argv[1], g_failed);
	else
		printf("zqgev-vmfault %s: passed\n", argv[1]);
	return g_failed ? 1 : 0;
}
