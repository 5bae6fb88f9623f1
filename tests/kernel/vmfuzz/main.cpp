// zqgev-vmfuzz: a system-call fuzzer of the real module in the test VM.
// Rounds of: load the module; several processes of several threads each
// open nodes of major 120, issue every command with valid and random
// records on every slot (and past the last), read with random sizes and
// buffers, close, and some of them are killed at random; meanwhile a
// sender in a camera namespace (joined by veth) streams GVSP to the slots'
// ports: blocks that match the slots' records, packets to ports and from
// addresses that match none, and malformed ones; at the end of the round
// every worker is killed, the module unloads, and the kernel log of the
// round must hold no report.  Every call's outcome is checked against what
// the interface allows.
//
//   zqgev-vmfuzz [--seed S] [--seconds T] [--round-ms R] [--procs P]
//                [--threads N] [--faults] KO [REGRESSION...]
//
// Each REGRESSION file is replayed first, one line an operation, in one
// thread, the module loaded before it and unloaded after it.  A failure
// prints the seed, the round, and the last operations of every thread in
// that format, between "regression begin" and "regression end": saved as
// a file in tests/kernel/vmfuzz/regress/, it is replayed by every run.
// Each thread's operations follow from (seed, round, process, thread)
// alone, so a seed reruns the same calls (their interleaving is the
// scheduler's).
//
// New commands are new rows of CMDS (code, record size, where the slot
// number is, how a valid record is made).
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <chrono>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <string>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "vmcheck.h"
#include "zqgev_ioctl.h"

