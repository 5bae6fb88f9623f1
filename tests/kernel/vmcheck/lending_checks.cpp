// Blocks lent through the node in the real kernel: the pool mapped
// read-only with mmap, borrowed and given back with the two commands and
// with the one that does both, the
// errors of bad requests, loans given back by closing a file, and a stop
// while a block is lent and mapped (the pages stay until munmap).
#include "vmcheck.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace vmc {

namespace {

// Drives one slot of the loaded module from both ends and enters every outcome in a report.
// setup() builds the two namespaces, opens the camera's socket, makes the nodes and starts the
// grab; run() then sends numbered blocks and borrows, reads or gives them back in a fixed order.
// The steps depend on each other: block ids run on from 1 to 13, all loans share the same four
// buffers, and one mapping made early serves to the end for comparing bytes. A failed set-up or
// mapping ends the run with the report so far.
const uint32_t HOST_IP = ipv4(192, 168, 78, 1);
const uint32_t CAM_IP = ipv4(192, 168, 78, 2);
constexpr uint16_t CAM_STREAM_SRC = 40000;
constexpr uint16_t STREAM_PORT = 20403, CONTROL_PORT = 20503;
constexpr uint8_t SLOT = 3;

// Three pages and a half: a block spans pages, its stride is whole ones.
constexpr uint32_t WIDTH = 256, HEIGHT = 56, PAYLOAD = WIDTH * HEIGHT;
constexpr uint16_t PACKET = 1400;
// Rounded up: 14336 bytes in packets of 1400 make ten full ones (14000) and an eleventh of 336, so
// PACKETS is 11 and the trailer gets id 12.
constexpr uint32_t PACKETS = (PAYLOAD + PACKET - 1) / PACKET;
constexpr uint16_t BUFFERS = 4;

// The outcome of the call together with the record it filled in: a later step checks the first and
// gives back by the second.
struct Lent {
	Sys sys;
	GevBorrowBlock b;
};

struct LendingChecks {
	Report r{"lending"};
	TestNet net;
	// Opened in the camera's namespace but used from the host's: a socket stays in the namespace
	// where it was created.
	int cam = -1;
	int fd = -1;
	size_t page = 4096;
	// PAYLOAD rounded up to whole pages; setup() must have set it before expect_borrowed()
	// computes with it.
	uint64_t stride = 0;
	std::string err;

