// Blocks lent through the node: the pool mapped read-only, borrowed and
// given back by commands, loans per file, and the mapping's own life.
#include "e2e.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <thread>

namespace e2e {
namespace {

using namespace std::chrono_literals;

constexpr size_t kPage = 4096;
constexpr uint32_t kW = 640, kH = 48, kPayload = kW * kH; // 30720 bytes
constexpr uint64_t kStride = (kPayload + kPage - 1) / kPage * kPage;

struct Borrowed {
	long result = 0;
	GevBorrowBlock rec{};
};

class LendTest : public ModuleTest {
protected:
	// Slot 0 with n buffers of kPayload bytes, reads waiting timeout_ms.
	void start_slot(uint16_t n = 4, uint32_t timeout_ms = 2000)
	{
		ASSERT_EQ(set_buffer_count(0, n), 0);
		GrabCommand g = grab(0, cam, kW, kH, kPayload);
		g.read_timeout_ms = timeout_ms;
		ASSERT_EQ(start(g), 0);
	}

	Borrowed borrow(hk::File *f, uint8_t cam_nr = 0,
			uint32_t timeout_ms = GEV_BORROW_READ_TIMEOUT)
	{
		GevBorrowBlock r;
		std::memset(&r, 0x5A, sizeof r);
		r.cam_nr = cam_nr;
		r.timeout_ms = timeout_ms;
		GevBorrowBlock *u = user_record(r);
		Borrowed out;
		out.result = hk::ioctl(f, GEV_IOC_BORROW_BLOCK, u);
		std::memcpy(&out.rec, u, sizeof out.rec);
		return out;
	}

	long give_back(hk::File *f, uint8_t cam_nr, uint64_t map_offset,
		       uint64_t block_offset)
	{
		GevGiveBackBlock r;
		std::memset(&r, 0, sizeof r);
		r.cam_nr = cam_nr;
		r.map_offset = map_offset;
		r.block_offset = block_offset;
		return hk::ioctl(f, GEV_IOC_GIVE_BACK_BLOCK, user_record(r));
	}
	long give_back(hk::File *f, const GevBorrowBlock &b)
	{
		return give_back(f, b.cam_nr, b.map_offset, b.block_offset);
	}

	const uint8_t *map(hk::File *f, const GevBorrowBlock &b)
	{
		int err = 0;
		void *p = hk::mmap_file(f, b.map_size, false, true, b.map_offset, &err);
		EXPECT_NE(p, nullptr) << "mmap: " << err;
		return static_cast<const uint8_t *>(p);
	}

