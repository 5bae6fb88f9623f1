// Resend request transmission: the GVCP PACKETRESEND_CMD frames that
// resend_packet builds from a received stream packet, byte for byte, their
// addressing, the request id sequence and the failure results; and an
// independent decoding of the same frames by tshark.
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "frames.h"
#include "gvsp_builder.h"
#include "hostkernel/harness.h"
#include "os_test_helpers.h"
#include "pcap.h"
#include "qel_gev.h"
#include "qel_os.h"

namespace zqt {
namespace {

// The camera sends the stream and the host receives it, so a request must travel the other way:
// from kHostIp and kControlPort to kCamIp and GVCP_PORT. None of its ports comes from the
// triggering packet.
const Mac kCamMac{0x00, 0x11, 0x22, 0x33, 0x44, 0x55}; // a
const Mac kHostMac{0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE}; // b
const uint32_t kCamIp = ipv4(192, 168, 10, 20); // A
const uint32_t kHostIp = ipv4(192, 168, 10, 1); // B
constexpr uint16_t kStreamPort = 50010;
constexpr uint16_t kCamStreamSrcPort = 20202;
constexpr uint16_t kControlPort = 50000;

// A received stream packet that sets off a request. Tests change frame_description before calling
// frame(), which builds the bytes anew on each call, so one object can describe several variants.
struct Trigger {
	FrameDescription frame_description;
	Trigger()
	{
		frame_description.eth_src = kCamMac;
		frame_description.eth_dst = kHostMac;
		frame_description.ip_src = kCamIp;
		frame_description.ip_dst = kHostIp;
		frame_description.src_port = kCamStreamSrcPort;
		frame_description.dst_port = kStreamPort;
		// The request is expected to carry this id plus one, here 0x1001.
		frame_description.ip_id = 0x1000;
		frame_description.ttl = 3; // the request must not inherit it
		// A non-zero value, so that copying it into the request, as expected_frame demands, can be
		// told from leaving the field at zero.
		frame_description.tos = 0x28;
	}
	Bytes frame() const
	{
		// These ids belong to the triggering packet only. The request takes its ids from the
		// arguments of resend_packet, so a test may ask for block 0x4242 although the trigger says
		// 0x1234.
		Header h;
		h.block_id = 0x1234;
		h.packet_id = 4;
		return make_frame(frame_description, make_generic(h, pattern(64)));
	}
};

// Fixture with one device, one resend record and one queue. resend_packet builds a frame from the
// record and leaves it on tx; OsTransmitResends later hands the queued frames to the device, where
// hk::take_transmitted collects them.
class Resend : public ::testing::Test {
protected:
	void SetUp() override
	{
		dev = hk::add_device("eth0", kHostMac.data(), kHostIp);
		ASSERT_NE(dev, nullptr);
		rec.src_port = kControlPort;
		rec.dst_port = GVCP_PORT;
		// Each test starts the id sequence at 1; tests that compute expected ids or checksums rely
		// on it.
		rec.req_id = 1;
		OsInitResendQueue(&tx);
		// The record only points at the queue, so tx must be initialised before use and stay alive
		// as long as rec.
		rec.tx = &tx;
		// Discards what the setup logged, so that the check in TearDown sees the lines of the test
		// alone.
		hk::take_log();
	}
	void TearDown() override
	{
		EXPECT_TRUE(hk::take_log().empty()) << "the resend path logs nothing";
		// Frees frames a test built but never transmitted, and has to come before the reset of the
		// simulated kernel they were allocated from.
		OsCloseResendQueue(&tx);
		hk::reset();
	}

