// A camera slot prepared as the start command prepares it, fed packet by
// packet through gev_process in softirq context under the slot's queue
// lock, with the engine invariants checked after every packet.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "frames.h"
#include "gvsp_builder.h"
#include "qel_filter.h"
#include "qel_gev.h"
#include "qel_utils.h"
#include "zqgev_ioctl.h"

namespace gevt
{

using zqt::Bytes;

constexpr uint8_t kSlot = 3;
constexpr uint16_t kControlPort = 50000;
constexpr uint16_t kStreamPort = 50010;

// A block as a reader takes it off the ready queue.
struct Delivered {
	GevBlockInfo info{};
	uint16_t status = 0;
	Bytes payload; // payload_size bytes
	Bytes span;    // the 104 raw span bytes
};

// A resend request decoded from a transmitted frame.
struct Request {
	uint64_t block_id;
	uint32_t first;
	uint32_t last;
	bool operator==(const Request &) const = default;
};
std::ostream &operator<<(std::ostream &os, const Request &r);

struct Counters {
	uint32_t block_count = 0;
	uint32_t lost_blocks = 0;
	uint32_t lost_packets = 0;
	uint32_t dropped_blocks = 0;
	uint32_t device_dropped_blocks = 0;
	bool operator==(const Counters &) const = default;
};
std::ostream &operator<<(std::ostream &os, const Counters &c);

// What the start command is given, and the settings commands may change.
struct GrabSetup {
	uint32_t payload_size = 3000;
	uint16_t packet_size = 1000;
	uint32_t width = 100;
	uint32_t height = 30;
	uint32_t pixel_format = zqt::pixfmt::mono8;
	uint8_t resend_enabled = 0;
	uint32_t packet_resend_count = 100;
	uint16_t extra_packets = 0;
	uint8_t trailer_extra = 0;
	uint16_t buffer_count = 4;
	uint8_t resend_threshold = 0;
	uint16_t test_drop_first = 0;
	uint16_t test_drop_count = 0;
	uint8_t resend_retries = 0;
};

class EngineTest : public ::testing::Test
{
      protected:
	void SetUp() override;
	void TearDown() override;

	// Prepares the slot (as the start command would); asserts success.
	void start(const GrabSetup &s);
	// Releases the slot (as the stop command would).
	void stop();

	// One packet through an skb of exactly its bytes; `before` runs after
	// the skb is built and before gev_process (to fail an allocation, take
	// the device down, ...).  Checks the engine invariants afterwards.
	uint32_t feed(const Bytes &gvsp,
		      const std::function<void()> &before = {});
	// Every packet in order; an empty packet stands for a reader that
	// takes every ready block at that point (see delivered()).
	void feed_all(const std::vector<Bytes> &packets);
	// The blocks taken so far plus those on the ready queue now, in order.
	// Each buffer goes back to the clean queue as a reader gives it back.
	std::vector<Delivered> delivered();
	void take_ready();
	// Resend requests transmitted since the last call.
	std::vector<Request> requests();
	Counters counters() const;

	GrabParameter &g() const
	{
		return *grab_parameter[kSlot];
	}
	QueueParameter &q() const
	{
		return *queue_parameter[kSlot];
	}
	void set_device_up(bool up);

	zqt::FrameDescription frame_addresses; // of the frames built
	GrabSetup setup;

      private:
	std::vector<Delivered> taken_;
	bool started_ = false;
	uint64_t live_at_start_ = 0;
};

// Blocks of the test camera: payload pattern seeded by the block id.
zqt::Block image_block(uint64_t id, const GrabSetup &s,
		       zqt::IdMode mode = zqt::IdMode::Standard);
Bytes source_payload(uint64_t id, size_t n);

} // namespace gevt