namespace {

const uint32_t HOST_IP = vmc::ipv4(192, 168, 80, 1);
const uint32_t CAM_IP = vmc::ipv4(192, 168, 80, 2);
const uint32_t OTHER_IP = vmc::ipv4(192, 168, 80, 3);
const uint16_t PORT_BASE = 20400; // slot s streams to PORT_BASE + s
const char *NODE_DIR = "/tmp/vmfuzz";
// The geometry that valid records and the sender's blocks share.
const uint32_t W = 64, H = 16, PACKET = 200;
const unsigned MAX_FDS = 6;
const int SLOTS_TRIED = 53; // every slot, and a few past the last

int g_failed = 0;

void say(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void say(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	printf("zqgev-vmfuzz: ");
	vprintf(fmt, ap);
	printf("\n");
	fflush(stdout);
	va_end(ap);
}

// ------------------------------------------------------------ commands

struct Cmd {
	const char *name;
	uint32_t code;
	unsigned size; // record size
	int slot_at; // offset of the slot number, -1: none
	void (*valid)(uint8_t *rec, uint8_t slot, std::mt19937_64 &rng);
};

uint32_t pick(std::mt19937_64 &rng, uint32_t n)
{
	return (uint32_t)(rng() % n);
}

void valid_start(uint8_t *rec, uint8_t slot, std::mt19937_64 &rng)
{
	GrabCommand c;
	memset(&c, 0, sizeof(c));
	c.width = W;
	c.height = H;
	c.pixel_format = vmc::MONO8;
	c.payload_size = W * H;
	c.packet_size = PACKET;
	switch (pick(rng, 8)) {
	case 0: // larger blocks, the same stream does not fit them
		c.width = 320;
		c.height = 240;
		c.payload_size = 320 * 240;
		c.packet_size = 1400;
		break;
	case 1: // any geometry and payload: the module's pool limit
		// refuses what the VM cannot hold
		c.width = (uint32_t)rng();
		c.height = (uint32_t)rng();
		c.payload_size = pick(rng, 2) ? (uint32_t)rng() : (uint32_t)rng() % (16u << 20);
		c.packet_size = (uint16_t)rng();
		break;
	default:
		break;
	}
	c.cam_ip = pick(rng, 10) ? CAM_IP : OTHER_IP;
	c.host_ip = pick(rng, 10) ? HOST_IP : vmc::ipv4(239, 1, 1, 1);
	c.cam_port = (uint16_t)(PORT_BASE + slot);
	c.control_port = (uint16_t)(PORT_BASE + 100 + slot);
	c.resend_enabled = (uint8_t)pick(rng, 2);
	c.packet_resend_count = pick(rng, 4);
	c.cam_nr = slot;
	c.read_timeout_ms = pick(rng, 30);
	c.trailer_extra = pick(rng, 5) == 0;
	c.extra_packets = (uint16_t)pick(rng, 3);
	memcpy(rec, &c, sizeof(c));
}

void valid_slot_only(uint8_t *rec, uint8_t slot, std::mt19937_64 &)
{
	rec[0] = slot;
}

void valid_small(uint8_t *rec, uint8_t slot, std::mt19937_64 &rng)
{
	rec[0] = slot;
	rec[1] = (uint8_t)pick(rng, 4);
}

void valid_buffer_count(uint8_t *rec, uint8_t slot, std::mt19937_64 &rng)
{
	// Any count: the pool limit bounds count x payload (see valid_start).
	GevSetBufferCount r = {slot, 0, (uint16_t)(pick(rng, 2) ? pick(rng, 33) : rng())};
	memcpy(rec, &r, sizeof(r));
}

void valid_test_drop(uint8_t *rec, uint8_t slot, std::mt19937_64 &rng)
{
	GevSetTestDrop r = {slot, 0, (uint16_t)pick(rng, 8), (uint16_t)pick(rng, 3)};
	memcpy(rec, &r, sizeof(r));
}

void valid_aux(uint8_t *rec, uint8_t slot, std::mt19937_64 &rng)
{
	GevSetAuxValue r = {slot, {}, (uint32_t)rng()};
	memcpy(rec, &r, sizeof(r));
}

void valid_borrow(uint8_t *rec, uint8_t slot, std::mt19937_64 &rng)
{
	GevBorrowBlock b;
	memset(&b, 0, sizeof(b));
	b.cam_nr = slot;
	b.timeout_ms = pick(rng, 10) ? pick(rng, 30) : GEV_BORROW_READ_TIMEOUT;
	memcpy(rec, &b, sizeof(b));
}

void valid_give_back_and_borrow(uint8_t *rec, uint8_t slot, std::mt19937_64 &rng)
{
	GevGiveBackAndBorrow x;
	memset(&x, 0, sizeof(x));
	x.give_back.cam_nr = slot;
	x.give_back.map_offset = ((uint64_t)slot << GEV_MAP_SLOT_SHIFT) |
				 ((uint64_t)pick(rng, 8) << GEV_MAP_GRAB_SHIFT);
	x.give_back.block_offset = (uint64_t)pick(rng, 8) << pick(rng, 24);
	x.borrow.cam_nr = pick(rng, 8) ? slot : (uint8_t)pick(rng, 256);
	x.borrow.timeout_ms = pick(rng, 10) ? pick(rng, 30) : GEV_BORROW_READ_TIMEOUT;
	memcpy(rec, &x, sizeof(x));
}

const Cmd CMDS[] = {
	{"START_GRAB", GEV_IOC_START_GRAB, sizeof(GrabCommand), offsetof(GrabCommand, cam_nr),
	 valid_start},
	{"STOP_GRAB", GEV_IOC_STOP_GRAB, sizeof(GrabCommand), offsetof(GrabCommand, cam_nr),
	 valid_start},
	{"SET_RESEND", GEV_IOC_SET_RESEND, sizeof(GevSetResend), 0, valid_small},
	{"GET_VERSION", GEV_IOC_GET_VERSION, 2, -1, nullptr},
	{"GET_IMAGE_INFO", GEV_IOC_GET_IMAGE_INFO, sizeof(GevImageInfo), 0, valid_slot_only},
	{"GET_STATISTICS", GEV_IOC_GET_STATISTICS, sizeof(GrabStatistics), 0, valid_slot_only},
	{"SET_BUFFER_COUNT", GEV_IOC_SET_BUFFER_COUNT, sizeof(GevSetBufferCount), 0,
	 valid_buffer_count},
	{"SET_RESEND_THRESHOLD", GEV_IOC_SET_RESEND_THRESHOLD, sizeof(GevSetResendThreshold), 0,
	 valid_small},
	{"SET_TEST_DROP", GEV_IOC_SET_TEST_DROP, sizeof(GevSetTestDrop), 0, valid_test_drop},
	{"SET_AUX_VALUE", GEV_IOC_SET_AUX_VALUE, sizeof(GevSetAuxValue), 0, valid_aux},
	{"SET_RESEND_RETRIES", GEV_IOC_SET_RESEND_RETRIES, sizeof(GevSetResendRetries), 0,
	 valid_small},
	// Lending; a LEND operation also maps the pool and gives the block back.
	{"BORROW_BLOCK", GEV_IOC_BORROW_BLOCK, sizeof(GevBorrowBlock), 0, valid_borrow},
	{"GIVE_BACK_BLOCK", GEV_IOC_GIVE_BACK_BLOCK, sizeof(GevGiveBackBlock), 0,
	 valid_slot_only},
	{"GIVE_BACK_AND_BORROW", GEV_IOC_GIVE_BACK_AND_BORROW, sizeof(GevGiveBackAndBorrow), 0,
	 valid_give_back_and_borrow},
};
const unsigned NCMDS = sizeof(CMDS) / sizeof(CMDS[0]);

const Cmd *cmd_by_name(const std::string &n)
{
	for (const Cmd &c : CMDS)
		if (n == c.name)
			return &c;
	return nullptr;
}

// ------------------------------------------------------------ operations

// Where a record or read buffer lies: in ordinary memory, ending exactly
// at an unmapped page (a record shorter than the command's), at NULL, or
// at a kernel address.
enum Place { MEM, PAGE_END, NULLPTR, KERNEL };
const char *PLACES[] = {"mem", "page-end", "null", "kernel"};

enum Kind { OPEN, CLOSE, IOCTL, READ, PREAD, UNKNOWN_IOCTL, FAULTY_IOCTL, SLEEP, LEND };
// LEND flags: map the pool, give the block back, unmap, try a writable map.
// LEND_SWAP: the give-back borrows the next block in the same call
// (GEV_IOC_GIVE_BACK_AND_BORROW), given back in turn.
enum { LEND_MAP = 1, LEND_GIVE_BACK = 2, LEND_UNMAP = 4, LEND_MAP_WRITE = 8, LEND_SWAP = 16 };

struct Op {
	Kind kind = OPEN;
	unsigned fd = 0; // index into the thread's open nodes
	unsigned minor = 0; // OPEN
	const Cmd *cmd = nullptr; // IOCTL, FAULTY_IOCTL
	uint32_t code = 0; // UNKNOWN_IOCTL
	Place place = MEM;
	unsigned len = 0; // bytes of the record given (PAGE_END), read size
	uint8_t slot = 0; // READ
	unsigned nth = 0; // FAULTY_IOCTL: the allocation that fails
	std::vector<uint8_t> rec;
};

std::string to_hex(const std::vector<uint8_t> &b)
{
	std::string s;
	char x[3];
	for (uint8_t v : b) {
		snprintf(x, sizeof(x), "%02x", v);
		s += x;
	}
	return s.empty() ? "-" : s;
}

std::vector<uint8_t> from_hex(const std::string &s)
{
	std::vector<uint8_t> b;
	for (size_t i = 0; s != "-" && i + 1 < s.size(); i += 2)
		b.push_back((uint8_t)strtoul(s.substr(i, 2).c_str(), nullptr, 16));
	return b;
}

std::string format(const Op &o)
{
	char b[128];
	switch (o.kind) {
	case OPEN:
		snprintf(b, sizeof(b), "open %u %u", o.fd, o.minor);
		return b;
	case CLOSE:
		snprintf(b, sizeof(b), "close %u", o.fd);
		return b;
	case SLEEP:
		snprintf(b, sizeof(b), "sleep %u", o.len);
		return b;
	case LEND:
		snprintf(b, sizeof(b), "lend %u %u %u %u", o.fd, o.slot, o.len, o.nth);
		return b;
	case READ:
	case PREAD:
		snprintf(b, sizeof(b), "%s %u %u %u %s", o.kind == READ ? "read" : "pread", o.fd,
			 o.slot, o.len, PLACES[o.place]);
		return b;
	case UNKNOWN_IOCTL:
		snprintf(b, sizeof(b), "ioctl-code %u 0x%08x %s ", o.fd, o.code, PLACES[o.place]);
		return b + to_hex(o.rec);
	case IOCTL:
	case FAULTY_IOCTL:
		if (o.kind == IOCTL)
			snprintf(b, sizeof(b), "ioctl %u %s %s %u ", o.fd, o.cmd->name,
				 PLACES[o.place], o.len);
		else
			snprintf(b, sizeof(b), "ioctl-fault %u %u %s %s %u ", o.nth, o.fd,
				 o.cmd->name, PLACES[o.place], o.len);
		return b + to_hex(o.rec);
	}
	return "?";
}

Place place_of(const std::string &s)
{
	for (int i = 0; i < 4; i++)
		if (s == PLACES[i])
			return (Place)i;
	return MEM;
}

bool parse(const std::string &line, Op &o)
{
	char w[8][128] = {};
	int n = sscanf(line.c_str(), "%127s %127s %127s %127s %127s %127s %127s", w[0], w[1], w[2],
		       w[3], w[4], w[5], w[6]);
	std::string k = w[0];
	o = Op();
	if (k == "open" && n == 3) {
		o.kind = OPEN;
		o.fd = (unsigned)atoi(w[1]);
		o.minor = (unsigned)atoi(w[2]);
	} else if (k == "lend" && n == 5) {
		o.kind = LEND;
		o.fd = (unsigned)atoi(w[1]);
		o.slot = (uint8_t)atoi(w[2]);
		o.len = (unsigned)strtoul(w[3], nullptr, 0);
		o.nth = (unsigned)atoi(w[4]);
	} else if (k == "sleep" && n == 2) {
		o.kind = SLEEP;
		o.len = (unsigned)atoi(w[1]);
	} else if (k == "close" && n == 2) {
		o.kind = CLOSE;
		o.fd = (unsigned)atoi(w[1]);
	} else if ((k == "read" || k == "pread") && n == 5) {
		o.kind = k == "read" ? READ : PREAD;
		o.fd = (unsigned)atoi(w[1]);
		o.slot = (uint8_t)atoi(w[2]);
		o.len = (unsigned)strtoul(w[3], nullptr, 0);
		o.place = place_of(w[4]);
	} else if (k == "ioctl-code" && n == 5) {
		o.kind = UNKNOWN_IOCTL;
		o.fd = (unsigned)atoi(w[1]);
		o.code = (uint32_t)strtoul(w[2], nullptr, 0);
		o.place = place_of(w[3]);
		o.rec = from_hex(w[4]);
	} else if (k == "ioctl" && n == 6) {
		o.kind = IOCTL;
		o.fd = (unsigned)atoi(w[1]);
		o.cmd = cmd_by_name(w[2]);
		o.place = place_of(w[3]);
		o.len = (unsigned)atoi(w[4]);
		o.rec = from_hex(w[5]);
	} else if (k == "ioctl-fault" && n == 7) {
		o.kind = FAULTY_IOCTL;
		o.nth = (unsigned)atoi(w[1]);
		o.fd = (unsigned)atoi(w[2]);
		o.cmd = cmd_by_name(w[3]);
		o.place = place_of(w[4]);
		o.len = (unsigned)atoi(w[5]);
		o.rec = from_hex(w[6]);
	} else {
		return false;
	}
	return (o.kind != IOCTL && o.kind != FAULTY_IOCTL) || o.cmd;
}

uint8_t random_slot(std::mt19937_64 &rng)
{
	if (pick(rng, 50) == 0)
		return (uint8_t)rng(); // anything at all
	return (uint8_t)pick(rng, SLOTS_TRIED);
}

Op generate(std::mt19937_64 &rng, bool faults)
{
	Op o;
	unsigned r = pick(rng, 100);
	o.fd = pick(rng, MAX_FDS);
	if (r < 8) {
		o.kind = OPEN;
		o.minor = pick(rng, 8) ? pick(rng, SLOTS_TRIED) : pick(rng, 256);
	} else if (r < 13) {
		o.kind = CLOSE;
	} else if (r < 35) {
		o.kind = pick(rng, 10) ? READ : PREAD;
		o.slot = random_slot(rng);
		static const unsigned sizes[] = {0, 1, 7, 100, 1023, 1024, 4096, 76800, 1 << 20};
		o.len = pick(rng, 4) ? sizes[pick(rng, 9)] : pick(rng, 2 << 20);
		unsigned p = pick(rng, 20);
		o.place = p == 0 ? NULLPTR : p == 1 ? KERNEL : p < 5 ? PAGE_END : MEM;
	} else if (r < 45) {
		o.kind = LEND;
		o.slot = random_slot(rng);
		o.len = pick(rng, 10) ? pick(rng, 30) : GEV_BORROW_READ_TIMEOUT;
		o.nth = pick(rng, 32); // LEND_* flags
	} else if (r < 47) {
		o.kind = UNKNOWN_IOCTL;
		o.code = pick(rng, 2) ? (0xC0046B00u | pick(rng, 32)) : (uint32_t)rng();
		o.rec.resize(8);
		for (auto &b : o.rec)
			b = (uint8_t)rng();
	} else {
		o.kind = faults && r >= 95 ? FAULTY_IOCTL : IOCTL;
		// Start and stop twice as often: they change the most.
		unsigned c = pick(rng, NCMDS + 4);
		o.cmd = &CMDS[c < NCMDS ? c : c % 2];
		o.rec.resize(o.cmd->size);
		uint8_t slot = random_slot(rng);
		if (o.cmd->valid && pick(rng, 5)) {
			o.cmd->valid(o.rec.data(), slot, rng);
		} else {
			for (auto &b : o.rec)
				b = (uint8_t)rng();
			if (o.cmd->slot_at >= 0 && pick(rng, 2))
				o.rec[o.cmd->slot_at] = slot;
		}
		unsigned p = pick(rng, 30);
		o.place = p == 0 ? NULLPTR : p == 1 ? KERNEL : p < 4 ? PAGE_END : MEM;
		o.len = o.place == PAGE_END ? pick(rng, o.cmd->size) : o.cmd->size;
		o.nth = 1 + pick(rng, 12);
	}
	return o;
}

// ------------------------------------------------------------ execution

// A journal of a thread's last operations, in memory shared with the
// parent, which prints it when the worker has died with the round.
const unsigned JOURNAL_LINES = 48, JOURNAL_WIDTH = 400;
struct Journal {
	std::atomic<uint32_t> next;
	char line[JOURNAL_LINES][JOURNAL_WIDTH];
};

void journal(Journal *j, const std::string &s)
{
	if (!j)
		return;
	uint32_t n = j->next.fetch_add(1);
	snprintf(j->line[n % JOURNAL_LINES], JOURNAL_WIDTH, "%s", s.c_str());
}

// Two pages, the second unmapped: a buffer placed to end at the boundary.
struct Arena {
	uint8_t *base = nullptr;
	size_t page = 4096;
	bool init()
	{
		page = (size_t)sysconf(_SC_PAGESIZE);
		// Room for the largest read, then a page that is not mapped.
		size_t big = (4u << 20) + page;
		void *p = mmap(nullptr, big, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
		if (p == MAP_FAILED)
			return false;
		base = (uint8_t *)p;
		return mprotect(base + (4u << 20), page, PROT_NONE) == 0;
	}
	uint8_t *at_end(size_t n)
	{
		return base + (4u << 20) - n;
	}
};

struct Thread {
	int fds[MAX_FDS];
	Arena arena;
	std::vector<uint8_t> buf;
	Journal *j = nullptr;
	const char *who = "";
	int nth_fd = -1;
	bool bad = false;
	Thread()
	{
		for (int &f : fds)
			f = -1;
	}
	~Thread()
	{
		for (int f : fds)
			if (f >= 0)
				close(f);
	}
};

bool errno_in(int e, std::initializer_list<int> allowed)
{
	for (int a : allowed)
		if (e == a)
			return true;
	return false;
}

void bad(Thread &t, const Op &o, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
void bad(Thread &t, const Op &o, const char *fmt, ...)
{
	char m[256];
	va_list ap;
	va_start(ap, fmt);
	vsnprintf(m, sizeof(m), fmt, ap);
	va_end(ap);
	printf("zqgev-vmfuzz: FAIL %s: %s: %s\n", t.who, format(o).c_str(), m);
	fflush(stdout);
	t.bad = true;
}

void *place(Thread &t, Place p, const std::vector<uint8_t> &rec, unsigned len)
{
	switch (p) {
	case NULLPTR:
		return nullptr;
	case KERNEL:
		return (void *)(uintptr_t)0xffff888000000000ull;
	case PAGE_END: {
		uint8_t *a = t.arena.at_end(len);
		memcpy(a, rec.data(), std::min<size_t>(len, rec.size()));
		return a;
	}
	case MEM:
	default:
		t.buf.assign(rec.begin(), rec.end());
		t.buf.resize(std::max<size_t>(rec.size(), 128) + 64, 0xA5);
		return t.buf.data();
	}
}

void run_ioctl(Thread &t, const Op &o)
{
	int fd = t.fds[o.fd];
	if (fd < 0)
		return;
	const Cmd *c = o.cmd;
	void *arg = place(t, o.place, o.rec, o.len);
	if (o.kind == FAULTY_IOCTL && t.nth_fd >= 0) {
		char n[16];
		int l = snprintf(n, sizeof(n), "%u", o.nth);
		if (pwrite(t.nth_fd, n, l, 0) != l)
			bad(t, o, "cannot arm fail-nth");
	}
	long r = ioctl(fd, c->code, arg);
	int e = errno;
	if (o.kind == FAULTY_IOCTL && t.nth_fd >= 0 && pwrite(t.nth_fd, "0", 1, 0) != 1)
		bad(t, o, "cannot disarm fail-nth");
	if (r != 0 && r != -1) {
		bad(t, o, "returned %ld", r);
		return;
	}
	bool lending = c->code == GEV_IOC_BORROW_BLOCK || c->code == GEV_IOC_GIVE_BACK_BLOCK ||
		       c->code == GEV_IOC_GIVE_BACK_AND_BORROW;
	if (r == -1 && !errno_in(e, {EINVAL, ENOENT, EBUSY, EFAULT, ENOMEM}) &&
	    !(lending && errno_in(e, {EIO, EAGAIN, EPIPE})))
		bad(t, o, "failed with %s", vmc::errname(e).c_str());
	if (o.place != MEM)
		return;
	const uint8_t *got = t.buf.data();
	// Nothing is written past the record.
	for (size_t i = c->size; i < t.buf.size(); i++)
		if (got[i] != (i < o.rec.size() ? o.rec[i] : 0xA5)) {
			bad(t, o, "byte %zu past the %u-byte record changed", i, c->size);
			break;
		}
	if (c->code == GEV_IOC_GET_VERSION) {
		uint16_t v;
		memcpy(&v, got, 2);
		if (r != 0 || v != GEV_VERSION)
			bad(t, o, "version %s, 0x%04x", vmc::describe({r, e}).c_str(), v);
		return;
	}
	uint8_t slot = o.rec[c->slot_at];
	if (slot >= GEV_MAX_CAMERAS && !(r == -1 && e == ENOENT))
		bad(t, o, "slot %u: %s, not ENOENT", slot, vmc::describe({r, e}).c_str());
	if (c->code == GEV_IOC_STOP_GRAB && memcmp(got, o.rec.data(), c->size) != 0)
		bad(t, o, "the stop record did not come back as it was sent");
}

void run_read(Thread &t, const Op &o)
{
	int fd = t.fds[o.fd];
	if (fd < 0)
		return;
	uint8_t *b;
	size_t guard = 64;
	if (o.place == MEM) {
		t.buf.assign(o.len + guard, 0x5A);
		if (o.len)
			t.buf[0] = o.slot;
		b = t.buf.data();
	} else if (o.place == PAGE_END) {
		b = t.arena.at_end(o.len ? o.len : 1);
		b[0] = o.slot;
	} else {
		b = (uint8_t *)place(t, o.place, {}, 0);
	}
	long r = o.kind == READ ? read(fd, b, o.len) : pread(fd, b, o.len, 1 + o.slot);
	int e = errno;
	if (r > 0 || r < -1)
		bad(t, o, "returned %ld", r);
	else if (r == -1 &&
		 !errno_in(e, {ESPIPE, EINVAL, EPIPE, EAGAIN, EIO, EFAULT, EINTR, ENOMEM}))
		bad(t, o, "failed with %s", vmc::errname(e).c_str());
	// The VFS refuses a buffer outside user space before the module sees
	// the position.
	if (o.kind == PREAD && !(r == -1 && (e == ESPIPE || (e == EFAULT && o.place == KERNEL))))
		bad(t, o, "a read at a position: %s, not ESPIPE", vmc::describe({r, e}).c_str());
	if (o.place == MEM)
		for (size_t i = o.len; i < o.len + guard; i++)
			if (t.buf[i] != 0x5A) {
				bad(t, o, "byte %zu past the %u-byte buffer written", i, o.len);
				break;
			}
}

// Borrows the next block of a slot and checks what the loan says; maps the
// pool and reads the block's first and last byte, gives it back, unmaps,
// as the flags say.  A block not given back stays with the file until its
// release or the slot's stop.
void run_lend(Thread &t, const Op &o)
{
	int fd = t.fds[o.fd];
	if (fd < 0)
		return;
	GevBorrowBlock b;
	memset(&b, 0, sizeof(b));
	b.cam_nr = o.slot;
	b.timeout_ms = o.len;
	long r = ioctl(fd, GEV_IOC_BORROW_BLOCK, &b);
	int e = errno;
	if (r == -1 && !errno_in(e, {EIO, EINVAL, EAGAIN, EPIPE, ENOENT, EINTR, ENOMEM})) {
		bad(t, o, "borrow: %s", vmc::errname(e).c_str());
		return;
	}
	if (o.slot >= GEV_MAX_CAMERAS && !(r == -1 && e == ENOENT))
		bad(t, o, "borrow past the last slot: %s", vmc::describe({r, e}).c_str());
	if (!(r == 0 || (r == -1 && e == EIO)))
		return;
	uint64_t end = b.line_stride ? (b.lines ? (uint64_t)(b.lines - 1) * b.line_stride + b.line_size : 0)
				     : b.data_size;
	if (!b.map_size || b.block_offset + end > b.map_size) {
		bad(t, o, "lent block %llu+%llu outside its pool of %llu bytes",
		    (unsigned long long)b.block_offset, (unsigned long long)end,
		    (unsigned long long)b.map_size);
		return;
	}
	void *m = MAP_FAILED;
	if (o.nth & LEND_MAP_WRITE) {
		void *w = mmap(nullptr, b.map_size, PROT_READ | PROT_WRITE, MAP_SHARED, fd,
			       (off_t)b.map_offset);
		if (w != MAP_FAILED) {
			bad(t, o, "the pool mapped writable");
			munmap(w, b.map_size);
		}
	}
	if (o.nth & LEND_MAP) {
		m = mmap(nullptr, b.map_size, PROT_READ, MAP_SHARED, fd, (off_t)b.map_offset);
		// The grab may have ended since the borrow.
		if (m == MAP_FAILED && errno != EINVAL)
			bad(t, o, "map the pool: %s", vmc::errname(errno).c_str());
		if (m != MAP_FAILED && end) {
			volatile const uint8_t *p = (const uint8_t *)m + b.block_offset;
			(void)p[0];
			(void)p[end - 1];
		}
	}
	if (o.nth & LEND_GIVE_BACK) {
		GevGiveBackBlock g;
		memset(&g, 0, sizeof(g));
		g.cam_nr = o.slot;
		g.map_offset = b.map_offset;
		g.block_offset = b.block_offset;
		// EPIPE: the slot stopped meanwhile and took the block back.
		if (o.nth & LEND_SWAP) {
			GevGiveBackAndBorrow x;
			memset(&x, 0, sizeof(x));
			x.give_back = g;
			x.give_back_result = 1;
			x.borrow.cam_nr = o.slot;
			x.borrow.status = 0xFFFF;
			long sr = ioctl(fd, GEV_IOC_GIVE_BACK_AND_BORROW, &x);
			int se = errno;
			if (x.give_back_result != 0 && x.give_back_result != -EPIPE)
				bad(t, o, "give back and borrow: the give-back %d",
				    x.give_back_result);
			else if (x.give_back_result &&
				 (sr != -1 || se != EPIPE || x.borrow.status != 0xFFFF))
				bad(t, o, "give back and borrow: a refused give-back went on: %s, status 0x%x",
				    vmc::describe({sr, se}).c_str(), x.borrow.status);
			else if (sr == -1 && !errno_in(se, {EIO, EINVAL, EAGAIN, EPIPE, EINTR}))
				bad(t, o, "give back and borrow: %s", vmc::errname(se).c_str());
			else if (!x.give_back_result && (sr == 0 || se == EIO)) {
				g.map_offset = x.borrow.map_offset;
				g.block_offset = x.borrow.block_offset;
				if (ioctl(fd, GEV_IOC_GIVE_BACK_BLOCK, &g) != 0 && errno != EPIPE)
					bad(t, o, "give back the block borrowed with the give-back: %s",
					    vmc::errname(errno).c_str());
			}
		} else if (ioctl(fd, GEV_IOC_GIVE_BACK_BLOCK, &g) != 0 && errno != EPIPE)
			bad(t, o, "give back: %s", vmc::errname(errno).c_str());
		// The pages stay readable after the give-back.
		if (m != MAP_FAILED && end)
			(void)((volatile const uint8_t *)m)[b.block_offset];
	}
	if (m != MAP_FAILED && (o.nth & LEND_UNMAP))
		munmap(m, b.map_size);
}

void execute(Thread &t, const Op &o)
{
	if (o.fd >= MAX_FDS)
		return;
	journal(t.j, format(o));
	switch (o.kind) {
	case OPEN: {
		if (t.fds[o.fd] >= 0)
			close(t.fds[o.fd]);
		char path[64];
		snprintf(path, sizeof(path), "%s/n%u", NODE_DIR, o.minor);
		t.fds[o.fd] = open(path, O_RDWR | O_CLOEXEC);
		int e = errno;
		if (t.fds[o.fd] < 0 && !(o.minor >= 256 || e == ENXIO))
			bad(t, o, "open failed: %s", vmc::errname(e).c_str());
		break;
	}
	case SLEEP:
		std::this_thread::sleep_for(std::chrono::milliseconds(o.len));
		break;
	case LEND:
		run_lend(t, o);
		break;
	case CLOSE:
		if (t.fds[o.fd] >= 0 && close(t.fds[o.fd]) != 0)
			bad(t, o, "close failed: %s", vmc::errname(errno).c_str());
		t.fds[o.fd] = -1;
		break;
	case READ:
	case PREAD:
		run_read(t, o);
		break;
	case UNKNOWN_IOCTL: {
		int fd = t.fds[o.fd];
		if (fd < 0)
			break;
		bool known = false;
		for (const Cmd &c : CMDS)
			known |= c.code == o.code;
		if (known)
			break; // a valid code: an IOCTL op covers it
		long r = ioctl(fd, o.code, place(t, o.place, o.rec, 8));
		int e = errno;
		if (!(r == -1 && (e == EINVAL || e == ENOTTY)))
			bad(t, o, "unknown code: %s, not EINVAL", vmc::describe({r, e}).c_str());
		break;
	}
	case IOCTL:
	case FAULTY_IOCTL:
		run_ioctl(t, o);
		break;
	}
}

// ------------------------------------------------------------ workers

struct Shared {
	uint64_t seed;
	bool faults;
	std::atomic<int> failures;
	Journal journals[1]; // [procs * threads]
};

uint64_t mix(uint64_t a, uint64_t b)
{
	uint64_t z = a * 0x9E3779B97F4A7C15ull + b + 0x632BE59BD9B4E019ull;
	z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
	z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
	return z ^ (z >> 31);
}

void thread_main(Shared *sh, unsigned round, unsigned proc, unsigned th, unsigned threads)
{
	Thread t;
	char who[64];
	snprintf(who, sizeof(who), "round %u process %u thread %u", round, proc, th);
	t.who = who;
	t.j = &sh->journals[proc * threads + th];
	if (!t.arena.init()) {
		sh->failures++;
		return;
	}
	if (sh->faults)
		t.nth_fd = open("/proc/thread-self/fail-nth", O_RDWR | O_CLOEXEC);
	std::mt19937_64 rng(mix(mix(sh->seed, round), proc * 1000 + th));
	// Runs until the parent kills the process.
	for (;;) {
		Op o = generate(rng, t.nth_fd >= 0);
		execute(t, o);
		if (t.bad)
			sh->failures++, t.bad = false;
	}
}

[[noreturn]] void worker_main(Shared *sh, unsigned round, unsigned proc, unsigned threads)
{
	// Dies with the fuzzer, whatever kills it: its nodes would hold the
	// module.
	prctl(PR_SET_PDEATHSIG, SIGKILL);
	std::vector<std::thread> ts;
	for (unsigned i = 1; i < threads; i++)
		ts.emplace_back(thread_main, sh, round, proc, i, threads);
	thread_main(sh, round, proc, 0, threads);
	_exit(0);
}

// ------------------------------------------------------------ stream

// GVSP towards the slots' ports: whole blocks of the valid geometry,
// blocks with packets missing or out of order, packets from an address
// or to a port that no slot has, and malformed datagrams.
void sender(std::atomic<bool> *stop, vmc::TestNet *net, uint64_t seed)
{
	std::string err;
	if (!net->enter_camera(err))
		return;
	int fd = vmc::udp_socket(CAM_IP, 20000, err);
	if (fd < 0)
		return;
	std::mt19937_64 rng(mix(seed, 0x5e4d));
	std::vector<uint8_t> img(W * H);
	unsigned per = (unsigned)((W * H + (PACKET - 36) - 1) / (PACKET - 36));
	uint16_t block = 1;
	while (!stop->load()) {
		uint8_t slot = (uint8_t)pick(rng, GEV_MAX_CAMERAS);
		uint16_t port = (uint16_t)(PORT_BASE + slot);
		unsigned kind = pick(rng, 10);
		for (size_t i = 0; i < img.size(); i++)
			img[i] = vmc::pattern(block, i);
		std::vector<vmc::Bytes> pk;
		pk.push_back(vmc::gvsp_leader(block, rng(), vmc::MONO8, W, H));
		for (unsigned p = 0; p < per; p++) {
			size_t off = (size_t)p * (PACKET - 36);
			size_t n = std::min<size_t>(PACKET - 36, img.size() - off);
			pk.push_back(vmc::gvsp_data(block, p + 1, img.data() + off, n, pick(rng, 20) == 0));
		}
		pk.push_back(vmc::gvsp_trailer(block, per + 1, H));
		if (kind == 1 && pk.size() > 3) // a packet missing
			pk.erase(pk.begin() + 1 + pick(rng, (uint32_t)pk.size() - 2));
		if (kind == 2) // reordered
			std::shuffle(pk.begin(), pk.end(), rng);
		if (kind == 3) // malformed: cut, or bytes changed at random
			for (auto &b : pk) {
				if (pick(rng, 2))
					b.resize(pick(rng, (uint32_t)b.size() + 1));
				else if (!b.empty())
					for (int k = 0; k < 3; k++)
						b[pick(rng, (uint32_t)b.size())] = (uint8_t)rng();
			}
		if (kind == 4) // a port no slot listens on
			port = (uint16_t)(PORT_BASE + 60 + pick(rng, 20));
		for (auto &b : pk)
			vmc::udp_send(fd, HOST_IP, port, b, err);
		block = (uint16_t)(block + 1 + (pick(rng, 30) == 0 ? pick(rng, 1000) : 0));
		if (!block)
			block = 1;
		std::this_thread::sleep_for(std::chrono::microseconds(200));
	}
	close(fd);
}

// ------------------------------------------------------------ module

// The module's pools together may take a quarter of the VM's RAM (half
// by default): the fuzzer asks for pools of any size, and the rest must
// stay for the workers and the kernel, or the OOM killer would end them.
std::string pool_limit_param()
{
	FILE *f = fopen("/proc/meminfo", "r");
	unsigned long kb = 0;
	if (f) {
		if (fscanf(f, "MemTotal: %lu kB", &kb) != 1)
			kb = 0;
		fclose(f);
	}
	return kb ? "pool_limit_mb=" + std::to_string(std::max(1ul, kb / 4096)) : "";
}

int load(const char *ko)
{
	static const std::string params = pool_limit_param();
	int fd = open(ko, O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return errno;
	long r = syscall(SYS_finit_module, fd, params.c_str(), 0);
	int e = errno;
	close(fd);
	return r == 0 ? 0 : e;
}

// The last worker's files are released when its exit completes, which
// waitpid has seen; a release that another CPU still runs ends soon.
int unload()
{
	for (int i = 0; i < 200; i++) {
		if (syscall(SYS_delete_module, "zqgevmodule", O_NONBLOCK) == 0)
			return 0;
		if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EBUSY)
			return errno;
		std::this_thread::sleep_for(std::chrono::milliseconds(50));
	}
	return EBUSY;
}

bool make_nodes()
{
	mkdir(NODE_DIR, 0700);
	for (unsigned m = 0; m < 256; m++) {
		char path[64];
		snprintf(path, sizeof(path), "%s/n%u", NODE_DIR, m);
		unlink(path);
		if (mknod(path, S_IFCHR | 0600, makedev(ZQGEV_MAJOR, m)) != 0)
			return false;
	}
	return true;
}

// Kernel reports among the log lines since the last call.
class KernelReports {
public:
	// Under fault injection, a failed allocation may dump its stack
	// (warn_alloc): that alone is no report.
	bool alloc_traces = false;
	bool open()
	{
		fd_ = ::open("/dev/kmsg", O_RDONLY | O_NONBLOCK | O_CLOEXEC);
		if (fd_ < 0)
			return false;
		lseek(fd_, 0, SEEK_END);
		return true;
	}
	std::vector<std::string> take()
	{
		std::vector<std::string> found;
		char b[8192];
		ssize_t n;
		while ((n = read(fd_, b, sizeof(b) - 1)) > 0 || (n < 0 && errno == EPIPE)) {
			if (n <= 0)
				continue;
			b[n] = 0;
			const char *text = strchr(b, ';');
			text = text ? text + 1 : b;
			static const char *bad[] = {"BUG:", "WARNING:", "UBSAN:", "KASAN:", "Oops",
						    "general protection", "Call Trace", "ODEBUG:",
						    "INFO: ", "list_add corruption",
						    "list_del corruption", "refcount_t:",
						    "blocked for more than", "kernel BUG"};
			for (const char *p : bad)
				if (strstr(text, p) && !(alloc_traces && !strcmp(p, "Call Trace"))) {
					std::string s(text);
					if (!s.empty() && s.back() == '\n')
						s.pop_back();
					found.push_back(s);
					break;
				}
		}
		return found;
	}

private:
	int fd_ = -1;
};

void print_regression(Shared *sh, unsigned round, unsigned procs, unsigned threads)
{
	say("regression begin");
	printf("# seed %llu round %u: the last operations of each thread\n",
	       (unsigned long long)sh->seed, round);
	for (unsigned p = 0; p < procs; p++)
		for (unsigned t = 0; t < threads; t++) {
			Journal &j = sh->journals[p * threads + t];
			uint32_t n = j.next.load();
			printf("# process %u thread %u\n", p, t);
			for (uint32_t i = n > JOURNAL_LINES ? n - JOURNAL_LINES : 0; i < n; i++)
				if (j.line[i % JOURNAL_LINES][0])
					printf("%s\n", j.line[i % JOURNAL_LINES]);
		}
	say("regression end");
	fflush(stdout);
}

// Where the threads of a process that does not die are in the kernel.
void show_blocked(pid_t pid)
{
	char path[64];
	for (int tid = pid; tid < pid + 64; tid++) {
		snprintf(path, sizeof(path), "/proc/%d/task/%d/stack", pid, tid);
		FILE *f = fopen(path, "r");
		if (!f)
			continue;
		char line[256];
		say("process %d thread %d:", pid, tid);
		while (fgets(line, sizeof(line), f))
			printf("    %s", line);
		fclose(f);
	}
}

// One file: every line an operation, in order, of thread 0 or of the
// thread a "thread N [process P]" line named last.  The threads run at
// once, those of one process (0 unless named) in a process of their own.
// They get 5 s; then the processes are killed one after the other, in the
// order of their numbers, and each must be gone within 10 s of its
// SIGKILL: a call that SIGKILL cannot end is a failure.
int replay(const char *ko, const char *file, KernelReports &kr)
{
	FILE *f = fopen(file, "r");
	if (!f) {
		say("FAIL cannot read %s", file);
		return 1;
	}
	int fails = 0;
	unsigned ops = 0, cur = 0;
	struct Script {
		unsigned proc = 0;
		std::vector<Op> ops;
	};
	std::vector<Script> threads(1);
	char line[2048];
	while (fgets(line, sizeof(line), f)) {
		std::string s(line);
		while (!s.empty() && (s.back() == '\n' || s.back() == ' '))
			s.pop_back();
		if (s.empty() || s[0] == '#')
			continue;
		unsigned proc = 0;
		int got = sscanf(s.c_str(), "thread %u process %u", &cur, &proc);
		if (got >= 1 && cur < 16 && proc < 4) {
			if (threads.size() <= cur)
				threads.resize(cur + 1);
			threads[cur].proc = proc;
			continue;
		}
		Op o;
		if (!parse(s, o)) {
			say("FAIL %s: cannot read: %s", file, s.c_str());
			fails++;
			continue;
		}
		threads[cur].ops.push_back(o);
		ops++;
	}
	fclose(f);
	int e = load(ko);
	if (e) {
		say("FAIL %s: load: %s", file, strerror(e));
		return fails + 1;
	}
	fflush(stdout);
	std::vector<pid_t> pids;
	for (unsigned p = 0; p < 4; p++) {
		bool any = false;
		for (const Script &sc : threads)
			any |= sc.proc == p;
		if (!any)
			continue;
		pid_t pid = fork();
		if (pid == 0) {
			prctl(PR_SET_PDEATHSIG, SIGKILL);
			std::atomic<int> bad{0};
			std::vector<std::thread> ts;
			for (const Script &sc : threads)
				if (sc.proc == p)
					ts.emplace_back([&bad, &sc, file] {
						Thread t;
						t.who = file;
						t.arena.init();
						t.nth_fd = open("/proc/thread-self/fail-nth",
								O_RDWR | O_CLOEXEC);
						for (const Op &o : sc.ops) {
							execute(t, o);
							bad += t.bad;
							t.bad = false;
						}
					});
			for (auto &t : ts)
				t.join();
			_exit(std::min(bad.load(), 100));
		}
		pids.push_back(pid);
	}
	// Waits for a process to end, up to ms; true when it has.
	auto ended = [&](pid_t pid, int ms) {
		int st = 0;
		for (int i = 0; i < ms / 10; i++) {
			if (waitpid(pid, &st, WNOHANG) == pid) {
				if (WIFEXITED(st))
					fails += WEXITSTATUS(st);
				return true;
			}
			std::this_thread::sleep_for(std::chrono::milliseconds(10));
		}
		return false;
	};
	auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
	for (pid_t pid : pids) {
		int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(
				   deadline - std::chrono::steady_clock::now())
				   .count();
		if (ended(pid, std::max(left, 0)))
			continue;
		kill(pid, SIGKILL);
		if (!ended(pid, 10000)) {
			say("FAIL %s: a process did not end within 10 s of SIGKILL:", file);
			show_blocked(pid);
			return fails + 1;
		}
	}
	if ((e = unload())) {
		say("FAIL %s: unload: %s", file, strerror(e));
		fails++;
	}
	for (const std::string &s : kr.take()) {
		say("FAIL %s: kernel: %s", file, s.c_str());
		fails++;
	}
	say("replayed %s: %u operations%s", file, ops, fails ? ", FAILED" : "");
	return fails;
}

} // namespace

int main(int argc, char **argv)
{
	setvbuf(stdout, nullptr, _IOLBF, 0);
	uint64_t seed = 1;
	unsigned seconds = 30, round_ms = 3000, procs = 3, threads = 3;
	bool faults = false;
	std::vector<const char *> files;
	const char *ko = nullptr;
	for (int i = 1; i < argc; i++) {
		std::string a = argv[i];
		auto val = [&]() { return i + 1 < argc ? strtoull(argv[++i], nullptr, 0) : 0; };
		if (a == "--seed")
			seed = val();
		else if (a == "--seconds")
			seconds = (unsigned)val();
		else if (a == "--round-ms")
			round_ms = (unsigned)val();
		else if (a == "--procs")
			procs = (unsigned)val();
		else if (a == "--threads")
			threads = (unsigned)val();
		else if (a == "--faults")
			faults = true;
		else if (!ko)
			ko = argv[i];
		else
			files.push_back(argv[i]);
	}
	if (!ko || !procs || !threads) {
		fprintf(stderr, "usage: zqgev-vmfuzz [--seed S] [--seconds T] [--round-ms R] "
				"[--procs P] [--threads N] [--faults] KO [REGRESSION...]\n");
		return 2;
	}
	if (faults && access("/proc/thread-self/fail-nth", W_OK) != 0) {
		say("no fault injection in this kernel: --faults ignored");
		faults = false;
	}
	KernelReports kr;
	kr.alloc_traces = faults;
	if (!make_nodes() || !kr.open()) {
		say("FAIL set-up: nodes or /dev/kmsg: %s", strerror(errno));
		return 1;
	}
	// The module may be loaded by the step before.
	syscall(SYS_delete_module, "zqgevmodule", O_NONBLOCK);
	for (const char *f : files)
		g_failed += replay(ko, f, kr);

	vmc::TestNet net;
	std::string err;
	bool up = false;
	for (int i = 0; i < 50 && !up; i++) {
		err.clear();
		up = net.setup(HOST_IP, CAM_IP, err);
		if (!up)
			std::this_thread::sleep_for(std::chrono::milliseconds(100));
	}
	if (!up) {
		say("FAIL camera namespace: %s", err.c_str());
		return 1;
	}
	size_t shsize = sizeof(Shared) + sizeof(Journal) * procs * threads;
	auto *sh = (Shared *)mmap(nullptr, shsize, PROT_READ | PROT_WRITE,
				  MAP_SHARED | MAP_ANONYMOUS, -1, 0);
	if (sh == MAP_FAILED) {
		say("FAIL mmap: %s", strerror(errno));
		return 1;
	}
	sh->seed = seed;
	sh->faults = faults;
	std::mt19937_64 rng(mix(seed, 0xfa11));
	say("seed %llu, %u s, rounds of %u ms, %u processes of %u threads%s",
	    (unsigned long long)seed, seconds, round_ms, procs, threads,
	    faults ? ", allocations failing at random" : "");
	auto t_end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
	unsigned round = 0, kills = 0, loads = 0;
	// Nothing the fuzzer does may hang: a worker that SIGKILL does not end
	// within 60 s (or a load, an unload) shows where its threads are
	// blocked, and the fuzzer stops.
	std::vector<pid_t> pids(procs, -1);
	std::mutex pm;
	std::atomic<int64_t> progress{0};
	auto now_s = [] {
		return (int64_t)std::chrono::duration_cast<std::chrono::seconds>(
			       std::chrono::steady_clock::now().time_since_epoch())
			.count();
	};
	progress = now_s();
	std::thread watchdog([&] {
		for (;;) {
			std::this_thread::sleep_for(std::chrono::seconds(1));
			if (now_s() - progress.load() < 60)
				continue;
			say("FAIL round %u: no progress for 60 s (a worker that does not die, or a "
			    "load or unload that does not return)", round);
			{
				std::lock_guard<std::mutex> l(pm);
				for (pid_t pid : pids)
					if (pid > 0)
						show_blocked(pid);
			}
			print_regression(sh, round, procs, threads);
			int t = open("/proc/sysrq-trigger", O_WRONLY);
			if (t >= 0 && write(t, "w", 1) == 1)
				say("blocked tasks: in the kernel log (sysrq w)");
			fflush(stdout);
			_exit(1);
		}
	});
	watchdog.detach();
	uint64_t calls = 0;
	while (std::chrono::steady_clock::now() < t_end && !g_failed) {
		round++;
		memset((void *)sh->journals, 0, sizeof(Journal) * procs * threads);
		sh->failures = 0;
		int e = load(ko);
		if (e) {
			say("FAIL round %u: load: %s", round, strerror(e));
			g_failed++;
			break;
		}
		loads++;
		std::atomic<bool> stop{false};
		std::thread snd(sender, &stop, &net, mix(seed, round));
		progress = now_s();
		for (unsigned p = 0; p < procs; p++) {
			pid_t pid = fork();
			if (pid == 0)
				worker_main(sh, round, p, threads);
			std::lock_guard<std::mutex> l(pm);
			pids[p] = pid;
		}
		// Workers die at random during the round, and come back.
		auto r_end = std::chrono::steady_clock::now() + std::chrono::milliseconds(round_ms);
		unsigned respawn = 0;
		while (std::chrono::steady_clock::now() < r_end) {
			std::this_thread::sleep_for(std::chrono::milliseconds(50 + pick(rng, 400)));
			unsigned p = pick(rng, procs);
			kill(pids[p], SIGKILL);
			waitpid(pids[p], nullptr, 0);
			progress = now_s();
			kills++;
			respawn++;
			pid_t pid = fork();
			if (pid == 0)
				worker_main(sh, round + 1000 * respawn, p, threads);
			std::lock_guard<std::mutex> l(pm);
			pids[p] = pid;
		}
		for (pid_t pid : pids)
			kill(pid, SIGKILL);
		for (pid_t pid : pids)
			waitpid(pid, nullptr, 0);
		progress = now_s();
		stop = true;
		snd.join();
		for (unsigned i = 0; i < procs * threads; i++)
			calls += sh->journals[i].next.load();
		if ((e = unload())) {
			say("FAIL round %u: unload: %s", round, strerror(e));
			g_failed++;
		}
		progress = now_s();
		std::vector<std::string> reports = kr.take();
		for (const std::string &s : reports)
			say("FAIL round %u: kernel: %s", round, s.c_str());
		if (!reports.empty() || sh->failures || g_failed) {
			if (sh->failures)
				say("FAIL round %u: %d calls had outcomes the interface does not allow",
				    round, sh->failures.load());
			g_failed++;
			print_regression(sh, round, procs, threads);
		}
	}
	// The steps after this one find the module loaded.
	if (load(ko) != 0)
		say("FAIL the module does not load after the last round");
	say("%u rounds, %llu calls, %u workers killed, %u loads and unloads",
	    round, (unsigned long long)calls, kills, loads);
	if (g_failed) {
		say("FAILED (seed %llu)", (unsigned long long)seed);
		return 1;
	}
	say("nothing found");
	return 0;
}