	// As the packet path calls it: softirq, inside a lock taken with
	// interrupts disabled.  Returns the result; *sent gets the frames.
	int send(const Bytes &trigger_frame, uint64_t block_id, uint32_t first,
		 uint32_t last, uint8_t id_mode, std::vector<Bytes> *sent,
		 hk::NetDevice *on = nullptr)
	{
		// Without an explicit device the frame arrives on, and the answer is collected from, the
		// fixture's eth0.
		hk::NetDevice *d = on ? on : dev;
		sk_buff *skb = hk::build_rx_skb(d, trigger_frame.data(), trigger_frame.size());
		// A fatal assertion needs a function returning void, so this one records the failure and
		// the test below it leaves by hand before the null pointer is used.
		EXPECT_NE(skb, nullptr) << "reception dropped the triggering frame";
		if (!skb)
			return -1;
		int rc;
		{
			// Declared before the lock is taken and left after the transmission, so both building
			// and sending run in softirq context.
			hk::SoftirqScope s;
			OsSpin slot_lock;
			OsInitSpin(&slot_lock);
			OsLockSpin(&slot_lock);
			rc = resend_packet(skb, &rec, block_id, first, last, id_mode);
			EXPECT_EQ(os_test_irqs_disabled(), 1)
				<< "the caller's interrupt state must be back";
			// Building and sending are separate steps: at this point the frame may sit on tx, but
			// the device must not have seen it.
			EXPECT_TRUE(hk::take_transmitted(d).empty())
				<< "nothing leaves inside the slot's lock";
			OsUnlockSpin(&slot_lock);
			// Called after the unlock even when resend_packet failed; the queue is then simply
			// expected to yield no frame.
			OsTransmitResends(&tx, OS_CONTEXT_SOFTIRQ);
		}
		// resend_packet does not take over the triggering packet. It stays with the caller on
		// success and on failure.
		hk::free_skb(skb);
		*sent = hk::take_transmitted(d);
		return rc;
	}

