// Checks PNG files against camsim's pattern: the files of a directory, in
// name order, must be the frames of consecutive block ids from --first-id
// on, byte for byte; with --gaps N, of rising block ids with at most N ids
// skipped in all (those before the first file included), N being what the
// receiver reported as dropped or lost, so that a frame skipped silently
// fails.  With --aravis-ramp, 8-bit frames of Aravis's fake camera instead:
// pixel (x, y) of block b is (x + y + b) mod 255, b rising from file to
// file (the skipped ids counted from the first file on).
#include <png.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "camsim/camsim.h"
#include "zqgev/zqgev.h"

namespace {

struct Image {
	uint32_t width = 0, height = 0;
	int channels = 0, depth = 0;
	std::vector<uint8_t> bytes; // rows as in the file (16-bit big-endian)
};

bool read_png(const std::string &path, Image &img, std::string &why)
{
	FILE *f = std::fopen(path.c_str(), "rb");
	if (!f) {
		why = "cannot open";
		return false;
	}
	png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
	png_infop info = png_create_info_struct(png);
	if (setjmp(png_jmpbuf(png))) {
		png_destroy_read_struct(&png, &info, nullptr);
		std::fclose(f);
		why = "not a readable PNG";
		return false;
	}
	png_init_io(png, f);
	png_read_info(png, info);
	img.width = png_get_image_width(png, info);
	img.height = png_get_image_height(png, info);
	img.channels = png_get_channels(png, info);
	img.depth = png_get_bit_depth(png, info);
	size_t row = png_get_rowbytes(png, info);
	img.bytes.assign(row * img.height, 0);
	std::vector<png_bytep> rows(img.height);
	for (uint32_t y = 0; y < img.height; y++)
		rows[y] = img.bytes.data() + y * row;
	png_read_image(png, rows.data());
	png_destroy_read_struct(&png, &info, nullptr);
	std::fclose(f);
	return true;
}

// The PNG's bytes in the camera's layout (16-bit samples little-endian).
std::vector<uint8_t> as_camera_bytes(const Image &img)
{
	std::vector<uint8_t> b = img.bytes;
	if (img.depth == 16)
		for (size_t i = 0; i + 1 < b.size(); i += 2)
			std::swap(b[i], b[i + 1]);
	return b;
}

[[noreturn]] void usage()
{
	std::fprintf(stderr, "usage: png_check DIR COUNT WIDTH HEIGHT PIXEL_FORMAT "
			     "[--first-id N] [--gaps MAX_SKIPPED] [--aravis-ramp]\n");
	std::exit(2);
}

} // namespace

