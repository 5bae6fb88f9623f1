/*
 * Wraps ioctls and reads on one device node as plain calls that pack their arguments into user
 * memory, issue the request and return its result unchanged. The commands share a single record
 * buffer, so a client serves one thread at a time, and a result is copied out before the next call
 * reuses the buffer.
 */
#include "stress_client.h"

#include <algorithm>

namespace stress {

namespace {
constexpr size_t kRecordRoom = 128;
// The one allocation has to fit whatever record command() copies in or out; a larger record type
// needs a check of its own here.
static_assert(sizeof(GrabCommand) <= kRecordRoom);
static_assert(sizeof(GevImageInfo) <= kRecordRoom);
} // namespace

Client::Client(unsigned minor)
{
	file_ = hk::open(kMajor, minor);
	rec_ = hk::user_alloc(kRecordRoom);
}

Client::~Client()
{
	if (file_)
		hk::close(file_);
	hk::user_free(rec_);
	if (image_)
		hk::user_free(image_);
}

// The request goes in and the answer comes back through rec_. A non-null out is filled whatever
// the result, so after a failure it may hold no more than the request.
template <class T> long Client::command(unsigned cmd, const T &rec, T *out)
{
	std::memcpy(rec_, &rec, sizeof rec);
	long r = hk::ioctl(file_, cmd, rec_);
	if (out)
		std::memcpy(out, rec_, sizeof *out);
	return r;
}

long Client::start(const GrabCommand &cmd)
{
	return command(GEV_IOC_START_GRAB, cmd);
}

long Client::stop(uint8_t cam_nr)
{
	GrabCommand g;
	std::memset(&g, 0, sizeof g);
	g.cam_nr = cam_nr;
	return command(GEV_IOC_STOP_GRAB, g);
}

long Client::set_resend(uint8_t cam_nr, uint8_t on)
{
	return command(GEV_IOC_SET_RESEND, GevSetResend{cam_nr, on});
}

long Client::set_threshold(uint8_t cam_nr, uint8_t threshold)
{
	return command(GEV_IOC_SET_RESEND_THRESHOLD,
		       GevSetResendThreshold{cam_nr, threshold});
}

long Client::set_retries(uint8_t cam_nr, uint8_t retries)
{
	return command(GEV_IOC_SET_RESEND_RETRIES,
		       GevSetResendRetries{cam_nr, retries});
}

long Client::set_test_drop(uint8_t cam_nr, uint16_t first, uint16_t count)
{
	return command(GEV_IOC_SET_TEST_DROP,
		       GevSetTestDrop{cam_nr, 0, first, count});
}

long Client::set_buffer_count(uint8_t cam_nr, uint16_t count)
{
	return command(GEV_IOC_SET_BUFFER_COUNT,
		       GevSetBufferCount{cam_nr, 0, count});
}

long Client::version(uint16_t *out)
{
	long r = hk::ioctl(file_, GEV_IOC_GET_VERSION, rec_);
	std::memcpy(out, rec_, sizeof *out);
	return r;
}

long Client::statistics(uint8_t cam_nr, GrabStatistics *out)
{
	GrabStatistics s;
	std::memset(&s, 0, sizeof s);
	s.cam_nr = cam_nr;
	return command(GEV_IOC_GET_STATISTICS, s, out);
}

long Client::image_info(uint8_t cam_nr, GevImageInfo *out)
{
	GevImageInfo i;
	std::memset(&i, 0, sizeof i);
	i.cam_nr = cam_nr;
	return command(GEV_IOC_GET_IMAGE_INFO, i, out);
}

long Client::read(uint8_t cam_nr, size_t count)
{
	if (!image_)
		image_ = static_cast<uint8_t *>(hk::user_alloc(max_image));
	// The first byte carries the slot number into the read, so a count of 0 becomes 1; a count of
	// 300000 becomes 262144, the size of the buffer.
	count = std::min(std::max<size_t>(count, 1), max_image);
	image_[0] = cam_nr;
	return hk::read(file_, image_, count, 0);
}

} // namespace stress
