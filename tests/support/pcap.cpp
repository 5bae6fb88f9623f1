/*
 * Writes frames to a pcap file: the constructor opens it and writes the file header, write appends
 * one record per frame, and close reports the outcome. A failure is remembered in failed_, so
 * callers can write everything and check once at the end.
 */
#include "pcap.h"

#include <cstring>

namespace zqt {

namespace {

template <typename T> bool put(std::FILE *f, T v)
{
	// pcap files are written in the writer's byte order; the magic number
	// tells readers which one.
	return std::fwrite(&v, sizeof v, 1, f) == 1;
}

} // namespace

PcapWriter::PcapWriter(const std::string &path)
{
	file_ = std::fopen(path.c_str(), "wb");
	if (!file_)
		return;
	opened_ = true;
	bool w = put<uint32_t>(file_, 0xA1B2C3D4u) && put<uint16_t>(file_, 2) &&
		 put<uint16_t>(file_, 4) && put<int32_t>(file_, 0) &&
		 put<uint32_t>(file_, 0) && put<uint32_t>(file_, 65535) &&
		 put<uint32_t>(file_, 1); // LINKTYPE_ETHERNET
	failed_ = !w;
}

PcapWriter::~PcapWriter() { close(); }

void PcapWriter::write(std::span<const uint8_t> frame, uint64_t usec)
{
	if (!file_)
		return;
	const auto len = static_cast<uint32_t>(frame.size());
	bool w = put<uint32_t>(file_, static_cast<uint32_t>(usec / 1000000)) &&
		 put<uint32_t>(file_, static_cast<uint32_t>(usec % 1000000)) &&
		 put<uint32_t>(file_, len) && put<uint32_t>(file_, len) &&
		 (len == 0 || std::fwrite(frame.data(), len, 1, file_) == 1);
	if (!w)
		failed_ = true;
}

bool PcapWriter::close()
{
	if (file_) {
		// Buffered data may reach the disk only here, so a failing fclose counts as a write error.
		if (std::fclose(file_) != 0)
			failed_ = true;
		file_ = nullptr;
	}
	return ok();
}

bool write_pcap(const std::string &path, const std::vector<Bytes> &frames)
{
	PcapWriter w(path);
	uint64_t t = 1000000;
	for (const auto &f : frames)
		w.write(f, t++);
	return w.close();
}

} // namespace zqt
