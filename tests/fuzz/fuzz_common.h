// Shared pieces of the fuzz targets: input reading, the slot configuration,
// a module session over hostkernel, and the checks that abort the run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "frames.h"
#include "fuzz_format.h"
#include "gvsp_builder.h"
#include "hostkernel/harness.h"
#include "zqgev_ioctl.h"

struct ImageBuffer;

namespace zqf {

using zqt::Bytes;

// Reports a violated check on stderr and aborts: the fuzzer's crash.
[[noreturn]] void fail(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// With ZQF_TRACE set in the environment, a line on stderr per event that
// decides what an input reaches (for reading seeds and crash cases).
void trace(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// Reads an input front to back; past the end every read gives 0.
class Input {
public:
	Input(const uint8_t *data, size_t size) : data_(data), size_(size) {}
	bool empty() const { return pos_ >= size_; }
	size_t remaining() const { return empty() ? 0 : size_ - pos_; }
	uint8_t u8() { return pos_ < size_ ? data_[pos_++] : 0; }
	uint16_t u16();
	uint32_t u32();
	// At most n bytes, fewer at the end of the input.
	std::span<const uint8_t> bytes(size_t n);

private:
	const uint8_t *data_;
	size_t size_;
	size_t pos_ = 0;
};

// Addresses of the test network: one host device, one camera.
inline const zqt::Mac kHostMac{0x02, 0x00, 0x00, 0x00, 0x00, 0x02};
inline const zqt::Mac kCamMac{0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
inline const uint32_t kHostIp = zqt::ipv4(10, 0, 0, 2);
inline const uint32_t kCamIp = zqt::ipv4(10, 0, 0, 10);
inline const uint32_t kGroupIp = zqt::ipv4(239, 1, 2, 3);
constexpr uint16_t kStreamPort = 50010;
constexpr uint16_t kControlPort = 50011;

// The slot configuration of the stream and packet targets, decoded from
// kConfigBytes bytes (layout in fuzz_format.h), bounded so that one input
// stays small: payload at most 256 KiB, at most 1024 packets per block
// from the packet size (plus extra packets), at most 8 buffers.
struct SlotConfig {
	bool extended = false;
	bool resend = false;
	bool auto_geometry = false;
	bool trailer_extra = false;
	bool multicast = false;
	uint32_t pixel_format = zqt::pixfmt::mono8;
	uint32_t bpp = 1;
	uint32_t width = 1; // of the camera's images
	uint32_t height = 1;
	uint16_t padding_x = 0;
	uint32_t payload_size = 1;
	uint16_t packet_size = 0;
	uint32_t packet_resend_count = 0;
	uint8_t resend_threshold = 0;
	uint16_t test_drop_first = 0;
	uint16_t test_drop_count = 0;
	uint16_t buffer_count = 0;
	uint16_t extra_packets = 0;
	uint8_t slot = 0;
	uint64_t first_block = 1;

	zqt::IdMode mode() const
	{
		return extended ? zqt::IdMode::Extended : zqt::IdMode::Standard;
	}
	uint64_t id_mask() const { return extended ? ~0ull : 0xFFFFull; }
	uint32_t host_ip() const { return multicast ? kGroupIp : kHostIp; }
	// Data packets the camera sends per block.
	uint32_t data_packets() const;
	// Payload bytes of data packet id (1-based).
	uint32_t data_length(uint32_t id) const;
};
SlotConfig decode_config(Input &in);
// The start command for the configuration (read time-out 0).
GrabCommand grab_command(const SlotConfig &c);
// Addresses and headers of the camera's frames to the slot's stream.
zqt::FrameDescription stream_frame_description(const SlotConfig &c);

// The module, loaded once per process over hostkernel with one host
// device and kept loaded from one input to the next.
struct Session {
	hk::NetDevice *dev = nullptr;
	size_t baseline = 0; // live allocations before the load
	size_t loaded = 0; // live allocations right after it
};
// The session for the next input: on the first call hostkernel is reset
// and the module loaded.  The module is then as a fresh load leaves it.
Session &begin_input();
// After an input: every slot idle, no lock held and nobody waiting, the
// records where the load put them and linked as it linked them, and
// exactly the load's allocations live; then the records are put back to
// their state right after the load and hostkernel's per-run state is
// cleared.  An input that reloaded the module (new records) is followed
// by an unload and a load instead, as is every kReloadEvery-th input;
// each unload must succeed and give back every allocation the load made,
// also the last one, at the exit of the process.
void end_input(Session &s);
// An input that unloads and loads the module itself says so right after a
// load succeeded: the new records, then as fresh as the first load's, are
// what the next reset puts back (the load must allocate what the first
// one did).
void note_reload(Session &s);
constexpr unsigned kReloadEvery = 1000;

// The engine invariants of the slot, and for the blocks the engine holds
// or has delivered: no copy ended past the payload, and a delivered block's
// status says whether packets are missing.  Aborts with `where` on a
// violation.
// held: buffers of the pool lent to user space (on no queue).
void check_invariants(uint8_t slot, const char *where,
		      const std::vector<const ImageBuffer *> &held = {});
// An idle slot holds no pool, no offset table and no queued buffer.
void check_idle(uint8_t slot, const char *where);
// cam_cnt equals the number of running slots, and no slot is left in
// GRAB_STOPPING (the targets are single-threaded).
void check_slot_states(const char *where);
uint32_t grab_state(uint8_t slot);

// What gev_process must answer for a GVSP packet of len bytes, read in
// the slot's id mode (as it stands after the packet: the first packet sets
// it): 0 consumed, 1 passed on, -1 when the packet is too short for the
// fields it is read for (the answer is then the implementation's).
int expected_verdict(const uint8_t *p, size_t len, uint8_t id_mode, uint32_t payload_size);

// A resend request as transmitted.
struct Request {
	uint64_t block_id;
	uint32_t first;
	uint32_t last;
};
// Takes the frames the module transmitted on dev and checks each one as a
// resend command of slot `slot` to the camera (addresses, ports, checksums,
// form, a packet range inside the block); appends the requests to out
// (when given, at most `limit` kept).  allowed = false: there must be none
// (the packet was processed with resending off).
void check_transmitted(hk::NetDevice *dev, uint8_t slot,
		       std::vector<Request> *out = nullptr, size_t limit = 256,
		       bool allowed = true);

// n bytes of zero-filled user memory, with bytes outside any region after
// it (as hk::user_alloc, which maps pages for every call: here the regions
// of an input are cut from one mapping made once, and all of them go at
// the end of the input, when hostkernel forgets its user memory).
void *user_mem(size_t n);
// Gives memory of user_mem back before the end of the input.
void user_mem_free(void *p);
// User memory holding a copy of the bytes, exactly their size.
void *user_copy(const void *src, size_t n);
template <class T> T *user_record(const T &v)
{
	return static_cast<T *>(user_copy(&v, sizeof v));
}

// Deterministic payload of a block.
Bytes block_payload(uint64_t block_id, size_t n);

// The block a read of a running slot will take: the head of its ready
// queue, as it stands before the read.
struct ReadyBlock {
	bool present = false;
	uint16_t status = 0;
	uint32_t size_x = 0;
	uint32_t pixel_format = 0;
	uint16_t padding_x = 0;
	Bytes payload;
};
ReadyBlock peek_ready(uint8_t slot);

// Reading a buffer of count bytes from a slot with a guard area behind it:
// a read must not write past count.  `flags` as the st_read flags.  With
// `taken` (the block the read takes), the result must match the block's
// status and every byte written must be the payload byte that belongs
// there (lines without their padding when the block has padded lines).
long guarded_read(hk::File *f, uint8_t cam_nr, size_t count, uint8_t flags,
		  const ReadyBlock *taken = nullptr);

// Before a read that will wait for an idle slot to start: make the wait end
// at once, as a signal would (the wait would otherwise take 250 jiffies).
// True when such a wait is expected.
bool read_waits_for_start(uint8_t cam_nr, long long pos, bool first_byte_readable);

} // namespace zqf
