// Writing frames to a classic pcap file (link type 1, Ethernet).
#pragma once

#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include "gvsp_builder.h"

namespace zqt {

class PcapWriter {
public:
	explicit PcapWriter(const std::string &path);
	~PcapWriter();
	PcapWriter(const PcapWriter &) = delete;
	PcapWriter &operator=(const PcapWriter &) = delete;

	bool ok() const { return opened_ && !failed_; }
	// Timestamp in microseconds since the epoch.
	void write(std::span<const uint8_t> frame, uint64_t usec = 0);
	// Flushes and closes; true when every write so far succeeded.
	bool close();

private:
	std::FILE *file_ = nullptr;
	bool opened_ = false;
	bool failed_ = false;
};

// Writes all frames, one microsecond apart; false on any I/O error.
bool write_pcap(const std::string &path, const std::vector<Bytes> &frames);

} // namespace zqt
