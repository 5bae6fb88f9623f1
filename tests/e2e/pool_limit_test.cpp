// The bound on the payload memory of all pools together (pool_limit_mb):
// a start beyond it is refused with -ENOMEM and changes nothing, one line
// says why, the memory comes back with the pool (after the last mapping of
// it), and the bound is the load's argument, root's later write or half of
// the RAM.
#include "e2e.h"

#include <cerrno>

namespace e2e {
namespace {

constexpr uint32_t kPayload = 256 * 1024; // 64 pages

class PoolLimitTest : public ModuleTest {
protected:
	long start_pool(uint8_t slot, uint16_t buffers, uint32_t payload = kPayload)
	{
		EXPECT_EQ(set_buffer_count(slot, buffers), 0);
		hk::take_log();
		// A port of its own for each slot.
		Camera c = cam;
		c.dst_port = static_cast<uint16_t>(c.dst_port + 2 * slot);
		c.control_port = static_cast<uint16_t>(c.control_port + 2 * slot);
		return start(grab(slot, c, 512, payload / 512, payload));
	}
	// The last line of the log, as "level|text".
	std::string last_line()
	{
		auto l = log_lines();
		return l.empty() ? std::string() : l.back();
	}
	// Unloads and loads the module again with insmod's arguments.
	void reload(const char *params)
	{
		close_node(ctl);
		ASSERT_EQ(hk::unload_module(), 0);
		ASSERT_EQ(hk::load_module(params), 0);
		ctl = open_node(0);
	}
};

std::string refusal(unsigned slot, unsigned count, uint32_t payload,
		    unsigned long long asked, unsigned long long used,
		    unsigned long long limit)
{
	return line(4, "zqgevmodule: slot " + std::to_string(slot) + ": a pool of " +
			       std::to_string(count) + " x " + std::to_string(payload) +
			       " bytes is over the limit: " + std::to_string(asked) +
			       " bytes asked, " + std::to_string(used) + " of " +
			       std::to_string(limit) + " in use (pool_limit_mb)\n");
}

TEST_F(PoolLimitTest, StartOverTheLimitIsRefusedUntilAnotherPoolGoes)
{
	ASSERT_EQ(hk::set_module_param("pool_limit_mb", "1"), 0);
	const size_t before = hk::live_allocations();

	// Over it alone, and far over it (no product overflows): nothing
	// allocated, the slot idle, its packets not taken.
	struct Row {
		uint16_t count;
		uint32_t payload;
		unsigned long long asked;
	};
	const Row rows[] = {
		{5, kPayload, 5ull * kPayload},
		{65535, 0xFFFFFFFFu, 65535ull << 32},
	};
	for (const Row &r : rows) {
		SCOPED_TRACE(r.count);
		EXPECT_EQ(start_pool(0, r.count, r.payload), -ENOMEM);
		EXPECT_EQ(last_line(), refusal(0, r.count, r.payload, r.asked, 0, 1 << 20));
		EXPECT_EQ(hk::live_allocations(), before);
		EXPECT_EQ(stop(0), -EINVAL);
		EXPECT_EQ(cam.send(zqt::make_block(image_block(1, 512, 512)).leader), kAccept);
	}

	// Two pools fill it exactly; a third does not fit.
	ASSERT_EQ(start_pool(0, 2), 0);
	ASSERT_EQ(start_pool(1, 2), 0);
	EXPECT_EQ(start_pool(2, 1), -ENOMEM);
	EXPECT_EQ(last_line(), refusal(2, 1, kPayload, kPayload, 1 << 20, 1 << 20));
	EXPECT_EQ(stop(2), -EINVAL);

	// It fits once another slot stopped.
	ASSERT_EQ(stop(1), 0);
	EXPECT_EQ(start_pool(2, 1), 0);
	EXPECT_EQ(log_lines().size(), 8u) << "start_grab's lines and nothing else";

	// A mapping keeps its pool after the stop, and the pool its memory.
	cam.send_block(zqt::make_block(image_block(1, 512, 512)));
	GevBorrowBlock b;
	std::memset(&b, 0, sizeof b);
	b.cam_nr = 0;
	b.timeout_ms = GEV_BORROW_READ_TIMEOUT;
	GevBorrowBlock *ub = user_record(b);
	ASSERT_EQ(hk::ioctl(ctl, GEV_IOC_BORROW_BLOCK, ub), 0);
	ASSERT_EQ(ub->map_size, 2 * kPayload);
	int err = 0;
	void *m = hk::mmap_file(ctl, ub->map_size, false, true, ub->map_offset, &err);
	ASSERT_NE(m, nullptr) << err;
	ASSERT_EQ(stop(0), 0);
	EXPECT_EQ(start_pool(1, 2), -ENOMEM);
	EXPECT_EQ(last_line(), refusal(1, 2, kPayload, 2 * kPayload, 3 * kPayload, 1 << 20));
	hk::munmap_file(m);
	EXPECT_EQ(start_pool(1, 2), 0);
	EXPECT_EQ(stop(1), 0);
	EXPECT_EQ(stop(2), 0);
	EXPECT_EQ(hk::live_allocations(), before);
}

// The load's argument sets the bound; without one it is half of the RAM,
// which the parameter then shows; root's 0 means that half again.
TEST_F(PoolLimitTest, BoundFromTheLoadOrHalfOfTheRam)
{
	hk::set_total_ram(8ull << 30);
	reload(nullptr);
	EXPECT_EQ(hk::module_param_value("pool_limit_mb"), "4096");

	reload("pool_limit_mb=1");
	EXPECT_EQ(hk::module_param_value("pool_limit_mb"), "1");
	EXPECT_EQ(start_pool(3, 5), -ENOMEM);
	EXPECT_EQ(last_line(), refusal(3, 5, kPayload, 5ull * kPayload, 0, 1 << 20));

	ASSERT_EQ(hk::set_module_param("pool_limit_mb", "0"), 0);
	EXPECT_EQ(start_pool(3, 5), 0);
	EXPECT_EQ(stop(3), 0);

	// 4 GiB of RAM less a page: the half is 2047 MiB, rounded down.
	hk::set_total_ram((4ull << 30) - 4096);
	reload("");
	EXPECT_EQ(hk::module_param_value("pool_limit_mb"), "2047");
	EXPECT_EQ(start_pool(3, 2047 * 4 + 1), -ENOMEM);
	EXPECT_EQ(last_line(), refusal(3, 2047 * 4 + 1, kPayload, (2047ull * 4 + 1) * kPayload, 0,
				       2047ull << 20));
}

} // namespace
} // namespace e2e
