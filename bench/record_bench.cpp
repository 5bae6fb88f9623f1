// Saving at stream rate, to tmpfs (/dev/shm): the recording writer with
// 1 MiB frames flat out and paced at 1000 fps (1 GB/s), beside plain
// write()s of the same frames to one file; and the threaded image writer
// (what grab --save-all uses) with 1 MiB Mono8 frames paced at 100 fps, as
// PNG, TIFF and raw.  Counters: frames dropped for the disk (must be 0),
// the rate reached.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "camsim/camsim.h"
#include "image_writer.h"
#include "zqgev/recording.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kSide = 1024; // 1 MiB of Mono8

std::string scratch()
{
	const char *base = fs::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
	std::string t = std::string(base) + "/zqgev-bench-XXXXXX";
	if (!::mkdtemp(t.data()))
		std::abort();
	return t;
}

// A few distinct camsim frames, so that the bytes are a camera's.
const std::vector<std::vector<uint8_t>> &frames()
{
	static std::vector<std::vector<uint8_t>> f = [] {
		camsim::StreamConfig c;
		c.width = kSide;
		c.height = kSide;
		camsim::Generator g(c);
		std::vector<std::vector<uint8_t>> v;
		for (uint64_t id = 1; id <= 8; id++)
			v.push_back(g.expected_read(id));
		return v;
	}();
	return f;
}

GevBlockInfo info_of(uint64_t id)
{
	GevBlockInfo i{};
	i.block_id = id;
	i.size_x = kSide;
	i.size_y = kSide;
	i.pixel_format = camsim::pixel::mono8;
	i.payload_type = 1;
	return i;
}

// fps 0: as fast as the queue takes them (waiting for room instead of
// dropping, to measure what the writer sustains); else paced, dropping
// what the queue cannot take, as a grab does.
void BM_record(benchmark::State &st, double fps, int count)
{
	const auto &fr = frames();
	uint64_t dropped = 0, bytes = 0;
	for (auto _ : st) {
		std::string dir = scratch();
		auto start = Clock::now();
		{
			zqgev::RecordingWriter w(dir + "/rec", {{0, "bench"}});
			for (int i = 0; i < count; i++) {
				if (fps > 0)
					std::this_thread::sleep_until(
						start + std::chrono::duration_cast<Clock::duration>(
								std::chrono::duration<double>(i / fps)));
				else
					while (w.stats().queued >= 64)
						std::this_thread::yield();
				w.push(0, zqgev::Outcome::ok, info_of(uint64_t(i + 1)), fr[i % fr.size()]);
			}
			w.close();
			dropped += w.stats().dropped;
			bytes += w.stats().bytes;
		}
		st.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
		fs::remove_all(dir);
	}
	st.SetBytesProcessed(static_cast<int64_t>(bytes));
	st.counters["dropped"] = static_cast<double>(dropped);
}

// The floor: the same frames written by plain write() calls to one file.
void BM_write_file(benchmark::State &st, int count)
{
	const auto &fr = frames();
	uint64_t bytes = 0;
	for (auto _ : st) {
		std::string dir = scratch();
		auto start = Clock::now();
		int fd = ::open((dir + "/frames").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
		for (int i = 0; i < count; i++) {
			const auto &f = fr[i % fr.size()];
			if (::write(fd, f.data(), f.size()) != ssize_t(f.size()))
				std::abort();
			bytes += f.size();
		}
		::close(fd);
		st.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
		fs::remove_all(dir);
	}
	st.SetBytesProcessed(static_cast<int64_t>(bytes));
}

// Frames handed to the image writer at `fps`, never waiting: what it
// drops is what a grab at that rate would lose for saving.
void BM_save(benchmark::State &st, zqgev::tools::ImageFormat format, double fps, int count)
{
	const auto &fr = frames();
	uint64_t dropped = 0, written = 0;
	double seconds = 0;
	for (auto _ : st) {
		std::string dir = scratch();
		auto start = Clock::now();
		{
			zqgev::tools::ImageWriter w;
			for (int i = 0; i < count; i++) {
				std::this_thread::sleep_until(
					start + std::chrono::duration_cast<Clock::duration>(
							std::chrono::duration<double>(i / fps)));
				w.push(dir + "/f" + std::to_string(i) + "." +
					       zqgev::tools::extension(format),
				       format, kSide, kSide, camsim::pixel::mono8, fr[i % fr.size()]);
			}
			w.close();
			dropped += w.stats().dropped + w.stats().failed;
			written += w.stats().written;
		}
		double t = std::chrono::duration<double>(Clock::now() - start).count();
		seconds += t;
		st.SetIterationTime(t);
		fs::remove_all(dir);
	}
	st.counters["dropped"] = static_cast<double>(dropped);
	st.counters["saved_fps"] = seconds > 0 ? double(written) / seconds : 0;
}

BENCHMARK_CAPTURE(BM_record, 1MiB/flat_out, 0.0, 512)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_record, 1MiB/paced_1000fps, 1000.0, 500)
	->UseManualTime()
	->Unit(benchmark::kMillisecond)
	->Iterations(2);
BENCHMARK_CAPTURE(BM_write_file, 1MiB, 512)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_save, png/1MiB/100fps, zqgev::tools::ImageFormat::png, 100.0, 100)
	->UseManualTime()
	->Unit(benchmark::kMillisecond)
	->Iterations(1);
BENCHMARK_CAPTURE(BM_save, tiff/1MiB/100fps, zqgev::tools::ImageFormat::tiff, 100.0, 100)
	->UseManualTime()
	->Unit(benchmark::kMillisecond)
	->Iterations(1);
BENCHMARK_CAPTURE(BM_save, raw/1MiB/100fps, zqgev::tools::ImageFormat::raw, 100.0, 100)
	->UseManualTime()
	->Unit(benchmark::kMillisecond)
	->Iterations(1);

} // namespace
