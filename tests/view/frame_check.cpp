// view_frame_check JPEG BLOCK_ID WIDTH HEIGHT PIXEL_FORMAT
//
// Is the JPEG the view served camsim's picture of that block?  Decodes it,
// shrinks camsim's image of the block to the JPEG's size (the mean of each
// k x k cell), and compares.  Prints the mean difference against the block
// and against a block 40 ids on (a check that cannot tell those apart
// proves nothing); exits 0 when the first is small and the second is not.
#include <turbojpeg.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "camsim/camsim.h"
#include "zqgev/zqgev.h"

namespace {

// The mean absolute difference between `got` (jw x jh, `channels`) and the
// image of block `id` shrunk by k.  Mono8 and RGB8 only: the formats camsim
// is run with here.
double difference(const camsim::StreamConfig &s, uint64_t id, const std::vector<uint8_t> &got,
		  unsigned jw, unsigned jh, unsigned channels, unsigned k)
{
	camsim::Generator gen(s);
	const camsim::Bytes img = gen.expected_read(id);
	const unsigned spp = s.pixel_format == zqgev::pixel::rgb8 ? 3 : 1;
	double total = 0;
	for (unsigned y = 0; y < jh; y++)
		for (unsigned x = 0; x < jw; x++)
			for (unsigned c = 0; c < channels; c++) {
				unsigned sum = 0;
				for (unsigned dy = 0; dy < k; dy++)
					for (unsigned dx = 0; dx < k; dx++)
						sum += img[(size_t(y * k + dy) * s.width + x * k + dx) * spp +
							   (spp == 3 ? c : 0)];
				const double want = double(sum) / (k * k);
				total += std::fabs(want - got[(size_t(y) * jw + x) * channels + c]);
			}
	return total / (double(jw) * jh * channels);
}

} // namespace

int main(int argc, char **argv)
{
	if (argc != 6) {
		std::fprintf(stderr, "usage: %s JPEG BLOCK_ID WIDTH HEIGHT PIXEL_FORMAT\n", argv[0]);
		return 2;
	}
	std::ifstream f(argv[1], std::ios::binary);
	std::vector<uint8_t> jpeg((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
	const uint64_t id = std::strtoull(argv[2], nullptr, 10);
	camsim::StreamConfig s;
	s.width = unsigned(std::atoi(argv[3]));
	s.height = unsigned(std::atoi(argv[4]));
	auto pf = zqgev::parse_pixel_format(argv[5]);
	if (!pf || (*pf != zqgev::pixel::mono8 && *pf != zqgev::pixel::rgb8)) {
		std::fprintf(stderr, "%s: Mono8 or RGB8 only\n", argv[0]);
		return 2;
	}
	s.pixel_format = *pf;

	tjhandle h = tjInitDecompress();
	int jw = 0, jh = 0, sub = 0, cs = 0;
	if (jpeg.empty() || tjDecompressHeader3(h, jpeg.data(), jpeg.size(), &jw, &jh, &sub, &cs)) {
		std::fprintf(stderr, "%s: %s is not a JPEG\n", argv[0], argv[1]);
		return 1;
	}
	const unsigned channels = cs == TJCS_GRAY ? 1 : 3;
	std::vector<uint8_t> got(size_t(jw) * jh * channels);
	if (tjDecompress2(h, jpeg.data(), jpeg.size(), got.data(), jw, 0, jh,
			  channels == 1 ? TJPF_GRAY : TJPF_RGB, 0)) {
		std::fprintf(stderr, "%s: cannot decode %s: %s\n", argv[0], argv[1], tjGetErrorStr2(h));
		return 1;
	}
	tjDestroy(h);
	const unsigned k = s.width / unsigned(jw);
	if (k == 0 || s.width / k != unsigned(jw) || s.height / k != unsigned(jh)) {
		std::fprintf(stderr, "%s: a %d x %d JPEG is not %u x %u shrunk by a whole factor\n",
			     argv[0], jw, jh, s.width, s.height);
		return 1;
	}
	if ((channels == 3) != (s.pixel_format == zqgev::pixel::rgb8)) {
		std::fprintf(stderr, "%s: the JPEG has %u channels\n", argv[0], channels);
		return 1;
	}
	const double same = difference(s, id, got, jw, jh, channels, k);
	const double other = difference(s, id + 40, got, jw, jh, channels, k);
	std::printf("%d x %d JPEG (1/%u): mean difference %.2f from block %llu, %.2f from block %llu\n",
		    jw, jh, k, same, static_cast<unsigned long long>(id), other,
		    static_cast<unsigned long long>(id + 40));
	// The preview averages the middle 2 x 2 of each cell, the reference the
	// whole cell, and JPEG adds its own: a few levels apart.  Another
	// block's picture is some hundred levels off.
	return same < 8 && other > 40 ? 0 : 1;
}
