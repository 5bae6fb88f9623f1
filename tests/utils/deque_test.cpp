// The image deque: FIFO order and list shape, flush, close, and use from
// several threads at once, including a reader that sleeps on its event.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <optional>
#include <ostream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "deque_walk.h"
#include "hostkernel/harness.h"
#include "qel_utils.h"
#include "wait_helper.h"

namespace {

using utest::expect_shape;
using utest::indices_of;

// An initialised deque and a few buffers numbered by pool_index.
class Deque : public ::testing::Test {
protected:
	void SetUp() override
	{
		std::memset(&d, 0, sizeof(d));
		deque_init(&d);
		// Each pool_index equals the position in bufs, so the index lists in the tests can be read
		// as buffer numbers.
		for (size_t i = 0; i < bufs.size(); i++) {
			std::memset(&bufs[i], 0, sizeof(bufs[i]));
			bufs[i].pool_index = static_cast<uint16_t>(i);
		}
	}
	void TearDown() override
	{
		// Runs after CloseUnlinksEveryElement too, which has initialised the deque again by then.
		deque_close(&d);
	}
	// A buffer has a single link field, so it may be in one list only and must not be pushed again
	// before it is popped, flushed or closed out.
	void push(std::initializer_list<int> which)
	{
		for (int i : which)
			deque_push_back(&d, &bufs[i]);
	}

