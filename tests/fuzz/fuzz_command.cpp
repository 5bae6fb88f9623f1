// Command target: arbitrary command codes and record bytes through the
// device's ioctl, with records at the very end of user memory or partly
// protected, starts and stops of several slots, reads, opens, duplicates
// and closes of nodes with various minors, camera packets for the running
// slots and reloads of the module.  After every operation each result is
// one the command can give (and the one it must give where the record
// decides it), cam_cnt counts the running slots, running slots keep their
// engine invariants and idle slots hold nothing; at the end every slot is
// stopped and only the module's own allocations are live (end_input).
// Blocks borrowed are mapped read-only: the mapping shows the block's
// payload, also after its grab stopped, until it is unmapped; give-backs
// replay loans made (a block given back twice is refused).
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "fuzz_common.h"
#include "qel_filter.h"
#include "qel_gev.h"
#include "qel_utils.h"

namespace zqf {
namespace {

// op_ioctl takes a code from this table by its selector modulo 10. Resend retries, borrow and
// give-back are not in it, so those commands are reached only by the family or the raw selector.
constexpr unsigned kCodes[10] = {
	GEV_IOC_START_GRAB,	  GEV_IOC_STOP_GRAB,	     GEV_IOC_SET_RESEND,
	GEV_IOC_GET_VERSION,	  GEV_IOC_GET_IMAGE_INFO,    GEV_IOC_GET_STATISTICS,
	GEV_IOC_SET_BUFFER_COUNT, GEV_IOC_SET_RESEND_THRESHOLD, GEV_IOC_SET_TEST_DROP,
	GEV_IOC_SET_AUX_VALUE};
// Reached, op_open and op_dup return without a new file, but only after they have taken their
// bytes from the input.
constexpr size_t kMaxFiles = 8;
constexpr unsigned kMaxOps = 4000;
// Bounds of what one start may allocate: 8 buffers of 64 KiB.
constexpr uint32_t kMaxPayload = 65536;
// bound_record takes the count modulo one more than this, so 0 to 8 can all be asked for: 8 stays
// 8, 9 becomes 0.
constexpr uint16_t kMaxBuffers = 8;

// Gives the length of the record that ioctl_expect places in user memory. It is at least 2 for
// every code, unknown ones included, so the slot number in byte 0 can be read without a test.
size_t record_size(unsigned code)
{
	switch (code) {
	case GEV_IOC_START_GRAB:
	case GEV_IOC_STOP_GRAB:
		return sizeof(GrabCommand);
	case GEV_IOC_SET_RESEND:
		return sizeof(GevSetResend);
	case GEV_IOC_GET_VERSION:
		return 2;
	case GEV_IOC_GET_IMAGE_INFO:
		return sizeof(GevImageInfo);
	case GEV_IOC_GET_STATISTICS:
		return sizeof(GrabStatistics);
	case GEV_IOC_SET_BUFFER_COUNT:
		return sizeof(GevSetBufferCount);
	case GEV_IOC_SET_RESEND_THRESHOLD:
		return sizeof(GevSetResendThreshold);
	case GEV_IOC_SET_TEST_DROP:
		return sizeof(GevSetTestDrop);
	case GEV_IOC_SET_AUX_VALUE:
		return sizeof(GevSetAuxValue);
	case GEV_IOC_SET_RESEND_RETRIES:
		return sizeof(GevSetResendRetries);
	case GEV_IOC_BORROW_BLOCK:
		return sizeof(GevBorrowBlock);
	case GEV_IOC_GIVE_BACK_BLOCK:
		return sizeof(GevGiveBackBlock);
	default:
		return 8;
	}
}

// Copies instead of casting the pointer, because the fields are read at byte offsets of a record
// that need not be aligned for T.
template <class T> T load(const uint8_t *p)
{
	T v;
	std::memcpy(&v, p, sizeof v);
	return v;
}

// T decides how many bytes are written. Callers name it explicitly, since an int literal such as 0
// would otherwise write four bytes, also into a field of two.
template <class T> void store(uint8_t *p, T v)
{
	std::memcpy(p, &v, sizeof v);
}

// Keeps what a start allocates small and reads from waiting: the only
// changes made to fuzzed records.
void bound_record(unsigned code, Bytes &rec)
{
	if (code == GEV_IOC_START_GRAB) {
		auto *g = reinterpret_cast<GrabCommand *>(rec.data());
		// The modulus is 65537, so 65536 stays as it is, 65537 becomes 0 and 70000 becomes 4463.
		// The 0 is kept on purpose as a case: expect_start wants -ENOMEM for it.
		store<uint32_t>(rec.data() + offsetof(GrabCommand, payload_size),
				g->payload_size % (kMaxPayload + 1));
		// With a time-out of 0 a read of a running slot with nothing ready must return -EAGAIN,
		// which op_read relies on.
		store<uint32_t>(rec.data() + offsetof(GrabCommand, read_timeout_ms), 0);
		store<uint16_t>(rec.data() + offsetof(GrabCommand, extra_packets),
				g->extra_packets % 64);
	} else if (code == GEV_IOC_BORROW_BLOCK) {
		// GEV_BORROW_READ_TIMEOUT: the start's time-out of 0.
		store<uint32_t>(rec.data() + offsetof(GevBorrowBlock, timeout_ms),
				GEV_BORROW_READ_TIMEOUT);
	} else if (code == GEV_IOC_SET_BUFFER_COUNT) {
		store<uint16_t>(rec.data() + 2, load<uint16_t>(rec.data() + 2) % (kMaxBuffers + 1));
	}
}

// One entry stands for one close that is owed. Duplicates can have the same file pointer in
// several entries, so an entry going away does not mean that the file is released.
struct OpenFile {
	hk::File *file;
	unsigned minor;
};

// A block lent to a file, and what its mapping must show.
struct LoanMade {
	hk::File *file;
	uint8_t cam;
	// The two offsets and the slot together identify a loan when it is given back. map_offset
	// selects the slot's pool for mmap, with the slot number in its upper bits; block_offset is
	// where the block starts inside that pool.
	uint64_t map_offset, block_offset;
	bool given_back = false;
	bool ended = false; // its grab stopped, or its file went
};

struct Mapped {
	// Start of the mapping of the whole pool, not of the block: the block's bytes are at addr +
	// block_offset.
	const uint8_t *addr;
	uint64_t block_offset;
	Bytes payload; // the block's, as it was when lent
};

// Runs one input: begin once, step for each operation, finish once. files_, loans_ and mapped_ are
// the run's own model of what the module should hold, and results are compared with it, so every
// operation that opens, lends, gives back or closes has to update them.
class CommandRun {
public:
	explicit CommandRun(Session &s) : s_(s) {}

