// The live view's pictures: a frame converted to 8-bit grey or RGB at a
// reduced size, encoded as JPEG, and the slot through which the grab hands
// its latest frame over without ever waiting.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <vector>

namespace zqgev::view {

// What a frame's bytes are (as a read delivers them: no line padding).
struct Geometry {
	uint32_t width = 0, height = 0;
	uint32_t pixel_format = 0;
};

struct Picture {
	uint32_t width = 0, height = 0;
	unsigned channels = 0; // 1 grey, 3 RGB
	std::vector<uint8_t> pixels;
};

// True for the pixel formats convert() takes.
bool can_convert(uint32_t pixel_format);

// Converts `bytes` into `out`, shrunk by the smallest whole factor k that
// fits it into max_width x max_height (0: no bound): each output pixel is
// the mean of the 2 x 2 source pixels at the middle of the k x k cell it
// stands for (all of it at k = 2).  Mono formats of more than 8 bits keep
// their top 8 bits; Bayer mosaics are demosaiced by averaging each colour's
// samples over a whole 2 x 2 mosaic cell (the pixel's own at full size).
// Returns empty, or why the frame cannot be shown (a format without a
// converter, fewer bytes than the geometry needs).
std::string convert(const Geometry &g, std::span<const uint8_t> bytes, uint32_t max_width,
		    uint32_t max_height, Picture &out);

// JPEG of a picture (quality 1..100); throws std::runtime_error when
// libjpeg-turbo fails.
std::vector<uint8_t> encode_jpeg(const Picture &p, int quality);

// The same, keeping the compressor and its output buffer from one picture
// to the next: a preview is made several times a second.  One thread at a
// time.
class JpegEncoder {
public:
	JpegEncoder() = default;
	~JpegEncoder();
	JpegEncoder(const JpegEncoder &) = delete;
	JpegEncoder &operator=(const JpegEncoder &) = delete;
	// Into `out` (its memory kept); throws as encode_jpeg.
	void encode(const Picture &p, int quality, std::vector<uint8_t> &out);

private:
	void *handle_ = nullptr; // tjhandle
	unsigned char *buffer_ = nullptr; // tjAlloc'd, buffer_size_ bytes
	unsigned long buffer_size_ = 0;
};

// The latest frame of one camera, for the preview.  The grab offers every
// frame; the offer copies it only when a viewer has asked for one and the
// slot is not being read at that moment (a try-lock), so the grab never
// waits and a slow viewer drops previews, never frames.
class PreviewSlot {
public:
	using Clock = std::chrono::steady_clock;

	// The grab, on every frame.  True when the frame was taken.
	bool offer(const Geometry &g, uint64_t block_id, std::span<const uint8_t> bytes);
	// The grab has ended: waiting viewers stop waiting.
	void close();

	struct Encoded {
		std::vector<uint8_t> jpeg;
		uint64_t block_id = 0;
		uint64_t sequence = 0; // frames taken so far, 1 for the first
		Geometry geometry;
		uint32_t width = 0, height = 0; // of the JPEG
	};
	enum class Result { ok, no_frame, cannot_convert };
	// A viewer: waits until the last frame taken is min_age old, asks for
	// a newer one and waits up to `wait` for it, then encodes the latest
	// frame there is.  no_frame when none came at all; cannot_convert with
	// the reason in `why`.  A closed slot answers at once.
	Result take(uint32_t max_width, uint32_t max_height, int quality,
		    Clock::duration min_age, Clock::duration wait, Encoded &out,
		    std::string &why);
	uint64_t taken() const { return taken_.load(std::memory_order_relaxed); }

private:
	std::atomic<bool> wanted_{true};
	std::atomic<uint64_t> taken_{0};
	std::mutex m_;
	std::condition_variable cv_;
	bool closed_ = false;
	Geometry geometry_;
	uint64_t block_id_ = 0, sequence_ = 0;
	Clock::time_point at_{};
	std::vector<uint8_t> bytes_;
	// The last JPEG made, given again to viewers that ask for the same.
	Encoded cached_;
	uint32_t cached_max_w_ = 0, cached_max_h_ = 0;
	int cached_quality_ = 0;
	Picture picture_;
	JpegEncoder encoder_;
};

} // namespace zqgev::view
