// A client of the module's device for the stress and fault suites: one
// open node and the command records in user memory, reused call by call so
// that a long run does not grow user memory.
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "hostkernel/harness.h"
#include "zqgev_ioctl.h"

namespace stress {

constexpr unsigned kMajor = ZQGEV_MAJOR;
constexpr unsigned kAccept = 1; // NF_ACCEPT
constexpr unsigned kDrop = 0; // NF_DROP

class Client {
public:
	// Opens the node of `minor`; ok() tells whether that worked.
	explicit Client(unsigned minor);
	~Client();
	Client(const Client &) = delete;
	Client &operator=(const Client &) = delete;

	bool ok() const { return file_ != nullptr; }
	hk::File *file() const { return file_; }

	long start(const GrabCommand &cmd);
	long stop(uint8_t cam_nr);
	long set_resend(uint8_t cam_nr, uint8_t on);
	long set_threshold(uint8_t cam_nr, uint8_t threshold);
	long set_retries(uint8_t cam_nr, uint8_t retries);
	long set_test_drop(uint8_t cam_nr, uint16_t first, uint16_t count);
	long set_buffer_count(uint8_t cam_nr, uint16_t count);
	long version(uint16_t *out);
	long statistics(uint8_t cam_nr, GrabStatistics *out);
	long image_info(uint8_t cam_nr, GevImageInfo *out);
	// read() of slot cam_nr into the client's image buffer of `count`
	// bytes (allocated on first use, at most max_image bytes).
	long read(uint8_t cam_nr, size_t count);
	const uint8_t *image() const { return image_; }

	static constexpr size_t max_image = 1 << 18;

private:
	template <class T> long command(unsigned cmd, const T &rec, T *out = nullptr);

	hk::File *file_ = nullptr;
	void *rec_ = nullptr; // room for the largest record
	uint8_t *image_ = nullptr;
};

} // namespace stress
