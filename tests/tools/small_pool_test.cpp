// Small pools in the grab session: one buffer keeps the stream going, a
// reader too slow for its pool sees the blocks that found no buffer
// counted, and a pool limit that cannot hold two frames is refused before
// the grab starts.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "camsim/camsim.h"
#include "report.h"
#include "zqgev/session.h"

namespace {

zqgev::SessionSettings simulated(unsigned buffers, uint64_t frames, double fps = 100)
{
	zqgev::SessionSettings s;
	s.simulate = true;
	s.buffers = buffers;
	s.frames = frames;
	s.sim_stream.width = 320;
	s.sim_stream.height = 240;
	s.sim_stream.fps = fps;
	return s;
}

struct Mode {
	const char *what;
	zqgev::ReadMode read_mode;
	bool keep_last;
};

class OneBuffer : public ::testing::TestWithParam<Mode> {};

TEST_P(OneBuffer, DeliversEveryFrame)
{
	const Mode &m = GetParam();
	// 40 ms a frame: the reader gives the one buffer back in time even on
	// a loaded machine under the sanitizers (at 10 ms it once did not).
	zqgev::SessionSettings s = simulated(1, 40, 25);
	s.read_mode = m.read_mode;
	s.keep_last = m.keep_last;
	zqgev::Session session(s);
	session.run();
	zqgev::Accounting a = session.accounting();
	EXPECT_EQ(a.delivered(), 40u);
	EXPECT_EQ(a.complete(), 40u);
	EXPECT_EQ(a.mismatched(), 0u);
	if (m.keep_last) {
		// The last frame is still what camsim sent for it while the
		// stream has the only buffer back.
		zqgev::FrameView last = session.last();
		camsim::Verifier v(s.sim_stream);
		EXPECT_EQ(last.outcome, zqgev::Outcome::ok);
		EXPECT_EQ(v.check(last.info.block_id, last.bytes), std::nullopt);
	}
	session.stop();
	EXPECT_EQ(session.statistics().no_buffer_blocks, 0u);
}

INSTANTIATE_TEST_SUITE_P(Modes, OneBuffer,
			 ::testing::Values(Mode{"lent", zqgev::ReadMode::best, false},
					   Mode{"lent_keep_last", zqgev::ReadMode::best, true},
					   Mode{"into_keep_last", zqgev::ReadMode::into, true}),
			 [](const auto &i) { return std::string(i.param.what); });

// An observer that holds up the read loop: the pool fills while it sleeps.
struct Slow : zqgev::FrameObserver {
	void on_frame(const zqgev::FrameView &f, const zqgev::RunningFigures &) override
	{
		if (f.outcome != zqgev::Outcome::timeout)
			std::this_thread::sleep_for(std::chrono::milliseconds(60));
	}
};

TEST(SlowReader, BlocksWithoutABufferAreCountedAndShown)
{
	zqgev::Session session(simulated(2, 8));
	Slow slow;
	session.run(&slow);
	session.stop();
	zqgev::Statistics st = session.statistics();
	// 100 fps against 60 ms a frame: about 5 blocks go by per frame read.
	EXPECT_GT(st.no_buffer_blocks, 0u);
	EXPECT_GT(st.lost_blocks, 0u);
	zqgev::tools::Rows rows;
	zqgev::tools::add_statistics_rows(rows, st);
	bool shown = false;
	for (const auto &r : rows)
		if (r.first.find("no free buffer") != std::string::npos)
			shown = r.second == std::to_string(st.no_buffer_blocks);
	EXPECT_TRUE(shown);
}

TEST(PoolLimit, RefusesAPlanThatCannotHoldTwoFrames)
{
	struct Row {
		const char *what;
		uint32_t width, height;
		uint64_t limit_mib;
		const char *says; // empty: the grab starts
	};
	const Row rows[] = {
		{"one frame beyond the limit", 2048, 1024, 1, "holds 0 frames of 2097152 bytes"},
		{"one frame within, not two", 1024, 768, 1, "holds 1 frame of 786432 bytes"},
		{"two frames fit", 1024, 512, 1, ""},
	};
	for (const Row &r : rows) {
		zqgev::SessionSettings s = simulated(0, 1);
		s.width = r.width;
		s.height = r.height;
		s.pool_limit_mib = r.limit_mib;
		try {
			zqgev::Session session(s);
			EXPECT_STREQ(r.says, "") << r.what << ": started";
		} catch (const zqgev::Error &e) {
			EXPECT_EQ(e.code(), EINVAL) << r.what;
			EXPECT_NE(std::string(e.what()).find(r.says), std::string::npos)
				<< r.what << ": " << e.what();
			EXPECT_NE(std::string(r.says), "") << r.what << ": " << e.what();
		}
	}
	// One buffer given by the user is the user's choice, and it works.
	zqgev::SessionSettings s = simulated(1, 3);
	s.width = 2048;
	s.height = 1024;
	s.pool_limit_mib = 1;
	zqgev::Session session(s);
	session.run();
	EXPECT_EQ(session.accounting().complete(), 3u);
}

} // namespace
