// Self-test of the slot fixture and the engine invariant check: each
// violation the check promises to find is planted once and must be found.
#include <gtest/gtest.h>

#include "engine_invariants.h"
#include "gvsp_builder.h"
#include "hostkernel/harness.h"
#include "slot_fixture.h"

namespace zqt {
namespace {

constexpr uint8_t kSlot = 7;

// Every test runs on a freshly loaded module with one prepared slot whose blocks are small enough
// to work out by hand.
class SlotSupport : public ::testing::Test {
protected:
	void SetUp() override
	{
		hk::load_module();
		// Counted after the module is loaded but before the slot is built, so the comparison in
		// TearDown covers just what the slot allocated.
		start_live = hk::live_allocations();
		GrabCommand c = grab_command(kSlot, 1000, 300, 100, 10, pixfmt::mono8);
		c.control_port = 50123;
		c.cam_port = 50010;
		c.extra_packets = 2;
		c.trailer_extra = 1;
		// A failure here leaves g and q null; gtest then skips the test body but still runs
		// TearDown.
		ASSERT_EQ(prepare_slot(kSlot, c), 0u);
		g = grab_parameter[kSlot];
		q = queue_parameter[kSlot];
	}
	void TearDown() override
	{
		// The release comes before the count is compared and before the module goes. A test may
		// have released the slot already, so the tear-down has to bear a second call.
		release_slot(kSlot);
		EXPECT_EQ(hk::live_allocations(), start_live);
		hk::unload_module();
	}
	GrabParameter *g = nullptr;
	QueueParameter *q = nullptr;
	decltype(hk::live_allocations()) start_live{};
};

TEST_F(SlotSupport, PrepareBuildsTheStartState)
{
	EXPECT_EQ(g->buffer_count, DEFAULT_BUFFER_COUNT);
	// 1000 payload bytes in steps of 300 need 4 data packets; extra_packets adds 2 and
	// trailer_extra adds 1, giving 7.
	EXPECT_EQ(g->packets_per_block, 4u + 2 + 1);
	EXPECT_EQ(deque_size(&q->clean_queue), DEFAULT_BUFFER_COUNT);
	EXPECT_EQ(deque_size(&q->ready_queue), 0u);
	ASSERT_NE(g->packet_offsets, nullptr);
	// The last of the 7 entries is 6 * 300 = 1800, so the table runs on past the 1000 payload
	// bytes to cover the extra packets.
	EXPECT_EQ(g->packet_offsets[6], 1800u);
	EXPECT_EQ(resend_packet_parameter[kSlot]->src_port, 50123);
	EXPECT_EQ(resend_packet_parameter[kSlot]->dst_port, GVCP_PORT);
	EXPECT_EQ(resend_packet_parameter[kSlot]->req_id, 1);
	EXPECT_EQ(filter_parameter[kSlot]->stream_port, 50010);
	EXPECT_EQ(g->id_mode, BLOCK_ID_UNKNOWN);
	EXPECT_TRUE(check_engine_invariants(kSlot));
}

TEST_F(SlotSupport, StreamFrameDescriptionAddressesTheSlotsFilter)
{
	GrabCommand c = grab_command(kSlot, 1000, 300);
	c.cam_ip = ipv4(10, 1, 2, 3);
	c.host_ip = ipv4(10, 1, 2, 4);
	c.cam_port = 50123;
	const UdpFrame f = parse_udp_frame(make_frame(stream_frame_description(c), Bytes{1, 2}));
	ASSERT_EQ(f.error, "");
	EXPECT_EQ(f.ip_src, c.cam_ip);
	EXPECT_EQ(f.ip_dst, c.host_ip);
	EXPECT_EQ(f.dst_port, 50123);
}

TEST_F(SlotSupport, BufferTakenOutMustBeAccountedFor)
{
	ImageBuffer *b = get_clean_buffer(g);
	ASSERT_NE(b, nullptr);
	// The buffer is now on no queue and in no role. Naming it as held, allowing unknown holders or
	// giving it a role each accounts for it.
	EXPECT_FALSE(check_engine_invariants(kSlot));
	EXPECT_TRUE(check_engine_invariants(kSlot, {b}));
	EXPECT_TRUE(check_engine_invariants(kSlot, {}, true));
	g->current = b;
	EXPECT_TRUE(check_engine_invariants(kSlot));
	EXPECT_FALSE(check_engine_invariants(kSlot, {b})); // two places
	g->current = nullptr;
	deque_push_back(&q->ready_queue, b);
	EXPECT_TRUE(check_engine_invariants(kSlot));
}

TEST_F(SlotSupport, RoleOnAQueueOrSharedIsFound)
{
	// The head stays linked in the clean queue while pending points at it, so one buffer is found
	// twice.
	g->pending = q->clean_queue.head;
	EXPECT_NE(engine_invariant_error(kSlot).find("2 places"), std::string::npos);
	g->pending = nullptr;

	ImageBuffer *b = get_clean_buffer(g);
	g->current = b;
	g->lookahead = b;
	// Allowing unknown reader holds excuses a buffer found nowhere, but not one found in two
	// roles.
	EXPECT_FALSE(check_engine_invariants(kSlot, {}, true));
	g->lookahead = nullptr;
	EXPECT_TRUE(check_engine_invariants(kSlot));
	g->current = nullptr;
	deque_push_back(&q->clean_queue, b);
}

TEST_F(SlotSupport, QueueBookkeepingAndBlockCountsAreChecked)
{
	// Each fault is undone before the next is planted, so every message searched for comes from
	// its own fault.
	q->clean_queue.element_count++;
	EXPECT_NE(engine_invariant_error(kSlot).find("element_count"), std::string::npos);
	q->clean_queue.element_count--;

	ImageBuffer *saved_rear = q->clean_queue.rear;
	q->clean_queue.rear = q->clean_queue.head;
	EXPECT_NE(engine_invariant_error(kSlot).find("rear"), std::string::npos);
	q->clean_queue.rear = saved_rear;

	ImageBuffer foreign{};
	ImageBuffer *b = get_clean_buffer(g);
	g->current = &foreign;
	// b is passed as held so that the foreign buffer in the role is the only thing wrong.
	EXPECT_NE(engine_invariant_error(kSlot, {b}).find("not a buffer of the pool"),
		  std::string::npos);

	g->current = b;
	// The limit itself is allowed: with 7 packets per block, 8 missing is an error and 7 is not.
	b->missing_packets = g->packets_per_block + 1;
	EXPECT_NE(engine_invariant_error(kSlot).find("missing_packets"), std::string::npos);
	b->missing_packets = g->packets_per_block;
	EXPECT_TRUE(check_engine_invariants(kSlot));
	g->current = nullptr;
	deque_push_back(&q->clean_queue, b);
	EXPECT_TRUE(check_engine_invariants(kSlot));
}

TEST_F(SlotSupport, ReleaseLeavesNoPoolAndEmptyQueues)
{
	// The pointer is dropped on purpose: the buffer is on no queue, so the allocation count in
	// TearDown shows whether the tear-down frees it as well.
	get_clean_buffer(g); // a buffer in flight when the slot is torn down
	release_slot(kSlot);
	EXPECT_EQ(g->buffers, nullptr);
	EXPECT_EQ(g->packet_offsets, nullptr);
	EXPECT_EQ(deque_size(&q->clean_queue), 0u);
	EXPECT_EQ(resend_packet_parameter[kSlot]->req_id, 0);
	// The slot records outlive the release, so g and q can still be read; without a pool, empty
	// queues and empty roles are consistent.
	EXPECT_TRUE(check_engine_invariants(kSlot));
}

} // namespace
} // namespace zqt
