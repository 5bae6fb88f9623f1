// Resend retries: a requested packet that did not come is asked for again
// when the answers to the requests before could have come (the camera has
// resent the leader asked for after them) and when a later leader leaves
// the block pending, at most resend_retries rounds per block and within
// its request budget.
// With 0 retries the engine sends and delivers exactly what it did before
// retries existed.
#include <cstdint>
#include <deque>
#include <fstream>
#include <functional>
#include <random>
#include <algorithm>
#include <iostream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "engine_fixture.h"

namespace gevt
{
namespace
{

using zqt::BlockPackets;

Bytes resent(Bytes p)
{
	zqt::set_retransmission(p);
	return p;
}

// A camera on a lossy link, fed packet by packet: stream packets are lost
// with probability `loss` and swapped with the next one with `reorder`;
// every request is answered at once, each resent packet lost with
// `resend_loss`.  A reader takes the ready blocks after every block.
struct LossyLink {
	double loss = 0.05;
	double resend_loss = 0.1;
	double reorder = 0.02;
	uint32_t seed = 7;
	uint64_t blocks = 300;
};

struct LossyResult {
	// What happened, a line each: the requests as they went out, each
	// block as a reader took it, the engine's loss counts at the end.
	std::vector<std::string> trace;
	uint64_t complete = 0;
	uint64_t delivered = 0;
	uint64_t requests = 0;
	uint64_t requested_packets = 0;
	uint32_t max_asked = 0; // packet ids asked for in one block, at most
};

class RetryTest : public EngineTest
{
      protected:
	static GrabSetup lossy_setup(uint8_t retries, uint8_t threshold)
	{
		GrabSetup s;
		s.payload_size = 20000; // 20 packets
		s.packet_size = 1000;
		s.width = 200;
		s.height = 100;
		s.resend_enabled = 1;
		s.packet_resend_count = 30;
		s.resend_retries = retries;
		s.resend_threshold = threshold;
		return s;
	}

	static std::string delivery_line(const Delivered &d)
	{
		const char *status = d.status == IMAGE_OK	  ? "ok"
				     : d.status == IMAGE_INCOMPLETE ? "incomplete"
				     : d.status == IMAGE_INVALID    ? "invalid"
								    : "?";
		return "block " + std::to_string(d.info.block_id) + " " +
		       status + ": missing " +
		       std::to_string(d.info.missing_packets) +
		       ", lost before " +
		       std::to_string(d.info.lost_blocks_before) +
		       ", requested " +
		       std::to_string(d.info.requested_packets) +
		       ", resent " + std::to_string(d.info.resent_packets) +
		       ", late " + std::to_string(d.info.late_packets) +
		       ", bytes " + std::to_string(d.info.bytes_received);
	}

