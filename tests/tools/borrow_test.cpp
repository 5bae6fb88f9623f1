// Frames lent in place by the in-process module (Device::borrow): the bytes
// are camsim's, loans come back in any order and only once, a stop waits
// for a lent block, and start-borrow-stop cycles leave nothing behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <future>
#include <random>
#include <thread>
#include <vector>

#include "hostkernel/harness.h"
#include "qel_filter.h"
#include "zqgev/simulator.h"
#include "zqgev/in_process.h"

namespace {

using zqgev::BorrowedFrame;
using zqgev::Outcome;
using zqgev::InProcessRig;
using zqgev::RigOptions;

class Borrow : public ::testing::Test {
protected:
	void SetUp() override { hk::reset(); }
	void TearDown() override
	{
		ASSERT_FALSE(hk::module_loaded());
		hk::reset();
	}
};

camsim::StreamConfig stream(camsim::Payload p, uint32_t pf = camsim::pixel::mono8)
{
	camsim::StreamConfig s;
	s.payload = p;
	s.width = 320;
	s.height = 240;
	s.pixel_format = pf;
	s.packet_size = 1000;
	s.fps = 200;
	return s;
}

// The frame as read() would deliver it, gathered from the lent block.
std::vector<uint8_t> bytes_of(const BorrowedFrame &f)
{
	std::vector<uint8_t> out(f.frame_info().size);
	out.resize(f.copy_to(out.data(), out.size()));
	return out;
}

struct Row {
	const char *name;
	camsim::StreamConfig stream;
};

class BorrowEvery : public Borrow, public ::testing::WithParamInterface<Row> {};

TEST_P(BorrowEvery, LendsCamsimsBytesInPlace)
{
	RigOptions o;
	o.stream = GetParam().stream;
	InProcessRig rig(o);
	ASSERT_TRUE(rig.device().can_borrow());
	rig.start_camera();
	const camsim::Generator &g = rig.generator();
	uint64_t want_id = o.stream.first_block_id;
	for (int i = 0; i < 6; i++) {
		BorrowedFrame f = rig.device().borrow(rig.slot());
		ASSERT_EQ(f.outcome, Outcome::ok) << zqgev::outcome_name(f.outcome) << " frame " << i;
		ASSERT_TRUE(f.lent());
		EXPECT_EQ(f.info.block_id, want_id);
		EXPECT_EQ(f.info.missing_packets, 0u);
		camsim::Bytes want = g.expected_read(f.info.block_id);
		if (o.stream.padding_x) {
			EXPECT_FALSE(f.contiguous());
			EXPECT_EQ(f.data(), nullptr);
			EXPECT_EQ(f.lines(), o.stream.height);
		} else {
			ASSERT_TRUE(f.contiguous());
			ASSERT_EQ(f.size(), want.size());
			EXPECT_TRUE(std::memcmp(f.data(), want.data(), want.size()) == 0)
				<< "frame " << i;
		}
		EXPECT_EQ(bytes_of(f), want) << "frame " << i;
		EXPECT_EQ(rig.device().borrowed(rig.slot()), 1u);
		want_id = g.next_id(want_id);
	}
	EXPECT_EQ(rig.device().borrowed(rig.slot()), 0u);
	rig.stop_camera();
	EXPECT_EQ(rig.device().statistics(rig.slot()).lost_blocks, 0u);
}

camsim::StreamConfig padded(camsim::StreamConfig s)
{
	s.padding_x = 6;
	s.padding_y = 40;
	return s;
}

const Row kRows[] = {
	{"Mono8", stream(camsim::Payload::image)},
	{"Mono16Padded", padded(stream(camsim::Payload::image, camsim::pixel::mono16))},
	{"ChunkData", stream(camsim::Payload::image_chunk)},
	{"RawData", stream(camsim::Payload::raw)},
	{"MultiPart", stream(camsim::Payload::multipart)},
};

INSTANTIATE_TEST_SUITE_P(Types, BorrowEvery, ::testing::ValuesIn(kRows),
			 [](const auto &row) { return std::string(row.param.name); });

// Several frames out at once, given back in a shuffled order: each keeps
// its bytes while the others come and go, and afterwards the whole pool
// serves the stream again.
TEST_F(Borrow, GivesBackInAnyOrder)
{
	RigOptions o;
	o.stream = stream(camsim::Payload::image);
	o.buffers = 8;
	InProcessRig rig(o);
	rig.start_camera();
	const camsim::Generator &g = rig.generator();
	std::mt19937 rng(5);
	for (int round = 0; round < 4; round++) {
		std::vector<BorrowedFrame> held;
		for (int i = 0; i < 6; i++) {
			held.push_back(rig.device().borrow(rig.slot()));
			ASSERT_EQ(held.back().outcome, Outcome::ok) << round << "/" << i;
		}
		EXPECT_EQ(rig.device().borrowed(rig.slot()), 6u);
		std::shuffle(held.begin(), held.end(), rng);
		while (!held.empty()) {
			for (const BorrowedFrame &f : held)
				ASSERT_EQ(bytes_of(f), g.expected_read(f.info.block_id))
					<< "block " << f.info.block_id << " changed while lent";
			held.back().give_back();
			held.pop_back();
		}
		EXPECT_EQ(rig.device().borrowed(rig.slot()), 0u);
	}
	// Every buffer is back: a pool of 8 carries 40 more frames.
	for (int i = 0; i < 40; i++) {
		BorrowedFrame f = rig.device().borrow(rig.slot());
		ASSERT_EQ(f.outcome, Outcome::ok) << i;
	}
	rig.stop_camera();
}

// A loan given back twice, one of an ended grab and one made up are
// refused and change nothing; the stream goes on undisturbed.
TEST_F(Borrow, RefusesWhatIsNotLent)
{
	RigOptions o;
	o.stream = stream(camsim::Payload::image);
	o.buffers = 4;
	InProcessRig rig(o);
	rig.start_camera();
	qel_lent_block b;
	ASSERT_EQ(qel_borrow_block(static_cast<uint8_t>(rig.slot()), 2000, &b), 0);
	qel_lent_block copy = b;
	EXPECT_EQ(qel_give_back_block(&b), 0);
	ASSERT_EQ(qel_give_back_block(&copy), -EINVAL) << "given back twice";
	qel_lent_block wrong = b;
	wrong.pool_index = 3; // a buffer that is not lent
	EXPECT_EQ(qel_give_back_block(&wrong), -EINVAL);
	wrong.pool_index = 4000; // past the pool
	EXPECT_EQ(qel_give_back_block(&wrong), -EINVAL);
	wrong.cam_nr = 200;
	EXPECT_EQ(qel_give_back_block(&wrong), -EINVAL);
	EXPECT_EQ(qel_give_back_block(nullptr), -EINVAL);

	// Through the library: the second give_back is an error, not a second
	// push onto the clean queue.
	BorrowedFrame f = rig.device().borrow(rig.slot());
	ASSERT_EQ(f.outcome, Outcome::ok);
	f.give_back();
	EXPECT_THROW(f.give_back(), zqgev::Error);
	EXPECT_EQ(rig.device().borrowed(rig.slot()), 0u);

	// Were any buffer on the clean queue twice, a pool of 4 would hand
	// it out twice and frames would overwrite each other.
	const camsim::Generator &g = rig.generator();
	for (int i = 0; i < 30; i++) {
		BorrowedFrame h1 = rig.device().borrow(rig.slot());
		BorrowedFrame h2 = rig.device().borrow(rig.slot());
		ASSERT_EQ(h1.outcome, Outcome::ok) << i;
		ASSERT_EQ(h2.outcome, Outcome::ok) << i;
		EXPECT_NE(h1.data(), h2.data());
		EXPECT_EQ(bytes_of(h1), g.expected_read(h1.info.block_id)) << i;
		EXPECT_EQ(bytes_of(h2), g.expected_read(h2.info.block_id)) << i;
	}

	// A loan of the grab that has ended: the slot restarts (a new pool,
	// which may reuse the old one's addresses) and still refuses it.
	qel_lent_block old;
	ASSERT_EQ(qel_borrow_block(static_cast<uint8_t>(rig.slot()), 2000, &old), 0);
	ASSERT_EQ(qel_give_back_block(&old), 0);
	rig.stop_camera();
	rig.device().stop(rig.slot());
	rig.device().start(rig.command());
	rig.start_camera();
	EXPECT_EQ(qel_give_back_block(&old), -EINVAL);
	old.payload = nullptr;
	EXPECT_EQ(qel_give_back_block(&old), -EINVAL);
	for (int i = 0; i < 10; i++)
		ASSERT_EQ(rig.device().borrow(rig.slot()).outcome, Outcome::ok) << i;
	rig.stop_camera();
}

// The module's stop waits for the lent block: the bytes stay where they
// are until the program gives them back, and the stop ends then.  The
// Device that holds the loan refuses to stop instead of waiting for
// itself.
TEST_F(Borrow, StopWaitsForTheLentBlock)
{
	RigOptions o;
	o.stream = stream(camsim::Payload::image);
	InProcessRig rig(o);
	rig.start_camera();
	BorrowedFrame f = rig.device().borrow(rig.slot());
	ASSERT_EQ(f.outcome, Outcome::ok);
	const camsim::Bytes want = rig.generator().expected_read(f.info.block_id);

	try {
		rig.device().stop(rig.slot());
		ADD_FAILURE() << "stop with a frame out went ahead";
	} catch (const zqgev::Error &e) {
		EXPECT_EQ(e.code(), EBUSY);
		EXPECT_NE(std::string(e.what()).find("1 borrowed frame is not given back"),
			  std::string::npos)
			<< e.what();
	}

	// Another client of the same slot stops it.
	zqgev::Device other(zqgev::open_in_process(rig.slot() + 1));
	auto stop = std::async(std::launch::async, [&] { other.stop(rig.slot()); });
	EXPECT_EQ(stop.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout)
		<< "the stop did not wait for the lent block";
	// Freed under it, ASan would say so here; the bytes are still the frame.
	EXPECT_EQ(bytes_of(f), want);
	// No new loan while the slot stops.
	EXPECT_EQ(rig.device().borrow(rig.slot(), 100).outcome, Outcome::stopped);
	f.give_back();
	ASSERT_EQ(stop.wait_for(std::chrono::seconds(30)), std::future_status::ready)
		<< "the stop did not end when the block came back";
	stop.get();
	EXPECT_EQ(rig.device().borrow(rig.slot(), 100).outcome, Outcome::stopped);
	rig.stop_camera();
}

// Start, borrow a few frames, give one back at once and the others as
// they go out of scope, close; many times: the module's memory comes back
// to what it was each time.
TEST_F(Borrow, ManyCyclesLeakNothing)
{
	RigOptions o;
	o.stream = stream(camsim::Payload::image);
	o.stream.width = 64;
	o.stream.height = 48;
	o.stream.fps = 2000;
	o.buffers = 4;
	size_t base = 0;
	for (int cycle = 0; cycle < 40; cycle++) {
		{
			InProcessRig rig(o);
			rig.start_camera();
			std::vector<BorrowedFrame> held;
			for (int i = 0; i < 3; i++) {
				held.push_back(rig.device().borrow(rig.slot()));
				ASSERT_EQ(held.back().outcome, Outcome::ok) << cycle << "/" << i;
			}
			held.erase(held.begin() + (cycle % 3));
			rig.stop_camera();
		}
		ASSERT_FALSE(hk::module_loaded());
		if (cycle == 0)
			base = hk::live_allocations();
		EXPECT_EQ(hk::live_allocations(), base) << "cycle " << cycle;
	}
}

// A device node cannot lend: borrow says so, read_into is the way there.
TEST_F(Borrow, BackEndsThatCannotLendSaySo)
{
	struct NoLend final : zqgev::Backend {
		long ioctl(unsigned, void *) override { return 0; }
		long read(void *, size_t) override { return -EAGAIN; }
		void *alloc(size_t n) override { return ::operator new(n); }
		void free(void *p) override { ::operator delete(p); }
		std::string describe() const override { return "a test back end"; }
	};
	zqgev::Device d(std::make_unique<NoLend>());
	EXPECT_FALSE(d.can_borrow());
	try {
		d.borrow(0);
		ADD_FAILURE() << "borrow went ahead";
	} catch (const zqgev::Error &e) {
		EXPECT_EQ(e.code(), EOPNOTSUPP);
		EXPECT_NE(std::string(e.what()).find("cannot lend"), std::string::npos) << e.what();
	}
	EXPECT_THROW(d.borrow(50), zqgev::Error);
}

} // namespace