int main(int argc, char **argv)
{
	if (argc < 6)
		usage();
	std::string dir = argv[1];
	size_t count = std::strtoul(argv[2], nullptr, 10);
	camsim::StreamConfig s;
	s.width = static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 10));
	s.height = static_cast<uint32_t>(std::strtoul(argv[4], nullptr, 10));
	auto pf = zqgev::parse_pixel_format(argv[5]);
	if (!pf)
		usage();
	s.pixel_format = *pf;
	uint64_t id = 1;
	bool gaps = false, ramp = false;
	uint64_t max_skipped = 0, skipped = 0;
	for (int i = 6; i < argc; i++) {
		if (std::strcmp(argv[i], "--first-id") == 0 && i + 1 < argc)
			id = std::strtoull(argv[++i], nullptr, 10);
		else if (std::strcmp(argv[i], "--gaps") == 0 && i + 1 < argc) {
			gaps = true;
			max_skipped = std::strtoull(argv[++i], nullptr, 10);
		} else if (std::strcmp(argv[i], "--aravis-ramp") == 0)
			ramp = true;
		else
			usage();
	}
	if (ramp && s.pixel_format != zqgev::pixel::mono8)
		usage();
	camsim::Generator gen(s);
	int channels = s.bytes_per_pixel() == 3 ? 3 : 1;
	int depth = s.bytes_per_pixel() == 2 ? 16 : 8;

	std::vector<std::string> files;
	for (const auto &e : std::filesystem::directory_iterator(dir))
		if (e.path().extension() == ".png")
			files.push_back(e.path().string());
	std::sort(files.begin(), files.end());
	if (files.size() != count) {
		std::printf("FAILED: %zu PNG files in %s, not %zu\n", files.size(), dir.c_str(),
			    count);
		return 1;
	}
	unsigned bad = 0;
	uint64_t first = 0, last = 0;
	for (const auto &path : files) {
		Image img;
		std::string why;
		if (!read_png(path, img, why)) {
			std::printf("FAILED: %s: %s\n", path.c_str(), why.c_str());
			return 1;
		}
		if (img.width != s.width || img.height != s.height || img.channels != channels ||
		    img.depth != depth) {
			std::printf("FAILED: %s is %ux%u, %d channels of %d bits, not %ux%u, %d of "
				    "%d\n",
				    path.c_str(), img.width, img.height, img.channels, img.depth,
				    s.width, s.height, channels, depth);
			return 1;
		}
		std::vector<uint8_t> got = as_camera_bytes(img);
		if (ramp) {
			// The block's residue is the first pixel; the rest must follow.
			unsigned b = got[0];
			bool ok = b < 255;
			for (uint32_t y = 0; ok && y < s.height; y++)
				for (uint32_t x = 0; ok && x < s.width; x++)
					ok = got[size_t(y) * s.width + x] == (x + y + b) % 255;
			uint64_t step = first ? (b + 255 - (last + 1) % 255) % 255 : 0;
			if (ok && step > (gaps ? max_skipped - skipped : 0))
				ok = false;
			if (!ok) {
				if (bad++ < 5)
					std::printf("%s: not the fake camera's ramp%s\n", path.c_str(),
						    gaps ? " within the skipped ids allowed"
							 : " of the next block");
				continue;
			}
			skipped += step;
			if (!first)
				first = b + 1; // residues, shifted off 0
			last = b;
			continue;
		}
		// The next block id whose pattern it is, within the ids that may
		// still be skipped.
		bool found = false;
		uint64_t at = id, step = 0;
		for (; step <= max_skipped - skipped; step++, at = gen.next_id(at)) {
			if (got == gen.expected_read(at)) {
				found = true;
				break;
			}
		}
		if (!found) {
			if (bad++ < 5)
				std::printf("%s: not camsim's frame of block %llu%s\n", path.c_str(),
					    static_cast<unsigned long long>(id),
					    !gaps ? ""
					    : max_skipped == skipped
						    ? " (no more ids may be skipped)"
						    : (" or of the " + std::to_string(max_skipped - skipped) +
						       " after it that may still be skipped")
							      .c_str());
			id = gen.next_id(id);
			continue;
		}
		skipped += step;
		id = at;
		if (!first)
			first = id;
		last = id;
		id = gen.next_id(id);
	}
	if (bad) {
		std::printf("FAILED: %u of %zu files unlike camsim's pattern%s\n", bad, files.size(),
			    gaps ? (", with " + std::to_string(max_skipped) +
				    " block ids reported dropped or lost")
					   .c_str()
				 : "");
		return 1;
	}
	if (ramp)
		std::printf("%zu PNG files with the fake camera's ramp, first block %llu "
			    "mod 255, last %llu",
			    files.size(), static_cast<unsigned long long>(first - 1),
			    static_cast<unsigned long long>(last));
	else
		std::printf("%zu PNG files equal to camsim's frames of blocks %llu to %llu",
			    files.size(), static_cast<unsigned long long>(first),
			    static_cast<unsigned long long>(last));
	std::printf(", block ids skipped: %llu (reported dropped or lost: %llu)\n",
		    static_cast<unsigned long long>(skipped),
		    static_cast<unsigned long long>(max_skipped));
	return 0;
}