	hk::NetDevice *dev = nullptr;
	OsResendQueue tx{};
	ResendPacketParameter rec{};
};

// The frame a camera must receive for a request triggered by `t`.
Bytes expected_frame(const Trigger &t, uint16_t src_port, const Bytes &cmd)
{
	// Swaps the Ethernet and IP addresses of the trigger and puts the command behind them. The
	// tests with a multicast destination cannot use this, because there the source is the device's
	// own address.
	FrameDescription e;
	e.eth_dst = t.frame_description.eth_src;
	e.eth_src = t.frame_description.eth_dst;
	e.ip_src = t.frame_description.ip_dst;
	e.ip_dst = t.frame_description.ip_src;
	e.src_port = src_port;
	e.dst_port = GVCP_PORT;
	// The cast makes the id wrap at 16 bits: 0x1000 gives 0x1001, and 0xFFFF + 1 = 0x10000 gives
	// 0x0000.
	e.ip_id = static_cast<uint16_t>(t.frame_description.ip_id + 1);
	// A fixed value, unlike tos and dont_fragment, which follow the trigger.
	e.ttl = 64;
	e.tos = t.frame_description.tos;
	e.dont_fragment = t.frame_description.dont_fragment;
	return make_frame(e, cmd);
}

// One request and its expected outcome. The _after members hold the record's next request id and
// the IP id of the sent frame; cmd is the complete UDP payload.
struct CommandCase {
	const char *what;
	uint8_t id_mode;
	uint64_t block_id;
	uint32_t first, last;
	uint16_t req_id, req_id_after;
	uint16_t ip_id, ip_id_after;
	bool dont_fragment;
	Bytes cmd;
};

TEST_F(Resend, FramesByteForByte)
{
	// In each cmd, bytes 4 and 5 give the length after the 8-byte command header: 0x000C = 12
	// makes 20 bytes in the standard form, 0x0014 = 20 makes 28 in the extended one, whose 64-bit
	// block id comes last.
	const CommandCase cases[] = {
		{"standard request", BLOCK_ID_16, 0x1234, 5, 9, 1, 2, 0x1000, 0x1001, false,
		 {0x42, 0x00, 0x00, 0x40, 0x00, 0x0C, 0x00, 0x01, 0x00, 0x00, 0x12, 0x34,
		  0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0x09}},
		{"extended request", BLOCK_ID_64, 0x0102030405060708ull, 1, 1, 0x0203, 0x0204,
		 0x1000, 0x1001, true,
		 {0x42, 0x10, 0x00, 0x40, 0x00, 0x14, 0x02, 0x03, 0x00, 0x00, 0x00, 0x00,
		  0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x01, 0x02, 0x03, 0x04,
		  0x05, 0x06, 0x07, 0x08}},
		{"standard form keeps only the low 16 block id bits", BLOCK_ID_16,
		 0xABCD00000000BEEFull, 0x00FFFFFE, 0x00FFFFFF, 9, 10, 0x1000, 0x1001, false,
		 {0x42, 0x00, 0x00, 0x40, 0x00, 0x0C, 0x00, 0x09, 0x00, 0x00, 0xBE, 0xEF,
		  0x00, 0xFF, 0xFF, 0xFE, 0x00, 0xFF, 0xFF, 0xFF}},
		{"request id 0xFFFF goes on at 1", BLOCK_ID_16, 0x0001, 2, 3, 0xFFFF, 1,
		 0x1000, 0x1001, false,
		 {0x42, 0x00, 0x00, 0x40, 0x00, 0x0C, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x01,
		  0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x03}},
		{"IP id 0x00FF -> 0x0100", BLOCK_ID_16, 0x0001, 2, 2, 1, 2, 0x00FF, 0x0100,
		 false,
		 {0x42, 0x00, 0x00, 0x40, 0x00, 0x0C, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01,
		  0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x02}},
		{"IP id 0xFFFF -> 0x0000", BLOCK_ID_64, 0xFFFFFFFFFFFFFFFFull, 0xFFFFFFFF,
		 0xFFFFFFFF, 1, 2, 0xFFFF, 0x0000, false,
		 {0x42, 0x10, 0x00, 0x40, 0x00, 0x14, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00,
		  0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
		  0xFF, 0xFF, 0xFF, 0xFF}},
	};
	// Each case runs in its own lambda because a failing ASSERT returns from the enclosing
	// function: it ends that case, and the remaining ones still run.
	for (const auto &c : cases) [&] {
		SCOPED_TRACE(c.what);
		Trigger t;
		t.frame_description.ip_id = c.ip_id;
		t.frame_description.dont_fragment = c.dont_fragment;
		rec.req_id = c.req_id;
		std::vector<Bytes> sent;
		ASSERT_EQ(send(t.frame(), c.block_id, c.first, c.last, c.id_mode, &sent), 0);
		ASSERT_EQ(sent.size(), 1u);
		const Bytes &f = sent[0];
		const bool ext = c.id_mode != BLOCK_ID_16;
		// Ethernet, IPv4 and UDP headers take 14 + 20 + 8 = 42 bytes; with a command of 20 or 28
		// bytes the frame has 62 or 70.
		ASSERT_EQ(f.size(), ext ? 70u : 62u);
		// The payload is compared by itself first, so that a wrong command shows apart from a
		// wrong header. The next comparison covers the whole frame, checksums included.
		EXPECT_EQ(hex(std::span(f).subspan(42)), hex(c.cmd));
		EXPECT_EQ(hex(f), hex(expected_frame(t, kControlPort, c.cmd)));

		const ResendFrame r = parse_resend_frame(f);
		ASSERT_EQ(r.error, "");
		// IP length is 20 + 8 + 20 = 48 or 20 + 8 + 28 = 56; the UDP length is 20 less.
		EXPECT_EQ(r.ip_total_length, ext ? 56 : 48);
		EXPECT_EQ(r.udp_length, ext ? 36 : 28);
		EXPECT_EQ(r.ttl, 64);
		EXPECT_EQ(r.version_ihl, 0x45);
		EXPECT_EQ(r.ip_id, c.ip_id_after);
		EXPECT_TRUE(r.ip_checksum_ok);
		EXPECT_TRUE(r.udp_checksum_ok);

		// The sequence skips 0: after 0xFFFF comes 1.
		EXPECT_EQ(rec.req_id, c.req_id_after);
		// The record keeps the full 64-bit id even where the frame carries 16 bits: for
		// 0xABCD00000000BEEF the frame says 0xBEEF and the record the whole value.
		EXPECT_EQ(rec.block_id, c.block_id);
		EXPECT_EQ(rec.first_packet_id, c.first);
		EXPECT_EQ(rec.last_packet_id, c.last);
		EXPECT_EQ(rec.stream_channel, 0);
		EXPECT_EQ(rec.src_port, kControlPort);
		EXPECT_EQ(rec.dst_port, GVCP_PORT);
	}();
}

TEST_F(Resend, AddressesAreSwappedAndTheFrameLeavesOnTheReceivingDevice)
{
	const Mac mac2{0x02, 0x00, 0x00, 0x00, 0x02, 0x02};
	// A second device beside eth0, to show that the answer goes out where the trigger came in and
	// not on the first device.
	hk::NetDevice *dev2 = hk::add_device("eth1", mac2.data(), ipv4(10, 9, 8, 7));
	Trigger t;
	t.frame_description.eth_dst = mac2;
	// A unicast destination other than the device's primary address is
	// answered from that destination, not from the device's address.
	t.frame_description.ip_dst = ipv4(10, 9, 8, 99);
	std::vector<Bytes> sent;
	ASSERT_EQ(send(t.frame(), 0x77, 1, 2, BLOCK_ID_16, &sent, dev2), 0);
	// send() collected from dev2 alone, so a frame sent to the wrong device would still be waiting
	// here.
	EXPECT_TRUE(hk::take_transmitted(dev).empty());
	ASSERT_EQ(sent.size(), 1u);
	const ResendFrame r = parse_resend_frame(sent[0]);
	ASSERT_EQ(r.error, "");
	EXPECT_EQ(r.eth_dst, kCamMac);
	EXPECT_EQ(r.eth_src, mac2);
	EXPECT_EQ(ipv4_string(r.ip_src), "10.9.8.99");
	EXPECT_EQ(ipv4_string(r.ip_dst), ipv4_string(kCamIp));
	EXPECT_EQ(r.src_port, kControlPort);
	EXPECT_EQ(r.dst_port, GVCP_PORT);
	EXPECT_TRUE(r.udp_checksum_ok);
}

TEST_F(Resend, MulticastStreamIsAnsweredFromTheDevicesOwnAddresses)
{
	Trigger t;
	// A group address cannot serve as the source of an answer, so plain swapping would be wrong
	// here. The MAC is the one that IPv4 multicast mapping gives for 239.1.2.3.
	t.frame_description.eth_dst = Mac{0x01, 0x00, 0x5E, 0x01, 0x02, 0x03};
	t.frame_description.ip_dst = ipv4(239, 1, 2, 3);
	std::vector<Bytes> sent;
	ASSERT_EQ(send(t.frame(), 0x4242, 3, 4, BLOCK_ID_16, &sent), 0);
	ASSERT_EQ(sent.size(), 1u);
	const ResendFrame r = parse_resend_frame(sent[0]);
	ASSERT_EQ(r.error, "");
	EXPECT_EQ(r.eth_dst, kCamMac);
	EXPECT_EQ(r.eth_src, kHostMac);
	EXPECT_EQ(ipv4_string(r.ip_src), ipv4_string(kHostIp));
	EXPECT_EQ(ipv4_string(r.ip_dst), ipv4_string(kCamIp));
	EXPECT_TRUE(r.ip_checksum_ok);
	EXPECT_TRUE(r.udp_checksum_ok); // over the mended source address
	// The block id comes from the argument; the triggering packet itself carries 0x1234.
	EXPECT_EQ(r.block_id, 0x4242u);
}

TEST_F(Resend, HeaderIsTwentyBytesWithoutFragmentBitsWhateverTheTrigger)
{
	struct Case {
		const char *what;
		Bytes options;
		bool df, mf;
		uint16_t offset;
	};
	// The options lengthen the trigger's IP header to 24 bytes, and the second case sets its
	// more-fragments bit. Copying either into the request would give a wrong header length or mark
	// a complete datagram as a fragment.
	const Case cases[] = {
		{"trigger with IPv4 options", {0x94, 0x04, 0x00, 0x00}, false, false, 0},
		{"first fragment of a stream packet", {}, false, true, 0},
		{"fragment with don't-fragment kept", {}, true, false, 0},
	};
	for (const auto &c : cases) [&] {
		SCOPED_TRACE(c.what);
		Trigger t;
		t.frame_description.ip_options = c.options;
		t.frame_description.dont_fragment = c.df;
		t.frame_description.more_fragments = c.mf;
		t.frame_description.fragment_offset = c.offset;
		std::vector<Bytes> sent;
		ASSERT_EQ(send(t.frame(), 0x1234, 5, 9, BLOCK_ID_16, &sent), 0);
		ASSERT_EQ(sent.size(), 1u);
		// Still 42 + 20 bytes: the 4 option bytes must not reappear.
		ASSERT_EQ(sent[0].size(), 62u);
		const ResendFrame r = parse_resend_frame(sent[0]);
		ASSERT_EQ(r.error, "");
		EXPECT_EQ(r.version_ihl, 0x45);
		// 0x4000 is the don't-fragment bit, the one part of this field that is carried over;
		// more-fragments and the offset must be zero.
		EXPECT_EQ(r.ip_frag, c.df ? 0x4000 : 0x0000);
		EXPECT_TRUE(r.ip_checksum_ok);
		EXPECT_TRUE(r.udp_checksum_ok);
		EXPECT_EQ(r.first_packet_id, 5u);
		EXPECT_EQ(r.last_packet_id, 9u);
	}();
}

// Requests built one after the other under the slot's lock leave after
// it in the order they were built, from whichever CPU transmits; what was
// never transmitted goes with the queue.
TEST_F(Resend, QueuedRequestsLeaveAfterTheLockInTheirOrder)
{
	Trigger t;
	const Bytes frame = t.frame();
	// One packet triggers all requests of this test, which works because resend_packet leaves it
	// untouched for the caller. It is freed at the end.
	sk_buff *skb = hk::build_rx_skb(dev, frame.data(), frame.size());
	ASSERT_NE(skb, nullptr);
	{
		hk::SoftirqScope s;
		OsSpin slot_lock;
		OsInitSpin(&slot_lock);
		OsLockSpin(&slot_lock);
		for (uint32_t id = 1; id <= 3; id++)
			EXPECT_EQ(resend_packet(skb, &rec, 0x1234, id, id, BLOCK_ID_16), 0);
		OsUnlockSpin(&slot_lock);
	}
	EXPECT_TRUE(hk::take_transmitted(dev).empty()) << "not before it is asked to";
	// Process context this time, while the requests were built in softirq: the two steps need not
	// share a context.
	OsTransmitResends(&tx, OS_CONTEXT_PROCESS);
	std::vector<Bytes> sent = hk::take_transmitted(dev);
	ASSERT_EQ(sent.size(), 3u);
	for (uint32_t i = 0; i < 3; i++) {
		EXPECT_EQ(parse_resend_frame(sent[i]).req_id, i + 1);
		EXPECT_EQ(parse_resend_frame(sent[i]).first_packet_id, i + 1);
	}

	// Four CPUs, each building under the one lock and transmitting after
	// it: the frames reach the device in the order of their request ids.
	constexpr int kCpus = 4, kEach = 300;
	// A fresh lock shared by all threads. It guards rec, whose request id each call reads and
	// advances, so taking an id and queueing the frame form one step.
	OsSpin slot_lock;
	OsInitSpin(&slot_lock);
	// Restarting at 1 makes frame i carry id i + 1. The 4 * 300 = 1200 ids stay well below the
	// wrap at 0xFFFF.
	rec.req_id = 1;
	std::vector<std::thread> cpus;
	for (int c = 0; c < kCpus; c++)
		cpus.emplace_back([&] {
			hk::SoftirqScope s;
			for (int i = 0; i < kEach; i++) {
				OsLockSpin(&slot_lock);
				EXPECT_EQ(resend_packet(skb, &rec, 0x1234, 1, 1, BLOCK_ID_16), 0);
				OsUnlockSpin(&slot_lock);
				// Outside the lock, so CPUs may transmit at the same time and one may send a frame
				// another has built. The order must hold even then.
				OsTransmitResends(&tx, OS_CONTEXT_SOFTIRQ);
			}
		});
	for (std::thread &c : cpus)
		c.join();
	sent = hk::take_transmitted(dev);
	ASSERT_EQ(sent.size(), size_t(kCpus * kEach));
	// Counts the misplaced frames instead of checking each one, so a broken order gives one
	// failure and not up to 1200.
	uint16_t out_of_order = 0;
	for (size_t i = 0; i < sent.size(); i++)
		out_of_order += parse_resend_frame(sent[i]).req_id != i + 1;
	EXPECT_EQ(out_of_order, 0u);

	// Taken while the queue is empty, so the one allocation more after the next request is the
	// queued frame, which closing the queue must free.
	const size_t live = hk::live_allocations();
	{
		hk::SoftirqScope s;
		EXPECT_EQ(resend_packet(skb, &rec, 0x1234, 1, 1, BLOCK_ID_16), 0);
	}
	EXPECT_EQ(hk::live_allocations(), live + 1);
	// TearDown closes the same queue again, so closing must also work on a queue that is already
	// closed.
	OsCloseResendQueue(&tx);
	EXPECT_EQ(hk::live_allocations(), live);
	EXPECT_TRUE(hk::take_transmitted(dev).empty());
	hk::free_skb(skb);
}

// The last packet id for which the request's UDP checksum computes to 0.
uint32_t last_id_with_zero_checksum(const Trigger &t, uint16_t req_id)
{
	// Tries values until the checksum fits. The low 16 bits of the id are one word of the ones'
	// complement sum, and running through all their values reaches every possible sum, so a match
	// comes well before the limit. 0 means none was found.
	for (uint32_t last = 1; last < 0x20000; last++) {
		Bytes cmd{0x42, 0x00, 0x00, 0x40, 0x00, 0x0C};
		put_be16(cmd, 6, req_id);
		put_be16(cmd, 8, 0);
		// Block id 0x1234 and first packet 1 are part of the sum, so callers must request exactly
		// these, with the same request id and trigger addresses.
		put_be16(cmd, 10, 0x1234);
		put_be32(cmd, 12, 1);
		put_be32(cmd, 16, last);
		const Bytes f = expected_frame(t, kControlPort, cmd);
		// udp_checksum gives 0xFFFF exactly when the sum computes to 0.
		if (get_be16(&f[40]) == 0xFFFF)
			return last;
	}
	return 0;
}

TEST_F(Resend, ChecksumThatComputesToZeroIsSentAsAllOnes)
{
	Trigger t;
	// The 1 is the request id SetUp leaves in rec; any other id would shift the sum away from
	// zero.
	const uint32_t last = last_id_with_zero_checksum(t, 1);
	ASSERT_NE(last, 0u);
	std::vector<Bytes> sent;
	ASSERT_EQ(send(t.frame(), 0x1234, 1, last, BLOCK_ID_16, &sent), 0);
	ASSERT_EQ(sent.size(), 1u);
	// 0 would tell the camera that the datagram carries no checksum.
	EXPECT_EQ(get_be16(&sent[0][40]), 0xFFFF);
	EXPECT_TRUE(parse_resend_frame(sent[0]).udp_checksum_ok);
}

TEST_F(Resend, NoMemoryBuildsNothingAndKeepsTheRequestId)
{
	Trigger t;
	const Bytes frame = t.frame();
	// Built before the fault is armed, because it needs memory itself and would otherwise use up
	// the failure.
	sk_buff *skb = hk::build_rx_skb(dev, frame.data(), frame.size());
	ASSERT_NE(skb, nullptr);
	const size_t live = hk::live_allocations();
	rec.req_id = 41;
	int rc;
	{
		hk::SoftirqScope s;
		hk::fail_allocations(0, 1);
		rc = resend_packet(skb, &rec, 0x1234, 5, 9, BLOCK_ID_16);
		// Disarmed at once, so that the failure cannot hit a later allocation if resend_packet
		// made none.
		hk::fail_allocations(0, 0);
	}
	EXPECT_EQ(rc, 1);
	// With nothing built the id is not used up, so the next request carries 41 and the sequence
	// has no hole.
	EXPECT_EQ(rec.req_id, 41);
	EXPECT_EQ(hk::live_allocations(), live);
	EXPECT_TRUE(hk::take_transmitted(dev).empty());
	hk::free_skb(skb);
}

TEST_F(Resend, PacketWithoutAnEthernetHeaderIsNotAnswered)
{
	Trigger t;
	const Bytes frame = t.frame();
	sk_buff *skb = hk::build_rx_skb(dev, frame.data(), frame.size());
	ASSERT_NE(skb, nullptr);
	// Moves the link header's start to the current data, which leaves no Ethernet addresses to
	// answer to.
	os_test_drop_link_header(skb);
	const size_t live = hk::live_allocations();
	rec.req_id = 7;
	int rc;
	{
		hk::SoftirqScope s;
		rc = resend_packet(skb, &rec, 0x1234, 5, 9, BLOCK_ID_16);
	}
	// Just a failure is required here; the values 1 and 2 are pinned down by the tests for missing
	// memory and a device that is down.
	EXPECT_NE(rc, 0);
	EXPECT_EQ(rec.req_id, 7);
	EXPECT_EQ(hk::live_allocations(), live);
	EXPECT_TRUE(hk::take_transmitted(dev).empty());
	hk::free_skb(skb);
}

TEST_F(Resend, DeviceDownGivesTwoAdvancesTheIdAndFreesTheFrameOnce)
{
	Trigger t;
	const Bytes frame = t.frame();
	sk_buff *skb = hk::build_rx_skb(dev, frame.data(), frame.size());
	ASSERT_NE(skb, nullptr);
	const size_t live = hk::live_allocations();
	// Only now, after the packet has been received, so that the refusal meets the answer and not
	// the trigger.
	hk::set_device_up(dev, false);
	rec.req_id = 41;
	int rc;
	{
		hk::SoftirqScope s;
		rc = resend_packet(skb, &rec, 0x1234, 5, 9, BLOCK_ID_16);
	}
	EXPECT_EQ(rc, 2);
	// Unlike the case without memory, the frame was already built with id 41, so that id is spent
	// and the next request gets 42.
	EXPECT_EQ(rec.req_id, 42);
	EXPECT_EQ(rec.first_packet_id, 5u);
	// Freed once and never queued (a double free stops the kernel).
	EXPECT_EQ(hk::live_allocations(), live);
	// Would send a frame that had been left on the queue in spite of the error.
	OsTransmitResends(&tx, OS_CONTEXT_PROCESS);
	EXPECT_TRUE(hk::take_transmitted(dev).empty());
	hk::set_device_up(dev, true);
	std::vector<Bytes> sent;
	EXPECT_EQ(send(frame, 0x1234, 5, 9, BLOCK_ID_16, &sent), 0);
	ASSERT_EQ(sent.size(), 1u);
	EXPECT_EQ(parse_resend_frame(sent[0]).req_id, 42);
	hk::free_skb(skb);
}

// ---- Independent decoding ------------------------------------------------

std::string find_on_path(const char *prog)
{
	// An unset PATH is treated as an empty one, since building a string from a null pointer is
	// undefined; the search then finds nothing and returns an empty string. Empty entries in PATH
	// are skipped.
	const char *path = std::getenv("PATH");
	std::stringstream ss(path ? path : "");
	std::string dir;
	while (std::getline(ss, dir, ':')) {
		const std::string p = dir + "/" + prog;
		if (!dir.empty() && access(p.c_str(), X_OK) == 0)
			return p;
	}
	return "";
}

// What tshark should report for one frame. Of block16 and block64 the one that does not fit the
// request's form is 0 and is not compared.
struct Expect {
	uint64_t req_id, flags, block16, block64, first, last;
	bool extended;
};

TEST_F(Resend, TsharkDecodesTheCommandsAndVerifiesBothChecksums)
{
	const std::string tshark = find_on_path("tshark");
	ASSERT_FALSE(tshark.empty())
		<< "tshark is not on PATH; ./run test installs it (Debian package tshark)";

	std::vector<Bytes> frames;
	std::vector<Expect> expect;
	// Sends one request and notes frame and expectation at the same index, which later pairs them
	// with tshark's output lines.
	auto add = [&](const Trigger &t, uint64_t block, uint32_t first, uint32_t last,
		       uint8_t mode) {
		// Read before sending, because resend_packet advances it.
		const uint16_t id = rec.req_id;
		std::vector<Bytes> sent;
		ASSERT_EQ(send(t.frame(), block, first, last, mode, &sent), 0);
		ASSERT_EQ(sent.size(), 1u);
		frames.push_back(sent[0]);
		const bool ext = mode != BLOCK_ID_16;
		expect.push_back({id, ext ? 0x10u : 0x00u, ext ? 0 : block & 0xFFFF,
				  ext ? block : 0, first, last, ext});
	};
	Trigger t;
	rec.req_id = 1;
	add(t, 0x1234, 5, 9, BLOCK_ID_16);
	add(t, 0x0102030405060708ull, 1, 1, BLOCK_ID_64);
	rec.req_id = 0xFFFF;
	add(t, 0xBEEF, 100, 200, BLOCK_ID_16);
	add(t, 0x7, 0x00ABCDEF, 0x00ABCDF0, BLOCK_ID_16);
	Trigger mc;
	mc.frame_description.eth_dst = Mac{0x01, 0x00, 0x5E, 0x01, 0x02, 0x03};
	mc.frame_description.ip_dst = ipv4(239, 1, 2, 3);
	add(mc, 0x99, 7, 8, BLOCK_ID_64);
	Trigger opt;
	opt.frame_description.ip_options = {0x94, 0x04, 0x00, 0x00};
	add(opt, 0x55, 1, 3, BLOCK_ID_16);
	// The ids run 1, 2, then 0xFFFF, 1, 2, 3, so this request uses 4. The search must be given
	// that value, as it enters the checksum.
	const uint32_t zero_last = last_id_with_zero_checksum(t, rec.req_id);
	ASSERT_NE(zero_last, 0u);
	add(t, 0x1234, 1, zero_last, BLOCK_ID_16);
	// An ASSERT inside the lambda only leaves the lambda, so the test has to stop here itself if a
	// request failed.
	ASSERT_FALSE(HasFatalFailure());

	// The process id keeps test processes running at the same time out of each other's files.
	const auto dir = std::filesystem::temp_directory_path() /
			 ("zqgev_os_tshark_" + std::to_string(getpid()));
	std::filesystem::create_directories(dir);
	const std::string pcap = (dir / "resend.pcap").string();
	ASSERT_TRUE(write_pcap(pcap, frames));

	// The order fixes the column numbers used below: num(0) is the command, v[8] and v[9] the
	// checksum states, num(12) the TTL. Insert a field and those numbers must move too.
	const char *fields[] = {"gvcp.cmd.command",
				"gvcp.cmd.flags",
				"gvcp.cmd.req_id",
				"gvcp.cmd.resend.blockid",
				"gvcp.cmd.resend.extendedblockid",
				"gvcp.cmd.resend.firstpacketid",
				"gvcp.cmd.resend.lastpacketid",
				"gvcp.cmd.resend.streamchannelindex",
				"ip.checksum.status",
				"udp.checksum.status",
				"ip.len",
				"udp.length",
				"ip.ttl"};
	// HOME points to the temporary directory so that a user's own settings there do not change the
	// output. Both checksum checks are switched on explicitly, as the status columns depend on
	// them, and occurrence=f prints one value per field, so commas separate columns only.
	std::string cmd = "HOME='" + dir.string() + "' '" + tshark + "' -n -r '" + pcap +
			  "' -o ip.check_checksum:TRUE -o udp.check_checksum:TRUE"
			  " -T fields -E separator=, -E occurrence=f";
	for (const char *f : fields)
		cmd += std::string(" -e ") + f;
	// Messages go to a file, leaving one line per frame on the pipe; the text is shown if a check
	// fails.
	cmd += " 2>'" + (dir / "stderr.txt").string() + "'";
	FILE *p = popen(cmd.c_str(), "r");
	ASSERT_NE(p, nullptr);
	std::vector<std::string> lines;
	char buf[1024];
	while (std::fgets(buf, sizeof buf, p)) {
		std::string l(buf);
		while (!l.empty() && (l.back() == '\n' || l.back() == '\r'))
			l.pop_back();
		lines.push_back(l);
	}
	const int status = pclose(p);
	std::ifstream err_in(dir / "stderr.txt");
	const std::string err((std::istreambuf_iterator<char>(err_in)), {});
	// Removed before the assertions, since a failing one returns and would leave the directory
	// behind. The messages are already in err.
	std::filesystem::remove_all(dir);
	ASSERT_EQ(status, 0) << "tshark failed: " << err;
	ASSERT_EQ(lines.size(), frames.size()) << err;

	for (size_t i = 0; i < lines.size(); i++) {
		SCOPED_TRACE("frame " + std::to_string(i + 1) + ": " + lines[i]);
		std::vector<std::string> v;
		std::stringstream ls(lines[i]);
		std::string cell;
		while (std::getline(ls, cell, ','))
			v.push_back(cell);
		// A short line gives fewer cells; padding to the number of fields keeps v[k] within
		// bounds, and a missing value then fails its comparison or reads as 0.
		v.resize(std::size(fields));
		// Base 0 accepts both notations tshark may print: "0x0040" and "64" give the same number.
		auto num = [&](size_t k) { return std::strtoull(v[k].c_str(), nullptr, 0); };
		const Expect &e = expect[i];
		EXPECT_EQ(num(0), 0x0040u) << "PACKETRESEND_CMD";
		EXPECT_EQ(num(1), e.flags);
		EXPECT_EQ(num(2), e.req_id);
		if (e.extended) {
			EXPECT_EQ(num(4), e.block64);
		} else {
			EXPECT_EQ(num(3), e.block16);
		}
		EXPECT_EQ(num(5), e.first);
		EXPECT_EQ(num(6), e.last);
		EXPECT_EQ(num(7), 0u);
		EXPECT_EQ(v[8], "1") << "IPv4 header checksum good";
		EXPECT_EQ(v[9], "1") << "UDP checksum good";
		EXPECT_EQ(num(10), e.extended ? 56u : 48u);
		EXPECT_EQ(num(11), e.extended ? 36u : 28u);
		EXPECT_EQ(num(12), 64u);
	}
}

} // namespace
} // namespace zqt
