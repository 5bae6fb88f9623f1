/*
 * Saves frames to disk from a pool of worker threads, so that the caller pays for little more than
 * a copy. push() reserves room under the mutex, copies the bytes unlocked and queues a job; run()
 * takes jobs in order, writes them unlocked and hands buffers back for reuse. The limits on frames
 * and bytes, the counters and the closing flag share that one mutex. A failed write does not reach
 * the caller of push(): it is counted, and the first error text is kept in the statistics.
 */
#include "image_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <string>
#include <fstream>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#ifndef ZQGEV_CLI_SLIM
#include "png_writer.h"
#include "tiff_writer.h"
#endif
#include "zqgev/zqgev.h"

namespace zqgev::tools {

std::optional<ImageFormat> parse_image_format(std::string_view n)
{
	if (n == "png")
		return ImageFormat::png;
	if (n == "tiff" || n == "tif")
		return ImageFormat::tiff;
	if (n == "raw" || n == "bin")
		return ImageFormat::raw;
	return std::nullopt;
}

const char *image_format_name(ImageFormat f)
{
	switch (f) {
	case ImageFormat::png:
		return "png";
	case ImageFormat::tiff:
		return "tiff";
	case ImageFormat::raw:
		break;
	}
	return "raw";
}

const char *extension(ImageFormat f)
{
	// Raw frames get the suffix bin, although image_format_name() calls them raw.
	return f == ImageFormat::raw ? "bin" : image_format_name(f);
}

ImageFormat format_for(ImageFormat wanted, bool is_image, uint32_t pf)
{
	if (!is_image)
		return ImageFormat::raw;
#ifdef ZQGEV_CLI_SLIM
	// No libpng or libtiff in this build: raw bytes only.
	(void)wanted;
	(void)pf;
	return ImageFormat::raw;
#else
	// PNG falls back to TIFF and then to raw bytes; a TIFF request falls back straight to raw.
	if (wanted == ImageFormat::png && !png_supported(pf))
		return tiff_supported(pf) ? ImageFormat::tiff : ImageFormat::raw;
	if (wanted == ImageFormat::tiff && !tiff_supported(pf))
		return ImageFormat::raw;
	return wanted;
#endif
}

namespace {

void write_raw(const std::string &path, std::span<const uint8_t> data)
{
	int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
	if (fd < 0)
		throw Error("cannot create " + path + ": " + std::strerror(errno), errno);
	const uint8_t *p = data.data();
	size_t n = data.size();
	// write() may take only part: with 600 of 1000 bytes written, p moves on by 600 and n drops to
	// 400 for the next round.
	while (n) {
		ssize_t r = ::write(fd, p, n);
		if (r < 0 && errno == EINTR)
			continue;
		if (r <= 0) {
			// A return of 0 sets no errno, so EIO gives the error a code.
			int e = r < 0 ? errno : EIO;
			::close(fd);
			throw Error("writing " + path + " failed: " + std::strerror(e), e);
		}
		p += r;
		n -= static_cast<size_t>(r);
	}
	// Some file systems report a failed write only at close, so its result counts too.
	if (::close(fd) != 0)
		throw Error("writing " + path + " failed: " + std::strerror(errno), errno);
}

} // namespace

struct ImageWriter::Impl {
	struct Job {
		std::string path;
		ImageFormat format = ImageFormat::raw;
		uint32_t width = 0, height = 0, pixel_format = 0;
		std::vector<uint8_t> bytes;
	};
	Options o;
	mutable std::mutex m;
	std::condition_variable work, room;
	std::deque<Job> queue;
	std::vector<std::vector<uint8_t>> spare;
	// Bytes from the moment push() reserves them until their write is over, not just those waiting
	// in queue.
	uint64_t queued_bytes = 0;
	// Jobs outside queue that still take room: being copied in push() or being written in run().
	unsigned busy = 0;
	bool closing = false;
	ImageWriterStats stats;
	std::vector<std::thread> threads;

	bool full(size_t n) const
	{
		// One frame larger than the whole queue still goes when it is
		// empty: otherwise such frames could never be saved.
		if (queue.empty() && busy == 0)
			return false;
		// With the default 256 MiB, a 10 MiB frame is refused while 250 MiB are held.
		return queue.size() >= o.queue_frames || queued_bytes + n > o.queue_bytes;
	}