	void begin();
	void step(Input &in);
	void finish();

private:
	hk::File *pick(uint8_t sel);
	void check_all(const char *where);
	long ioctl_expect(unsigned code, Bytes rec, uint8_t placement, size_t k, hk::File *f);
	void expect_start(long r, const Bytes &eff, size_t readable, uint32_t state_before);

	void op_ioctl(Input &in);
	void op_read(Input &in);
	void op_open(Input &in);
	void op_close(Input &in);
	void op_dup(Input &in);
	void op_block(Input &in);
	void op_fail(Input &in);
	void op_start(Input &in);
	void op_stop(Input &in);
	void op_reload(Input &in);

	void after_borrow(long r, hk::File *f, const uint8_t *u, size_t writable,
			  const ReadyBlock &head);
	void replay_loan(Bytes &rec);
	void check_mappings(const char *where);
	std::vector<const ImageBuffer *> lent_buffers(uint8_t slot) const;
	void unmap_all();

	Session &s_;
	std::vector<OpenFile> files_;
	std::vector<LoanMade> loans_;
	std::vector<Mapped> mapped_;
	// Address just behind a user allocation of 64 bytes, passed as the argument by the last
	// placement: a pointer that is not null but has no readable or writable byte.
	void *past_end_ = nullptr;
	// Set by op_fail, cleared only by op_reload and finish. It says that a planned failure may
	// still be pending, not that one is, so a start may then either succeed or return -ENOMEM.
	bool fail_plan_ = false;
	// The last block id sent for each slot, 0 before the first.
	uint64_t next_block_[GEV_MAX_CAMERAS] = {};
	uint16_t ip_id_ = 1;
};

void CommandRun::begin()
{
	past_end_ = static_cast<uint8_t *>(user_mem(64)) + 64;
	hk::File *f = hk::open(ZQGEV_MAJOR, 0);
	if (!f)
		fail("open of minor 0 failed");
	files_.push_back({f, 0});
	hk::take_log();
}

// Returns an open file for any selector. When everything was closed it opens minor 0 again, so a
// command that follows op_close always has a file to go through.
hk::File *CommandRun::pick(uint8_t sel)
{
	if (files_.empty()) {
		hk::File *f = hk::open(ZQGEV_MAJOR, 0);
		if (!f)
			fail("open of minor 0 failed");
		files_.push_back({f, 0});
	}
	return files_[sel % files_.size()].file;
}

// Compares the module's state with the run's model. It has to run after each operation: a loan is
// marked as ended when its slot is seen not running, and a stop followed by a new start without a
// check between them would leave the old loan counted as live in the new pool.
void CommandRun::check_all(const char *where)
{
	hk::take_log();
	hk::take_transmitted(s_.dev);
	if (!hk::module_loaded())
		fail("module not loaded %s", where);
	check_slot_states(where);
	// Lent buffers are handed to check_invariants because they are on no queue and in no role, and
	// would otherwise look lost.
	for (uint8_t slot = 0; slot < GEV_MAX_CAMERAS; slot++) {
		if (grab_state(slot) == GRAB_RUNNING)
			check_invariants(slot, where, lent_buffers(slot));
		else
			check_idle(slot, where);
	}
	for (LoanMade &l : loans_)
		if (grab_state(l.cam) != GRAB_RUNNING)
			l.ended = true;
	check_mappings(where);
}

// The order of the tests is the order in which the errors win: a bad slot number, then a slot not
// idle, then an empty payload. A short record is no error of its own, since its unread bytes count
// as 0: with nothing readable the command means slot 0 with payload 0, which gives -EBUSY if slot
// 0 runs and -ENOMEM if it is idle.
void CommandRun::expect_start(long r, const Bytes &eff, size_t readable, uint32_t state_before)
{
	GrabCommand g;
	std::memcpy(&g, eff.data(), sizeof g);
	if (readable < sizeof g) {
		g.trailer_extra = 0;
		g.extra_packets = 0;
	}
	long want;
	if (g.cam_nr >= GEV_MAX_CAMERAS)
		want = -ENOENT;
	else if (state_before != GRAB_IDLE)
		want = -EBUSY;
	else if (g.payload_size == 0)
		want = -ENOMEM;
	else
		want = 0;
	if (r == want || (want == 0 && fail_plan_ && r == -ENOMEM))
		return;
	fail("START_GRAB of slot %u (payload %u, %zu bytes readable) returned %ld, not %ld",
	     g.cam_nr, g.payload_size, readable, r, want);
}

// Places the record as told, issues the command and checks its result and
// what it wrote back.  k: the placement's cut.
long CommandRun::ioctl_expect(unsigned code, Bytes rec, uint8_t placement, size_t k,
			      hk::File *f)
{
	const size_t n = rec.size();
	uint8_t *u = nullptr;
	unsigned long arg = 0;
	size_t readable = n;
	size_t writable = n;
	// Each placement sets how many leading bytes the module can read and how many it can write;
	// all later expectations follow from these two numbers. k lies between 0 and n, and k equal to
	// n leaves the record whole even in the cutting placements.
	switch (placement % pl_count) {
	case pl_exact:
		u = static_cast<uint8_t *>(user_copy(rec.data(), n));
		break;
	case pl_short:
		u = static_cast<uint8_t *>(user_copy(rec.data(), k));
		readable = writable = k;
		break;
	// Only reading is cut here; the tail stays writable, so writable keeps the value n. The next
	// placement is the reverse.
	case pl_unreadable:
		u = static_cast<uint8_t *>(user_copy(rec.data(), n));
		hk::user_protect(u + k, n - k, false, true);
		readable = k;
		break;
	case pl_unwritable:
		u = static_cast<uint8_t *>(user_copy(rec.data(), n));
		hk::user_protect(u + k, n - k, true, false);
		writable = k;
		break;
	case pl_null:
		readable = writable = 0;
		break;
	default:
		arg = reinterpret_cast<unsigned long>(past_end_);
		readable = writable = 0;
		break;
	}
	if (u)
		arg = reinterpret_cast<unsigned long>(u);

	const bool full = readable >= n;
	// The record as the module is expected to see it, with 0 for what it cannot read. Slot and
	// expectations come from this copy, while comparisons of user memory use rec, which is what
	// was placed there.
	Bytes eff = rec;
	for (size_t i = readable; i < n; i++)
		eff[i] = 0;
	const uint8_t cam = (code == GEV_IOC_START_GRAB || code == GEV_IOC_STOP_GRAB)
				    ? eff[offsetof(GrabCommand, cam_nr)]
				    : eff[0];
	// Taken before the command, because a start or stop changes it. A slot number out of range
	// must not index the slots, so it counts as idle here; the range is tested first wherever that
	// matters.
	const uint32_t state_before = cam < GEV_MAX_CAMERAS ? grab_state(cam) : GRAB_IDLE;
	ReadyBlock head;
	bool borrow_waits = false;
	// The ready block is looked at before the ioctl, since a successful borrow takes it off the
	// queue and its payload could not be compared afterwards.
	if (code == GEV_IOC_BORROW_BLOCK && full && cam < GEV_MAX_CAMERAS) {
		if (state_before == GRAB_RUNNING)
			head = peek_ready(cam);
		// The wait for a start, ended as a signal would end it.
		borrow_waits = state_before == GRAB_IDLE;
		if (borrow_waits)
			hk::interrupt(std::this_thread::get_id());
	}
	int loan_state = -1; // a replayed loan: 0 live, 1 given back, 2 ended
	const LoanMade *replayed = nullptr;
	// The same buffer can be lent more than once, which leaves several entries with equal offsets.
	// An entry already given back is only remembered and the search goes on; one not given back
	// ends it. So after lend, give back, lend again, the second loan decides the result.
	if (code == GEV_IOC_GIVE_BACK_BLOCK && full) {
		for (const LoanMade &l : loans_)
			if (l.cam == cam && l.map_offset == load<uint64_t>(eff.data() + 8) &&
			    l.block_offset == load<uint64_t>(eff.data() + 16)) {
				replayed = &l;
				loan_state = l.given_back ? 1 : l.ended ? 2 : 0;
				if (!l.given_back)
					break;
			}
	}

	long r = hk::ioctl(f, code, arg);
	trace("ioctl %#x slot %u, %zu of %zu bytes readable: %ld", code, cam, readable, n, r);

	auto expect = [&](long want) {
		if (r != want)
			fail("command %#x (slot %u, %zu of %zu bytes readable) returned %ld, not %ld",
			     code, cam, readable, n, r, want);
	};
	// Stops at writable because a short placement has no bytes of its own after it. With a null
	// record writable is 0, so the loop never touches u.
	auto unchanged = [&](size_t from, size_t to) {
		for (size_t i = from; i < to && i < writable; i++)
			if (u[i] != rec[i])
				fail("command %#x changed byte %zu of its record", code, i);
	};
	switch (code) {
	case GEV_IOC_START_GRAB:
		expect_start(r, eff, readable, state_before);
		if (r == 0 && grab_state(cam) != GRAB_RUNNING)
			fail("slot %u not running after its start", cam);
		if (u)
			unchanged(0, n);
		break;
	case GEV_IOC_STOP_GRAB:
		expect(!full ? -EINVAL
		       : cam >= GEV_MAX_CAMERAS ? -ENOENT
		       : state_before == GRAB_RUNNING ? 0
						      : -EINVAL);
		if (u)
			unchanged(0, n);
		break;
	// The order matters again: a short record, a bad slot, the interrupted wait for a start, an
	// empty queue, a record that cannot be written, and only then the status of the block itself.
	case GEV_IOC_BORROW_BLOCK:
		if (!full)
			expect(-EINVAL);
		else if (cam >= GEV_MAX_CAMERAS)
			expect(-ENOENT);
		else if (borrow_waits)
			expect(-EPIPE);
		else if (!head.present)
			expect(-EAGAIN);
		else if (writable < n)
			expect(-EFAULT);
		else
			expect(head.status == IMAGE_OK ? 0
			       : head.status == IMAGE_INCOMPLETE ? -EIO
								  : -EINVAL);
		after_borrow(r, f, u, writable, head);
		break;
	case GEV_IOC_GIVE_BACK_BLOCK:
		if (!full) {
			expect(-EINVAL);
		} else if (cam >= GEV_MAX_CAMERAS) {
			expect(-ENOENT);
		} else if (replayed && loan_state == 2) {
			expect(-EPIPE);
		} else if (replayed && loan_state == 1) {
			// Both errors are allowed because given_back hides whether the grab has stopped since:
			// loan_state is 1 in either case.
			if (r != -EINVAL && r != -EPIPE)
				fail("a block given back twice returned %ld", r);
		} else if (replayed && loan_state == 0) {
			// A live loan can be given back only through the file that borrowed it; the fuzzed
			// file selector often names another one, which must be refused.
			expect(replayed->file == f ? 0 : -EINVAL);
		} else if (r != -EINVAL && r != -EPIPE) {
			fail("give-back of a block never lent returned %ld", r);
		}
		// replayed points to a const entry, so the loop finds the same element again by its
		// address to mark it.
		if (r == 0)
			for (LoanMade &l : loans_)
				if (&l == replayed)
					l.given_back = true;
		if (u)
			unchanged(0, n);
		break;
	case GEV_IOC_GET_VERSION:
		// Success is expected for every placement, a null record included. The two bytes are
		// compared only when both could be written.
		expect(0);
		if (writable >= 2 && (u[0] != 0x1A || u[1] != 0x70))
			fail("GET_VERSION wrote %02x %02x", u[0], u[1]);
		break;
	case GEV_IOC_GET_IMAGE_INFO:
	case GEV_IOC_GET_STATISTICS:
	case GEV_IOC_SET_RESEND:
	case GEV_IOC_SET_BUFFER_COUNT:
	case GEV_IOC_SET_RESEND_THRESHOLD:
	case GEV_IOC_SET_TEST_DROP:
	case GEV_IOC_SET_AUX_VALUE:
	case GEV_IOC_SET_RESEND_RETRIES:
		// A record that is not fully readable is refused before its slot number is judged. An
		// unwritable tail does not change the result of the two GET commands; their contents are
		// then just not compared.
		expect(!full ? -EINVAL : cam >= GEV_MAX_CAMERAS ? -ENOENT : 0);
		break;
	default:
		expect(-EINVAL);
		if (u)
			unchanged(0, n);
		break;
	}
	// Below, the slot indexes grab_parameter. GET_VERSION succeeds whatever byte 0 holds, so the
	// range has to be tested here as well as the result.
	if (r != 0 || cam >= GEV_MAX_CAMERAS)
		return r;

	const GrabParameter *g = grab_parameter[cam];
	switch (code) {
	case GEV_IOC_GET_IMAGE_INFO:
		// The first 8 bytes belong to the caller and stay as they were; the image's span follows
		// them.
		unchanged(0, 8);
		if (writable >= n && std::memcmp(u + 8, filter_parameter[cam]->last_image,
						 IMAGE_SPAN_SIZE))
			fail("GET_IMAGE_INFO does not return the last image's span");
		break;
	case GEV_IOC_GET_STATISTICS:
		// Bytes 0 to 3 and 20 to 23 are the caller's and must come back untouched among the
		// counters.
		unchanged(0, 4);
		unchanged(20, 24);
		if (writable >= n && (load<uint32_t>(u + 4) != g->block_count ||
				      load<uint32_t>(u + 8) != g->lost_blocks ||
				      load<uint32_t>(u + 12) != g->lost_packets ||
				      load<uint32_t>(u + 32) != g->device_dropped_blocks ||
				      load<uint32_t>(u + 36) != g->no_buffer_blocks))
			fail("GET_STATISTICS does not return the slot's counters");
		break;
	case GEV_IOC_SET_RESEND:
		if (g->resend_enabled != rec[1])
			fail("SET_RESEND did not store its value");
		break;
	case GEV_IOC_SET_BUFFER_COUNT:
		if (g->buffer_count != load<uint16_t>(rec.data() + 2))
			fail("SET_BUFFER_COUNT did not store its value");
		break;
	case GEV_IOC_SET_RESEND_THRESHOLD:
		if (g->resend_threshold != rec[1])
			fail("SET_RESEND_THRESHOLD did not store its value");
		break;
	case GEV_IOC_SET_TEST_DROP:
		if (g->test_drop_first != load<uint16_t>(rec.data() + 2) ||
		    g->test_drop_count != load<uint16_t>(rec.data() + 4))
			fail("SET_TEST_DROP did not store its values");
		break;
	case GEV_IOC_SET_AUX_VALUE:
		if (g->aux_value != load<uint32_t>(rec.data() + 4))
			fail("SET_AUX_VALUE did not store its value");
		break;
	case GEV_IOC_SET_RESEND_RETRIES:
		if (g->resend_retries != rec[1])
			fail("SET_RESEND_RETRIES did not store its value");
		break;
	default:
		break;
	}
	return r;
}

// A block lent: its mapping (read-only, of the size the borrow says) shows
// the payload the block held; writable mappings and other sizes are
// refused.
void CommandRun::after_borrow(long r, hk::File *f, const uint8_t *u, size_t writable,
			      const ReadyBlock &head)
{
	// -EIO is a loan too: an incomplete block is lent with its missing packets. After other
	// errors, or when the record could not be written back, there is no loan to note.
	if ((r != 0 && r != -EIO) || !u || writable < sizeof(GevBorrowBlock))
		return;
	GevBorrowBlock b;
	std::memcpy(&b, u, sizeof b);
	loans_.push_back({f, b.cam_nr, b.map_offset, b.block_offset});
	// The bits above GEV_MAP_SLOT_SHIFT must be the slot number, and the block must end inside the
	// mapping, or the comparison in check_mappings would read past it.
	if (b.map_offset >> GEV_MAP_SLOT_SHIFT != b.cam_nr || b.map_size == 0 ||
	    b.block_offset + head.payload.size() > b.map_size)
		fail("borrow of slot %u lent offset %#llx of a mapping of %llu bytes at %#llx",
		     b.cam_nr, static_cast<unsigned long long>(b.block_offset),
		     static_cast<unsigned long long>(b.map_size),
		     static_cast<unsigned long long>(b.map_offset));
	// At most four mappings are kept at a time. The loan is already noted at this point, so it can
	// still be replayed.
	if (mapped_.size() >= 4)
		return;
	int err = 0;
	if (hk::mmap_file(f, b.map_size, true, true, b.map_offset, &err) || err != -EACCES)
		fail("a writable mapping of the pool gave %d", err);
	if (hk::mmap_file(f, b.map_size + 4096, false, true, b.map_offset, &err) ||
	    err != -EINVAL)
		fail("a mapping of the pool's size plus a page gave %d", err);
	void *p = hk::mmap_file(f, b.map_size, false, true, b.map_offset, &err);
	if (!p)
		fail("the mapping of slot %u's pool failed with %d", b.cam_nr, err);
	// A mapping made read-only must not be turned writable later, or a process could change
	// buffers that the module fills.
	if (hk::mprotect_file(p, true) != -EACCES)
		fail("the pool's mapping became writable");
	mapped_.push_back({static_cast<const uint8_t *>(p), b.block_offset, head.payload});
	check_mappings("after a borrow");
}

// Lent blocks stay as they were: the module writes into none while it is
// lent, and a stop frees no page a mapping shows.  Only blocks still
// lent, or of a stopped grab, are mapped here (unmap_all at every give-back
// that could let a block be refilled).
void CommandRun::check_mappings(const char *where)
{
	for (const Mapped &m : mapped_)
		if (std::memcmp(m.addr + m.block_offset, m.payload.data(), m.payload.size()))
			fail("a lent block's mapping changed %s", where);
}

// The buffers of the slot's pool lent now: on no queue, in no role.
std::vector<const ImageBuffer *> CommandRun::lent_buffers(uint8_t slot) const
{
	std::vector<const ImageBuffer *> out;
	const GrabParameter *g = grab_parameter[slot];
	// Buffers start on page boundaries, so the payload size is rounded up to 4096: a payload of
	// 5000 gives a step of 8192, and offset 16384 is then buffer 2.
	const uint64_t step = (uint64_t(g->payload_size) + 4095) & ~uint64_t(4095);
	// SET_BUFFER_COUNT can change buffer_count while the slot runs, so the count of the existing
	// pool is preferred when there is one.
	const size_t pool_n = g->pool_buffer_count ? g->pool_buffer_count : g->buffer_count;
	for (const LoanMade &l : loans_) {
		if (l.cam != slot || l.given_back || l.ended || !g->buffers || !step)
			continue;
		uint64_t i = l.block_offset / step;
		if (l.block_offset % step || i >= pool_n)
			fail("slot %u lent offset %llu, not a buffer's start", slot,
			     static_cast<unsigned long long>(l.block_offset));
		out.push_back(g->buffers + i);
	}
	return out;
}

// Has to come before a close or an unload that is meant to take effect, because a mapping holds
// its file open.
void CommandRun::unmap_all()
{
	for (const Mapped &m : mapped_)
		hk::munmap_file(const_cast<uint8_t *>(m.addr));
	mapped_.clear();
	if (hk::mappings())
		fail("%zu mappings left after unmapping all", hk::mappings());
}

// A give-back with bit 7 of its second byte replays a loan made (the third
// byte picks it), given back or not.
void CommandRun::replay_loan(Bytes &rec)
{
	// Without bit 7 the fuzzed bytes stay, which mostly tests offsets never lent. Only the record
	// is replaced, not the file, so a loan may also be replayed through a file that did not borrow
	// it.
	if (loans_.empty() || !(rec[1] & 0x80))
		return;
	const LoanMade &l = loans_[rec[2] % loans_.size()];
	rec[0] = l.cam;
	store<uint64_t>(rec.data() + 8, l.map_offset);
	store<uint64_t>(rec.data() + 16, l.block_offset);
}

void CommandRun::op_ioctl(Input &in)
{
	hk::File *f = pick(in.u8());
	uint8_t cs = in.u8();
	unsigned code;
	if (cs == code_raw)
		code = in.u32();
	else if (cs >= code_family)
		code = 0xC0046B00u | (cs & 0x0F);
	else
		code = kCodes[cs % 10];
	uint8_t placement = in.u8();
	uint8_t cut = in.u8();
	auto bytes = in.bytes(in.u8());
	Bytes rec(record_size(code), 0);
	// The input may give fewer bytes than the record has, and the rest stays 0; bytes beyond the
	// record are dropped.
	std::memcpy(rec.data(), bytes.data(), std::min(bytes.size(), rec.size()));
	bound_record(code, rec);
	if (code == GEV_IOC_GIVE_BACK_BLOCK) {
		replay_loan(rec);
		// A block given back may be refilled: what is mapped is checked
		// no more.
		unmap_all();
	}
	// Modulo size plus one lets the cut fall behind the last byte too: for a record of 8 bytes, 8
	// cuts nothing and 9 becomes 0, which cuts everything.
	ioctl_expect(code, rec, placement, cut % (rec.size() + 1), f);
}

void CommandRun::op_read(Input &in)
{
	hk::File *f = pick(in.u8());
	uint8_t cam = in.u8();
	size_t count = in.u16();
	uint8_t flags = in.u8();
	if (flags & cread_null) {
		long long pos = (flags & cread_position) ? 1 : 0;
		long r = hk::read(f, nullptr, count, pos);
		// The position is judged before the buffer, so a wrong position wins over the null
		// pointer.
		if (r != (pos ? -ESPIPE : -EINVAL))
			fail("read into no buffer at %lld returned %ld", pos, r);
		return;
	}
	uint8_t rf = 0;
	if (flags & cread_position)
		rf |= read_position;
	if (flags & cread_unreadable)
		rf |= read_unreadable;
	if (flags & cread_protect_tail)
		rf |= read_protect_tail;
	// True when the read gets as far as the ready queue. A wrong position, an unreadable slot
	// number, a bad slot or an idle one ends it earlier, and then no block may be expected to go.
	const bool takes = !(rf & (read_position | read_unreadable)) && cam < GEV_MAX_CAMERAS &&
			   grab_state(cam) == GRAB_RUNNING;
	size_t before = 0;
	if (cam < GEV_MAX_CAMERAS)
		before = deque_size(&queue_parameter[cam]->ready_queue);
	ReadyBlock head;
	if (takes)
		head = peek_ready(cam);
	long r = guarded_read(f, cam, count, rf, takes ? &head : nullptr);
	if (takes) {
		size_t after = deque_size(&queue_parameter[cam]->ready_queue);
		// A read takes exactly one ready block whatever it returns, a failed copy included: 3
		// ready become 2. With none ready the only answer is -EAGAIN.
		if (before ? after != before - 1 : r != -EAGAIN)
			fail("read of running slot %u returned %ld with %zu then %zu ready", cam, r,
			     before, after);
	}
}

void CommandRun::op_open(Input &in)
{
	// Minors 0 to 255 must open, also those with no slot behind them; 256 to 299 must fail with
	// -ENXIO.
	unsigned minor = in.u16() % 300;
	if (files_.size() >= kMaxFiles)
		return;
	int err = 0;
	hk::File *f = hk::open(ZQGEV_MAJOR, minor, &err);
	if (minor < 256) {
		if (!f)
			fail("open of minor %u failed with %d", minor, err);
		files_.push_back({f, minor});
	} else if (f || err != -ENXIO) {
		fail("open of minor %u gave %p, %d", minor, static_cast<void *>(f), err);
	}
}

void CommandRun::op_close(Input &in)
{
	if (files_.empty())
		return;
	size_t i = in.u8() % files_.size();
	// A mapping holds its file open: unmapped first, so that the close
	// is the release when it is the last.
	unmap_all();
	OpenFile of = files_[i];
	files_.erase(files_.begin() + long(i));
	// Looks for another entry with the same file pointer, left by a dup. Only the last close
	// releases the file, and only then do its loans go and its slot have to be idle.
	bool last = true;
	for (const OpenFile &o : files_)
		if (o.file == of.file)
			last = false;
	hk::close(of.file);
	// The file pointer is no longer valid after the release, and a later open could get the same
	// address and be taken for the borrower.
	if (last)
		std::erase_if(loans_, [&](const LoanMade &l) { return l.file == of.file; });
	// The release stops the slot of the file's minor even if another file of that minor, opened
	// separately, is still there. Minors beyond the slots have nothing to stop.
	if (last && of.minor < GEV_MAX_CAMERAS && grab_state(uint8_t(of.minor)) != GRAB_IDLE)
		fail("closing a file of minor %u left slot %u running", of.minor, of.minor);
}

void CommandRun::op_dup(Input &in)
{
	if (files_.empty())
		return;
	const OpenFile &of = files_[in.u8() % files_.size()];
	if (files_.size() >= kMaxFiles)
		return;
	hk::File *d = hk::dup(of.file);
	if (!d)
		fail("dup failed");
	files_.push_back({d, of.minor});
}

// Camera packets for the slot, addressed as its filter says.
void CommandRun::op_block(Input &in)
{
	uint8_t slot = in.u8() % GEV_MAX_CAMERAS;
	// Bit 0 leaves out the first data packet, bit 1 the trailer, bit 2 selects extended ids and
	// bit 3 a raw block instead of an image.
	uint8_t kind = in.u8();
	const GrabParameter *g = grab_parameter[slot];
	const FilterParameter *fp = filter_parameter[slot];
	if (grab_state(slot) != GRAB_RUNNING) {
		// Where op_start's camera for the slot would send: nobody takes
		// it while no slot runs.
		zqt::FrameDescription frame_description;
		frame_description.eth_src = kCamMac;
		frame_description.eth_dst = kHostMac;
		frame_description.ip_src = zqt::ipv4(10, 0, 1, static_cast<uint8_t>(slot + 1));
		frame_description.ip_dst = kHostIp;
		frame_description.dst_port = static_cast<uint16_t>(40000 + slot);
		frame_description.ip_id = ip_id_++;
		zqt::Header h;
		h.block_id = 1;
		Bytes frame = zqt::make_frame(frame_description, zqt::make_leader(h, zqt::Leader{}));
		const bool none_running = __atomic_load_n(&cam_cnt, __ATOMIC_RELAXED) == 0;
		unsigned v = hk::receive(s_.dev, frame.data(), frame.size());
		// While no slot runs the verdict must be 1. If others run, 0 is accepted as well, since a
		// fuzzed start may have given one of them this camera's address.
		if (v > 1 || (none_running && v != 1))
			fail("verdict %u for a packet of an idle slot", v);
		return;
	}

	zqt::Block b;
	b.mode = (kind & 4) ? zqt::IdMode::Extended : zqt::IdMode::Standard;
	uint64_t &next = next_block_[slot];
	// Runs from 1 to 65535 and then back to 1, so the id is never 0 and fits the 16 bits of the
	// standard mode.
	next = next % 0xFFFF + 1;
	b.block_id = next;
	b.payload_type = (kind & 8) ? zqt::pt::raw : zqt::pt::image;
	b.pixel_format = g->auto_geometry ? zqt::pixfmt::mono8 : g->pixel_format;
	b.width = g->auto_geometry ? g->payload_size : g->width;
	b.height = g->auto_geometry ? 1 : g->height;
	b.packet_size = g->packet_size ? g->packet_size : g->payload_size;
	if (b.packet_size > 8900)
		b.packet_size = 8900;
	// At most kSent data packets go out: only their part of the payload
	// is built (a started record may ask for millions of packets), with
	// the leader's data size and the trailer's packet id of the whole
	// block.
	constexpr size_t kSent = 256;
	// Rounded up, so that a short last packet counts: a payload of 1000 in packets of 256 makes 4.
	const uint64_t total = b.packet_size
				       ? (uint64_t(g->payload_size) + b.packet_size - 1) / b.packet_size
				       : 0;
	const size_t built = total > kSent ? kSent * size_t(b.packet_size) : g->payload_size;
	b.payload = block_payload(b.block_id, built);
	b.data_size = g->payload_size;
	zqt::BlockPackets p = zqt::make_block(b);
	// The trailer follows the last data packet, so its id is total + 1. A payload of 65536 in
	// packets of one byte has only 256 bytes built, yet its trailer must carry 65537, as if all
	// the packets had been sent.
	if (total > kSent) {
		if (b.mode == zqt::IdMode::Extended)
			zqt::put_be32(p.trailer, 16, uint32_t(total + 1));
		else
			zqt::put_be24(p.trailer, 5, uint32_t(total + 1) & 0xFFFFFF);
	}

	zqt::FrameDescription frame_description;
	frame_description.eth_src = kCamMac;
	frame_description.eth_dst = kHostMac;
	if (zqt::is_multicast(fp->host_ip)) {
		auto a = zqt::ipv4_bytes(fp->host_ip);
		frame_description.eth_dst = {0x01, 0x00, 0x5e, static_cast<uint8_t>(a[1] & 0x7F), a[2], a[3]};
	}
	frame_description.ip_src = fp->cam_ip;
	frame_description.ip_dst = fp->host_ip;
	frame_description.dst_port = fp->stream_port;
	auto send = [&](const Bytes &gvsp) {
		frame_description.ip_id = ip_id_++;
		Bytes frame = zqt::make_frame(frame_description, gvsp);
		unsigned v = hk::receive(s_.dev, frame.data(), frame.size());
		if (v > 1)
			fail("verdict %u", v);
		// Checked after each packet and not only after the block, so that a broken invariant is
		// reported at the packet that caused it.
		check_invariants(slot, "after a camera packet", lent_buffers(slot));
	};
	send(p.leader);
	for (size_t i = 0; i < p.data.size() && i < kSent; i++)
		if (!((kind & 1) && i == 0))
			send(p.data[i]);
	if (!(kind & 2))
		send(p.trailer);
}

void CommandRun::op_fail(Input &in)
{
	// Lets 0 to 15 allocations succeed and then fails one or two, so the failure can hit different
	// stages of a later start.
	unsigned skip = in.u8() % 16;
	unsigned count = 1 + in.u8() % 2;
	hk::fail_allocations(skip, count);
	fail_plan_ = true;
}

void CommandRun::op_start(Input &in)
{
	// The two numbers past the last slot are included to get -ENOENT from the start.
	uint8_t slot = in.u8() % (GEV_MAX_CAMERAS + 2);
	uint32_t w = 1 + in.u8() % 64;
	uint32_t h = 1 + in.u8() % 64;
	uint8_t flags = in.u8();
	GrabCommand g;
	std::memset(&g, 0, sizeof g);
	g.cam_nr = slot;
	if (!(flags & cstart_auto)) {
		g.width = w;
		g.height = h;
		g.pixel_format = zqt::pixfmt::mono8;
	}
	// Each slot has an address and ports of its own, so that camera packets can be told apart.
	// op_block uses the same address and port for a slot that is idle.
	g.cam_ip = zqt::ipv4(10, 0, 1, static_cast<uint8_t>(slot + 1));
	g.host_ip = kHostIp;
	g.cam_port = static_cast<uint16_t>(40000 + slot);
	g.control_port = static_cast<uint16_t>(41000 + slot);
	// At most 64 x 64 = 4096 bytes, which is 16 packets of 256.
	g.payload_size = (flags & cstart_zero_payload) ? 0 : w * h;
	g.packet_size = 256;
	g.resend_enabled = flags & cstart_resend;
	g.packet_resend_count = 16;
	g.trailer_extra = (flags & cstart_trailer_extra) ? 1 : 0;
	Bytes rec(sizeof g);
	std::memcpy(rec.data(), &g, sizeof g);
	ioctl_expect(GEV_IOC_START_GRAB, rec, pl_exact, 0, pick(0));
}

void CommandRun::op_stop(Input &in)
{
	GrabCommand g;
	std::memset(&g, 0, sizeof g);
	g.cam_nr = in.u8() % (GEV_MAX_CAMERAS + 2);
	Bytes rec(sizeof g);
	std::memcpy(rec.data(), &g, sizeof g);
	ioctl_expect(GEV_IOC_STOP_GRAB, rec, pl_exact, 0, pick(0));
}

// Unloads the module, may force one load to fail, and then loads it properly. Each way out leaves
// the module loaded, as check_all demands right after.
void CommandRun::op_reload(Input &in)
{
	const uint8_t variant = in.u8() % rl_count;
	const unsigned skip = in.u8();
	// Failures still planned by op_fail would otherwise hit the load below, which has to succeed.
	hk::fail_allocations(0, 0);
	fail_plan_ = false;
	unmap_all();
	int r = hk::unload_module();
	// Open files hold the module, so the unload must be refused and nothing else may change. The
	// rest runs only when the input has closed every file first.
	if (!files_.empty()) {
		if (r != -EBUSY || !hk::module_loaded())
			fail("unload with open files returned %d", r);
		return;
	}
	if (r != 0)
		fail("unload returned %d", r);
	size_t live = hk::live_allocations();
	if (live != s_.baseline)
		fail("%zu allocations live after unload, %zu before load", live, s_.baseline);
	hk::take_log();
	if (variant != rl_plain) {
		if (variant == rl_allocation)
			hk::fail_allocations(skip, 1);
		else if (variant == rl_major_taken)
			hk::hold_chrdev(ZQGEV_MAJOR);
		else
			hk::fail_next_hook_registration(-ENOMEM);
		r = hk::load_module();
		hk::fail_allocations(0, 0);
		// Given back before the last load, which needs the same major number.
		if (variant == rl_major_taken)
			hk::release_chrdev(ZQGEV_MAJOR);
		const int want = variant == rl_major_taken ? -EBUSY : -ENOMEM;
		// Only the allocation variant may succeed: skip can be as high as 255, more than the load
		// allocates, and the planned failure then never happens.
		if (r == 0) {
			// The failure came after the load's last allocation.
			if (variant != rl_allocation)
				fail("load with variant %u succeeded", variant);
			note_reload(s_);
			return;
		}
		if (r != want || hk::module_loaded())
			fail("failed load (variant %u) returned %d", variant, r);
		// A failed load must undo all it had allocated, back to the count from before the first
		// load.
		live = hk::live_allocations();
		if (live != s_.baseline)
			fail("%zu allocations live after a failed load, %zu before", live,
			     s_.baseline);
		hk::take_log();
	}
	if ((r = hk::load_module()) != 0)
		fail("load after unload returned %d", r);
	note_reload(s_);
	for (uint64_t &b : next_block_)
		b = 0;
}

void CommandRun::step(Input &in)
{
	switch (in.u8() % co_count) {
	case co_ioctl:
		op_ioctl(in);
		break;
	case co_read:
		op_read(in);
		break;
	case co_open:
		op_open(in);
		break;
	case co_close:
		op_close(in);
		break;
	case co_dup:
		op_dup(in);
		break;
	case co_block:
		op_block(in);
		break;
	case co_fail:
		op_fail(in);
		break;
	case co_start:
		op_start(in);
		break;
	case co_stop:
		op_stop(in);
		break;
	default:
		op_reload(in);
		break;
	}
	check_all("after a command");
}

// Takes the run down in an order that matters: no more planned failures, stop every slot, compare
// the mappings while the grabs are gone but their pages still mapped, unmap, and close the files
// last because the stops go through them.
void CommandRun::finish()
{
	hk::fail_allocations(0, 0);
	fail_plan_ = false;
	for (uint8_t slot = 0; slot < GEV_MAX_CAMERAS; slot++) {
		if (grab_state(slot) != GRAB_RUNNING)
			continue;
		GrabCommand g;
		std::memset(&g, 0, sizeof g);
		g.cam_nr = slot;
		Bytes rec(sizeof g);
		std::memcpy(rec.data(), &g, sizeof g);
		ioctl_expect(GEV_IOC_STOP_GRAB, rec, pl_exact, 0, pick(0));
	}
	// The lent blocks' pages outlive the stops until unmapped.
	check_mappings("after every slot was stopped");
	unmap_all();
	// One close for each entry, duplicates included, so that every file reaches its release.
	for (const OpenFile &o : files_)
		hk::close(o.file);
	files_.clear();
	loans_.clear();
	check_all("after every slot was stopped");
}

} // namespace
} // namespace zqf

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	using namespace zqf;
	Input in(data, size);
	Session &s = begin_input();
	{
		CommandRun run(s);
		run.begin();
		// Ends with the input or after kMaxOps operations, whichever comes first; bytes left over
		// are ignored. finish runs in both cases, so end_input finds every slot stopped.
		for (unsigned n = 0; !in.empty() && n < kMaxOps; n++)
			run.step(in);
		run.finish();
	}
	end_input(s);
	return 0;
}
