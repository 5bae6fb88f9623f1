// Saving single frames as files from threads of their own: the grab hands a
// frame over and goes on; a frame that finds the queue full is dropped and
// counted (or, for a caller that must not drop, waited for).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zqgev::tools {

enum class ImageFormat { png, tiff, raw };
std::optional<ImageFormat> parse_image_format(std::string_view name);
const char *image_format_name(ImageFormat f);

// The format a frame is saved in when `wanted` is asked for: `wanted` when
// it can hold the frame's pixel format, else raw bytes (non-image blocks,
// formats neither writer takes).  The file name extension goes with it.
ImageFormat format_for(ImageFormat wanted, bool is_image, uint32_t pixel_format);
const char *extension(ImageFormat f); // "png", "tiff", "bin"

struct ImageWriterStats {
	uint64_t written = 0;
	uint64_t dropped = 0; // the queue was full
	uint64_t failed = 0; // a write failed
	uint64_t queued = 0;
	std::string first_error;
};

class ImageWriter {
public:
	struct Options {
		unsigned threads = 4;
		uint64_t queue_bytes = 256ull << 20;
		uint32_t queue_frames = 256;
	};
	ImageWriter();
	explicit ImageWriter(Options o);
	~ImageWriter(); // close()
	ImageWriter(const ImageWriter &) = delete;
	ImageWriter &operator=(const ImageWriter &) = delete;

	// Queues one frame (copied) for `path` in `format` (raw: the bytes as
	// they are).  wait false: false at once when the queue is full (counted
	// as dropped); true: waits for room.
	bool push(std::string path, ImageFormat format, uint32_t width, uint32_t height,
		  uint32_t pixel_format, std::span<const uint8_t> data, bool wait = false);
	ImageWriterStats stats() const;
	// Writes what is queued and ends the threads.
	void close();

private:
	struct Impl;
	std::unique_ptr<Impl> impl_;
};

// Frames go to dir: made if missing, and written to once, so that a grab
// whose frames cannot be saved does not start.  Empty when it can take
// them, else why not.
std::string check_out_dir(const std::string &dir);

} // namespace zqgev::tools