	void run()
	{
		std::unique_lock<std::mutex> l(m);
		for (;;) {
			work.wait(l, [&] { return !queue.empty() || closing; });
			// closing alone does not end a thread: it leaves only once the queue is empty.
			if (queue.empty())
				return;
			Job j = std::move(queue.front());
			queue.pop_front();
			busy++;
			l.unlock();
			std::string error;
			try {
				std::span<const uint8_t> d(j.bytes);
				switch (j.format) {
#ifdef ZQGEV_CLI_SLIM
				case ImageFormat::png:
				case ImageFormat::tiff:
					throw Error(std::string("cannot write ") + j.path + ": this build "
						    "saves raw frames only (no " +
						    (j.format == ImageFormat::png ? "PNG" : "TIFF") + ")",
						    ENOTSUP);
#else
				case ImageFormat::png:
					write_png(j.path, j.width, j.height, j.pixel_format, d);
					break;
				case ImageFormat::tiff:
					write_tiff(j.path, j.width, j.height, j.pixel_format, d);
					break;
#endif
				case ImageFormat::raw:
					write_raw(j.path, d);
					break;
				}
			} catch (const std::exception &e) {
				error = e.what();
			}
			l.lock();
			busy--;
			// Must come before the buffer moves to spare, as a moved-from vector no longer tells
			// its size.
			queued_bytes -= j.bytes.size();
			if (error.empty()) {
				stats.written++;
			} else {
				stats.failed++;
				if (stats.first_error.empty())
					stats.first_error = error;
			}
			stats.queued = queue.size() + busy;
			if (spare.size() < o.queue_frames)
				spare.push_back(std::move(j.bytes));
			room.notify_all();
		}
	}
};

ImageWriter::ImageWriter() : ImageWriter(Options{}) {}

ImageWriter::ImageWriter(Options o) : impl_(std::make_unique<Impl>())
{
	if (o.threads == 0)
		o.threads = 1;
	if (o.queue_frames == 0)
		o.queue_frames = 1;
	impl_->o = o;
	for (unsigned i = 0; i < o.threads; i++)
		impl_->threads.emplace_back([s = impl_.get()] { s->run(); });
}

ImageWriter::~ImageWriter() { close(); }

bool ImageWriter::push(std::string path, ImageFormat format, uint32_t width, uint32_t height,
		       uint32_t pixel_format, std::span<const uint8_t> data, bool wait)
{
	Impl &s = *impl_;
	Impl::Job j;
	{
		std::unique_lock<std::mutex> l(s.m);
		if (s.closing)
			return false;
		if (wait)
			s.room.wait(l, [&] { return !s.full(data.size()) || s.closing; });
		if (s.closing)
			return false;
		// Found full only with wait false, since the wait above ends on room or on closing.
		if (s.full(data.size())) {
			s.stats.dropped++;
			return false;
		}
		s.queued_bytes += data.size();
		s.busy++; // holds the room taken until the job is queued
		if (!s.spare.empty()) {
			j.bytes = std::move(s.spare.back());
			s.spare.pop_back();
		}
	}
	// Copied without the lock, so a large frame holds up neither the writers nor other callers; a
	// spare buffer's capacity is reused.
	j.bytes.assign(data.begin(), data.end());
	j.path = std::move(path);
	j.format = format;
	j.width = width;
	j.height = height;
	j.pixel_format = pixel_format;
	{
		std::lock_guard<std::mutex> l(s.m);
		s.busy--;
		s.queue.push_back(std::move(j));
		s.stats.queued = s.queue.size() + s.busy;
	}
	s.work.notify_one();
	return true;
}

ImageWriterStats ImageWriter::stats() const
{
	std::lock_guard<std::mutex> l(impl_->m);
	return impl_->stats;
}

void ImageWriter::close()
{
	{
		std::lock_guard<std::mutex> l(impl_->m);
		// Lets the destructor follow an explicit close() without joining the threads twice.
		if (impl_->closing)
			return;
		impl_->closing = true;
	}
	impl_->work.notify_all();
	impl_->room.notify_all();
	for (std::thread &t : impl_->threads)
		t.join();
}

std::string check_out_dir(const std::string &dir)
{
	std::error_code ec;
	std::filesystem::create_directories(dir, ec);
	if (ec)
		return "cannot create " + dir + ": " + ec.message();
	// The process id keeps two grabs on the same directory from sharing a probe file.
	std::filesystem::path probe =
		std::filesystem::path(dir) / (".zqgev-write-test-" + std::to_string(::getpid()));
	{
		std::ofstream f(probe);
		if (!f)
			return "cannot write frames to " + dir + ": " + std::strerror(errno);
	}
	std::filesystem::remove(probe, ec);
	return {};
}

} // namespace zqgev::tools
