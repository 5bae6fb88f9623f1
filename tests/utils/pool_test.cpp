// A slot's buffer pool: what a build leaves in each buffer and on the clean
// queue, builds that run out of memory at every step, and the release.
#include <cstring>
#include <ostream>
#include <vector>

#include <gtest/gtest.h>

#include "deque_walk.h"
#include "hostkernel/harness.h"
#include "qel_filter.h"
#include "qel_os.h"
#include "qel_utils.h"

namespace {

using utest::expect_shape;
using utest::indices_of;

constexpr uint8_t kCam = 7;

// Every test gets a freshly loaded module, with g and q pointing at the parameters of slot kCam. A
// test calls configure before build, because build passes on the sizes stored in g.
class Pool : public ::testing::Test {
protected:
	void SetUp() override
	{
		ASSERT_EQ(hk::load_module(), 0);
		g = grab_parameter[kCam];
		q = queue_parameter[kCam];
		ASSERT_NE(g, nullptr);
		ASSERT_NE(q, nullptr);
		// Counted after the load, so whatever the module itself allocated is left out and only the
		// pool's blocks show as a difference.
		baseline = hk::live_allocations();
	}
	void TearDown() override
	{
		// The release has to come before the count is compared, or the pool's blocks would look
		// like a leak. Tests that already closed the pool lose nothing, since closing without one
		// has no effect.
		CloseImageBuffer(kCam);
		EXPECT_EQ(hk::live_allocations(), baseline);
		EXPECT_EQ(hk::unload_module(), 0);
		hk::reset();
	}

	// The GrabParameter fields a build reads.
	void configure(uint16_t count, uint32_t payload, uint32_t packets,
		       uint16_t packet_size = 1000)
	{
		g->buffer_count = count;
		g->payload_size = payload;
		g->packets_per_block = packets;
		g->packet_size = packet_size;
		g->pixel_format = 0x01080001;
		g->width = 640;
		g->height = 480;
	}
	uint32_t build(uint8_t fill = 1)
	{
		// With fill 1 the tests expect the new buffers on the clean queue. With 0 the queue stays
		// empty and the buffers are reached through g->buffers alone.
		return InitImageBuffer(kCam, g->payload_size, g->packet_size,
				       fill);
	}

