// Frames to preview pictures and JPEG, and the grab's hand-over slot.
#include "preview.h"

#include <turbojpeg.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "zqgev/zqgev.h"

namespace zqgev::view {

namespace {

enum class Kind { mono, bayer, rgb, bgr, rgba, bgra };
enum class Pack {
	u8, // one byte a sample
	u16, // a little-endian 16-bit word a sample, `bits` of it used
	p12, // Mono12Packed: two pixels in three bytes, high bits first
	p12_lsb, // Mono12p: two pixels in three bytes, least significant first
	p10, // Mono10Packed: as p12, with 10 bits
	p10_lsb, // Mono10p: four pixels in five bytes, least significant first
};

struct Format {
	uint32_t code;
	Kind kind;
	Pack pack;
	unsigned bits;
	// Bayer: the colour (0 R, 1 G, 2 B) of the top left 2 x 2 cell, row
	// by row.
	uint8_t cell[4];
};

constexpr Format formats[] = {
	{0x01080001, Kind::mono, Pack::u8, 8, {}}, // Mono8
	{0x01100003, Kind::mono, Pack::u16, 10, {}}, // Mono10
	{0x01100005, Kind::mono, Pack::u16, 12, {}}, // Mono12
	{0x01100025, Kind::mono, Pack::u16, 14, {}}, // Mono14
	{0x01100007, Kind::mono, Pack::u16, 16, {}}, // Mono16
	{0x010C0004, Kind::mono, Pack::p10, 10, {}}, // Mono10Packed
	{0x010C0006, Kind::mono, Pack::p12, 12, {}}, // Mono12Packed
	{0x010A0046, Kind::mono, Pack::p10_lsb, 10, {}}, // Mono10p
	{0x010C0047, Kind::mono, Pack::p12_lsb, 12, {}}, // Mono12p
	{0x01080008, Kind::bayer, Pack::u8, 8, {1, 0, 2, 1}}, // BayerGR8
	{0x01080009, Kind::bayer, Pack::u8, 8, {0, 1, 1, 2}}, // BayerRG8
	{0x0108000A, Kind::bayer, Pack::u8, 8, {1, 2, 0, 1}}, // BayerGB8
	{0x0108000B, Kind::bayer, Pack::u8, 8, {2, 1, 1, 0}}, // BayerBG8
	{0x0110000C, Kind::bayer, Pack::u16, 10, {1, 0, 2, 1}}, // BayerGR10
	{0x0110000D, Kind::bayer, Pack::u16, 10, {0, 1, 1, 2}}, // BayerRG10
	{0x0110000E, Kind::bayer, Pack::u16, 10, {1, 2, 0, 1}}, // BayerGB10
	{0x0110000F, Kind::bayer, Pack::u16, 10, {2, 1, 1, 0}}, // BayerBG10
	{0x01100010, Kind::bayer, Pack::u16, 12, {1, 0, 2, 1}}, // BayerGR12
	{0x01100011, Kind::bayer, Pack::u16, 12, {0, 1, 1, 2}}, // BayerRG12
	{0x01100012, Kind::bayer, Pack::u16, 12, {1, 2, 0, 1}}, // BayerGB12
	{0x01100013, Kind::bayer, Pack::u16, 12, {2, 1, 1, 0}}, // BayerBG12
	{0x0110002E, Kind::bayer, Pack::u16, 16, {1, 0, 2, 1}}, // BayerGR16
	{0x0110002F, Kind::bayer, Pack::u16, 16, {0, 1, 1, 2}}, // BayerRG16
	{0x01100030, Kind::bayer, Pack::u16, 16, {1, 2, 0, 1}}, // BayerGB16
	{0x01100031, Kind::bayer, Pack::u16, 16, {2, 1, 1, 0}}, // BayerBG16
	{0x02180014, Kind::rgb, Pack::u8, 8, {}}, // RGB8
	{0x02180015, Kind::bgr, Pack::u8, 8, {}}, // BGR8
	{0x02200016, Kind::rgba, Pack::u8, 8, {}}, // RGBa8
	{0x02200017, Kind::bgra, Pack::u8, 8, {}}, // BGRa8
};

const Format *find(uint32_t code)
{
	for (const Format &f : formats)
		if (f.code == code)
			return &f;
	return nullptr;
}

unsigned samples_per_pixel(Kind k)
{
	switch (k) {
	case Kind::rgb:
	case Kind::bgr:
		return 3;
	case Kind::rgba:
	case Kind::bgra:
		return 4;
	default:
		return 1;
	}
}

// Bytes of an image of n pixels (packed formats are packed across lines).
uint64_t image_bytes(const Format &f, uint64_t n)
{
	switch (f.pack) {
	case Pack::u8:
		return n * samples_per_pixel(f.kind);
	case Pack::u16:
		return n * 2;
	case Pack::p12:
	case Pack::p12_lsb:
	case Pack::p10:
		return (n * 3 + 1) / 2;
	case Pack::p10_lsb:
		return (n * 5 + 3) / 4;
	}
	return 0;
}

uint8_t top8(unsigned v, unsigned bits)
{
	v >>= bits - 8;
	return static_cast<uint8_t>(v > 255 ? 255 : v);
}

// One line of pixels as 8-bit samples: 1 a pixel for mono and Bayer, R G B
// for the colour formats.
void unpack_line(const Format &f, const uint8_t *image, uint32_t width, uint32_t y,
		 uint8_t *out)
{
	const uint64_t first = uint64_t(y) * width;
	switch (f.pack) {
	case Pack::u8: {
		const unsigned spp = samples_per_pixel(f.kind);
		const uint8_t *s = image + first * spp;
		if (f.kind == Kind::mono || f.kind == Kind::bayer || f.kind == Kind::rgb) {
			std::memcpy(out, s, size_t(width) * spp);
			return;
		}
		const bool swap = f.kind == Kind::bgr || f.kind == Kind::bgra;
		for (uint32_t x = 0; x < width; x++, s += spp, out += 3) {
			out[0] = s[swap ? 2 : 0];
			out[1] = s[1];
			out[2] = s[swap ? 0 : 2];
		}
		return;
	}
	case Pack::u16: {
		const uint8_t *s = image + first * 2;
		for (uint32_t x = 0; x < width; x++, s += 2)
			out[x] = top8(s[0] | unsigned(s[1]) << 8, f.bits);
		return;
	}
	default:
		break;
	}
	for (uint32_t x = 0; x < width; x++) {
		const uint64_t i = first + x;
		unsigned v = 0;
		if (f.pack == Pack::p10_lsb) {
			const uint8_t *g = image + (i / 4) * 5;
			const unsigned bit = unsigned(i % 4) * 10;
			v = (g[bit / 8] | unsigned(g[bit / 8 + 1]) << 8) >> (bit % 8) & 0x3FF;
		} else {
			const uint8_t *g = image + (i / 2) * 3;
			const bool second = i % 2;
			if (f.pack == Pack::p12_lsb)
				v = second ? (g[1] >> 4 | unsigned(g[2]) << 4)
					   : (g[0] | unsigned(g[1] & 0x0F) << 8);
			else if (f.pack == Pack::p12)
				v = second ? (unsigned(g[2]) << 4 | g[1] >> 4)
					   : (unsigned(g[0]) << 4 | (g[1] & 0x0F));
			else // p10: the high 8 bits in bytes 0 and 2, 2 low bits each in byte 1
				v = second ? (unsigned(g[2]) << 2 | (g[1] >> 4 & 3))
					   : (unsigned(g[0]) << 2 | (g[1] & 3));
		}
		out[x] = top8(v, f.bits);
	}
}

// The first of the two source columns (or rows) output index o averages:
// at factor 1 a Bayer pixel's own 2 x 2 cell, at larger factors the two
// at the middle of its k x k cell (a whole Bayer cell), clamped to the
// image.
uint32_t first_of_pair(uint32_t o, uint32_t k, uint32_t size, bool bayer)
{
	uint32_t v = k == 1 ? o : o * k + (k - 2) / 2;
	if (bayer)
		v &= ~1u;
	if (v + 1 >= size)
		v = size >= 2 ? size - 2 : 0;
	return v;
}

} // namespace

bool can_convert(uint32_t pixel_format) { return find(pixel_format) != nullptr; }

std::string convert(const Geometry &g, std::span<const uint8_t> bytes, uint32_t max_width,
		    uint32_t max_height, Picture &out)
{
	const Format *f = find(g.pixel_format);
	if (!f)
		return "no preview for pixel format " + pixel_format_name(g.pixel_format);
	if (!g.width || !g.height || g.width == 0xFFFFFFFFu)
		return "the frame is not an image";
	const uint64_t need = image_bytes(*f, uint64_t(g.width) * g.height);
	if (bytes.size() < need)
		return "the frame holds " + std::to_string(bytes.size()) + " bytes where " +
		       std::to_string(g.width) + " x " + std::to_string(g.height) + " " +
		       pixel_format_name(g.pixel_format) + " needs " + std::to_string(need);
	uint32_t k = 1;
	if (max_width && g.width > max_width)
		k = std::max(k, (g.width + max_width - 1) / max_width);
	if (max_height && g.height > max_height)
		k = std::max(k, (g.height + max_height - 1) / max_height);
	const bool bayer = f->kind == Kind::bayer;
	out.width = std::max(1u, g.width / k);
	out.height = std::max(1u, g.height / k);
	out.channels = f->kind == Kind::mono ? 1 : 3;
	const unsigned ch = out.channels;
	out.pixels.resize(size_t(out.width) * out.height * ch);

	const unsigned line_samples = f->kind == Kind::mono || bayer ? 1 : 3;
	if (k == 1 && !bayer) {
		for (uint32_t y = 0; y < out.height; y++)
			unpack_line(*f, bytes.data(), g.width, y,
				    out.pixels.data() + size_t(y) * out.width * ch);
		return {};
	}
	// Each output pixel is the mean of 2 x 2 source pixels (by colour for
	// Bayer): the middle of the cell it stands for.  Cheaper than the whole
	// cell, which a preview at a few pictures a second need not pay for.
	std::vector<uint8_t> rows(size_t(g.width) * line_samples * 2);
	uint8_t *row[2] = {rows.data(), rows.data() + size_t(g.width) * line_samples};
	std::vector<uint32_t> xs(out.width);
	for (uint32_t ox = 0; ox < out.width; ox++)
		xs[ox] = first_of_pair(ox, k, g.width, bayer);
	const uint32_t right = g.width > 1 ? 1 : 0;
	const bool direct = f->pack == Pack::u8 && (f->kind == Kind::mono || f->kind == Kind::bayer ||
						     f->kind == Kind::rgb);
	for (uint32_t oy = 0; oy < out.height; oy++) {
		const uint32_t y0 = first_of_pair(oy, k, g.height, bayer);
		const uint32_t y1 = g.height > 1 ? y0 + 1 : y0;
		const uint8_t *r0, *r1;
		if (direct) { // the frame's own lines: nothing to unpack
			r0 = bytes.data() + size_t(y0) * g.width * line_samples;
			r1 = bytes.data() + size_t(y1) * g.width * line_samples;
		} else {
			unpack_line(*f, bytes.data(), g.width, y0, row[0]);
			unpack_line(*f, bytes.data(), g.width, y1, row[1]);
			r0 = row[0];
			r1 = row[1];
		}
		uint8_t *o = out.pixels.data() + size_t(oy) * out.width * ch;
		if (ch == 1 && !bayer) {
			for (uint32_t ox = 0; ox < out.width; ox++) {
				const uint32_t x0 = xs[ox], x1 = x0 + right;
				o[ox] = uint8_t((r0[x0] + r0[x1] + r1[x0] + r1[x1] + 2) / 4);
			}
			continue;
		}
		for (uint32_t ox = 0; ox < out.width; ox++, o += ch) {
			const uint32_t x0 = xs[ox], x1 = x0 + right;
			if (bayer) {
				unsigned sum[3] = {}, n[3] = {};
				for (unsigned r = 0; r < 2; r++) {
					const uint8_t *cell = f->cell + ((r ? y1 : y0) & 1) * 2;
					for (uint32_t x : {x0, x1}) {
						sum[cell[x & 1]] += (r ? r1 : r0)[x];
						n[cell[x & 1]]++;
					}
				}
				for (unsigned c = 0; c < 3; c++)
					o[c] = n[c] ? uint8_t((sum[c] + n[c] / 2) / n[c]) : 0;
				continue;
			}
			for (unsigned c = 0; c < ch; c++) {
				const size_t a0 = size_t(x0) * ch + c, a1 = size_t(x1) * ch + c;
				o[c] = uint8_t((r0[a0] + r0[a1] + r1[a0] + r1[a1] + 2) / 4);
			}
		}
	}
	return {};
}

std::vector<uint8_t> encode_jpeg(const Picture &p, int quality)
{
	JpegEncoder e;
	std::vector<uint8_t> v;
	e.encode(p, quality, v);
	return v;
}

JpegEncoder::~JpegEncoder()
{
	if (buffer_)
		tjFree(buffer_);
	if (handle_)
		tjDestroy(handle_);
}

void JpegEncoder::encode(const Picture &p, int quality, std::vector<uint8_t> &out)
{
	if (!handle_ && !(handle_ = tjInitCompress()))
		throw std::runtime_error("libjpeg-turbo: cannot make a compressor");
	const bool grey = p.channels == 1;
	const int subsamp = grey ? TJSAMP_GRAY : TJSAMP_420;
	// The worst case of this size, so that the library never reallocates.
	const unsigned long need = tjBufSize(int(p.width), int(p.height), subsamp);
	if (need == static_cast<unsigned long>(-1))
		throw std::runtime_error("libjpeg-turbo: " + std::string(tjGetErrorStr2(handle_)));
	if (need > buffer_size_) {
		if (buffer_)
			tjFree(buffer_);
		buffer_ = tjAlloc(int(need));
		buffer_size_ = buffer_ ? need : 0;
		if (!buffer_)
			throw std::runtime_error("libjpeg-turbo: no memory for the picture");
	}
	unsigned char *jpeg = buffer_;
	unsigned long size = buffer_size_;
	if (tjCompress2(handle_, p.pixels.data(), int(p.width), 0, int(p.height),
			grey ? TJPF_GRAY : TJPF_RGB, &jpeg, &size, subsamp, std::clamp(quality, 1, 100),
			TJFLAG_FASTDCT | TJFLAG_NOREALLOC) != 0)
		throw std::runtime_error("libjpeg-turbo: " + std::string(tjGetErrorStr2(handle_)));
	out.assign(jpeg, jpeg + size);
}

bool PreviewSlot::offer(const Geometry &g, uint64_t block_id, std::span<const uint8_t> bytes)
{
	if (!wanted_.load(std::memory_order_relaxed))
		return false;
	std::unique_lock<std::mutex> lock(m_, std::try_to_lock);
	if (!lock.owns_lock())
		return false;
	try {
		bytes_.assign(bytes.begin(), bytes.end());
	} catch (const std::bad_alloc &) {
		bytes_.clear();
		return false; // no preview rather than no grab
	}
	geometry_ = g;
	block_id_ = block_id;
	sequence_++;
	at_ = Clock::now();
	wanted_.store(false, std::memory_order_relaxed);
	taken_.fetch_add(1, std::memory_order_relaxed);
	lock.unlock();
	cv_.notify_all();
	return true;
}

void PreviewSlot::close()
{
	{
		std::lock_guard<std::mutex> lock(m_);
		closed_ = true;
	}
	cv_.notify_all();
}

PreviewSlot::Result PreviewSlot::take(uint32_t max_width, uint32_t max_height, int quality,
				      Clock::duration min_age, Clock::duration wait,
				      Encoded &out, std::string &why)
{
	std::unique_lock<std::mutex> lock(m_);
	// Viewers are paced: a frame is asked for min_age after the last one
	// was taken, so a page that asks again at once waits instead of
	// spinning on the same picture.
	if (!closed_ && sequence_ != 0)
		cv_.wait_until(lock, at_ + min_age, [&] { return closed_; });
	if (!closed_) {
		const uint64_t had = sequence_;
		wanted_.store(true, std::memory_order_relaxed);
		cv_.wait_for(lock, wait, [&] { return closed_ || sequence_ != had; });
	}
	if (sequence_ == 0)
		return Result::no_frame;
	if (cached_.sequence != sequence_ || cached_max_w_ != max_width ||
	    cached_max_h_ != max_height || cached_quality_ != quality) {
		why = convert(geometry_, bytes_, max_width, max_height, picture_);
		if (!why.empty())
			return Result::cannot_convert;
		encoder_.encode(picture_, quality, cached_.jpeg);
		cached_.block_id = block_id_;
		cached_.sequence = sequence_;
		cached_.geometry = geometry_;
		cached_.width = picture_.width;
		cached_.height = picture_.height;
		cached_max_w_ = max_width;
		cached_max_h_ = max_height;
		cached_quality_ = quality;
	}
	out = cached_;
	return Result::ok;
}

} // namespace zqgev::view