	bool setup();
	// Leader, data packets from id 1, trailer. After the first failed send nothing more goes out
	// and one failure is reported. The block id doubles as the timestamp.
	void send_block(uint16_t block)
	{
		bool ok = udp_send(cam, HOST_IP, STREAM_PORT,
				   gvsp_leader(block, block, MONO8, WIDTH, HEIGHT), err);
		for (uint32_t id = 1; ok && id <= PACKETS; id++) {
			Bytes d;
			// Packet ids count from 1, so packet 11 starts at byte 14000 and the PAYLOAD bound
			// ends it at 14336.
			for (size_t i = (id - 1) * PACKET; i < id * PACKET && i < PAYLOAD; i++)
				d.push_back(pattern(block, i));
			ok = udp_send(cam, HOST_IP, STREAM_PORT,
				      gvsp_data(block, id, d.data(), d.size(), false), err);
		}
		ok = ok && udp_send(cam, HOST_IP, STREAM_PORT,
				    gvsp_trailer(block, PACKETS + 1, HEIGHT), err);
		if (!ok)
			r.fail("camera: %s", err.c_str());
	}
	// The slot is named in the record, not by the file, so f may be another node: run() borrows
	// slot 3's blocks through /dev/zqgev13 too.
	Lent borrow(int f, uint8_t slot = SLOT)
	{
		Lent l;
		memset(&l.b, 0, sizeof(l.b));
		l.b.cam_nr = slot;
		l.b.timeout_ms = GEV_BORROW_READ_TIMEOUT;
		l.sys = sys_ioctl(f, GEV_IOC_BORROW_BLOCK, &l.b);
		return l;
	}
	// Takes the parts of a loan singly, so that run() can falsify one of them at a time; the
	// overload below takes them from a borrowed record.
	Sys give_back(int f, uint8_t slot, uint64_t map_offset, uint64_t block_offset)
	{
		GevGiveBackBlock g;
		memset(&g, 0, sizeof(g));
		g.cam_nr = slot;
		g.map_offset = map_offset;
		g.block_offset = block_offset;
		return sys_ioctl(f, GEV_IOC_GIVE_BACK_BLOCK, &g);
	}
	Sys give_back(int f, const GevBorrowBlock &b)
	{
		return give_back(f, b.cam_nr, b.map_offset, b.block_offset);
	}
	// The block in the mapping is the camera's, byte for byte.
	bool same(const uint8_t *m, const GevBorrowBlock &b, uint16_t block, const char *what)
	{
		// PAYLOAD stands for "no difference". The first differing index replaces it and ends the
		// loop, so the report names the first bad byte.
		size_t bad = PAYLOAD;
		for (size_t i = 0; i < PAYLOAD && bad == PAYLOAD; i++)
			if (m[b.block_offset + i] != pattern(block, i))
				bad = i;
		return r.check(bad == PAYLOAD, "%s: block 0x%04x in the mapping at %llu%s%s", what,
			       block, (unsigned long long)b.block_offset,
			       bad == PAYLOAD ? ", all bytes as sent" : ", differs from byte ",
			       bad == PAYLOAD ? "" : std::to_string(bad).c_str());
	}
	void expect_borrowed(const Lent &l, uint16_t block, const char *what)
	{
		char w[96];
		snprintf(w, sizeof(w), "%s: GEV_IOC_BORROW_BLOCK", what);
		expect_sys(r, l.sys, 0, 0, w);
		// With 4096-byte pages the pool must be 4 times 16384 = 65536 bytes, and a block may start
		// only at 0, 16384, 32768 or 49152.
		r.check(l.b.status == IMAGE_OK && l.b.info.block_id == block &&
				l.b.data_size == PAYLOAD && l.b.line_stride == 0 &&
				l.b.map_size == BUFFERS * stride &&
				l.b.block_offset % stride == 0 &&
				l.b.block_offset < l.b.map_size,
			"%s: block 0x%llx (want 0x%04x) status %u, %llu bytes at %llu of a "
			"pool of %llu",
			what, (unsigned long long)l.b.info.block_id, block, l.b.status,
			(unsigned long long)l.b.data_size, (unsigned long long)l.b.block_offset,
			(unsigned long long)l.b.map_size);
	}
	void expect_mmap_error(size_t len, int prot, uint64_t off, int want, const char *what)
	{
		void *p = mmap(nullptr, len, prot, MAP_SHARED, fd, (off_t)off);
		// Saved at once, because the calls that build the message may change errno.
		int e = errno;
		r.check(p == MAP_FAILED && e == want, "mmap %s: %s (want %s)", what,
			p == MAP_FAILED ? errname(e).c_str() : "mapped", errname(want).c_str());
		if (p != MAP_FAILED)
			munmap(p, len);
	}
	int run();
};

bool LendingChecks::setup()
{
	page = (size_t)sysconf(_SC_PAGESIZE);
	// Rounds up to whole pages: (14336 + 4095) / 4096 is 4, times 4096 gives 16384.
	stride = (PAYLOAD + page - 1) / page * page;
	// net.setup() ends in the host's namespace, so the camera's must be entered before its socket
	// is opened.
	if (!net.setup(HOST_IP, CAM_IP, err) || !net.enter_camera(err)) {
		r.fail("network set-up: %s", err.c_str());
		return false;
	}
	cam = udp_socket(CAM_IP, CAM_STREAM_SRC, err);
	// A second string keeps the text of a failed udp_socket(), which is reported only after the
	// return to the host's namespace.
	std::string e2;
	if (!net.enter_host(e2)) {
		r.fail("%s", e2.c_str());
		return false;
	}
	if (cam < 0) {
		r.fail("camera side: %s", err.c_str());
		return false;
	}
	// The link carries traffic once both ends are up.
	int host = udp_socket(HOST_IP, STREAM_PORT, err);
	if (host < 0) {
		r.fail("host side: %s", err.c_str());
		return false;
	}
	Bytes ping = {'p', 'i', 'n', 'g'}, got;
	uint32_t from;
	uint16_t port;
	bool up = false;
	// At most 60 rounds of 50 ms, about 3 s; a ping lost while the link comes up is sent again.
	for (int i = 0; i < 60 && !up; i++) {
		udp_send(cam, HOST_IP, STREAM_PORT, ping, err);
		up = udp_recv(host, 50, got, from, port);
	}
	close(host);
	r.check(up, "veth link carries datagrams");
	if (!up || !make_node(r, "/dev/zqgev3", SLOT) || !make_node(r, "/dev/zqgev13", 13))
		return false;
	fd = open("/dev/zqgev3", O_RDWR | O_CLOEXEC);
	if (fd < 0) {
		r.fail("open /dev/zqgev3: %s", strerror(errno));
		return false;
	}
	// The count is set before the start; expect_borrowed() relies on a pool of exactly this many
	// strides.
	GevSetBufferCount bc{SLOT, 0, BUFFERS};
	expect_sys(r, sys_ioctl(fd, GEV_IOC_SET_BUFFER_COUNT, &bc), 0, 0, "set buffer count 4");
	GrabSettings s;
	s.cam_nr = SLOT;
	s.width = WIDTH;
	s.height = HEIGHT;
	s.cam_ip = CAM_IP;
	s.host_ip = HOST_IP;
	// This is the host's port to which the camera sends the blocks, not a port of the camera.
	s.cam_port = STREAM_PORT;
	s.control_port = CONTROL_PORT;
	s.payload_size = PAYLOAD;
	s.packet_size = PACKET;
	s.read_timeout_ms = 2000;
	GrabCommand c = grab_command(s);
	return expect_sys(r, sys_ioctl(fd, GEV_IOC_START_GRAB, &c), 0, 0, "start of slot 3");
}

int LendingChecks::run()
{
	if (!setup())
		return r.finish();

	// libzqgev tells a module that lends by this answer.
	expect_sys(r, borrow(fd, 0xFF).sys, -1, ENOENT, "borrow from slot 255");

	// Two blocks are queued before the first borrow: one to lend, and one for read() to find
	// behind it.
	send_block(1);
	send_block(2);
	Lent a = borrow(fd);
	expect_borrowed(a, 1, "first block");
	const GevBorrowBlock &b = a.b;

	// The wrong lengths are 61440 and 69632 for a pool of 65536. The request from the second page
	// ends where the pool ends but starts a page late, and the next one lowers the grab number in
	// the offset by one.
	expect_mmap_error(b.map_size, PROT_READ | PROT_WRITE, b.map_offset, EACCES, "writable");
	expect_mmap_error(b.map_size - page, PROT_READ, b.map_offset, EINVAL, "one page short");
	expect_mmap_error(b.map_size + page, PROT_READ, b.map_offset, EINVAL, "one page long");
	expect_mmap_error(b.map_size - page, PROT_READ, b.map_offset + page, EINVAL,
			  "from the second page");
	expect_mmap_error(b.map_size, PROT_READ, b.map_offset - (1ull << GEV_MAP_GRAB_SHIFT),
			  EINVAL, "of an earlier grab");
	expect_mmap_error(b.map_size, PROT_READ, 60ull << GEV_MAP_SLOT_SHIFT, EINVAL, "of no slot");

	// Stays mapped until the last lines: the blocks of this grab lie in one pool, so same() checks
	// later loans through m as well.
	auto *m = static_cast<const uint8_t *>(
		mmap(nullptr, b.map_size, PROT_READ, MAP_SHARED, fd, (off_t)b.map_offset));
	if (!r.check(m != MAP_FAILED, "mmap of the pool, read-only: %s",
		     m == MAP_FAILED ? errname(errno).c_str() : "mapped"))
		return r.finish();
	same(m, b, 1, "lent");
	errno = 0;
	int pr = mprotect(const_cast<uint8_t *>(m), b.map_size, PROT_READ | PROT_WRITE);
	int pe = errno;
	r.check(pr == -1 && pe == EACCES, "mprotect to writable: %s (want EACCES)",
		pr == 0 ? "done" : errname(pe).c_str());

	// A write through the mapping faults (in a child, with a handler, so
	// that no unhandled fault is logged).
	pid_t child = fork();
	// The child leaves by _exit, so it neither runs the parent's destructors nor flushes its
	// buffered output again. 77 comes from the handler; 0 would mean that the write went through.
	if (child == 0) {
		signal(SIGSEGV, [](int) { _exit(77); });
		const_cast<volatile uint8_t *>(m)[b.block_offset] = 0;
		_exit(0);
	}
	// A failed waitpid() leaves 0 here, which reads as exit code 0 and fails the check for 77.
	int status = 0;
	waitpid(child, &status, 0);
	r.check(WIFEXITED(status) && WEXITSTATUS(status) == 77,
		"a write through the mapping faults (child status 0x%x)", status);
	same(m, b, 1, "after the write attempt");

	// read() takes the next block of the same queue.
	uint8_t buf[PAYLOAD];
	// The first byte of the buffer tells read() which slot to take from; the block's data then
	// replaces it.
	buf[0] = SLOT;
	expect_sys(r, sys_read(fd, buf, PAYLOAD), 0, 0, "read of the second block");
	r.check(buf[PAYLOAD - 1] == pattern(2, PAYLOAD - 1) && buf[1] == pattern(2, 1),
		"read() delivers block 2 after the borrowed block 1");

	int other = open("/dev/zqgev13", O_RDWR | O_CLOEXEC);
	expect_sys(r, give_back(other, b), -1, EINVAL, "give-back by another file");
	// One byte on is no multiple of the stride. The next request, at 65536, is a multiple but lies
	// one past the last buffer, so the two test alignment and bound separately.
	expect_sys(r, give_back(fd, SLOT, b.map_offset, b.block_offset + 1), -1, EINVAL,
		   "give-back inside a block");
	expect_sys(r, give_back(fd, SLOT, b.map_offset, b.map_size), -1, EINVAL,
		   "give-back past the pool");
	// XOR with the stride names the neighbouring buffer and stays in the pool: 0 becomes 16384,
	// 49152 becomes 32768.
	expect_sys(r, give_back(fd, SLOT, b.map_offset, b.block_offset ^ stride), -1, EINVAL,
		   "give-back of a block not lent");
	// An outdated grab number is answered with EPIPE here, but with EINVAL by mmap above.
	expect_sys(r, give_back(fd, SLOT, b.map_offset - (1ull << GEV_MAP_GRAB_SHIFT),
				b.block_offset),
		   -1, EPIPE, "give-back to an earlier grab");
	expect_sys(r, give_back(fd, 50, 50ull << GEV_MAP_SLOT_SHIFT, 0), -1, ENOENT,
		   "give-back to slot 50");
	expect_sys(r, sys_ioctl(fd, GEV_IOC_GIVE_BACK_BLOCK, nullptr), -1, EINVAL,
		   "give-back from an unreadable record");
	expect_sys(r, sys_ioctl(fd, GEV_IOC_BORROW_BLOCK, nullptr), -1, EINVAL,
		   "borrow with an unreadable record");
	same(m, b, 1, "after the refused requests");
	expect_sys(r, give_back(fd, b), 0, 0, "give-back");
	expect_sys(r, give_back(fd, b), -1, EINVAL, "give-back twice");

	// A reply that cannot be written: the block is consumed, as read()'s
	// failed copy consumes it.
	send_block(3);
	// The record gets a page of its own because mprotect works on whole pages. It is filled while
	// writable and then made read-only, so the request can be read and only writing the reply
	// fails.
	auto *ro = static_cast<GevBorrowBlock *>(
		mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
	ro->cam_nr = SLOT;
	ro->timeout_ms = GEV_BORROW_READ_TIMEOUT;
	mprotect(ro, page, PROT_READ);
	expect_sys(r, sys_ioctl(fd, GEV_IOC_BORROW_BLOCK, ro), -1, EFAULT,
		   "borrow with a read-only record");
	munmap(ro, page);
	GevImageInfo ii;
	// Zeroed because the result of the call is not looked at: if it fails, the block id stays 0
	// and the check for 3 fails.
	memset(&ii, 0, sizeof(ii));
	ii.cam_nr = SLOT;
	sys_ioctl(fd, GEV_IOC_GET_IMAGE_INFO, &ii);
	r.check(ii.info.block_id == 3, "the block of the failed reply is consumed (last 0x%llx)",
		(unsigned long long)ii.info.block_id);

	// Closing a file gives back what it held: all four buffers serve again.
	for (uint16_t blk = 4; blk <= 6; blk++) {
		send_block(blk);
		expect_borrowed(borrow(other), blk, "borrowed by the other file");
	}
	close(other);
	for (uint16_t blk = 7; blk <= 10; blk++)
		send_block(blk);
	GevBorrowBlock held[4];
	for (uint16_t blk = 7; blk <= 10; blk++) {
		Lent l = borrow(fd);
		expect_borrowed(l, blk, "after the other file's close");
		// Blocks 7 to 10 go to held[0] to held[3] and stay lent together, which takes up the whole
		// pool.
		held[blk - 7] = l.b;
		same(m, l.b, blk, "after the close");
	}
	for (const GevBorrowBlock &h : held)
		expect_sys(r, give_back(fd, h), 0, 0, "give-back of the four");
	GrabStatistics st;
	memset(&st, 0, sizeof(st));
	st.cam_nr = SLOT;
	sys_ioctl(fd, GEV_IOC_GET_STATISTICS, &st);
	// The ten include block 3, whose reply failed: it was consumed but does not count as lost.
	r.check(st.block_count == 10 && st.lost_blocks == 0, "blocks %u (want 10), lost %u",
		st.block_count, st.lost_blocks);

	// Given back and borrowed in one call: a refused give-back borrows
	// nothing; the borrow waits as read() does.
	auto swap = [&](const GevBorrowBlock &back, uint64_t nudge, uint32_t timeout_ms,
			GevGiveBackAndBorrow &x) {
		memset(&x, 0, sizeof(x));
		x.give_back.cam_nr = back.cam_nr;
		x.give_back.map_offset = back.map_offset;
		// A nudge of 1 points inside a block and gets the give-back refused; 0 leaves the offset
		// right.
		x.give_back.block_offset = back.block_offset + nudge;
		// This 1 and the 0xFFFF below are marks: a field that still holds its mark after the call
		// was not written by the module.
		x.give_back_result = 1;
		x.borrow.cam_nr = SLOT;
		x.borrow.status = 0xFFFF;
		x.borrow.timeout_ms = timeout_ms;
		return sys_ioctl(fd, GEV_IOC_GIVE_BACK_AND_BORROW, &x);
	};
	GevGiveBackAndBorrow x;
	memset(&x, 0, sizeof(x));
	x.give_back.cam_nr = 0xFF;
	x.borrow.cam_nr = 0xFF;
	expect_sys(r, sys_ioctl(fd, GEV_IOC_GIVE_BACK_AND_BORROW, &x), -1, ENOENT,
		   "give-back-and-borrow on slot 255");
	send_block(11);
	send_block(12);
	Lent first = borrow(fd);
	expect_borrowed(first, 11, "before the combined call");
	expect_sys(r, swap(first.b, 1, GEV_BORROW_READ_TIMEOUT, x), -1, EINVAL,
		   "give-back-and-borrow, the give-back inside a block");
	r.check(x.give_back_result == -EINVAL && x.borrow.status == 0xFFFF,
		"refused: give_back_result %d (want %d), nothing borrowed (status 0x%x)",
		x.give_back_result, -EINVAL, x.borrow.status);
	expect_sys(r, swap(first.b, 0, GEV_BORROW_READ_TIMEOUT, x), 0, 0, "give-back-and-borrow");
	// The call's result was checked above, so a successful Sys is filled in to reuse
	// expect_borrowed() on the record.
	Lent second{{0, 0}, x.borrow};
	r.check(x.give_back_result == 0, "give_back_result %d", x.give_back_result);
	expect_borrowed(second, 12, "the combined call");
	same(m, x.borrow, 12, "lent by the combined call");
	expect_sys(r, give_back(fd, first.b), -1, EINVAL, "the block the combined call gave back");
	// The give-back comes first and stands even though the borrow times out. After EAGAIN the
	// caller no longer holds the block and must not give it back again.
	expect_sys(r, swap(second.b, 0, 50, x), -1, EAGAIN,
		   "give-back-and-borrow with nothing to borrow in 50 ms");
	r.check(x.give_back_result == 0, "given back before the wait: give_back_result %d",
		x.give_back_result);
	expect_sys(r, give_back(fd, second.b), -1, EINVAL, "given back by the call that waited");

	// A stop while a block is lent and mapped and a borrower waits: it
	// waits for neither; the pages stay until munmap.
	send_block(13);
	Lent last = borrow(fd);
	expect_borrowed(last, 13, "lent before the stop");
	// Written by the thread, so it may be read only after join().
	Sys waiting{0, 0};
	std::thread waiter([&] {
		GevBorrowBlock w;
		memset(&w, 0, sizeof(w));
		w.cam_nr = SLOT;
		// Far longer than the pause and the stop, so that the stop, not a timeout with EAGAIN,
		// ends the wait.
		w.timeout_ms = 60000;
		waiting = sys_ioctl(fd, GEV_IOC_BORROW_BLOCK, &w);
	});
	// Either way the answer is -EPIPE; the pause lets it be the waiting case.
	usleep(100000);
	GrabCommand stop;
	memset(&stop, 0, sizeof(stop));
	stop.cam_nr = SLOT;
	expect_sys(r, sys_ioctl(fd, GEV_IOC_STOP_GRAB, &stop), 0, 0,
		   "stop with a block lent and mapped");
	waiter.join();
	expect_sys(r, waiting, -1, EPIPE, "the waiting borrower, at the stop");
	same(m, last.b, 13, "after the stop");
	// The stop ended the loan: giving back is answered with EPIPE and a new mmap with EINVAL, so
	// only the mapping made earlier still reaches the pool.
	expect_sys(r, give_back(fd, last.b), -1, EPIPE, "give-back after the stop");
	expect_mmap_error(last.b.map_size, PROT_READ, last.b.map_offset, EINVAL,
			  "of the stopped grab's pool");
	r.check(munmap(const_cast<uint8_t *>(m), b.map_size) == 0, "munmap of the old pool");
	close(fd);
	return r.finish();
}

} // namespace

int run_lending_checks()
{
	LendingChecks c;
	return c.run();
}

} // namespace vmc
