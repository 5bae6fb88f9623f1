// Recordings: every frame of one or more cameras, its bytes as the module
// delivered them, and an index with each frame's block information.  The
// layout on disk is in docs/recording.md.
//
// RecordingWriter takes frames from the grab and writes them from a thread
// of its own behind a bounded queue: push() copies the frame and returns,
// and a frame that finds the queue full is dropped and counted ("dropped for
// the disk"), never waited for.  Recording reads a recording back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "zqgev/zqgev.h"

namespace zqgev {

// One camera of a recording: its number in the index (its place in the
// list), the module slot it was grabbed on, and a name for people (its
// address, serial or the name given on the command line).
struct RecordedCamera {
	unsigned slot = 0;
	std::string name;
};

// One frame of a recording, as its index holds it.
struct RecordedFrame {
	uint64_t sequence = 0; // place in the recording, all cameras, from 0
	uint16_t camera = 0; // index into Recording::cameras()
	Outcome outcome = Outcome::ok; // ok or incomplete
	uint64_t offset = 0; // of its bytes in the data file
	uint64_t size = 0; // bytes stored
	uint64_t host_time_ns = 0; // CLOCK_REALTIME when the frame was pushed
	GevBlockInfo info{}; // block id, camera timestamp, geometry, ...

	bool is_image() const { return info.size_x != 0xFFFFFFFFu; }
};

// The file names inside a recording's directory.
constexpr const char *kRecordingData = "frames.dat";
constexpr const char *kRecordingIndex = "index.dat";
constexpr const char *kRecordingCameras = "cameras.tsv";
constexpr const char *kRecordingSummary = "summary.txt";
constexpr uint32_t kRecordingVersion = 1;
constexpr uint32_t kRecordingHeaderBytes = 64;
constexpr uint32_t kRecordingEntryBytes = 128;

struct RecordingStats {
	uint64_t frames = 0; // written to disk
	uint64_t bytes = 0; // frame bytes written
	uint64_t dropped = 0; // dropped for the disk (queue full or disk failed)
	uint64_t queued = 0; // in the queue now
	std::vector<uint64_t> frames_by_camera, dropped_by_camera;
	std::string error; // the first write failure; empty while none
};

class RecordingWriter {
public:
	struct Options {
		// Frame bytes the queue holds at most; a frame that would take
		// it past this is dropped.  The writer's memory is about this.
		uint64_t queue_bytes = 256ull << 20;
		// Frames the queue holds at most.
		uint32_t queue_frames = 1024;
	};
	// Creates `dir` (its parent must exist) or takes an empty one, writes
	// the camera list and starts the writer thread.  Throws Error when the
	// directory cannot be made, is not empty, or a file cannot be created.
	RecordingWriter(const std::string &dir, std::vector<RecordedCamera> cameras,
			Options options);
	RecordingWriter(const std::string &dir, std::vector<RecordedCamera> cameras);
	~RecordingWriter(); // close(), errors swallowed
	RecordingWriter(const RecordingWriter &) = delete;
	RecordingWriter &operator=(const RecordingWriter &) = delete;

	// Queues one frame of camera `camera` (an index into the camera list):
	// its block information and its delivered bytes, copied.  Never waits
	// for the disk.  False when it was dropped: the queue is full, the
	// disk failed, or the writer is closed.  Only ok and incomplete frames
	// are recorded; others are refused (false, not counted as dropped).
	bool push(unsigned camera, Outcome outcome, const GevBlockInfo &info,
		  std::span<const uint8_t> data);
	bool push(unsigned camera, const FrameInfo &frame, std::span<const uint8_t> data)
	{
		return push(camera, frame.outcome, frame.info, data.first(frame.size));
	}

	RecordingStats stats() const;
	// Writes what is queued, the summary, and ends the thread; the
	// statistics then are final.  Throws Error when a write failed (at any
	// time); a second call does nothing.
	void close();
	const std::string &dir() const;

private:
	struct Impl;
	std::unique_ptr<Impl> impl_;
};

// A recording read back.  The index is read whole when it is opened; a
// last entry cut short (the writer was killed while writing it) is left
// out and counted, as is an entry whose bytes lie past the data file's end.
class Recording {
public:
	// Throws Error when `dir` holds no recording, or one of another
	// version.
	explicit Recording(const std::string &dir);
	~Recording();
	Recording(Recording &&) noexcept;
	Recording &operator=(Recording &&) noexcept;

	const std::vector<RecordedCamera> &cameras() const { return cameras_; }
	const std::vector<RecordedFrame> &frames() const { return frames_; }
	// Entries left out: cut short, or pointing past the data.
	uint64_t damaged_entries() const { return damaged_; }
	// The writer's closing summary; false when the recording was not
	// closed (the process died): the frames are still all there.
	bool closed() const { return closed_; }
	// Frames the writer dropped for the disk, by camera (from the summary;
	// empty when not closed).
	const std::vector<uint64_t> &dropped_by_camera() const { return dropped_; }

	// The frame's bytes.  Throws Error when they cannot be read.
	std::vector<uint8_t> read(const RecordedFrame &f) const;
	void read(const RecordedFrame &f, std::vector<uint8_t> &out) const;

private:
	std::string dir_;
	int data_fd_ = -1;
	std::vector<RecordedCamera> cameras_;
	std::vector<RecordedFrame> frames_;
	std::vector<uint64_t> dropped_;
	uint64_t damaged_ = 0;
	bool closed_ = false;
};

} // namespace zqgev
