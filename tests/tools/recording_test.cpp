// Recordings: written by the writer thread and read back byte for byte with
// every field of the index; the queue's bound and a failing disk drop
// frames and count them instead of stalling the grab; damaged recordings
// read as far as they are whole.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "camsim/camsim.h"
#include "zqgev/recording.h"

namespace {

namespace fs = std::filesystem;
using zqgev::Outcome;

class Scratch {
public:
	Scratch()
	{
		char t[] = "/tmp/zqgev-recording-XXXXXX";
		path_ = ::mkdtemp(t);
	}
	~Scratch() { fs::remove_all(path_); }
	std::string operator/(const char *name) const { return path_ + "/" + name; }

private:
	std::string path_;
};

// A frame as the module delivers it for block `id` of a camsim stream,
// and the block information that goes with it.
struct Sample {
	unsigned camera;
	Outcome outcome;
	GevBlockInfo info;
	std::vector<uint8_t> bytes;
};

Sample sample(unsigned camera, const camsim::StreamConfig &c, uint64_t id,
	      Outcome outcome = Outcome::ok)
{
	camsim::Generator g(c);
	Sample s{camera, outcome, {}, g.expected_read(id)};
	s.info.block_id = id;
	s.info.timestamp = 1000000 * id + camera;
	s.info.payload_type = camsim::payload_type_code(c.payload);
	if (c.payload == camsim::Payload::image || c.payload == camsim::Payload::image_chunk) {
		s.info.pixel_format = c.pixel_format;
		s.info.size_x = c.width;
		s.info.size_y = c.height;
		s.info.offset_x = 8;
		s.info.offset_y = 4;
		s.info.padding_x = c.padding_x;
		s.info.padding_y = c.padding_y;
	} else {
		s.info.size_x = 0xFFFFFFFFu;
		s.info.size_y = static_cast<uint32_t>(s.bytes.size());
	}
	if (c.payload == camsim::Payload::image_chunk) {
		s.info.chunk_length = static_cast<uint32_t>(s.bytes.size());
		s.info.chunk_layout_id = 0x1234;
	}
	s.info.missing_packets = outcome == Outcome::incomplete ? 3 : 0;
	s.info.lost_blocks_before = static_cast<uint32_t>(id % 3);
	s.info.requested_packets = 5;
	s.info.resent_packets = 4;
	s.info.bytes_received = static_cast<uint32_t>(s.bytes.size());
	return s;
}

std::vector<Sample> samples()
{
	camsim::StreamConfig mono;
	mono.width = 64;
	mono.height = 48;
	camsim::StreamConfig padded = mono;
	padded.pixel_format = camsim::pixel::mono16;
	padded.padding_x = 4;
	padded.padding_y = 16;
	camsim::StreamConfig chunk = mono;
	chunk.payload = camsim::Payload::image_chunk;
	camsim::StreamConfig raw;
	raw.payload = camsim::Payload::raw;
	raw.raw_size = 5000;
	std::vector<Sample> v;
	for (uint64_t id = 1; id <= 6; id++) {
		v.push_back(sample(0, mono, id, id == 3 ? Outcome::incomplete : Outcome::ok));
		v.push_back(sample(1, padded, id + 100));
		if (id % 2)
			v.push_back(sample(2, chunk, id));
		else
			v.push_back(sample(2, raw, id));
	}
	return v;
}

const std::vector<zqgev::RecordedCamera> kCameras = {
	{0, "10.0.0.2"}, {7, "left\tcamera"}, {49, "CAMSIM03"}};

void expect_same_info(const GevBlockInfo &a, const GevBlockInfo &b, uint64_t seq)
{
	SCOPED_TRACE("frame " + std::to_string(seq));
	EXPECT_EQ(a.block_id, b.block_id);
	EXPECT_EQ(a.timestamp, b.timestamp);
	EXPECT_EQ(a.pixel_format, b.pixel_format);
	EXPECT_EQ(a.size_x, b.size_x);
	EXPECT_EQ(a.size_y, b.size_y);
	EXPECT_EQ(a.offset_x, b.offset_x);
	EXPECT_EQ(a.offset_y, b.offset_y);
	EXPECT_EQ(a.padding_x, b.padding_x);
	EXPECT_EQ(a.padding_y, b.padding_y);
	EXPECT_EQ(a.payload_type, b.payload_type);
	EXPECT_EQ(a.missing_packets, b.missing_packets);
	EXPECT_EQ(a.lost_blocks_before, b.lost_blocks_before);
	EXPECT_EQ(a.chunk_length, b.chunk_length);
	EXPECT_EQ(a.chunk_layout_id, b.chunk_layout_id);
	EXPECT_EQ(a.requested_packets, b.requested_packets);
	EXPECT_EQ(a.resent_packets, b.resent_packets);
	EXPECT_EQ(a.bytes_received, b.bytes_received);
}

TEST(Recording, ReadsBackEveryFrameByteForByteWithItsIndex)
{
	Scratch tmp;
	std::vector<Sample> in = samples();
	{
		zqgev::RecordingWriter w(tmp / "rec", kCameras);
		for (const Sample &s : in)
			ASSERT_TRUE(w.push(s.camera, s.outcome, s.info, s.bytes));
		EXPECT_FALSE(w.push(0, Outcome::timeout, {}, {})) << "only delivered frames";
		EXPECT_FALSE(w.push(3, Outcome::ok, {}, {})) << "no such camera";
		w.close();
		zqgev::RecordingStats st = w.stats();
		EXPECT_EQ(st.frames, in.size());
		EXPECT_EQ(st.dropped, 0u);
		EXPECT_EQ(st.queued, 0u);
		EXPECT_EQ(st.frames_by_camera, (std::vector<uint64_t>{6, 6, 6}));
		EXPECT_FALSE(w.push(0, in[0].outcome, in[0].info, in[0].bytes)) << "closed";
		EXPECT_EQ(w.stats().dropped_by_camera[0], 1u);
	}
	zqgev::Recording r(tmp / "rec");
	EXPECT_TRUE(r.closed());
	EXPECT_EQ(r.damaged_entries(), 0u);
	ASSERT_EQ(r.cameras().size(), 3u);
	EXPECT_EQ(r.cameras()[1].slot, 7u);
	EXPECT_EQ(r.cameras()[1].name, "left camera") << "one line a camera";
	EXPECT_EQ(r.cameras()[2].name, "CAMSIM03");
	EXPECT_EQ(r.dropped_by_camera(), (std::vector<uint64_t>{0, 0, 0})) << "as closed";
	ASSERT_EQ(r.frames().size(), in.size());
	uint64_t prev_time = 0;
	for (size_t i = 0; i < in.size(); i++) {
		const zqgev::RecordedFrame &f = r.frames()[i];
		EXPECT_EQ(f.sequence, i);
		EXPECT_EQ(f.camera, in[i].camera);
		EXPECT_EQ(f.outcome, in[i].outcome);
		EXPECT_GE(f.host_time_ns, prev_time);
		prev_time = f.host_time_ns;
		expect_same_info(f.info, in[i].info, i);
		EXPECT_EQ(r.read(f), in[i].bytes) << "frame " << i;
	}
}

TEST(Recording, TakesOnlyANewOrEmptyDirectory)
{
	Scratch tmp;
	fs::create_directory(tmp / "empty");
	EXPECT_NO_THROW(zqgev::RecordingWriter(tmp / "empty", kCameras));
	EXPECT_THROW(zqgev::RecordingWriter(tmp / "empty", kCameras), zqgev::Error)
		<< "holds a recording now";
	EXPECT_THROW(zqgev::RecordingWriter(tmp / "no/such/parent", kCameras), zqgev::Error);
	EXPECT_THROW(zqgev::RecordingWriter(tmp / "nocam", {}), zqgev::Error);
	EXPECT_THROW(zqgev::Recording(tmp / "nothing"), zqgev::Error);
	fs::create_directory(tmp / "other");
	std::ofstream(tmp / "other" + "/index.dat") << "not an index at all, longer than a header"
						    << std::string(64, 'x');
	EXPECT_THROW(zqgev::Recording(tmp / "other"), zqgev::Error);
}

// What the queue cannot hold is dropped at once and counted for its camera;
// the frames around it are recorded.
TEST(Recording, AFrameTheQueueCannotHoldIsDroppedAndCounted)
{
	Scratch tmp;
	zqgev::RecordingWriter::Options o;
	o.queue_bytes = 10000;
	std::vector<uint8_t> small(4000, 1), big(20000, 2);
	{
		zqgev::RecordingWriter w(tmp / "rec", kCameras, o);
		GevBlockInfo info{};
		info.block_id = 1;
		EXPECT_TRUE(w.push(0, Outcome::ok, info, small));
		info.block_id = 2;
		EXPECT_FALSE(w.push(1, Outcome::ok, info, big));
		info.block_id = 3;
		EXPECT_TRUE(w.push(0, Outcome::ok, info, small));
		w.close();
		EXPECT_EQ(w.stats().dropped, 1u);
		EXPECT_EQ(w.stats().dropped_by_camera, (std::vector<uint64_t>{0, 1, 0}));
	}
	zqgev::Recording r(tmp / "rec");
	ASSERT_EQ(r.frames().size(), 2u);
	EXPECT_EQ(r.frames()[1].info.block_id, 3u);
	EXPECT_EQ(r.dropped_by_camera()[1], 1u);
}

// Frames pushed from other threads while close() runs: each one taken in is
// in the recording, each one refused is counted as dropped.
TEST(Recording, AFrameTakenInWhileClosingIsWrittenAndNoneGoesUncounted)
{
	for (int round = 0; round < 10; round++) {
		Scratch tmp;
		std::atomic<uint64_t> taken{0}, pushes{0};
		{
			zqgev::RecordingWriter w(tmp / "rec", kCameras);
			std::vector<uint8_t> frame(2 << 20, 3);
			std::atomic<bool> go{false};
			std::vector<std::thread> pushers;
			for (int t = 0; t < 3; t++)
				pushers.emplace_back([&, t] {
					GevBlockInfo info{};
					while (!go.load())
						std::this_thread::yield();
					for (int i = 0; i < 60; i++) {
						info.block_id = uint64_t(i + 1);
						pushes++;
						taken += w.push(unsigned(t), Outcome::ok, info, frame);
					}
				});
			go = true;
			std::this_thread::sleep_for(std::chrono::milliseconds(round));
			w.close();
			for (auto &p : pushers)
				p.join();
			EXPECT_EQ(w.stats().frames, taken.load());
			EXPECT_EQ(w.stats().frames + w.stats().dropped, pushes.load());
		}
		zqgev::Recording r(tmp / "rec");
		EXPECT_EQ(r.frames().size(), taken.load()) << "round " << round;
	}
}

// In a child: 1 MiB frames into a recording whose files may grow to 3 MiB;
// 0 when exactly 3 were written, the other 5 dropped, and close() named
// the data file.
int fill_past_the_file_size_limit(const std::string &dir)
{
	::signal(SIGXFSZ, SIG_IGN);
	rlimit lim{3 << 20, 3 << 20};
	::setrlimit(RLIMIT_FSIZE, &lim);
	zqgev::RecordingWriter w(dir, kCameras);
	std::vector<uint8_t> frame(1 << 20, 7);
	GevBlockInfo info{};
	int pushed = 0;
	for (int i = 0; i < 8; i++) {
		info.block_id = uint64_t(i + 1);
		pushed += w.push(0, Outcome::ok, info, frame);
		// One at a time, so that the count is exact.
		while (w.stats().queued)
			::usleep(1000);
	}
	zqgev::RecordingStats st = w.stats();
	bool threw = false;
	try {
		w.close();
	} catch (const zqgev::Error &e) {
		threw = std::string(e.what()).find("frames.dat") != std::string::npos;
	}
	std::fprintf(stderr, "frames %llu dropped %llu pushed %d threw %d error %s\n",
		     (unsigned long long)st.frames, (unsigned long long)st.dropped, pushed, threw,
		     st.error.c_str());
	return threw && st.frames == 3 && st.dropped == 5 && pushed >= 4 && !st.error.empty() ? 0 : 1;
}

// A disk that fills (here: the file size limit) ends the writing, not the
// grab: the frames after it are dropped and counted, close() says why, and
// what was written before reads back.
TEST(Recording, AFailingDiskDropsTheRestAndCloseSaysWhy)
{
	Scratch tmp;
	std::string dir = tmp / "rec";
	// The child is a fork of this process at this point; every thread of
	// the tests before has been joined.
	EXPECT_EXIT(std::exit(fill_past_the_file_size_limit(dir)), ::testing::ExitedWithCode(0), "");
	zqgev::Recording r(dir);
	EXPECT_EQ(r.frames().size(), 3u);
	EXPECT_EQ(r.damaged_entries(), 0u);
	EXPECT_EQ(r.dropped_by_camera()[0], 5u);
	for (const auto &f : r.frames())
		EXPECT_EQ(r.read(f), std::vector<uint8_t>(1 << 20, 7));
}

// A writer killed mid-entry: the whole entries read, the cut one is
// counted, and without the summary the recording reads as not closed.
TEST(Recording, ADamagedIndexReadsAsFarAsItIsWhole)
{
	Scratch tmp;
	std::vector<Sample> in = samples();
	{
		zqgev::RecordingWriter w(tmp / "rec", kCameras);
		for (const Sample &s : in)
			w.push(s.camera, s.outcome, s.info, s.bytes);
	}
	fs::remove(tmp / "rec" + "/summary.txt");
	auto index = tmp / "rec" + "/index.dat";
	fs::resize_file(index, fs::file_size(index) - 10);
	zqgev::Recording r(tmp / "rec");
	EXPECT_FALSE(r.closed());
	EXPECT_EQ(r.damaged_entries(), 1u);
	ASSERT_EQ(r.frames().size(), in.size() - 1);
	EXPECT_EQ(r.read(r.frames().back()), in[in.size() - 2].bytes);
	// Data cut short: the entries past its end are left out.
	auto data = tmp / "rec" + "/frames.dat";
	fs::resize_file(data, r.frames()[4].offset + 1);
	zqgev::Recording cut(tmp / "rec");
	EXPECT_EQ(cut.frames().size(), 4u);
	EXPECT_EQ(cut.damaged_entries(), 1u + (in.size() - 1 - 4));
}

} // namespace
