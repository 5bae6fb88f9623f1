// zqgev export over a recording of camsim frames: TIFF keeps every value
// (16-bit, Bayer with its pattern), PNG shows them, the index comes out as
// JSON and CSV with one record a chosen frame; and the threaded image
// writer saves what it takes and counts what it drops.
#include <gtest/gtest.h>
#include <png.h>
#include <sys/wait.h>
#include <tiffio.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "camsim/camsim.h"
#include "image_writer.h"
#include "tiff_writer.h"
#include "zqgev/recording.h"

namespace {

namespace fs = std::filesystem;

// What a command printed and how it ended. The -1 stays when it could not be started or was ended
// by a signal, so it equals none of the exit codes the tests expect.
struct Ran {
	int code = -1;
	std::string out;
};

Ran zqgev_cli(const std::string &args)
{
	Ran r;
	// The shell splits the arguments at spaces. Standard error joins standard output because the
	// tests look for refusals and results in one string.
	std::string cmd = std::string(ZQGEV_CLI) + " " + args + " 2>&1";
	FILE *p = ::popen(cmd.c_str(), "r");
	if (!p)
		return r;
	char b[4096];
	size_t n;
	// Reading goes on to end of file before pclose(), since closing the pipe early would cut the
	// text and could kill a child that is still writing.
	while ((n = std::fread(b, 1, sizeof b, p)) > 0)
		r.out.append(b, n);
	int st = ::pclose(p);
	r.code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
	return r;
}

class Scratch {
public:
	Scratch()
	{
		// mkdtemp() writes the chosen name over the six X, so this has to be a writable array and
		// not a pointer to a literal.
		char t[] = "/tmp/zqgev-export-XXXXXX";
		path_ = ::mkdtemp(t);
	}
	~Scratch() { fs::remove_all(path_); }
	std::string operator/(const std::string &name) const { return path_ + "/" + name; }

private:
	std::string path_;
};

// Sets only size and pixel format. The payload kind stays at the StreamConfig default, which has
// to be Payload::image because record() and the TIFF test branch on it.
camsim::StreamConfig image(uint32_t pf, uint32_t w = 40, uint32_t h = 30)
{
	camsim::StreamConfig c;
	c.width = w;
	c.height = h;
	c.pixel_format = pf;
	return c;
}

struct Stream {
	const char *name;
	camsim::StreamConfig config;
};

// The index of a row is its camera number, so order matters: the tests expect mono8 at 0 and raw
// at 3. Another row would change the frame counts and sequence numbers they spell out, such as 12
// frames and 9 TIFF files.
const Stream kStreams[] = {
	{"mono8", image(camsim::pixel::mono8)},
	{"mono16", image(camsim::pixel::mono16, 33, 17)},
	{"bayer", image(camsim::pixel::bayer_rg8, 32, 24)},
	{"raw", [] {
		 camsim::StreamConfig c;
		 c.payload = camsim::Payload::raw;
		 c.raw_size = 777;
		 return c;
	 }()},
};
constexpr unsigned kStreamsCount = sizeof kStreams / sizeof kStreams[0];
constexpr uint64_t kBlocks = 3;

// Three frames of every stream, camera by camera in turn.
void record(const std::string &dir)
{
	std::vector<zqgev::RecordedCamera> cams;
	for (unsigned i = 0; i < kStreamsCount; i++)
		cams.push_back({i, kStreams[i].name});
	zqgev::RecordingWriter w(dir, cams);
	// Blocks outside, cameras inside: the frame of block id from camera i gets sequence (id - 1) *
	// 4 + i, counted from 0, so block 2 of mono8 is 4. The tests build file names from this.
	for (uint64_t id = 1; id <= kBlocks; id++)
		for (unsigned i = 0; i < kStreamsCount; i++) {
			const camsim::StreamConfig &c = kStreams[i].config;
			camsim::Generator g(c);
			// These bytes are not kept for the tests. They build a new Generator from the same
			// config and ask for the same id, so the result must depend on those two alone.
			std::vector<uint8_t> bytes = g.expected_read(id);
			GevBlockInfo info{};
			info.block_id = id;
			info.timestamp = id * 1000;
			info.payload_type = camsim::payload_type_code(c.payload);
			if (c.payload == camsim::Payload::image) {
				info.size_x = c.width;
				info.size_y = c.height;
				info.pixel_format = c.pixel_format;
			} else {
				// Data without geometry: the width is all ones and the height holds the byte
				// count, 777 for raw. The JSON test expects a null width and that size.
				info.size_x = 0xFFFFFFFFu;
				info.size_y = static_cast<uint32_t>(bytes.size());
			}
			ASSERT_TRUE(w.push(i, zqgev::Outcome::ok, info, bytes));
		}
	w.close();
}

// The samples of a TIFF file as bytes in GigE Vision order, with its
// geometry and the CFA pattern when it has one.
struct Tiff {
	uint32_t w = 0, h = 0;
	uint16_t bits = 0, samples = 0;
	std::vector<uint8_t> bytes;
	std::vector<uint8_t> cfa;
};

// An unreadable file yields the zero-filled Tiff, whose size and bytes then fail the caller's
// comparisons.
Tiff read_tiff(const std::string &path)
{
	Tiff t;
	TIFF *f = TIFFOpen(path.c_str(), "r");
	if (!f)
		return t;
	TIFFGetField(f, TIFFTAG_IMAGEWIDTH, &t.w);
	TIFFGetField(f, TIFFTAG_IMAGELENGTH, &t.h);
	TIFFGetField(f, TIFFTAG_BITSPERSAMPLE, &t.bits);
	TIFFGetField(f, TIFFTAG_SAMPLESPERPIXEL, &t.samples);
	uint16_t count = 0;
	uint8_t *pattern = nullptr;
	if (TIFFGetField(f, TIFFTAG_CFAPATTERN, &count, &pattern) && pattern)
		t.cfa.assign(pattern, pattern + count);
	// One row of samples, for instance 33 of mono16 in 66 bytes; 17 such rows give the 1122 bytes
	// compared. libtiff returns 16-bit samples in the host's byte order, whichever the file uses.
	std::vector<uint8_t> line(TIFFScanlineSize(f));
	for (uint32_t y = 0; y < t.h; y++) {
		TIFFReadScanline(f, line.data(), y, 0);
		t.bytes.insert(t.bytes.end(), line.begin(), line.end());
	}
	TIFFClose(f);
	return t;
}

std::vector<uint8_t> read_png_grey8(const std::string &path, uint32_t &w, uint32_t &h)
{
	png_image img{};
	img.version = PNG_IMAGE_VERSION;
	std::vector<uint8_t> out;
	if (!png_image_begin_read_from_file(&img, path.c_str()))
		return out;
	// The format has to be set before PNG_IMAGE_SIZE, which computes from it. As 8-bit grey, one
	// byte a pixel, 40 x 30 takes 1200 bytes.
	img.format = PNG_FORMAT_GRAY;
	out.resize(PNG_IMAGE_SIZE(img));
	// Broken pixel data gives an empty result but still sets w and h; a file that cannot be opened
	// leaves them as the caller had them.
	if (!png_image_finish_read(&img, nullptr, out.data(), 0, nullptr))
		out.clear();
	w = img.width;
	h = img.height;
	return out;
}

// Repeats the exporter's naming: camera 0, sequence 4, block 2 gives cam0_000004_block2.png. The
// sequence counts over the whole recording, not within a chosen camera.
std::string file_of(const std::string &dir, unsigned camera, uint64_t seq, uint64_t block,
		    const char *ext)
{
	char n[96];
	std::snprintf(n, sizeof n, "%s/cam%u_%06llu_block%llu.%s", dir.c_str(), camera,
		      (unsigned long long)seq, (unsigned long long)block, ext);
	return n;
}

TEST(Export, TiffKeepsEveryValueOfEveryFrame)
{
	Scratch tmp;
	record(tmp / "rec");
	Ran r = zqgev_cli("export " + tmp / "rec" + " --out " + tmp / "tiff" + " --format tiff");
	ASSERT_EQ(r.code, 0) << r.out;
	EXPECT_NE(r.out.find("exported 12 of 12 frames"), std::string::npos) << r.out;
	EXPECT_NE(r.out.find("9 TIFF, 3 raw"), std::string::npos) << r.out;
	for (uint64_t id = 1; id <= kBlocks; id++)
		for (unsigned i = 0; i < kStreamsCount; i++) {
			SCOPED_TRACE(std::string(kStreams[i].name) + " block " + std::to_string(id));
			const camsim::StreamConfig &c = kStreams[i].config;
			std::vector<uint8_t> want = camsim::Generator(c).expected_read(id);
			uint64_t seq = (id - 1) * kStreamsCount + i;
			if (c.payload != camsim::Payload::image) {
				std::ifstream f(file_of(tmp / "tiff", i, seq, id, "bin"), std::ios::binary);
				std::vector<uint8_t> got((std::istreambuf_iterator<char>(f)), {});
				EXPECT_EQ(got, want);
				continue;
			}
			Tiff t = read_tiff(file_of(tmp / "tiff", i, seq, id, "tiff"));
			EXPECT_EQ(t.w, c.width);
			EXPECT_EQ(t.h, c.height);
			EXPECT_EQ(t.samples, 1);
			EXPECT_EQ(t.bits, c.pixel_format == camsim::pixel::mono16 ? 16 : 8);
			EXPECT_EQ(t.bytes, want) << "every sample as it came";
			if (c.pixel_format == camsim::pixel::bayer_rg8)
				EXPECT_EQ(t.cfa, (std::vector<uint8_t>{0, 1, 1, 2})) << "R G / G B";
			else
				EXPECT_TRUE(t.cfa.empty());
		}
}

TEST(Export, OneCameraAndARangeOfFramesAsPngAndTheirIndex)
{
	Scratch tmp;
	record(tmp / "rec");
	// Frame ranges count from 0 within the chosen camera and include both ends, so 1-2 means
	// blocks 2 and 3. With no --format the images come out as PNG, and the index goes to the
	// output read here.
	Ran r = zqgev_cli("export " + tmp / "rec" + " --camera mono8 --frames 1-2 --out " +
			  tmp / "png" + " --index csv");
	ASSERT_EQ(r.code, 0) << r.out;
	size_t files = 0;
	for (auto &e : fs::directory_iterator(tmp / "png")) {
		(void)e;
		files++;
	}
	EXPECT_EQ(files, 2u);
	for (uint64_t id : {2, 3}) {
		uint32_t w = 0, h = 0;
		auto px = read_png_grey8(file_of(tmp / "png", 0, (id - 1) * kStreamsCount, id, "png"),
					 w, h);
		EXPECT_EQ(w, 40u);
		EXPECT_EQ(h, 30u);
		EXPECT_EQ(px, camsim::Generator(kStreams[0].config).expected_read(id));
	}
	// The CSV: a header and one row per chosen frame, block ids 2 and 3.
	std::istringstream csv(r.out);
	std::string header, row;
	std::getline(csv, header);
	EXPECT_EQ(header.rfind("sequence,camera,camera_name,slot,block_id,timestamp,", 0), 0u)
		<< header;
	std::vector<std::string> rows;
	// The summary line beginning with "exported" shares the output with the CSV and is no row of
	// it.
	while (std::getline(csv, row))
		if (row.rfind("exported", 0) != 0)
			rows.push_back(row);
	ASSERT_EQ(rows.size(), 2u) << r.out;
	EXPECT_EQ(rows[0].rfind("4,0,mono8,0,2,2000,", 0), 0u) << rows[0];
	EXPECT_NE(rows[1].find(",Mono8,40,30,"), std::string::npos) << rows[1];

	// By number, as JSON; read with Python's own parser.
	Ran j = zqgev_cli("export " + tmp / "rec" + " --camera 3 --index json");
	ASSERT_EQ(j.code, 0) << j.out;
	// The unnamed stream is destroyed at the end of this statement, which flushes and closes the
	// file before Python opens it.
	std::ofstream(tmp / "index.json") << j.out;
	Ran py = {};
	std::string check = "python3 -c \"import json,sys; d=json.load(open('" + tmp / "index.json" +
			    "')); assert len(d)==3, d; assert [f['block_id'] for f in d]==[1,2,3]; "
			    "assert all(f['camera_name']=='raw' and f['width'] is None and "
			    "f['size']==777 and f['payload_type']=='0x0002' for f in d), d\"";
	EXPECT_EQ(std::system(check.c_str()), 0) << j.out;
}

TEST(Export, RefusesBadOptionsInOneLine)
{
	Scratch tmp;
	record(tmp / "rec");
	struct Row {
		std::string args;
		int code;
		const char *says;
	} rows[] = {
		{"", 2, "nothing to do"},
		{" --index xml", 2, "--index takes json or csv"},
		{" --index json --format jpeg", 2, "--format takes png, tiff or raw"},
		{" --index json --frames 5-2", 2, "--frames takes"},
		{" --index json --camera left", 2,
		 "the recording has no camera left; it has 0 (mono8), 1 (mono16)"},
	};
	for (const Row &row : rows) {
		Ran r = zqgev_cli("export " + tmp / "rec" + row.args);
		EXPECT_EQ(r.code, row.code) << row.args;
		EXPECT_EQ(r.out.rfind(std::string("zqgev export: ") + row.says, 0), 0u) << r.out;
		EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
	}
	// Good options but no recording: exit code 1, where bad options give 2.
	Ran none = zqgev_cli("export " + tmp / "nothing --index json");
	EXPECT_EQ(none.code, 1);
	EXPECT_NE(none.out.find("holds no recording"), std::string::npos);
}

TEST(ImageWriter, SavesWhatItTakesAndCountsWhatItDrops)
{
	Scratch tmp;
	std::vector<uint8_t> frame(64 * 64 * 2);
	for (size_t i = 0; i < frame.size(); i++)
		frame[i] = static_cast<uint8_t>(i * 7);
	zqgev::tools::ImageWriter::Options o;
	o.threads = 2;
	o.queue_frames = 4;
	{
		zqgev::tools::ImageWriter w(o);
		// The last argument makes push() wait for room, so 20 frames pass through a queue of 4
		// with none dropped.
		for (int i = 0; i < 20; i++)
			EXPECT_TRUE(w.push(tmp / ("f" + std::to_string(i) + ".tiff"),
					   zqgev::tools::ImageFormat::tiff, 64, 64,
					   camsim::pixel::mono16, frame, true));
		// close() has to come before stats(), as it waits for the queued frames to be written.
		// Afterwards push() refuses and returns false.
		w.close();
		EXPECT_EQ(w.stats().written, 20u);
		EXPECT_EQ(w.stats().dropped, 0u);
		EXPECT_FALSE(w.push(tmp / "late.png", zqgev::tools::ImageFormat::png, 64, 64,
				    camsim::pixel::mono16, frame));
	}
	for (int i = 0; i < 20; i++)
		EXPECT_EQ(read_tiff(tmp / ("f" + std::to_string(i) + ".tiff")).bytes, frame) << i;

	// A queue of one frame's bytes, pushed without waiting: whatever does
	// not fit is dropped, the rest written; together all 50.
	o.queue_bytes = frame.size();
	o.queue_frames = 1;
	o.threads = 1;
	zqgev::tools::ImageWriter w(o);
	for (int i = 0; i < 50; i++)
		w.push(tmp / ("d" + std::to_string(i) + ".png"), zqgev::tools::ImageFormat::png, 64,
		       64, camsim::pixel::mono16, frame);
	w.close();
	zqgev::tools::ImageWriterStats st = w.stats();
	EXPECT_EQ(st.written + st.dropped, 50u);
	// How many fit depends on timing, but the first push finds an empty queue and gets in.
	EXPECT_GE(st.written, 1u);
	EXPECT_EQ(st.failed, 0u);
	// A write that fails is counted and named.
	zqgev::tools::ImageWriter bad;
	// The writer does not create missing directories. The failure is looked up in stats() after
	// close(), when the write has been tried.
	bad.push(tmp / "no/such/dir.png", zqgev::tools::ImageFormat::png, 64, 64,
		 camsim::pixel::mono16, frame, true);
	bad.close();
	EXPECT_EQ(bad.stats().failed, 1u);
	EXPECT_NE(bad.stats().first_error.find("no/such/dir.png"), std::string::npos);
}

} // namespace
