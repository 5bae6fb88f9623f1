// Frame files: every 8-bit Bayer order the tools name is written as RGB,
// each colour taken from its own place in the 2 x 2 cell.
#include <gtest/gtest.h>

#include <png.h>

#include <filesystem>
#include <vector>

#include "png_writer.h"
#include "zqgev/zqgev.h"

namespace {

TEST(Png, EveryBayerOrderBecomesRgb)
{
	// One cell, R = 200, G = 100 (both greens), B = 30, laid out per order.
	struct Row {
		uint32_t pf;
		std::vector<uint8_t> cell; // top row, then bottom row
	} rows[] = {
		{zqgev::pixel::bayer_rg8, {200, 100, 100, 30}},
		{zqgev::pixel::bayer_gr8, {100, 200, 30, 100}},
		{zqgev::pixel::bayer_gb8, {100, 30, 200, 100}},
		{zqgev::pixel::bayer_bg8, {30, 100, 100, 200}},
	};
	auto path = std::filesystem::temp_directory_path() / "zqgev-png-test.png";
	for (const Row &r : rows) {
		SCOPED_TRACE(zqgev::pixel_format_name(r.pf));
		ASSERT_TRUE(zqgev::tools::png_supported(r.pf));
		zqgev::tools::write_png(path.string(), 2, 2, r.pf, r.cell);
		png_image img{};
		img.version = PNG_IMAGE_VERSION;
		ASSERT_TRUE(png_image_begin_read_from_file(&img, path.c_str()));
		img.format = PNG_FORMAT_RGB;
		std::vector<uint8_t> rgb(PNG_IMAGE_SIZE(img));
		ASSERT_TRUE(png_image_finish_read(&img, nullptr, rgb.data(), 0, nullptr));
		ASSERT_EQ(rgb.size(), 12u);
		for (size_t px = 0; px < 4; px++) {
			EXPECT_EQ(rgb[3 * px], 200) << "pixel " << px;
			EXPECT_EQ(rgb[3 * px + 1], 100) << "pixel " << px;
			EXPECT_EQ(rgb[3 * px + 2], 30) << "pixel " << px;
		}
	}
	std::filesystem::remove(path);
}

} // namespace
