// Frames as TIFF files, losslessly: 8- and 16-bit grey, RGB, and Bayer
// mosaics as they came (one sample a pixel, with the colour filter pattern
// in the CFA tags), so that a 12-bit Bayer frame keeps every bit.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace zqgev::tools {

// True when frames of this pixel format can be written as TIFF: mono and
// Bayer of 1 or 2 bytes a pixel, RGB8, BGR8.
bool tiff_supported(uint32_t pixel_format);
// Writes width x height pixels (GigE Vision byte order: 16-bit samples
// little-endian) without changing a value.  Throws zqgev::Error.
void write_tiff(const std::string &path, uint32_t width, uint32_t height,
		uint32_t pixel_format, std::span<const uint8_t> data);

} // namespace zqgev::tools
