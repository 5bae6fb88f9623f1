// Runs a fuzz target's entry point once per input file, for the inputs
// given as files or directories (searched recursively, in name order): the
// committed corpus and the regression cases replayed as an ordinary test.
// A failed check aborts the process, so the test fails on the first input
// that breaks one.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace fs = std::filesystem;

int main(int argc, char **argv)
{
	std::vector<fs::path> inputs;
	for (int i = 1; i < argc; i++) {
		fs::path p(argv[i]);
		if (fs::is_directory(p)) {
			for (const auto &e : fs::recursive_directory_iterator(p))
				if (e.is_regular_file() && e.path().filename().string()[0] != '.')
					inputs.push_back(e.path());
		} else if (fs::is_regular_file(p)) {
			inputs.push_back(p);
		} else {
			std::fprintf(stderr, "%s: no such file or directory\n", argv[i]);
			return 2;
		}
	}
	std::sort(inputs.begin(), inputs.end());
	if (inputs.empty()) {
		std::fprintf(stderr, "no inputs to replay\n");
		return 2;
	}
	for (const fs::path &p : inputs) {
		std::ifstream f(p, std::ios::binary);
		std::vector<uint8_t> data((std::istreambuf_iterator<char>(f)),
					  std::istreambuf_iterator<char>());
		std::fprintf(stderr, "replaying %s (%zu bytes)\n", p.c_str(), data.size());
		LLVMFuzzerTestOneInput(data.data(), data.size());
	}
	std::printf("replayed %zu inputs\n", inputs.size());
	return 0;
}