	LossyResult run(const LossyLink &link, uint8_t retries,
			uint8_t threshold = 0)
	{
		LossyResult r;
		std::mt19937 rng(link.seed);
		// mt19937's output is the same everywhere; a distribution's is
		// not.
		auto u = [&rng] { return rng() / 4294967296.0; };
		// What the camera can resend: its latest blocks.
		std::deque<std::pair<uint64_t, BlockPackets>> sent;
		start(lossy_setup(retries, threshold));

		std::map<uint64_t, uint32_t> asked;
		auto answer = [&](std::deque<Bytes> &out) {
			for (const Request &q : requests()) {
				r.requests++;
				if (q.first != 0) {
					asked[q.block_id] +=
						q.last - q.first + 1;
					r.max_asked = std::max(
						r.max_asked, asked[q.block_id]);
				}
				r.trace.push_back("request block " +
						  std::to_string(q.block_id) +
						  " packets " +
						  std::to_string(q.first) + "-" +
						  std::to_string(q.last));
				for (const auto &[sent_id, b] : sent) {
					if (sent_id != q.block_id)
						continue;
					for (uint32_t id = q.first;
					     id <= q.last; id++) {
						if (u() < link.resend_loss)
							continue;
						if (id == 0)
							out.push_back(resent(
								b.leader));
						else if (id <= b.data.size())
							out.push_back(resent(
								b.data[id -
								       1]));
					}
				}
			}
		};
		for (uint64_t id = 1; id <= link.blocks; id++) {
			BlockPackets b =
				zqt::make_block(image_block(id, setup));
			sent.emplace_back(id, b);
			if (sent.size() > 4)
				sent.pop_front();
			std::vector<Bytes> wire{b.leader};
			for (const Bytes &p : b.data)
				if (u() >= link.loss)
					wire.push_back(p);
			wire.push_back(b.trailer);
			for (size_t i = 1; i + 2 < wire.size(); i++)
				if (u() < link.reorder)
					std::swap(wire[i], wire[i + 1]);
			std::deque<Bytes> queue(wire.begin(), wire.end());
			while (!queue.empty()) {
				Bytes p = queue.front();
				queue.pop_front();
				feed(p);
				std::deque<Bytes> answers;
				answer(answers);
				queue.insert(queue.begin(), answers.begin(),
					     answers.end());
			}
			take_ready();
			std::vector<Delivered> all = delivered();
			for (size_t i = r.delivered; i < all.size(); i++) {
				const Delivered &d = all[i];
				r.delivered++;
				r.complete += d.status == IMAGE_OK;
				r.requested_packets +=
					d.info.requested_packets;
				r.trace.push_back(delivery_line(d));
			}
		}
		r.trace.push_back(
			"engine: " + std::to_string(g().lost_packets) +
			" packets lost, " + std::to_string(g().lost_blocks) +
			" blocks lost");
		stop();
		return r;
	}
};

// What a scripted run must show: the requests in order, and per delivered
// block its status and request counts.
struct Outcome {
	uint64_t id;
	uint16_t status;
	uint32_t requested;
	uint32_t resent;
	bool operator==(const Outcome &) const = default;
};

std::ostream &operator<<(std::ostream &os, const Outcome &o)
{
	return os << "{block " << o.id << ", status " << o.status
		  << ", requested " << o.requested << ", resent " << o.resent
		  << "}";
}

struct RetryCase {
	const char *name;
	uint8_t retries;
	uint32_t payload_size; // 1000-byte packets
	uint32_t budget;
	// Packets of blocks 1 and 2 (3 or 10 data packets each).
	std::function<std::vector<Bytes>(const BlockPackets &,
					 const BlockPackets &)>
		packets;
	std::vector<Request> requests;
	std::vector<Outcome> delivered;
	uint8_t threshold = 0;
};

void PrintTo(const RetryCase &c, std::ostream *os)
{
	*os << c.name;
}

class RetryTableTest : public EngineTest,
		       public ::testing::WithParamInterface<RetryCase>
{
};

TEST_P(RetryTableTest, RequestsAndBlocks)
{
	const RetryCase &c = GetParam();
	GrabSetup s;
	s.payload_size = c.payload_size;
	s.height = c.payload_size / 100;
	s.resend_enabled = 1;
	s.packet_resend_count = c.budget;
	s.resend_retries = c.retries;
	s.resend_threshold = c.threshold;
	start(s);
	feed_all(c.packets(zqt::make_block(image_block(1, setup)),
			   zqt::make_block(image_block(2, setup))));
	EXPECT_EQ(requests(), c.requests);
	std::vector<Outcome> got;
	for (const Delivered &d : delivered())
		got.push_back({d.info.block_id, d.status,
			       d.info.requested_packets,
			       d.info.resent_packets});
	EXPECT_EQ(got, c.delivered);
}

using Script =
	std::function<std::vector<Bytes>(const BlockPackets &, const BlockPackets &)>;

// Block 1 without its packet 2 (asked for when packet 3 comes), then
// `after`, from block 1's trailer on.
Script lose_second(std::function<std::vector<Bytes>(const BlockPackets &,
						    const BlockPackets &)>
			   after)
{
	return [after](const BlockPackets &b1, const BlockPackets &b2) {
		std::vector<Bytes> p{b1.leader, b1.data[0], b1.data[2]};
		for (Bytes &q : after(b1, b2))
			p.push_back(std::move(q));
		return p;
	};
}

// The rest of block 2 after its leader.
std::vector<Bytes> rest_of(const BlockPackets &b)
{
	std::vector<Bytes> p(b.data.begin(), b.data.end());
	p.push_back(b.trailer);
	return p;
}

std::vector<Bytes> join(std::vector<Bytes> a, const std::vector<Bytes> &b)
{
	a.insert(a.end(), b.begin(), b.end());
	return a;
}

// Ten packets, the 9th lost; packets 3 and 2 swapped, which with
// threshold 1 makes packet 2 late enough to stop the trailer scan.
std::vector<Bytes> swapped_and_ninth_lost(const BlockPackets &b1)
{
	std::vector<Bytes> p{b1.leader, b1.data[0], b1.data[2], b1.data[1]};
	for (size_t i = 3; i < 10; i++)
		if (i != 8)
			p.push_back(b1.data[i]);
	p.push_back(b1.trailer);
	return p;
}

constexpr Request kMarker{1, 0, 0};

// Block 1 loses packet 2 (or 2 and 3), and the answer to its gap request.
// The trailer of a block with requests still unanswered ends that round
// with three requests for the leader; its resent leader starts the next
// round, whose own markers follow it.  A later leader asks again, and for
// everything still missing.
INSTANTIATE_TEST_SUITE_P(
	Scripts, RetryTableTest,
	::testing::Values(
		RetryCase{"NoRetriesAskOnce",
			  0,
			  3000,
			  100,
			  [](const BlockPackets &b1, const BlockPackets &b2) {
				  return std::vector<Bytes>{
					  b1.leader,  b1.data[0], b1.data[2],
					  b1.trailer, b2.leader,  b2.data[0],
					  b2.data[1], b2.data[2], b2.trailer};
			  },
			  {{1, 2, 2}},
			  {{1, IMAGE_INCOMPLETE, 1, 0}, {2, IMAGE_OK, 0, 0}}},
		// The answer comes: the markers asked for nothing more.
		RetryCase{"TrailerEndsTheRoundWithMarkers",
			  1,
			  3000,
			  100,
			  lose_second([](const BlockPackets &b1,
					 const BlockPackets &) {
				  return std::vector<Bytes>{
					  b1.trailer, resent(b1.data[1])};
			  }),
			  {{1, 2, 2}, kMarker, kMarker, kMarker},
			  {{1, IMAGE_OK, 1, 1}}},
		RetryCase{"ResentLeaderStartsTheNextRound",
			  1,
			  3000,
			  100,
			  lose_second([](const BlockPackets &b1,
					 const BlockPackets &) {
				  return std::vector<Bytes>{
					  b1.trailer, resent(b1.leader),
					  resent(b1.leader),
					  resent(b1.data[1])};
			  }),
			  {{1, 2, 2}, kMarker, kMarker, kMarker, {1, 2, 2}},
			  {{1, IMAGE_OK, 2, 1}}},
		// The other markers of a round start nothing; the last round
		// sends none.
		RetryCase{"EachRoundEndsWithMarkersUntilTheLast",
			  2,
			  3000,
			  100,
			  lose_second([](const BlockPackets &b1,
					 const BlockPackets &b2) {
				  return join({b1.trailer, resent(b1.leader),
					       resent(b1.leader),
					       resent(b1.leader),
					       resent(b1.leader), b2.leader},
					      rest_of(b2));
			  }),
			  {{1, 2, 2}, kMarker, kMarker, kMarker, {1, 2, 2}, kMarker, kMarker,
			   kMarker, {1, 2, 2}},
			  {{1, IMAGE_INCOMPLETE, 3, 0}, {2, IMAGE_OK, 0, 0}}},
		// A resent leader whose block was delivered opens nothing.
		RetryCase{"MarkerAfterDeliveryOpensNothing",
			  1,
			  3000,
			  100,
			  lose_second([](const BlockPackets &b1,
					 const BlockPackets &b2) {
				  return join({b1.trailer, resent(b1.data[1]),
					       resent(b1.leader),
					       resent(b1.leader), b2.leader},
					      rest_of(b2));
			  }),
			  {{1, 2, 2}, kMarker, kMarker, kMarker},
			  {{1, IMAGE_OK, 1, 1}, {2, IMAGE_OK, 0, 0}}},
		RetryCase{"NextLeaderAsksAgainWhileTheBlockIsPending",
			  2,
			  3000,
			  100,
			  lose_second([](const BlockPackets &b1,
					 const BlockPackets &b2) {
				  return join({b1.trailer, b2.leader,
					       resent(b1.data[1])},
					      rest_of(b2));
			  }),
			  {{1, 2, 2}, kMarker, kMarker, kMarker, {1, 2, 2}, kMarker, kMarker,
			   kMarker},
			  {{1, IMAGE_OK, 2, 1}, {2, IMAGE_OK, 0, 0}}},
		RetryCase{"RetriesEndAtTheirCount",
			  1,
			  3000,
			  100,
			  lose_second([](const BlockPackets &b1,
					 const BlockPackets &b2) {
				  return join({b1.trailer, b2.leader},
					      rest_of(b2));
			  }),
			  {{1, 2, 2}, kMarker, kMarker, kMarker, {1, 2, 2}},
			  {{1, IMAGE_INCOMPLETE, 2, 0}, {2, IMAGE_OK, 0, 0}}},
		RetryCase{"NextLeaderAsksAgainWhenTheTrailerIsLost",
			  1,
			  3000,
			  100,
			  lose_second([](const BlockPackets &b1,
					 const BlockPackets &b2) {
				  return join({b2.leader, resent(b1.data[1])},
					      rest_of(b2));
			  }),
			  {{1, 2, 2}, {1, 2, 2}},
			  {{1, IMAGE_OK, 2, 1}, {2, IMAGE_OK, 0, 0}}},
		RetryCase{"TrailerScanEndsItsRoundWithMarkers",
			  2,
			  3000,
			  100,
			  [](const BlockPackets &b1, const BlockPackets &) {
				  return std::vector<Bytes>{
					  b1.leader,	     b1.data[0],
					  b1.data[1],	     b1.trailer,
					  resent(b1.leader), resent(b1.data[2])};
			  },
			  {{1, 3, 3}, kMarker, kMarker, kMarker, {1, 3, 3}, kMarker, kMarker,
			   kMarker},
			  {{1, IMAGE_OK, 2, 1}}},
		RetryCase{"SpentBudgetAsksNothingMore",
			  2,
			  3000,
			  1,
			  [](const BlockPackets &b1, const BlockPackets &b2) {
				  return std::vector<Bytes>{
					  b1.leader, b1.data[0], b1.data[2],
					  b1.trailer, b2.leader};
			  },
			  {{1, 2, 2}},
			  {}},
		// Ten packets, budget 3: the gap 2..3 takes two, the retry the
		// one left.
		RetryCase{"RetryIsCutToTheBudget",
			  1,
			  10000,
			  3,
			  [](const BlockPackets &b1, const BlockPackets &) {
				  std::vector<Bytes> p{b1.leader, b1.data[0]};
				  for (size_t i = 3; i < 10; i++)
					  p.push_back(b1.data[i]);
				  p.push_back(b1.trailer);
				  p.push_back(resent(b1.leader));
				  p.push_back(resent(b1.data[1]));
				  p.push_back(resent(b1.data[2]));
				  return p;
			  },
			  {{1, 2, 3}, kMarker, kMarker, kMarker, {1, 2, 2}},
			  {{1, IMAGE_OK, 3, 2}}},
		// Threshold 3: a single lost packet is no gap to the gap test;
		// the trailer scan asks for it, and as it lies further back than
		// a packet may slip, the round ends with markers.
		RetryCase{"ThresholdAndRetriesCompose",
			  1,
			  10000,
			  100,
			  [](const BlockPackets &b1, const BlockPackets &) {
				  std::vector<Bytes> p{b1.leader};
				  for (size_t i = 0; i < 10; i++)
					  if (i != 4)
						  p.push_back(b1.data[i]);
				  p.push_back(b1.trailer);
				  p.push_back(resent(b1.leader));
				  p.push_back(resent(b1.data[4]));
				  return p;
			  },
			  {{1, 5, 5}, kMarker, kMarker, kMarker, {1, 5, 5}},
			  {{1, IMAGE_OK, 2, 1}},
			  3},
		// Within the threshold of the trailer a missing packet may have
		// slipped past it: the scan asks, with no markers, and the next
		// leader asks again.
		RetryCase{"LastPacketsWithinTheThresholdWaitForTheNextLeader",
			  1,
			  10000,
			  100,
			  [](const BlockPackets &b1, const BlockPackets &b2) {
				  std::vector<Bytes> p{b1.leader};
				  for (size_t i = 0; i < 10; i++)
					  if (i != 8)
						  p.push_back(b1.data[i]);
				  p.push_back(b1.trailer);
				  p.push_back(b2.leader);
				  p.push_back(resent(b1.data[8]));
				  return p;
			  },
			  {{1, 9, 9}, {1, 9, 9}},
			  {{1, IMAGE_OK, 2, 1}},
			  3},
		// A late packet stops the trailer scan; without retries the lost
		// packet is never asked for.
		RetryCase{"LatePacketStopsTheScanWithoutRetries",
			  0,
			  10000,
			  100,
			  [](const BlockPackets &b1, const BlockPackets &b2) {
				  return join(swapped_and_ninth_lost(b1),
					      join({b2.leader}, rest_of(b2)));
			  },
			  {},
			  {{1, IMAGE_INCOMPLETE, 0, 0}, {2, IMAGE_OK, 0, 0}},
			  1},
		// With retries the next leader asks for it all the same.
		RetryCase{"NextLeaderAsksForWhatALatePacketLeft",
			  1,
			  10000,
			  100,
			  [](const BlockPackets &b1, const BlockPackets &b2) {
				  return join(swapped_and_ninth_lost(b1),
					      join({b2.leader, resent(b1.data[8])},
						   rest_of(b2)));
			  },
			  {{1, 9, 9}, kMarker, kMarker, kMarker},
			  {{1, IMAGE_OK, 1, 1}, {2, IMAGE_OK, 0, 0}},
			  1}),
	[](const auto &tp) { return std::string(tp.param.name); });

std::ostream &operator<<(std::ostream &os, const LossyResult &r)
{
	return os << r.complete << " of " << r.delivered << " complete, "
		  << r.requests << " requests, " << r.requested_packets
		  << " packets requested";
}

// The trace of this very run as the engine gave it before retries existed
// (and before its open blocks were rearranged).  A run that differs is
// written beside the test (retries-0.trace.actual) for a diff.
TEST_F(RetryTest, NoRetriesSendAndDeliverWhatTheyDidBefore)
{
	LossyResult r = run(LossyLink{}, 0);
	std::cout << "retries 0: " << r << "\n";
	std::ifstream in(GEV_TEST_DATA_DIR "/retries-0.trace");
	ASSERT_TRUE(in) << GEV_TEST_DATA_DIR "/retries-0.trace";
	std::vector<std::string> want;
	for (std::string line; std::getline(in, line);)
		want.push_back(line);
	size_t i = 0;
	while (i < want.size() && i < r.trace.size() && want[i] == r.trace[i])
		i++;
	if (i < want.size() || i < r.trace.size()) {
		std::ofstream out("retries-0.trace.actual");
		for (const std::string &line : r.trace)
			out << line << "\n";
		ADD_FAILURE() << "line " << i + 1 << " differs:\n  before: "
			      << (i < want.size() ? want[i] : "(end)")
			      << "\n  now:    "
			      << (i < r.trace.size() ? r.trace[i] : "(end)");
	}
	EXPECT_EQ(r.delivered, 300u);
	EXPECT_EQ(r.complete, 271u);
}

// On the same link, every retry round adds a chance: 1 + 2 asks leave a
// lost packet behind with 0.1^3.  No block ever asks beyond its budget.
TEST_F(RetryTest, RetriesRecoverLostRetransmissionsWithinTheBudget)
{
	const LossyResult none = run(LossyLink{}, 0);
	const LossyResult one = run(LossyLink{}, 1);
	const LossyResult two = run(LossyLink{}, 2);
	std::cout << "retries 1: " << one << "\nretries 2: " << two << "\n";
	EXPECT_GT(one.complete, none.complete);
	EXPECT_GE(two.complete, one.complete);
	EXPECT_EQ(two.complete, 300u);
	for (const LossyResult &r : {none, one, two})
		EXPECT_LE(r.max_asked, 30u);
}
// A threshold above the link's reordering leaves single losses to the
// trailer scan; the retries that follow it recover as many blocks, and the
// swapped packets cost no request.
TEST_F(RetryTest, AThresholdAndRetriesCompose)
{
	const LossyResult zero = run(LossyLink{}, 2, 0);
	const LossyResult four = run(LossyLink{}, 2, 4);
	std::cout << "threshold 0: " << zero << "\nthreshold 4: " << four << "\n";
	EXPECT_EQ(four.complete, 300u);
	EXPECT_LT(four.requested_packets, zero.requested_packets);
	EXPECT_LE(four.max_asked, 30u);
}
} // namespace
} // namespace gevt
