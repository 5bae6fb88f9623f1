/*
 * Turns start and stop requests into numbered recording directories and passes the grab threads'
 * frames to the writer of the running one. start makes the writer, push borrows a shared reference
 * to it for one frame, and stop takes it away, waits for the borrowers and closes it. on_ and
 * writer_ change together under m_, and last_ keeps the final numbers for status to report
 * afterwards.
 */
#include "recorder.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>

namespace zqgev::view {

DirRecorder::DirRecorder(std::string root, std::vector<RecordedCamera> cameras,
			 RecordingWriter::Options options)
	: root_(std::move(root)), cameras_(std::move(cameras)), options_(options)
{
	std::error_code ec;
	std::filesystem::create_directories(root_, ec);
	if (ec || !std::filesystem::is_directory(root_, ec))
		throw Error("cannot make the recordings' directory " + root_ +
				    (ec ? ": " + ec.message() : ": not a directory"),
			    ec ? ec.value() : ENOTDIR);
}

DirRecorder::~DirRecorder()
{
	try {
		stop();
	} catch (...) {
	}
}

void DirRecorder::start()
{
	std::lock_guard<std::mutex> l(m_);
	if (writer_)
		throw Error("a recording is running already, to " + writer_->dir(), EBUSY);
	// mkdir decides which number is ours, also against another process
	// recording into the same directory.
	std::string dir;
	for (unsigned n = 1;; n++) {
		dir = root_ + "/recording-" + std::to_string(n);
		if (::mkdir(dir.c_str(), 0777) == 0)
			break;
		// A taken number moves on to the next, up to 100000: with recording-1 and recording-2
		// present, the third try makes recording-3.
		if (errno != EEXIST || n == 100000)
			throw Error("cannot make " + dir + ": " + std::strerror(errno), errno);
	}
	writer_ = std::make_shared<RecordingWriter>(dir, cameras_, options_);
	last_ = Status{};
	last_.recording = true;
	last_.where = dir;
	on_.store(true, std::memory_order_release);
}

void DirRecorder::stop()
{
	std::shared_ptr<RecordingWriter> w;
	{
		std::lock_guard<std::mutex> l(m_);
		on_.store(false, std::memory_order_release);
		// From here push finds no writer, so the use count can only fall and the wait below ends.
		w = std::move(writer_);
	}
	if (!w)
		return;
	// A grab thread may still hold it for the frame it is pushing: that
	// frame goes in before the writer closes.
	while (w.use_count() > 1)
		std::this_thread::yield();
	std::string error;
	try {
		w->close();
	} catch (const Error &e) {
		error = e.what();
	}
	const RecordingStats st = w->stats();
	std::lock_guard<std::mutex> l(m_);
	last_.recording = false;
	last_.where = w->dir();
	last_.frames = st.frames;
	last_.bytes = st.bytes;
	last_.dropped = st.dropped;
	// A failure of the close itself goes before one the writer had noted.
	last_.error = !error.empty() ? error : st.error;
}

Recorder::Status DirRecorder::status() const
{
	std::lock_guard<std::mutex> l(m_);
	// While stop is closing the writer this gives last_, which still says recording until the
	// final numbers are in.
	if (!writer_)
		return last_;
	const RecordingStats st = writer_->stats();
	Status s;
	s.recording = true;
	s.where = writer_->dir();
	s.frames = st.frames;
	s.bytes = st.bytes;
	s.dropped = st.dropped;
	s.error = st.error;
	return s;
}

void DirRecorder::push(unsigned camera, Outcome outcome, const GevBlockInfo &info,
		       std::span<const uint8_t> bytes)
{
	if (!on_.load(std::memory_order_acquire))
		return;
	std::shared_ptr<RecordingWriter> w;
	{
		std::lock_guard<std::mutex> l(m_);
		w = writer_;
	}
	if (w)
		w->push(camera, outcome, info, bytes);
}

} // namespace zqgev::view
