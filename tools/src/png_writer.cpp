/*
 * Writes one camera frame to a PNG file through libpng. The format and size are checked first,
 * then the pixels are brought into a layout PNG can hold: 10 to 16 bit mono becomes big-endian 16
 * bit, BGR is swapped to RGB, and Bayer data is demosaiced to RGB. Mono8 and RGB8 are written
 * straight from the caller's buffer. Failures are thrown as Error, and the file may by then exist
 * in part.
 */
#include "png_writer.h"

#include <png.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "zqgev/zqgev.h"

namespace zqgev::tools {

namespace {

// Closes the file on each way out, throws included; unique_ptr doesn't call it for a null pointer.
struct FileCloser {
	void operator()(FILE *f) const { std::fclose(f); }
};

// Nearest-neighbour demosaic of each 2 x 2 cell; (rx, ry) is where the red
// pixel sits in the cell (RG 0,0; GR 1,0; GB 0,1; BG 1,1), blue diagonally
// across, green beside red in its row.
void demosaic(const uint8_t *src, uint32_t w, uint32_t h, uint32_t rx, uint32_t ry,
	      std::vector<uint8_t> &rgb)
{
	rgb.assign(size_t(w) * h * 3, 0);
	// The bounds round odd sizes up to a whole cell: a height of 5 gives y = 0, 2, 4, and a height
	// of 4 gives 0, 2.
	for (uint32_t y = 0; y + 1 < h + (h & 1); y += 2)
		for (uint32_t x = 0; x + 1 < w + (w & 1); x += 2) {
			auto at = [&](uint32_t xx, uint32_t yy) {
				// In a cell cut off by the right or bottom edge, the missing sample is taken from
				// the last column or row instead of beyond the buffer.
				xx = std::min(xx, w - 1);
				yy = std::min(yy, h - 1);
				return src[size_t(yy) * w + xx];
			};
			uint8_t r = at(x + rx, y + ry);
			uint8_t g = at(x + 1 - rx, y + ry);
			uint8_t b = at(x + 1 - rx, y + 1 - ry);
			// One colour fills the whole cell, and these limits keep a cut-off cell from writing
			// outside the image.
			for (uint32_t dy = 0; dy < 2 && y + dy < h; dy++)
				for (uint32_t dx = 0; dx < 2 && x + dx < w; dx++) {
					uint8_t *p = &rgb[(size_t(y + dy) * w + x + dx) * 3];
					p[0] = r;
					p[1] = g;
					p[2] = b;
				}
		}
}

} // namespace

// A format added here also needs its case in write_png's conversion switch, unless its bytes can
// go out unchanged as 8 bit grey.
bool png_supported(uint32_t pf)
{
	switch (pf) {
	case pixel::mono8:
	case pixel::mono10:
	case pixel::mono12:
	case pixel::mono16:
	case pixel::rgb8:
	case pixel::bgr8:
	case pixel::bayer_rg8:
	case pixel::bayer_gr8:
	case pixel::bayer_gb8:
	case pixel::bayer_bg8:
		return true;
	}
	return false;
}

void write_png(const std::string &path, uint32_t w, uint32_t h, uint32_t pf,
	       std::span<const uint8_t> data)
{
	if (!png_supported(pf))
		throw Error("cannot write " + pixel_format_name(pf) + " as PNG");
	if (w == 0 || h == 0 || w > 0x7FFFFFFF || h > 0x7FFFFFFF)
		throw Error("cannot write an image of " + std::to_string(w) + " x " +
			    std::to_string(h) + " as PNG");
	uint32_t bpp = bytes_per_pixel(pf);
	// A longer buffer is accepted and the excess ignored. Rows are taken as packed, with no
	// padding between them.
	if (data.size() < size_t(w) * h * bpp)
		throw Error("frame too short for " + std::to_string(w) + " x " +
			    std::to_string(h) + " " + pixel_format_name(pf));

	// Holds converted pixels when there are any; src then points into it, so it has to live until
	// the last row is written.
	std::vector<uint8_t> conv;
	int color = PNG_COLOR_TYPE_GRAY, depth = 8;
	size_t row = size_t(w) * bpp;
	const uint8_t *src = data.data();
	switch (pf) {
	case pixel::mono10:
	case pixel::mono12:
	case pixel::mono16: {
		depth = 16;
		// Moves the samples up to fill 16 bits, as PNG readers take 65535 for white: a mono10
		// value of 1023 becomes 65472, stored as bytes FF C0.
		unsigned shift = pf == pixel::mono10 ? 6 : pf == pixel::mono12 ? 4 : 0;
		conv.resize(size_t(w) * h * 2);
		for (size_t i = 0; i < size_t(w) * h; i++) {
			// Little-endian on the wire, big-endian in PNG.
			uint16_t v = static_cast<uint16_t>(src[2 * i] | src[2 * i + 1] << 8);
			v = static_cast<uint16_t>(v << shift);
			conv[2 * i] = static_cast<uint8_t>(v >> 8);
			conv[2 * i + 1] = static_cast<uint8_t>(v);
		}
		src = conv.data();
		break;
	}
	case pixel::rgb8:
		color = PNG_COLOR_TYPE_RGB;
		break;
	case pixel::bgr8:
		color = PNG_COLOR_TYPE_RGB;
		conv.assign(src, src + size_t(w) * h * 3);
		for (size_t i = 0; i < conv.size(); i += 3)
			std::swap(conv[i], conv[i + 2]);
		src = conv.data();
		break;
	case pixel::bayer_rg8:
	case pixel::bayer_gr8:
	case pixel::bayer_gb8:
	case pixel::bayer_bg8:
		color = PNG_COLOR_TYPE_RGB;
		// The two flags are red's column and row in the cell: GR gives 1,0 and BG gives 1,1.
		demosaic(src, w, h, pf == pixel::bayer_gr8 || pf == pixel::bayer_bg8,
			 pf == pixel::bayer_gb8 || pf == pixel::bayer_bg8, conv);
		src = conv.data();
		row = size_t(w) * 3;
		break;
	}

	std::unique_ptr<FILE, FileCloser> f(std::fopen(path.c_str(), "wb"));
	if (!f)
		throw Error("cannot create " + path + ": " + std::strerror(errno), errno);
	png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr,
						  nullptr, nullptr);
	png_infop info = png ? png_create_info_struct(png) : nullptr;
	if (!png || !info) {
		png_destroy_write_struct(&png, &info);
		throw Error("out of memory writing " + path, ENOMEM);
	}
	// libpng reports errors by jumping back here. The file handle and the pixel buffer were made
	// earlier, so the jump skips no destructor and the throw releases both.
	if (setjmp(png_jmpbuf(png))) {
		png_destroy_write_struct(&png, &info);
		throw Error("writing " + path + " failed");
	}
	png_init_io(png, f.get());
	png_set_IHDR(png, info, w, h, depth, color, PNG_INTERLACE_NONE,
		     PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
	// Saving keeps up with the camera: the fastest compression, and the
	// one filter that suits smooth images.
	png_set_compression_level(png, 1);
	png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_SUB);
	png_write_info(png, info);
	for (uint32_t y = 0; y < h; y++)
		png_write_row(png, const_cast<uint8_t *>(src + size_t(y) * row));
	png_write_end(png, nullptr);
	png_destroy_write_struct(&png, &info);
	// Pushes out what stdio still buffers, so a full disk is reported here; the closer drops the
	// result of fclose.
	if (std::fflush(f.get()) != 0)
		throw Error("writing " + path + " failed: " + std::strerror(errno), errno);
}

} // namespace zqgev::tools
