/*
 * Writes one frame to an uncompressed TIFF through libtiff. write_tiff() first checks format, size
 * and length, so that a refused frame creates no file, then sets the tags and copies the image
 * line by line through a buffer. Sample values are not scaled: a 12-bit grey frame is stored in
 * 16-bit samples that reach 4095 at most.
 */
#include "tiff_writer.h"

#include <tiffio.h>

#include <bit>
#include <cstring>
#include <memory>
#include <vector>

#include "zqgev/zqgev.h"

namespace zqgev::tools {

namespace {

// The 2 x 2 colour filter pattern of a Bayer format (TIFF's codes: 0 red,
// 1 green, 2 blue), or nullptr for other formats.
const uint8_t *bayer_pattern(uint32_t pf)
{
	// Read line by line from the top left pixel: gr is green, red, then blue, green.
	static const uint8_t gr[4] = {1, 0, 2, 1}, rg[4] = {0, 1, 1, 2}, gb[4] = {1, 2, 0, 1},
			     bg[4] = {2, 1, 1, 0};
	switch (pf) {
	case 0x01080008: // BayerGR8
	case 0x0110000C: // BayerGR10
	case 0x01100010: // BayerGR12
	case 0x0110002E: // BayerGR16
		return gr;
	case 0x01080009: // BayerRG8
	case 0x0110000D:
	case 0x01100011:
	case 0x0110002F:
		return rg;
	case 0x0108000A: // BayerGB8
	case 0x0110000E:
	case 0x01100012:
	case 0x01100030:
		return gb;
	case 0x0108000B: // BayerBG8
	case 0x0110000F:
	case 0x01100013:
	case 0x01100031:
		return bg;
	}
	return nullptr;
}

bool is_mono(uint32_t pf)
{
	switch (pf) {
	case pixel::mono8:
	case pixel::mono10:
	case pixel::mono12:
	case pixel::mono16:
		return true;
	}
	return false;
}

struct TiffCloser {
	void operator()(TIFF *t) const { TIFFClose(t); }
};

// libtiff reports through handlers of its own: none on the terminal; a
// failure shows in the result and our own message.
void quiet(const char *, const char *, va_list) {}

} // namespace

bool tiff_supported(uint32_t pf)
{
	return is_mono(pf) || bayer_pattern(pf) || pf == pixel::rgb8 || pf == pixel::bgr8;
}

void write_tiff(const std::string &path, uint32_t w, uint32_t h, uint32_t pf,
		std::span<const uint8_t> data)
{
	if (!tiff_supported(pf))
		throw Error("cannot write " + pixel_format_name(pf) + " as TIFF");
	if (w == 0 || h == 0 || w > 0x7FFFFFFF || h > 0x7FFFFFFF)
		throw Error("cannot write an image of " + std::to_string(w) + " x " +
			    std::to_string(h) + " as TIFF");
	const uint32_t bpp = bytes_per_pixel(pf);
	const size_t row = size_t(w) * bpp;
	// Dividing avoids the product of row and h, which could overflow. For 640 x 480 Mono12 a row
	// is 1280 bytes: 614399 bytes hold 479 whole rows, so the frame is refused.
	if (data.size() / row < h)
		throw Error("frame too short for " + std::to_string(w) + " x " + std::to_string(h) +
			    " " + pixel_format_name(pf));
	const bool rgb = pf == pixel::rgb8 || pf == pixel::bgr8;
	const uint16_t samples = rgb ? 3 : 1;
	// An RGB pixel has 3 bytes but 8 bits a sample, so bpp gives the depth for one-sample formats
	// only.
	const uint16_t bits = rgb ? 8 : static_cast<uint16_t>(8 * bpp);

	// These handlers are global to the process, so libtiff stays quiet for other users of it as
	// well.
	TIFFSetErrorHandler(quiet);
	TIFFSetWarningHandler(quiet);
	std::unique_ptr<TIFF, TiffCloser> t(TIFFOpen(path.c_str(), "w"));
	if (!t)
		throw Error("cannot create " + path);
	TIFF *f = t.get();
	TIFFSetField(f, TIFFTAG_IMAGEWIDTH, w);
	TIFFSetField(f, TIFFTAG_IMAGELENGTH, h);
	TIFFSetField(f, TIFFTAG_SAMPLESPERPIXEL, samples);
	TIFFSetField(f, TIFFTAG_BITSPERSAMPLE, bits);
	TIFFSetField(f, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
	TIFFSetField(f, TIFFTAG_PHOTOMETRIC, rgb ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK);
	TIFFSetField(f, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
	// Must follow the width, sample and depth tags, from which libtiff works out the strip size.
	TIFFSetField(f, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(f, 0));
	TIFFSetField(f, TIFFTAG_SOFTWARE, "zqgev");
	if (const uint8_t *cfa = bayer_pattern(pf)) {
		const uint16_t dim[2] = {2, 2};
		TIFFSetField(f, TIFFTAG_CFAREPEATPATTERNDIM, dim);
		TIFFSetField(f, TIFFTAG_CFAPATTERN, 4, cfa);
	}
	// The caller's bytes are const, and the steps below change the line in place.
	std::vector<uint8_t> line(row);
	for (uint32_t y = 0; y < h; y++) {
		const uint8_t *src = data.data() + size_t(y) * row;
		std::memcpy(line.data(), src, row);
		if (pf == pixel::bgr8)
			for (size_t i = 0; i + 2 < row; i += 3)
				std::swap(line[i], line[i + 2]);
		// The frame is little-endian while libtiff expects samples in the host's order. Formats
		// with 16 bits have one sample a pixel, so a line holds w of them.
		if (bits == 16 && std::endian::native == std::endian::big)
			TIFFSwabArrayOfShort(reinterpret_cast<uint16_t *>(line.data()), w);
		if (TIFFWriteScanline(f, line.data(), y, 0) < 0)
			throw Error("writing " + path + " failed");
	}
	// TIFFClose writes the directory: its failure is the file's.
	if (!TIFFFlush(f))
		throw Error("writing " + path + " failed");
}

} // namespace zqgev::tools