	void send(uint64_t id) { cam.send_block(zqt::make_block(image_block(id, kW, kH))); }
};

uint64_t pool_offset(uint8_t slot, uint32_t grab)
{
	return (uint64_t(slot) << GEV_MAP_SLOT_SHIFT) | (uint64_t(grab) << GEV_MAP_GRAB_SHIFT);
}

// The mapping shows each lent block byte for byte where the command says,
// in the order read() would take them; read() and borrowing share the
// queue, and the block information is read()'s.
TEST_F(LendTest, LendsEachBlockInPlaceInReadOrder)
{
	start_slot();
	for (uint64_t id = 1; id <= 3; id++)
		send(id);

	Borrowed b1 = borrow(ctl);
	ASSERT_EQ(b1.result, 0);
	EXPECT_EQ(b1.rec.status, IMAGE_OK);
	EXPECT_EQ(b1.rec.info.block_id, 1u);
	EXPECT_EQ(b1.rec.map_offset & ((1ull << GEV_MAP_GRAB_SHIFT) - 1), 0u);
	EXPECT_EQ(b1.rec.map_offset >> GEV_MAP_SLOT_SHIFT, 0u);
	EXPECT_EQ(b1.rec.map_size, 4 * kStride);
	EXPECT_EQ(b1.rec.block_offset % kStride, 0u);
	EXPECT_EQ(b1.rec.data_size, kPayload);
	EXPECT_EQ(b1.rec.line_stride, 0u);
	const GevImageInfo last = image_info(0);
	EXPECT_EQ(std::memcmp(&b1.rec.info, &last.info, sizeof b1.rec.info), 0);

	const uint8_t *m = map(ctl, b1.rec);
	ASSERT_NE(m, nullptr);
	const Bytes want1 = image_block(1, kW, kH).payload;
	EXPECT_EQ(Bytes(m + b1.rec.block_offset, m + b1.rec.block_offset + kPayload), want1);

	Borrowed b2 = borrow(ctl);
	ASSERT_EQ(b2.result, 0);
	EXPECT_EQ(b2.rec.info.block_id, 2u);
	EXPECT_EQ(b2.rec.map_offset, b1.rec.map_offset);
	EXPECT_NE(b2.rec.block_offset, b1.rec.block_offset);
	Bytes data;
	EXPECT_EQ(read_image(0, kPayload, &data), 0);
	EXPECT_EQ(data, image_block(3, kW, kH).payload);
	EXPECT_EQ(image_info(0).info.block_id, 3u);

	// Blocks that arrive while two are lent leave those two alone.
	send(4);
	send(5);
	EXPECT_EQ(Bytes(m + b1.rec.block_offset, m + b1.rec.block_offset + kPayload), want1);
	EXPECT_EQ(Bytes(m + b2.rec.block_offset, m + b2.rec.block_offset + kPayload),
		  image_block(2, kW, kH).payload);
	EXPECT_EQ(give_back(ctl, b2.rec), 0);
	EXPECT_EQ(give_back(ctl, b1.rec), 0);
	Borrowed b4 = borrow(ctl);
	ASSERT_EQ(b4.result, 0);
	EXPECT_EQ(b4.rec.info.block_id, 4u);
	EXPECT_EQ(Bytes(m + b4.rec.block_offset, m + b4.rec.block_offset + kPayload),
		  image_block(4, kW, kH).payload);
	EXPECT_EQ(give_back(ctl, b4.rec), 0);
	hk::munmap_file(const_cast<uint8_t *>(m));
	EXPECT_EQ(statistics(0).lost_blocks, 0u);
}

// An incomplete block is lent with -EIO, an invalid one is not lent, and a
// padded image says where its lines lie.
TEST_F(LendTest, ResultsAndShapesAreReads)
{
	ASSERT_EQ(set_buffer_count(0, 2), 0);
	GrabCommand g = grab(0, cam, 100, 10, 1040);
	g.read_timeout_ms = 2000;
	ASSERT_EQ(start(g), 0);

	zqt::Block padded = image_block(1, 100, 10);
	padded.padding_x = 4;
	padded.payload = zqt::pattern(1040, 7);
	cam.send_block(zqt::make_block(padded));
	Borrowed p = borrow(ctl);
	ASSERT_EQ(p.result, 0);
	EXPECT_EQ(p.rec.line_size, 100u);
	EXPECT_EQ(p.rec.line_stride, 104u);
	EXPECT_EQ(p.rec.lines, 10u);
	EXPECT_EQ(p.rec.data_size, 0u);
	EXPECT_EQ(p.rec.map_size, 2 * kPage);
	const uint8_t *m = map(ctl, p.rec);
	ASSERT_NE(m, nullptr);
	for (uint32_t i = 0; i < 10; i++)
		ASSERT_EQ(std::memcmp(m + p.rec.block_offset + i * 104, &padded.payload[i * 104], 100), 0)
			<< "line " << i;
	EXPECT_EQ(give_back(ctl, p.rec), 0);

	zqt::Block bad = image_block(2, 80, 13); // the same size, another geometry
	cam.send_block(zqt::make_block(bad));
	Borrowed inv = borrow(ctl);
	EXPECT_EQ(inv.result, -EINVAL);
	EXPECT_EQ(inv.rec.status, IMAGE_INVALID);
	EXPECT_EQ(inv.rec.info.block_id, 2u);
	EXPECT_EQ(inv.rec.map_size, 0u) << "an invalid block is not lent";

	// Both buffers are free for the next two blocks.

	zqt::Block holes = image_block(3, 100, 10);
	cam.send_block(zqt::make_block(holes), {1});
	cam.send_block(zqt::make_block(image_block(4, 100, 10)));
	Borrowed inc = borrow(ctl);
	EXPECT_EQ(inc.result, -EIO);
	EXPECT_EQ(inc.rec.status, IMAGE_INCOMPLETE);
	EXPECT_EQ(inc.rec.info.block_id, 3u);
	EXPECT_EQ(give_back(ctl, inc.rec), 0);
	Borrowed next = borrow(ctl);
	ASSERT_EQ(next.result, 0);
	EXPECT_EQ(next.rec.info.block_id, 4u);
	EXPECT_EQ(give_back(ctl, next.rec), 0);
	EXPECT_EQ(statistics(0).lost_blocks, 0u);
	hk::munmap_file(const_cast<uint8_t *>(m));
}

// The waits are read()'s: no block within the time-out, the slot idle,
// the slot stopping under a waiting borrower.
TEST_F(LendTest, WaitsAsReadDoes)
{
	unsigned long t0 = hk::jiffies_now();
	EXPECT_EQ(borrow(ctl, 3).result, -EPIPE);
	EXPECT_GE(hk::jiffies_now() - t0, 250u);

	start_slot(4, 0);
	EXPECT_EQ(borrow(ctl).result, -EAGAIN) << "read time-out 0: no wait";
	t0 = hk::jiffies_now();
	EXPECT_EQ(borrow(ctl, 0, 300).result, -EAGAIN);
	EXPECT_GE(hk::jiffies_now() - t0, 75u);
	send(1);
	EXPECT_EQ(borrow(ctl, 0, 0).result, 0);

	auto waiting = std::async(std::launch::async, [this] { return borrow(ctl, 0, 600000).result; });
	// The borrower holds the read mutex while it waits: the stop wakes it.
	std::this_thread::sleep_for(50ms);
	EXPECT_EQ(stop(0), 0);
	ASSERT_EQ(waiting.wait_for(30s), std::future_status::ready);
	EXPECT_EQ(waiting.get(), -EPIPE);
}

// Bad requests get their error and change nothing: the loan stays, the
// mapping stays as it was, and the pool still carries the stream.
TEST_F(LendTest, BadRequestsChangeNothing)
{
	start_slot(2);
	send(1);
	Borrowed b = borrow(ctl);
	ASSERT_EQ(b.result, 0);
	const GevBorrowBlock r = b.rec;
	hk::File *other = open_node(7);

	struct GiveBack {
		const char *what;
		hk::File *file;
		uint8_t cam_nr;
		uint64_t map_offset, block_offset;
		long want;
	};
	const GiveBack gbs[] = {
		{"by another file", other, 0, r.map_offset, r.block_offset, -EINVAL},
		{"inside a block", ctl, 0, r.map_offset, r.block_offset + 1, -EINVAL},
		{"past the pool", ctl, 0, r.map_offset, r.map_size, -EINVAL},
		{"far past the pool", ctl, 0, r.map_offset, ~0ull / kStride * kStride, -EINVAL},
		{"a block not lent", ctl, 0, r.map_offset, r.block_offset ^ kStride, -EINVAL},
		{"another slot's offset", ctl, 0, pool_offset(1, 1), r.block_offset, -EINVAL},
		{"low bits in the offset", ctl, 0, r.map_offset | kPage, r.block_offset, -EINVAL},
		{"an earlier grab", ctl, 0, r.map_offset - pool_offset(0, 1), r.block_offset, -EPIPE},
		{"a slot that does not exist", ctl, 50, pool_offset(50, 1), 0, -ENOENT},
	};
	for (const GiveBack &g : gbs)
		EXPECT_EQ(give_back(g.file, g.cam_nr, g.map_offset, g.block_offset), g.want) << g.what;
	EXPECT_EQ(hk::ioctl(ctl, GEV_IOC_GIVE_BACK_BLOCK, (void *)nullptr), -EINVAL);
	EXPECT_EQ(hk::ioctl(ctl, GEV_IOC_BORROW_BLOCK, (void *)nullptr), -EINVAL);
	EXPECT_EQ(borrow(ctl, 50).result, -ENOENT);

	struct Map {
		const char *what;
		size_t len;
		bool writable, shared;
		uint64_t offset;
		int want;
	};
	const Map maps[] = {
		{"writable, shared", r.map_size, true, true, r.map_offset, -EACCES},
		{"writable, private", r.map_size, true, false, r.map_offset, -EACCES},
		{"too short", r.map_size - kPage, false, true, r.map_offset, -EINVAL},
		{"too long", r.map_size + kPage, false, true, r.map_offset, -EINVAL},
		{"from inside the pool", r.map_size - kPage, false, true, r.map_offset + kPage, -EINVAL},
		{"an earlier grab", r.map_size, false, true, r.map_offset - pool_offset(0, 1), -EINVAL},
		{"an idle slot", r.map_size, false, true, pool_offset(1, 1), -EINVAL},
		{"no slot", r.map_size, false, true, pool_offset(60, 1), -EINVAL},
	};
	for (const Map &mp : maps) {
		int err = 0;
		EXPECT_EQ(hk::mmap_file(ctl, mp.len, mp.writable, mp.shared, mp.offset, &err), nullptr)
			<< mp.what;
		EXPECT_EQ(err, mp.want) << mp.what;
	}
	EXPECT_EQ(hk::mappings(), 0u);

	// A private read-only mapping is fine, and may not become writable.
	int err = 0;
	auto *m = static_cast<uint8_t *>(hk::mmap_file(ctl, r.map_size, false, false, r.map_offset, &err));
	ASSERT_NE(m, nullptr) << err;
	EXPECT_EQ(hk::mprotect_file(m, true), -EACCES);
	EXPECT_EQ(m[r.block_offset + 5], image_block(1, kW, kH).payload[5]);
	volatile uint8_t *inside = m + r.block_offset;
	// The harness runs threads of its own: the child starts afresh.
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	EXPECT_DEATH(inside[0] = 1, "") << "the mapping took a write";
	hk::munmap_file(m);

	// The loan is still this file's, and goes back once.
	EXPECT_EQ(give_back(ctl, r), 0);
	EXPECT_EQ(give_back(ctl, r), -EINVAL) << "given back twice";
	for (uint64_t id = 2; id <= 7; id++) {
		send(id);
		Borrowed n = borrow(ctl);
		ASSERT_EQ(n.result, 0) << id;
		EXPECT_EQ(n.rec.info.block_id, id);
		EXPECT_EQ(give_back(ctl, n.rec), 0);
	}
	EXPECT_EQ(statistics(0).lost_blocks, 0u);
}

struct Swapped {
	long result = 0;
	GevGiveBackAndBorrow rec{};
};

// One call gives a block back and borrows the next: a refused give-back
// answers its own code in give_back_result and borrows nothing; else the
// borrow is GEV_IOC_BORROW_BLOCK's, waits included.
TEST_F(LendTest, GiveBackAndBorrowIsThePairInOneCall)
{
	auto swap = [&](hk::File *f, const GevGiveBackBlock &back, uint8_t cam_nr = 0,
			uint32_t timeout_ms = GEV_BORROW_READ_TIMEOUT) {
		GevGiveBackAndBorrow r;
		std::memset(&r, 0x5A, sizeof r);
		r.give_back = back;
		r.borrow.cam_nr = cam_nr;
		r.borrow.timeout_ms = timeout_ms;
		GevGiveBackAndBorrow *u = user_record(r);
		Swapped out;
		out.result = hk::ioctl(f, GEV_IOC_GIVE_BACK_AND_BORROW, u);
		std::memcpy(&out.rec, u, sizeof out.rec);
		return out;
	};
	auto back_of = [](const GevBorrowBlock &b) {
		GevGiveBackBlock g;
		std::memset(&g, 0, sizeof g);
		g.cam_nr = b.cam_nr;
		g.map_offset = b.map_offset;
		g.block_offset = b.block_offset;
		return g;
	};
	start_slot(2, 200);
	send(1);
	Borrowed b1 = borrow(ctl);
	ASSERT_EQ(b1.result, 0);
	const uint8_t *m = map(ctl, b1.rec);
	ASSERT_NE(m, nullptr);

	// Two buffers: block 2 has the other, block 3 waits for block 1's.
	send(2);
	Swapped s2 = swap(ctl, back_of(b1.rec));
	ASSERT_EQ(s2.result, 0);
	EXPECT_EQ(s2.rec.give_back_result, 0);
	const GevBorrowBlock &r2 = s2.rec.borrow;
	EXPECT_EQ(r2.status, IMAGE_OK);
	EXPECT_EQ(r2.info.block_id, 2u);
	EXPECT_EQ(r2.map_offset, b1.rec.map_offset);
	EXPECT_EQ(r2.data_size, kPayload);
	EXPECT_EQ(Bytes(m + r2.block_offset, m + r2.block_offset + kPayload),
		  image_block(2, kW, kH).payload);
	EXPECT_EQ(give_back(ctl, b1.rec), -EINVAL) << "block 1 went back with the call";
	send(3);

	hk::File *other = open_node(7);
	GevGiveBackBlock inside = back_of(r2), not_lent = back_of(r2), earlier = back_of(r2),
			 no_slot = back_of(r2);
	inside.block_offset += 1;
	not_lent.block_offset ^= kStride;
	earlier.map_offset -= pool_offset(0, 1);
	no_slot.cam_nr = 50;
	struct Bad {
		const char *what;
		hk::File *file;
		GevGiveBackBlock back;
		long want;
	};
	const Bad bads[] = {
		{"by another file", other, back_of(r2), -EINVAL},
		{"inside a block", ctl, inside, -EINVAL},
		{"a block not lent", ctl, not_lent, -EINVAL},
		{"given back twice", ctl, back_of(b1.rec), -EINVAL},
		{"an earlier grab", ctl, earlier, -EPIPE},
		{"a slot that does not exist", ctl, no_slot, -ENOENT},
	};
	for (const Bad &bad : bads) {
		Swapped s = swap(bad.file, bad.back);
		EXPECT_EQ(s.result, bad.want) << bad.what;
		EXPECT_EQ(s.rec.give_back_result, bad.want) << bad.what;
		EXPECT_EQ(s.rec.borrow.status, 0x5A5A) << bad.what << ": borrowed all the same";
	}
	EXPECT_EQ(hk::ioctl(ctl, GEV_IOC_GIVE_BACK_AND_BORROW, (void *)nullptr), -EINVAL);

	// Nothing moved: block 3 is next, block 2 still this file's.
	Swapped s3 = swap(ctl, back_of(r2));
	ASSERT_EQ(s3.result, 0);
	EXPECT_EQ(s3.rec.borrow.info.block_id, 3u);

	// The borrow half waits as read() does, after the block went back.
	auto t0 = std::chrono::steady_clock::now();
	Swapped idle = swap(ctl, back_of(s3.rec.borrow), 0, 60);
	EXPECT_EQ(idle.result, -EAGAIN);
	EXPECT_EQ(idle.rec.give_back_result, 0);
	EXPECT_GE(std::chrono::steady_clock::now() - t0, 50ms);
	EXPECT_EQ(give_back(ctl, s3.rec.borrow), -EINVAL) << "given back before the wait";
	// ... and a slot that does not exist: given back, nothing borrowed.
	send(4);
	Borrowed b4 = borrow(ctl);
	ASSERT_EQ(b4.result, 0);
	Swapped gone = swap(ctl, back_of(b4.rec), 50);
	EXPECT_EQ(gone.result, -ENOENT);
	EXPECT_EQ(gone.rec.give_back_result, 0);
	EXPECT_EQ(give_back(ctl, b4.rec), -EINVAL);

	// A stop ends the wait at once.
	send(5);
	Borrowed b5 = borrow(ctl);
	ASSERT_EQ(b5.result, 0);
	auto waiting = std::async(std::launch::async,
				  [&] { return swap(ctl, back_of(b5.rec), 0, 5000); });
	ASSERT_EQ(waiting.wait_for(100ms), std::future_status::timeout);
	ASSERT_EQ(stop(0), 0);
	Swapped stopped = waiting.get();
	EXPECT_EQ(stopped.result, -EPIPE);
	EXPECT_EQ(stopped.rec.give_back_result, 0);
	hk::munmap_file(const_cast<uint8_t *>(m));
	EXPECT_EQ(statistics(0).lost_blocks, 0u);
}

// A stop waits for no borrower: it ends the loans, and the pages that a
// mapping shows stay until it is unmapped, also across the next grab.
TEST_F(LendTest, StopEndsLoansAndTheMappingKeepsItsPages)
{
	const size_t before = hk::live_allocations();
	start_slot(2);
	const size_t running = hk::live_allocations();
	send(1);
	Borrowed b = borrow(ctl);
	ASSERT_EQ(b.result, 0);
	const uint8_t *m = map(ctl, b.rec);
	ASSERT_NE(m, nullptr);
	const Bytes want = image_block(1, kW, kH).payload;

	auto stopping = std::async(std::launch::async, [this] { return stop(0); });
	ASSERT_EQ(stopping.wait_for(30s), std::future_status::ready) << "the stop waited for the borrower";
	EXPECT_EQ(stopping.get(), 0);
	// The grab's records are gone; the area and its count stay for the
	// mapping.
	EXPECT_EQ(hk::live_allocations(), before + 2);
	EXPECT_LT(hk::live_allocations(), running);
	EXPECT_EQ(Bytes(m + b.rec.block_offset, m + b.rec.block_offset + kPayload), want);
	EXPECT_EQ(give_back(ctl, b.rec), -EPIPE) << "the stop took the loan back";

	// The next grab has a pool and a mapping of its own.
	start_slot(2);
	send(2);
	Borrowed n = borrow(ctl);
	ASSERT_EQ(n.result, 0);
	EXPECT_NE(n.rec.map_offset, b.rec.map_offset);
	EXPECT_EQ(give_back(ctl, b.rec), -EPIPE);
	int err = 0;
	EXPECT_EQ(hk::mmap_file(ctl, b.rec.map_size, false, true, b.rec.map_offset, &err), nullptr);
	EXPECT_EQ(err, -EINVAL);
	const uint8_t *m2 = map(ctl, n.rec);
	ASSERT_NE(m2, nullptr);
	EXPECT_EQ(Bytes(m2 + n.rec.block_offset, m2 + n.rec.block_offset + kPayload),
		  image_block(2, kW, kH).payload);
	EXPECT_EQ(Bytes(m + b.rec.block_offset, m + b.rec.block_offset + kPayload), want);
	EXPECT_EQ(stop(0), 0);

	EXPECT_EQ(hk::live_allocations(), before + 4);
	hk::munmap_file(const_cast<uint8_t *>(m));
	EXPECT_EQ(hk::live_allocations(), before + 2);
	hk::munmap_file(const_cast<uint8_t *>(m2));
	EXPECT_EQ(hk::live_allocations(), before);
}

// Closing a file gives back every block it held, of every slot; a file
// that a mapping still holds gives them back when the mapping goes.
TEST_F(LendTest, ClosingTheFileGivesBackWhatItHeld)
{
	start_slot(4);
	hk::File *f = open_node(9);
	for (uint64_t id = 1; id <= 3; id++) {
		send(id);
		ASSERT_EQ(borrow(f).result, 0) << id;
	}
	close_node(f);
	// All four buffers are free again: four blocks wait at once.
	for (uint64_t id = 4; id <= 7; id++)
		send(id);
	std::vector<Borrowed> held;
	for (uint64_t id = 4; id <= 7; id++) {
		held.push_back(borrow(ctl));
		ASSERT_EQ(held.back().result, 0) << id;
		EXPECT_EQ(held.back().rec.info.block_id, id);
	}
	for (const Borrowed &h : held)
		EXPECT_EQ(give_back(ctl, h.rec), 0);
	EXPECT_EQ(statistics(0).lost_blocks, 0u);

	// Closed while it maps the pool: the mapping keeps the file open.
	f = open_node(9);
	send(8);
	Borrowed b = borrow(f);
	ASSERT_EQ(b.result, 0);
	const uint8_t *m = map(f, b.rec);
	ASSERT_NE(m, nullptr);
	close_node(f);
	EXPECT_EQ(give_back(ctl, b.rec), -EINVAL) << "still the mapping file's";
	EXPECT_EQ(m[b.rec.block_offset + 1], image_block(8, kW, kH).payload[1]);
	hk::munmap_file(const_cast<uint8_t *>(m));
	for (uint64_t id = 9; id <= 12; id++)
		send(id);
	held.clear();
	for (uint64_t id = 9; id <= 12; id++) {
		held.push_back(borrow(ctl));
		ASSERT_EQ(held.back().result, 0) << id;
	}
	for (const Borrowed &h : held)
		EXPECT_EQ(give_back(ctl, h.rec), 0);
	EXPECT_EQ(statistics(0).lost_blocks, 0u);
}

// A reply the caller cannot take: the block is consumed, as a read()
// whose copy fails consumes it, and nothing stays lent.
TEST_F(LendTest, UnwritableReplyConsumesTheBlock)
{
	start_slot(1);
	send(1);
	GevBorrowBlock r;
	std::memset(&r, 0, sizeof r);
	r.timeout_ms = GEV_BORROW_READ_TIMEOUT;
	GevBorrowBlock *u = user_record(r);
	hk::user_protect(u, sizeof r, true, false);
	EXPECT_EQ(hk::ioctl(ctl, GEV_IOC_BORROW_BLOCK, u), -EFAULT);
	EXPECT_EQ(image_info(0).info.block_id, 1u);
	// The one buffer is back for the next block.
	send(2);
	Borrowed b = borrow(ctl);
	ASSERT_EQ(b.result, 0);
	EXPECT_EQ(b.rec.info.block_id, 2u);
	EXPECT_EQ(give_back(ctl, b.rec), 0);
}

// Borrowers on files of their own, mapping each grab's pool, race stops,
// starts and the close of their files: every block they hold keeps the
// camera's bytes until they give it back, and nothing is left afterwards.
TEST_F(LendTest, LoansRaceStopsStartsAndCloses)
{
	const size_t before = hk::live_allocations();
	start_slot(6, 20);
	std::atomic<bool> done{false};
	std::atomic<uint64_t> checked{0}, wrong{0}, refused{0};

	std::thread camera([&] {
		for (uint64_t id = 1; !done; id = id % 60000 + 1)
			send(id);
	});
	// Records in user memory of the thread's own, used again and again.
	auto borrower = [&](unsigned minor) {
		auto *ub = static_cast<GevBorrowBlock *>(hk::user_alloc(sizeof(GevBorrowBlock)));
		auto *ug = static_cast<GevGiveBackBlock *>(hk::user_alloc(sizeof(GevGiveBackBlock)));
		auto take = [&](hk::File *f) {
			std::memset(ub, 0, sizeof *ub);
			ub->timeout_ms = 20;
			return hk::ioctl(f, GEV_IOC_BORROW_BLOCK, ub);
		};
		hk::File *f = hk::open(kMajor, minor);
		uint8_t *m = nullptr;
		uint64_t map_offset = 0;
		for (unsigned i = 0; !done; i++) {
			if (take(f) != 0)
				continue;
			const GevBorrowBlock b = *ub;
			if (!m || b.map_offset != map_offset) {
				if (m)
					hk::munmap_file(m);
				m = static_cast<uint8_t *>(
					hk::mmap_file(f, b.map_size, false, true, b.map_offset));
				map_offset = b.map_offset;
			}
			if (m) {
				const Bytes want = image_block(b.info.block_id, kW, kH).payload;
				for (int look = 0; look < 2; look++) {
					std::this_thread::yield();
					if (std::memcmp(m + b.block_offset, want.data(), kPayload))
						wrong++;
					else
						checked++;
				}
			}
			std::memset(ug, 0, sizeof *ug);
			ug->map_offset = b.map_offset;
			ug->block_offset = b.block_offset;
			long r = hk::ioctl(f, GEV_IOC_GIVE_BACK_BLOCK, ug);
			if (r != 0 && r != -EPIPE)
				refused++;
			// Now and then the file goes with a loan out.
			if (i % 7 == 6) {
				take(f);
				if (m)
					hk::munmap_file(m);
				m = nullptr;
				hk::close(f);
				f = hk::open(kMajor, minor);
			}
		}
		if (m)
			hk::munmap_file(m);
		hk::close(f);
		hk::user_free(ub);
		hk::user_free(ug);
	};
	std::thread b1(borrower, 21), b2(borrower, 22);
	const auto end = std::chrono::steady_clock::now() + 1500ms;
	unsigned cycles = 0;
	while (std::chrono::steady_clock::now() < end && !HasFailure()) {
		std::this_thread::sleep_for(30ms);
		EXPECT_EQ(stop(0), 0);
		GrabCommand g = grab(0, cam, kW, kH, kPayload);
		g.read_timeout_ms = 20;
		EXPECT_EQ(start(g), 0);
		cycles++;
	}
	done = true;
	camera.join();
	b1.join();
	b2.join();
	EXPECT_GT(cycles, 10u);
	EXPECT_GT(checked, 0u);
	EXPECT_EQ(wrong, 0u) << "a lent block changed while it was held";
	EXPECT_EQ(refused, 0u);
	EXPECT_EQ(hk::mappings(), 0u);
	EXPECT_EQ(stop(0), 0);
	EXPECT_EQ(hk::live_allocations(), before);
}

} // namespace
} // namespace e2e
