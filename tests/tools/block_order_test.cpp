// Blocks that come after the block that follows them (camsim's
// --swap-blocks), among blocks wholly lost and packets lost and resent:
// the module's statistics and the tools' accounting count as lost exactly
// the blocks that were never delivered, and no block read late is out of
// sequence.
#include <gtest/gtest.h>

#include <iostream>
#include <set>

#include "hostkernel/harness.h"
#include "zqgev/accounting.h"
#include "zqgev/simulator.h"

namespace {

using zqgev::Outcome;

TEST(BlockOrder, LostCountsAreTheBlocksNeverDelivered)
{
	hk::reset();
	{
		zqgev::RigOptions o;
		o.stream.width = 160;
		o.stream.height = 120;
		o.stream.packet_size = 1400;
		o.stream.fps = 500;
		o.impairments.block_swap = 0.05;
		o.impairments.block_loss = 0.02;
		o.impairments.loss = 0.01;
		o.impairments.resend_loss = 0.1;
		// With this seed block 1 is not held back: a block older than
		// the first one handed over was never charged, and is counted
		// by the distance rule like a camera's restarted ids.
		o.impairments.seed = 4;
		o.resend_threshold = zqgev::kDefaultResendThreshold;
		o.buffers = 64;
		o.read_timeout_ms = 1000;
		zqgev::InProcessRig rig(o);
		rig.start_camera(1000);

		zqgev::Accounting a;
		std::set<uint64_t> ids;
		uint64_t first = 0, newest = 0;
		for (;;) {
			zqgev::Frame f = rig.device().read_frame(rig.slot());
			if (f.outcome == Outcome::timeout)
				break; // the camera has sent everything
			ASSERT_TRUE(f.outcome == Outcome::ok || f.outcome == Outcome::incomplete)
				<< zqgev::outcome_name(f.outcome);
			a.add(f);
			EXPECT_TRUE(ids.insert(f.info.block_id).second)
				<< "block " << f.info.block_id << " delivered twice";
			if (!first)
				first = f.info.block_id;
			newest = std::max(newest, f.info.block_id);
		}
		rig.stop_camera();
		const camsim::Counters c = rig.camera().counters();
		const zqgev::Statistics st = rig.device().statistics(rig.slot());
		// Between the first block handed over and the newest.
		const uint64_t never = newest - first + 1 - ids.size();
		std::cout << c.blocks << " blocks sent, " << c.blocks_swapped
			  << " after their successor, " << c.blocks_dropped << " wholly lost, "
			  << c.packets_dropped << " packets lost; " << ids.size()
			  << " delivered, " << never << " never; module: " << st.lost_blocks
			  << " lost of " << st.block_count << "; accounting: " << a.gap_blocks()
			  << " by the ids, " << a.module_lost_blocks() << " by the module\n";
		ASSERT_GT(c.blocks_swapped, 10u);
		ASSERT_GT(c.blocks_dropped, 10u);
		EXPECT_EQ(st.block_count, newest - first + 1);
		EXPECT_EQ(st.lost_blocks, never);
		EXPECT_EQ(a.gap_blocks(), never);
		EXPECT_EQ(a.module_lost_blocks(), never);
		EXPECT_EQ(a.lost_blocks(), never);
		EXPECT_EQ(a.out_of_sequence(), 0u);
	}
	EXPECT_FALSE(hk::module_loaded());
	hk::reset();
}

} // namespace