	// The list runs through the buffers themselves and the deque holds only pointers, so both live
	// side by side in the fixture.
	ImageDeque d;
	std::array<ImageBuffer, 12> bufs;
};

TEST_F(Deque, PopsInAppendOrderAndKeepsTheListShape)
{
	push({0, 1, 2});
	expect_shape(d);
	EXPECT_EQ(d.head, &bufs[0]);
	EXPECT_EQ(d.rear, &bufs[2]);
	EXPECT_EQ(indices_of(d), (std::vector<uint16_t>{0, 1, 2}));

	for (int i : {0, 1, 2}) {
		ImageBuffer *e = deque_pop_front(&d);
		ASSERT_EQ(e, &bufs[i]);
		EXPECT_EQ(e->link, nullptr) << "a popped element is unlinked";
		expect_shape(d);
	}
	EXPECT_EQ(deque_pop_front(&d), nullptr);
	EXPECT_EQ(d.element_count, 0u);
	expect_shape(d);
}

TEST_F(Deque, PoppingTheOnlyElementEmptiesBothEnds)
{
	push({4});
	EXPECT_EQ(deque_pop_front(&d), &bufs[4]);
	EXPECT_EQ(d.head, nullptr);
	EXPECT_EQ(d.rear, nullptr);

	// Pushing onto the emptied list shows that no stale rear is left; the new element would
	// otherwise be hung behind buffer 4 and head would stay null.
	push({5});
	EXPECT_EQ(d.head, &bufs[5]);
	EXPECT_EQ(d.rear, &bufs[5]);
	expect_shape(d);
}

TEST_F(Deque, AppendOverwritesAStaleLink)
{
	// A buffer can arrive with a link left from an earlier list. If the push kept it, a walk from
	// 3 would run on into 7, which was not pushed.
	bufs[3].link = &bufs[7];
	push({3});
	EXPECT_EQ(bufs[3].link, nullptr);
	push({1});
	EXPECT_EQ(indices_of(d), (std::vector<uint16_t>{3, 1}));
	expect_shape(d);
}

TEST_F(Deque, MissingDequeOrElementChangesNothing)
{
	push({0, 1});
	deque_push_back(&d, nullptr);
	EXPECT_EQ(indices_of(d), (std::vector<uint16_t>{0, 1}));
	expect_shape(d);

	// The value 77 is a marker: it must survive, as a flush without a deque may not write to the
	// array.
	uint16_t idx[2] = {77, 77};
	deque_push_back(nullptr, &bufs[2]);
	EXPECT_EQ(deque_pop_front(nullptr), nullptr);
	EXPECT_EQ(deque_size(nullptr), 0u);
	EXPECT_EQ(deque_flush(nullptr, idx, 2), 0u);
	EXPECT_EQ(idx[0], 77);
	deque_cancel(nullptr);
	deque_close(nullptr);
	deque_init(nullptr);
}

TEST_F(Deque, SizeCountsWhatIsListed)
{
	EXPECT_EQ(deque_size(&d), 0u);
	push({0, 1, 2});
	deque_pop_front(&d);
	EXPECT_EQ(deque_size(&d), 2u);
}

// Cancel is for waiting readers only; the DequeWait tests show that it wakes them.
TEST_F(Deque, CancelLeavesTheListAlone)
{
	push({0, 1});
	deque_cancel(&d);
	EXPECT_EQ(indices_of(d), (std::vector<uint16_t>{0, 1}));
	expect_shape(d);
}

// The result counts the elements removed, not the indices stored: with capacity 2 a list of 5, 7,
// 9 stores 5 and 7 but returns 3. Without an array the result is 0, although the list is emptied
// all the same.
struct FlushCase {
	const char *name;
	bool with_array;
	uint64_t capacity;
	uint64_t result;
	std::vector<uint16_t> stored; // what lands in the array
	// Lets googletest print the case by name instead of dumping the bytes of the struct.
	friend void PrintTo(const FlushCase &c, std::ostream *os)
	{
		*os << c.name;
	}
};

class DequeFlush : public Deque,
		   public ::testing::WithParamInterface<FlushCase> {
};

TEST_P(DequeFlush, EmptiesTheListAndReportsIndices)
{
	const FlushCase &c = GetParam();
	bufs[5].pool_index = 5;
	bufs[7].pool_index = 7;
	bufs[9].pool_index = 9;
	push({5, 7, 9});

	std::array<uint16_t, 6> idx;
	// The filler differs from the indices used, so an entry written beyond the capacity shows up.
	idx.fill(0xEEEE);
	EXPECT_EQ(deque_flush(&d, c.with_array ? idx.data() : nullptr,
			      c.capacity),
		  c.result);

	// Extends the expected values with filler to the full array: for SmallCapacity they become 5,
	// 7 and four times 0xEEEE.
	std::vector<uint16_t> want = c.stored;
	want.resize(idx.size(), 0xEEEE);
	EXPECT_EQ(std::vector<uint16_t>(idx.begin(), idx.end()), want);

	EXPECT_EQ(d.head, nullptr);
	EXPECT_EQ(d.rear, nullptr);
	EXPECT_EQ(d.element_count, 0u);
	// The elements are forgotten, not unlinked.
	EXPECT_EQ(bufs[5].link, &bufs[7]);
	EXPECT_EQ(bufs[7].link, &bufs[9]);
	EXPECT_EQ(bufs[9].link, nullptr);

	// An ordinary empty list afterwards.
	push({1});
	// Buffer 1 must stand alone; a rear left over from before the flush would tie it to buffer 9.
	EXPECT_EQ(indices_of(d), (std::vector<uint16_t>{1}));
	expect_shape(d);
}

INSTANTIATE_TEST_SUITE_P(
	Cases, DequeFlush,
	::testing::Values(
		FlushCase{"SmallCapacity", true, 2, 3, {5, 7}},
		FlushCase{"ZeroCapacity", true, 0, 3, {}},
		FlushCase{"RoomForAll", true, 6, 3, {5, 7, 9}},
		FlushCase{"NoArray", false, 6, 0, {}}),
	utest::case_name<FlushCase>);

TEST_F(Deque, FlushOfAnEmptyListCountsNothing)
{
	uint16_t idx[1] = {0xEEEE};
	EXPECT_EQ(deque_flush(&d, idx, 1), 0u);
	EXPECT_EQ(idx[0], 0xEEEE);
}

// Close differs from flush here: it also clears the links of the elements, so they leave without a
// trace of the old list.
TEST_F(Deque, CloseUnlinksEveryElement)
{
	push({0, 1, 2});
	deque_close(&d);
	EXPECT_EQ(d.head, nullptr);
	EXPECT_EQ(d.rear, nullptr);
	EXPECT_EQ(d.element_count, 0u);
	for (int i : {0, 1, 2})
		EXPECT_EQ(bufs[i].link, nullptr) << i;

	// Usable again once initialised.
	deque_init(&d);
	push({2, 0});
	EXPECT_EQ(indices_of(d), (std::vector<uint16_t>{2, 0}));
}

// Threads move a fixed set of buffers back and forth between two deques;
// afterwards every buffer is in exactly one of them, exactly once.
TEST(DequeThreads, ConcurrentPushAndPopLoseNothing)
{
	constexpr int kBuffers = 48;
	constexpr int kMovers = 3; // per direction
	constexpr int kRounds = 20000;

	ImageDeque a, b;
	std::memset(&a, 0, sizeof(a));
	std::memset(&b, 0, sizeof(b));
	deque_init(&a);
	deque_init(&b);
	// Sized once and not grown afterwards, because the deques keep pointers into it.
	std::vector<ImageBuffer> bufs(kBuffers);
	for (int i = 0; i < kBuffers; i++) {
		std::memset(&bufs[i], 0, sizeof(bufs[i]));
		bufs[i].pool_index = static_cast<uint16_t>(i);
		deque_push_back(&a, &bufs[i]);
	}

	std::atomic<long> moved{0};
	// One direction runs as the packet path does, in softirq context.
	auto mover = [&moved](ImageDeque *from, ImageDeque *to, bool softirq) {
		// Declared outside the if so that the softirq context lasts until the thread's work is
		// done, not just for one statement.
		std::optional<hk::SoftirqScope> bh;
		if (softirq)
			bh.emplace();
		long n = 0;
		for (int r = 0; r < kRounds; r++) {
			// An empty deque still uses up a round, so the loop ends even if the other direction
			// has stopped supplying buffers.
			ImageBuffer *e = deque_pop_front(from);
			if (!e)
				continue;
			// A plain increment without a lock is right only if a popped buffer belongs to one
			// thread. If two held it, updates could get lost and the sum at the end would differ
			// from moved.
			e->timestamp++; // touched only by its holder
			deque_push_back(to, e);
			n++;
		}
		moved += n;
	};
	std::vector<std::thread> threads;
	for (int t = 0; t < kMovers; t++) {
		threads.emplace_back(mover, &a, &b, true);
		threads.emplace_back(mover, &b, &a, false);
	}
	for (auto &t : threads)
		t.join();

	expect_shape(a);
	expect_shape(b);
	EXPECT_EQ(deque_size(&a) + deque_size(&b), uint32_t{kBuffers});

	std::vector<uint16_t> ia(kBuffers), ib(kBuffers);
	uint64_t na = deque_flush(&a, ia.data(), kBuffers);
	uint64_t nb = deque_flush(&b, ib.data(), kBuffers);
	ASSERT_EQ(na + nb, uint64_t{kBuffers});
	std::vector<uint16_t> all(ia.begin(), ia.begin() + na);
	all.insert(all.end(), ib.begin(), ib.begin() + nb);
	// Sorted, the 48 indices must read 0, 1, 2 and so on; a missing or doubled buffer shifts the
	// row and shows at the first wrong place.
	std::sort(all.begin(), all.end());
	for (int i = 0; i < kBuffers; i++)
		ASSERT_EQ(all[i], i) << "buffer missing or listed twice";

	long touched = 0;
	for (auto &e : bufs)
		touched += static_cast<long>(e.timestamp);
	EXPECT_EQ(touched, moved.load());
	EXPECT_GT(moved.load(), 0);
	deque_close(&a);
	deque_close(&b);
}

// A reader that waits on the deque's event: join the wait, try to pop,
// sleep only when empty.
class DequeWait : public Deque {
protected:
	// One reader thread and its results. The thread works on this object through its captured
	// pointer, so a Reader must stay in place and be joined before it goes out of scope. Only done
	// and tries may be looked at while it runs; got and ret are read after the join.
	struct Reader {
		ImageBuffer *got = nullptr;
		unsigned int tries = 0;
		long ret = -1;
		std::atomic<bool> done{false};
		std::thread thread;