	GrabParameter *g = nullptr;
	QueueParameter *q = nullptr;
	size_t baseline = 0;
};

// The allocator's tag sits in the 8 bytes just before the block it hands out, so block must be a
// non-null pointer from that allocator. Copying with memcpy avoids reading through a wrongly typed
// pointer.
uint64_t tag_of(const void *block)
{
	uint64_t tag;
	std::memcpy(&tag, static_cast<const uint8_t *>(block) - 8, 8);
	return tag;
}

TEST_F(Pool, FilledPoolHandsOutBuffersInIndexOrder)
{
	configure(4, 4000, 4);
	ASSERT_EQ(build(1), 0u);
	ASSERT_NE(g->buffers, nullptr);
	EXPECT_EQ(indices_of(q->clean_queue),
		  (std::vector<uint16_t>{0, 1, 2, 3}));
	expect_shape(q->clean_queue);
	EXPECT_EQ(q->ready_queue.element_count, 0u);

	for (int i = 0; i < 4; i++)
		EXPECT_EQ(get_clean_buffer(g), &g->buffers[i]) << i;
	// The fifth call finds the queue drained and must yield null rather than reuse a buffer
	// already handed out.
	EXPECT_EQ(get_clean_buffer(g), nullptr);
	EXPECT_EQ(q->clean_queue.element_count, 0u);
	expect_shape(q->clean_queue);
}

struct FieldCase {
	const char *name;
	uint32_t payload;
	uint16_t packet_size;
	uint32_t last_packet_size;
	// Makes gtest print the case's name instead of a dump of its bytes.
	friend void PrintTo(const FieldCase &c, std::ostream *os)
	{
		*os << c.name;
	}
};

class PoolFields : public Pool,
		   public ::testing::WithParamInterface<FieldCase> {
};

// Unfilled, so every field but the named ones must be exactly zero.
TEST_P(PoolFields, EachBufferIsSetUpAndOtherwiseZero)
{
	const FieldCase &c = GetParam();
	configure(3, c.payload, 5, c.packet_size);
	ASSERT_EQ(build(0), 0u);
	ASSERT_NE(g->buffers, nullptr);
	EXPECT_EQ(q->clean_queue.element_count, 0u);
	EXPECT_EQ(q->clean_queue.head, nullptr);
	EXPECT_EQ(q->ready_queue.head, nullptr);
	EXPECT_EQ(g->pool_buffer_count, 3);

	for (uint16_t i = 0; i < 3; i++) {
		const ImageBuffer &b = g->buffers[i];
		ASSERT_NE(b.payload, nullptr);
		ASSERT_NE(b.packet_map, nullptr);
		EXPECT_NE(b.payload, b.packet_map);

		ImageBuffer want;
		// The comparison below is a memcmp over the whole struct, so padding and unnamed fields
		// must start as zero here too. The two pointers differ from run to run and are therefore
		// copied from b after the checks above.
		std::memset(&want, 0, sizeof(want));
		want.payload = b.payload;
		want.packet_map = b.packet_map;
		want.pool_index = i;
		want.packet_size = c.packet_size;
		want.last_packet_size = c.last_packet_size;
		want.pixel_format = 0x01080001;
		want.size_x = 640;
		want.size_y = 480;
		EXPECT_EQ(std::memcmp(&b, &want, sizeof(want)), 0)
			<< "buffer " << i << ": index " << b.pool_index
			<< ", packet " << b.packet_size << ", last "
			<< b.last_packet_size << ", link " << b.link
			<< ", status " << b.status;
	}
}

// 1000 bytes in packets of 300 leave 1000 - 3 * 300 = 100 for the last. 900 divides evenly, so the
// last packet is a full 300 and not 0. With packet size 0 the last packet carries the whole 1000.
INSTANTIATE_TEST_SUITE_P(
	Sizes, PoolFields,
	::testing::Values(FieldCase{"ShortLastPacket", 1000, 300, 100},
			  FieldCase{"WholePackets", 900, 300, 300},
			  FieldCase{"PacketSizeZero", 1000, 0, 1000}),
	utest::case_name<FieldCase>);

TEST_F(Pool, PayloadSizeZeroFails)
{
	configure(4, 0, 4);
	EXPECT_EQ(build(1), 1u);
	// The build fails only after the array was allocated, so the array stays behind until
	// CloseImageBuffer frees it.
	ASSERT_NE(g->buffers, nullptr);
	EXPECT_EQ(g->buffers[0].payload, nullptr);
	EXPECT_EQ(q->clean_queue.element_count, 0u);
	CloseImageBuffer(kCam);
	EXPECT_EQ(g->buffers, nullptr);
	EXPECT_EQ(hk::live_allocations(), baseline);
}

TEST_F(Pool, BufferCountZeroBuildsNothing)
{
	configure(0, 4000, 4);
	// Building no buffers counts as success, so a null g->buffers does not by itself mean that a
	// build failed.
	EXPECT_EQ(build(1), 0u);
	EXPECT_EQ(g->buffers, nullptr);
	EXPECT_EQ(hk::live_allocations(), baseline);
	EXPECT_EQ(q->clean_queue.element_count, 0u);
}

// Small payloads come from kmalloc, larger ones from vmalloc.
TEST_F(Pool, PayloadAllocatorFollowsTheSize)
{
	// With the 8 tag bytes in front, 131064 makes 131072 bytes (128 KiB), the largest size
	// expected from kmalloc. One byte more moves the payload to vmalloc.
	configure(1, 131064, 4);
	ASSERT_EQ(build(0), 0u);
	EXPECT_EQ(tag_of(g->buffers[0].payload), OS_TAG_KMALLOC);
	EXPECT_EQ(tag_of(g->buffers[0].packet_map), OS_TAG_KMALLOC);
	CloseImageBuffer(kCam);

	configure(1, 131065, 4);
	ASSERT_EQ(build(0), 0u);
	EXPECT_EQ(tag_of(g->buffers[0].payload), OS_TAG_VMALLOC);
	// The whole block is usable.
	std::memset(g->buffers[0].payload, 0xA5, 131065);
}

// Allocation order: the array, then payload and packet map of buffer 0,
// 1, ...  The k-th allocation fails in turn, until none is left to fail.
TEST_F(Pool, BuildRunningOutOfMemoryLeavesAReleasablePartialPool)
{
	constexpr int kCount = 4;
	// One array plus a payload and a packet map for each of 4 buffers makes 9, numbered 0 to 8. At
	// k = 9 nothing is left to fail and the build succeeds.
	constexpr int kAllocations = 1 + 2 * kCount;
	configure(kCount, 2000, 4);

	int k = 0;
	for (; k <= kAllocations; k++) {
		SCOPED_TRACE(testing::Message() << "failing allocation " << k);
		// Two failures: the kmalloc and the vmalloc it falls back to.
		hk::fail_allocations(static_cast<unsigned>(k), 2);
		uint32_t r = build(1);
		// Injection is switched off before anything else runs, so an unused failure cannot hit a
		// later allocation.
		hk::fail_allocations(0, 0);
		if (r == 0)
			break;
		EXPECT_EQ(r, 1u);

		if (k == 0) {
			EXPECT_EQ(g->buffers, nullptr);
		} else {
			ASSERT_NE(g->buffers, nullptr);
			for (int i = 0; i < kCount; i++) {
				// Payload i is allocation 1 + 2i and its packet map 2 + 2i, and each exists only
				// if its number is below k. For k = 4 the array, payload 0, map 0 and payload 1
				// were made, and map 1 is the one that failed.
				EXPECT_EQ(g->buffers[i].payload != nullptr,
					  1 + 2 * i < k)
					<< "payload " << i;
				EXPECT_EQ(g->buffers[i].packet_map != nullptr,
					  2 + 2 * i < k)
					<< "packet map " << i;
			}
		}
		// Even with fill 1, a failed build must leave nothing queued, since the queue would
		// otherwise hand out buffers of an incomplete pool.
		EXPECT_EQ(q->clean_queue.element_count, 0u);
		EXPECT_EQ(q->clean_queue.head, nullptr);

		CloseImageBuffer(kCam);
		EXPECT_EQ(g->buffers, nullptr);
		EXPECT_EQ(hk::live_allocations(), baseline);
	}
	// Had the build still failed at k = 9, the loop would have ended with k at 10, so this also
	// catches an extra allocation.
	EXPECT_EQ(k, kAllocations) << "the build needs exactly this many";
	EXPECT_EQ(q->clean_queue.element_count, uint32_t{kCount});
}

TEST_F(Pool, CloseEmptiesBothQueuesOnceAndThenDoesNothing)
{
	configure(4, 2000, 4);
	ASSERT_EQ(build(1), 0u);
	// Two buffers move over, leaving two on each queue, so the release has to empty both.
	deque_push_back(&q->ready_queue, get_clean_buffer(g));
	deque_push_back(&q->ready_queue, get_clean_buffer(g));

	CloseImageBuffer(kCam);
	EXPECT_EQ(g->buffers, nullptr);
	EXPECT_EQ(g->pool_buffer_count, 0);
	for (ImageDeque *dq : {&q->clean_queue, &q->ready_queue}) {
		EXPECT_EQ(dq->head, nullptr);
		EXPECT_EQ(dq->rear, nullptr);
		EXPECT_EQ(dq->element_count, 0u);
	}
	EXPECT_EQ(hk::live_allocations(), baseline);

	// Without a pool the queues are not touched at all.
	ImageBuffer stray;
	std::memset(&stray, 0, sizeof(stray));
	deque_push_back(&q->clean_queue, &stray);
	CloseImageBuffer(kCam);
	EXPECT_EQ(q->clean_queue.head, &stray);
	EXPECT_EQ(q->clean_queue.element_count, 1u);
	EXPECT_EQ(hk::live_allocations(), baseline);
	// Takes stray off again before it goes out of scope; the queue would otherwise keep a pointer
	// into a dead stack frame.
	deque_flush(&q->clean_queue, nullptr, 0);
}

TEST_F(Pool, CloseOnASlotThatNeverHadAPoolDoesNothing)
{
	GrabParameter before;
	std::memcpy(&before, g, sizeof(before));
	CloseImageBuffer(kCam);
	EXPECT_EQ(std::memcmp(&before, g, sizeof(before)), 0);
	EXPECT_EQ(hk::live_allocations(), baseline);
}

// A new buffer_count stored while a pool exists must not change how many
// buffers the release frees; it takes effect at the next build.
class PoolCountChange : public Pool,
			public ::testing::WithParamInterface<uint16_t> {
};

TEST_P(PoolCountChange, ReleaseUsesTheCountThePoolWasBuiltWith)
{
	configure(4, 2000, 4);
	ASSERT_EQ(build(1), 0u);
	EXPECT_EQ(g->pool_buffer_count, 4);

	// The pool holds 4 buffers. Releasing by the new value would run past the array for 8 and leak
	// three buffers for 1.
	g->buffer_count = GetParam();
	CloseImageBuffer(kCam);
	EXPECT_EQ(g->buffers, nullptr);
	EXPECT_EQ(g->pool_buffer_count, 0);
	EXPECT_EQ(hk::live_allocations(), baseline);

	ASSERT_EQ(build(1), 0u);
	EXPECT_EQ(g->pool_buffer_count, GetParam());
	std::vector<uint16_t> want;
	for (uint16_t i = 0; i < GetParam(); i++)
		want.push_back(i);
	EXPECT_EQ(indices_of(q->clean_queue), want);
	// One array plus two blocks per buffer: 17 more than the baseline for a count of 8, and 3 for
	// a count of 1.
	EXPECT_EQ(hk::live_allocations(), baseline + 1 + 2u * GetParam());
}

INSTANTIATE_TEST_SUITE_P(NewCount, PoolCountChange,
			 ::testing::Values(uint16_t{8}, uint16_t{1}));

} // namespace
