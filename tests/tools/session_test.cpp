// The grab session (zqgev/session.h) over its simulated back end: the read
// loop and its stop and stall rules, the observer, frame-by-frame reads,
// several sessions at once, and the settings it refuses.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

#include "zqgev/session.h"

namespace {

using zqgev::Outcome;
using zqgev::Session;
using zqgev::SessionSettings;

// Baseline for most tests here: a valid simulated session whose frames are 64 x 16 pixels. Each
// test changes only the fields it is about, so a failure points at that change. At 200 fps, 12
// frames take about 60 ms.
SessionSettings simulated(uint64_t frames)
{
	SessionSettings s;
	s.simulate = true;
	s.width = 64;
	s.height = 16;
	s.sim_stream.fps = 200;
	s.frames = frames;
	return s;
}

// Records what the read loop hands over. `ids` and `indexes` grow together, so entry i of both
// describes the same frame. Only the size of `v.bytes` is kept, while `last` holds the figures
// passed with the latest recorded frame.
struct Seen : zqgev::FrameObserver {
	std::vector<uint64_t> ids, indexes;
	uint64_t bytes = 0;
	zqgev::RunningFigures last;
	void on_frame(const zqgev::FrameView &v, const zqgev::RunningFigures &now) override
	{
		// A time-out reaches the observer too but brings no frame. Recording it would break the
		// count of 12 the first test asserts.
		if (v.outcome == Outcome::timeout)
			return;
		ids.push_back(v.info.block_id);
		indexes.push_back(v.index);
		bytes += v.bytes.size();
		last = now;
	}
};

TEST(Session, RunsUntilTheFramesAskedForAndShowsEachOne)
{
	Session s(simulated(12));
	Seen seen;
	s.run(&seen);
	zqgev::Accounting a = s.accounting();
	EXPECT_EQ(a.delivered(), 12u);
	EXPECT_EQ(a.complete(), 12u);
	EXPECT_TRUE(a.ok()) << a.verdict();
	ASSERT_EQ(seen.ids.size(), 12u);
	for (size_t i = 0; i < seen.ids.size(); i++) {
		EXPECT_EQ(seen.indexes[i], i + 1);
		EXPECT_EQ(seen.ids[i], i + 1); // camsim's ids from 1, verified byte for byte
	}
	// 12 frames of 1024 bytes make 12288.
	EXPECT_EQ(seen.bytes, 12u * 64u * 16u);
	EXPECT_EQ(seen.last.delivered, 12u);
	EXPECT_EQ(seen.last.bytes, seen.bytes);
	EXPECT_GT(seen.last.fps(), 0.0);
	s.stop();
	// A lower bound, since the stream may have finished further blocks before the stop.
	EXPECT_GE(s.statistics().block_count, 12u);
}

TEST(Session, RequestStopFromAnotherThreadEndsTheLoop)
{
	Session s(simulated(0)); // open-ended
	std::thread t([&] {
		// Polls the live figures while `run()` works on the main thread, so the stop comes only
		// after three frames. More may arrive before it takes effect, hence the `EXPECT_GE` below.
		while (s.running().delivered < 3)
			std::this_thread::sleep_for(std::chrono::milliseconds(5));
		s.request_stop();
	});
	s.run();
	t.join();
	zqgev::Accounting a = s.accounting();
	EXPECT_GE(a.delivered(), 3u);
	// A requested stop is a normal end, unlike the interrupt flag in the next test.
	EXPECT_FALSE(a.was_interrupted());
	EXPECT_TRUE(a.ok()) << a.verdict();
}

TEST(Session, TheInterruptEndsTheLoopAsInterrupted)
{
	std::atomic<bool> interrupt{false};
	// At 200 fps a million frames would take 5000 s, so the frame count cannot end the loop first.
	SessionSettings st = simulated(1000000);
	// The session gets a pointer to the flag, which is declared before it and so outlives it.
	st.interrupt = &interrupt;
	Session s(st);
	std::thread t([&] {
		while (s.running().delivered < 2)
			std::this_thread::sleep_for(std::chrono::milliseconds(5));
		interrupt = true;
	});
	s.run();
	t.join();
	zqgev::Accounting a = s.accounting();
	EXPECT_TRUE(a.was_interrupted());
	// 130 is the shell's convention for an end by SIGINT: 128 + 2.
	EXPECT_EQ(a.exit_status(), 130);
	EXPECT_EQ(a.verdict().rfind("INTERRUPTED: ", 0), 0u) << a.verdict();
}

// No frame for the stall time fails the grab, naming it.
TEST(Session, AStalledGrabFails)
{
	SessionSettings st = simulated(5);
	st.sim_stream.fps = 0.2; // a block every 5 s
	st.stall_seconds = 1;
	// Ten reads of 100 ms fit into the 1 s stall time, so time-outs are counted before the grab
	// fails.
	st.timeout_ms = 100;
	Session s(st);
	auto began = std::chrono::steady_clock::now();
	s.run();
	auto took = std::chrono::steady_clock::now() - began;
	zqgev::Accounting a = s.accounting();
	EXPECT_FALSE(a.ok());
	EXPECT_NE(a.first_failure().find("no frame for 1 s after"), std::string::npos)
		<< a.verdict();
	EXPECT_GT(a.timeouts(), 0u);
	// 4 s is less than the 5 s between blocks, so a loop that waited for the next block would fail
	// here.
	EXPECT_LT(took, std::chrono::seconds(4)) << "the stall rule did not end the loop";
}

TEST(Session, ReadsFrameByFrameIntoTheCallersMemory)
{
	Session s(simulated(0));
	ASSERT_EQ(s.frame_bytes(), 64u * 16u);
	std::vector<uint8_t> buf(s.frame_bytes());
	const camsim::Generator *gen = s.pattern();
	ASSERT_NE(gen, nullptr);
	for (int i = 0; i < 3; i++) {
		Session::Read r = s.read(buf.data(), buf.size());
		ASSERT_EQ(r.outcome, Outcome::ok);
		EXPECT_EQ(r.size, buf.size());
		// Compares against the pattern of the id actually read, so no particular block number is
		// assumed.
		EXPECT_EQ(buf, gen->expected_read(r.info.block_id));
	}
	// Frames taken with `read()` enter the same accounting that `run()` uses.
	EXPECT_EQ(s.accounting().complete(), 3u);
	// An abort between the short reads ends a wait as stopped.
	Session::Read r = s.read(buf.data(), buf.size(), [] { return true; });
	EXPECT_EQ(r.outcome, Outcome::stopped);
	s.stop();
	EXPECT_EQ(s.read(buf.data(), buf.size()).outcome, Outcome::stopped);
}

TEST(Session, KeepsTheLastFrameUntilTheStop)
{
	SessionSettings st = simulated(4);
	st.keep_last = true;
	Session s(st);
	s.run();
	// `run()` has returned but `stop()` has not been called, and the last frame must still be
	// readable.
	zqgev::FrameView last = s.last();
	EXPECT_EQ(last.index, 4u);
	EXPECT_EQ(last.info.block_id, 4u);
	// Must come before the comparison: `std::equal` takes its length from `last.bytes` alone.
	ASSERT_EQ(last.bytes.size(), 64u * 16u);
	EXPECT_TRUE(std::equal(last.bytes.begin(), last.bytes.end(),
			       s.pattern()->expected_read(4).begin()));
}

// Several sessions at once, each its own slot and accounting.
TEST(Session, SeveralSimulatedCamerasEachInItsSlot)
{
	SessionSettings st = simulated(5);
	st.slot = 7;
	auto sessions = zqgev::open_simulated(st, 3);
	ASSERT_EQ(sessions.size(), 3u);
	std::vector<std::thread> threads;
	for (auto &s : sessions)
		threads.emplace_back([&s] { s->run(); });
	for (auto &t : threads)
		t.join();
	for (unsigned i = 0; i < 3; i++) {
		// The given slot is the first of a run: 7, 8 and 9.
		EXPECT_EQ(sessions[i]->slot(), 7u + i);
		zqgev::Accounting a = sessions[i]->accounting();
		EXPECT_EQ(a.complete(), 5u) << i << ": " << a.verdict();
	}
}

TEST(Session, RefusesSettingsThatCannotWork)
{
	// Each row spoils one valid setup and names a part of the message expected. The lambdas
	// capture nothing, so they convert to plain function pointers.
	struct Row {
		const char *name;
		void (*change)(SessionSettings &);
		const char *says;
	} rows[] = {
		{"NoSource", [](SessionSettings &s) { s.simulate = false; }, "give exactly one"},
		{"TwoSources", [](SessionSettings &s) { s.device = "/dev/null"; }, "give exactly one"},
		{"TimeoutZero", [](SessionSettings &s) { s.timeout_ms = 0; }, "read time-out 0 ms"},
		{"Slot50", [](SessionSettings &s) { s.slot = 50; }, "slot 50 does not exist"},
		{"UnknownFormat", [](SessionSettings &s) { s.pixel_format = "Mono99"; },
		 "unknown pixel format"},
		{"PackedForCamsim", [](SessionSettings &s) { s.pixel_format = "Mono12p"; },
		 "packs its pixels"},
		{"FeaturesWithoutCamera",
		 [](SessionSettings &s) {
			 // Swaps the simulation for a device so that exactly one source remains; otherwise the
			 // source rule could refuse the row first.
			 s.simulate = false;
			 s.device = "/dev/null";
			 s.camera.features.push_back({"Gain", "1"});
		 },
		 "need a camera to control"},
	};
	for (const Row &r : rows) {
		SCOPED_TRACE(r.name);
		SessionSettings s = simulated(1);
		r.change(s);
		try {
			Session x(s);
			ADD_FAILURE() << "opened";
		} catch (const zqgev::Error &e) {
			EXPECT_EQ(e.code(), EINVAL) << e.what();
			EXPECT_NE(std::string(e.what()).find(r.says), std::string::npos) << e.what();
		}
	}
}

// A device node that cannot be opened fails before anything else is done
// (a camera would be left untouched); the notice tells nothing was joined.
TEST(Session, AMissingNodeFailsFirst)
{
	SessionSettings s;
	s.device = "/nonexistent/zqgev0";
	s.camera_ip = "10.0.0.2";
	s.host_ip = "10.0.0.1";
	s.width = 64;
	s.height = 8;
	std::vector<std::string> told;
	s.notice = [&](const std::string &t, bool) { told.push_back(t); };
	try {
		Session x(s);
		ADD_FAILURE() << "opened";
	} catch (const zqgev::Error &e) {
		// The system's own error comes through, not the EINVAL of refused settings.
		EXPECT_EQ(e.code(), ENOENT) << e.what();
	}
	EXPECT_TRUE(told.empty());
}

} // namespace