		void start(ImageDeque *dq, unsigned int timeout_ms)
		{
			thread = std::thread([this, dq, timeout_ms] {
				ret = utils_wait_pop(dq, timeout_ms, &got,
						     &tries);
				// Set last, so a test that sees false knows that the wait had not yet been
				// reported as over.
				done = true;
			});
		}
		unsigned int tries_now()
		{
			// The wait helper updates tries as a plain integer from another thread, hence the
			// atomic load.
			return __atomic_load_n(&tries, __ATOMIC_SEQ_CST);
		}
	};

	// Polls cond for up to 5 s.
	template <typename F> static bool eventually(F cond)
	{
		for (int i = 0; i < 5000; i++) {
			if (cond())
				return true;
			std::this_thread::sleep_for(std::chrono::milliseconds(1));
		}
		// One last look after the final sleep, for a condition that came true during it.
		return cond();
	}

	// Well beyond the 5 s that eventually() polls, so a wake-up seen there cannot be the time-out.
	static constexpr unsigned int kLongWaitMs = 20000;
};

TEST_F(DequeWait, PushWakesASleepingReader)
{
	Reader r;
	r.start(&d, kLongWaitMs);
	ASSERT_TRUE(eventually([&] { return utils_has_waiter(&d) != 0; }));
	// Being registered as a waiter comes before sleeping; the pause gives the reader time to fall
	// asleep, so that the push has to wake it.
	std::this_thread::sleep_for(std::chrono::milliseconds(20));
	EXPECT_FALSE(r.done);

	push({6});
	r.thread.join();
	EXPECT_EQ(r.got, &bufs[6]);
	EXPECT_GT(r.ret, 0) << "woken by the push, not by the time-out";
	EXPECT_EQ(d.element_count, 0u);
}

// The push races with the reader's set-up; a wake-up lost between its
// attempt and its sleep would leave it asleep until the time-out.
TEST_F(DequeWait, PushRacingTheReaderIsNeverLost)
{
	constexpr unsigned int kTimeoutMs = 5000;
	for (int round = 0; round < 300; round++) {
		Reader r;
		auto t0 = std::chrono::steady_clock::now();
		r.start(&d, kTimeoutMs);
		// Every third round yields first, which varies how far the reader has come when the push
		// arrives.
		if (round % 3 == 1)
			std::this_thread::yield();
		// Each round's buffer has been popped by the time the reader is joined, so the twelve can
		// be used in turn.
		push({round % 12});
		r.thread.join();
		auto waited = std::chrono::steady_clock::now() - t0;
		ASSERT_EQ(r.got, &bufs[round % 12]) << "round " << round;
		ASSERT_GT(r.ret, 0) << "round " << round;
		// Half the time-out separates a real wake-up from a reader that found the element only
		// when its time ran out.
		ASSERT_LT(waited, std::chrono::milliseconds(kTimeoutMs / 2))
			<< "round " << round << ": slept through the push";
	}
}

TEST_F(DequeWait, CancelWakesReadersWhoRetestAndWaitOn)
{
	Reader r1, r2;
	r1.start(&d, kLongWaitMs);
	r2.start(&d, kLongWaitMs);
	ASSERT_TRUE(eventually([&] {
		return r1.tries_now() > 0 && r2.tries_now() > 0;
	}));
	// Let both fall asleep.
	std::this_thread::sleep_for(std::chrono::milliseconds(50));
	// The counts are taken once both readers should be asleep, so a later increase can be put down
	// to the cancel.
	unsigned int t1 = r1.tries_now(), t2 = r2.tries_now();

	deque_cancel(&d);
	EXPECT_TRUE(eventually([&] {
		return r1.tries_now() > t1 && r2.tries_now() > t2;
	})) << "both readers test the list again";
	std::this_thread::sleep_for(std::chrono::milliseconds(20));
	// The list is still empty, so a cancel must send the readers back to waiting and not end their
	// wait.
	EXPECT_FALSE(r1.done);
	EXPECT_FALSE(r2.done);
	EXPECT_TRUE(utils_has_waiter(&d));

	// One element for each reader. Which one gets which is open, so only their being different is
	// checked.
	push({1, 2});
	r1.thread.join();
	r2.thread.join();
	EXPECT_GT(r1.ret, 0);
	EXPECT_GT(r2.ret, 0);
	ASSERT_NE(r1.got, nullptr);
	ASSERT_NE(r2.got, nullptr);
	EXPECT_NE(r1.got, r2.got);
	EXPECT_EQ(d.element_count, 0u);
}

} // namespace
