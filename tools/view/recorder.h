// Recordings started and stopped from the page: each start a new directory
// under the one the command line named, written by a RecordingWriter (its
// bounded queue: the grab never waits for the disk).
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "server.h"
#include "zqgev/recording.h"

namespace zqgev::view {

class DirRecorder : public Recorder {
public:
	// `root`: where the recordings go, made when missing (its parent must
	// exist); throws zqgev::Error when it cannot be made.
	DirRecorder(std::string root, std::vector<RecordedCamera> cameras,
		    RecordingWriter::Options options = {});
	~DirRecorder() override; // stops a running recording

	// Makes root/recording-N (the first N free) and records to it.
	void start() override;
	void stop() override;
	Status status() const override;

	// From camera i's grab thread, every frame; records it while a
	// recording runs.  Never waits for the disk, nor for start or stop
	// beyond taking a pointer.
	void push(unsigned camera, Outcome outcome, const GevBlockInfo &info,
		  std::span<const uint8_t> bytes);

	const std::string &root() const { return root_; }

private:
	std::string root_;
	std::vector<RecordedCamera> cameras_;
	RecordingWriter::Options options_;
	std::atomic<bool> on_{false}; // the grab's fast test
	mutable std::mutex m_; // writer_, last_
	std::shared_ptr<RecordingWriter> writer_;
	Status last_; // of the recording that ended last
};

} // namespace zqgev::view
