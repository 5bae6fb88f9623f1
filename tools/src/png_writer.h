// Frames as PNG files.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace zqgev::tools {

// True when frames of this pixel format can be written as PNG.
bool png_supported(uint32_t pixel_format);
// Writes width x height pixels of `pixel_format` (GigE Vision byte order):
// Mono8 as 8-bit grey, Mono10/12/16 as 16-bit grey, RGB8/BGR8 as RGB,
// Bayer 8-bit mosaics as RGB (2 x 2 cells).  Throws zqgev::Error.
void write_png(const std::string &path, uint32_t width, uint32_t height,
	       uint32_t pixel_format, std::span<const uint8_t> data);

} // namespace zqgev::tools
