// Checks a recording of camsim cameras byte for byte against camsim's
// pattern, independently of the grab that wrote it:
//   recording_check DIR WIDTH HEIGHT CAMERAS FRAMES
// Every one of CAMERAS cameras must have at least FRAMES frames, each
// complete, of WIDTH x HEIGHT Mono8, with the bytes camsim sends for its
// block id, and the block ids of each camera must follow one another.
// Prints a line a camera; exits 0 when all holds, 1 otherwise.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "camsim/camsim.h"
#include "zqgev/recording.h"

int main(int argc, char **argv)
{
	if (argc != 6) {
		std::fprintf(stderr, "usage: recording_check DIR WIDTH HEIGHT CAMERAS FRAMES\n");
		return 2;
	}
	camsim::StreamConfig c;
	c.width = static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10));
	c.height = static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 10));
	unsigned cameras = static_cast<unsigned>(std::strtoul(argv[4], nullptr, 10));
	uint64_t want = std::strtoull(argv[5], nullptr, 10);
	try {
		zqgev::Recording r(argv[1]);
		camsim::Verifier v(c);
		if (r.cameras().size() != cameras) {
			std::printf("%zu cameras in the recording, not %u\n", r.cameras().size(), cameras);
			return 1;
		}
		struct Tally {
			uint64_t frames = 0, wrong = 0, gaps = 0, last = 0;
		};
		std::vector<Tally> t(cameras);
		std::vector<uint8_t> bytes;
		for (const zqgev::RecordedFrame &f : r.frames()) {
			Tally &k = t[f.camera];
			r.read(f, bytes);
			auto diff = f.outcome == zqgev::Outcome::ok && f.info.size_x == c.width &&
						    f.info.size_y == c.height
					    ? v.check(f.info.block_id, bytes)
					    : std::optional<std::string>("not a complete frame of the size");
			if (diff) {
				if (k.wrong++ < 3)
					std::printf("camera %u frame %llu (block %llu): %s\n", f.camera,
						    (unsigned long long)f.sequence,
						    (unsigned long long)f.info.block_id, diff->c_str());
			}
			if (k.frames && f.info.block_id != v.generator().next_id(k.last))
				k.gaps++;
			k.last = f.info.block_id;
			k.frames++;
		}
		bool ok = r.closed() && r.damaged_entries() == 0;
		if (!ok)
			std::printf("recording not closed or damaged (%llu entries)\n",
				    (unsigned long long)r.damaged_entries());
		for (unsigned i = 0; i < cameras; i++) {
			std::printf("camera %u (%s): %llu frames, %llu unlike camsim's pattern, %llu gaps, "
				    "%llu dropped for the disk\n",
				    i, r.cameras()[i].name.c_str(), (unsigned long long)t[i].frames,
				    (unsigned long long)t[i].wrong, (unsigned long long)t[i].gaps,
				    (unsigned long long)(i < r.dropped_by_camera().size()
								 ? r.dropped_by_camera()[i]
								 : 0));
			ok = ok && t[i].frames >= want && t[i].wrong == 0 && t[i].gaps == 0;
		}
		return ok ? 0 : 1;
	} catch (const std::exception &e) {
		std::printf("%s\n", e.what());
		return 1;
	}
}
