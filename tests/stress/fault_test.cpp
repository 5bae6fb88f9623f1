// Fault injection: every allocation of the module load and of a grab start
// fails in turn, and on the packet path a resend request finds no socket
// buffer or a device that refuses it.  Each fault must give its error,
// leave nothing allocated, and leave the module working.
#include <cerrno>
#include <climits>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "frames.h"
#include "gvsp_builder.h"
#include "qel_filter.h"
#include "stress_client.h"
#include "xmit_refusal.h"

namespace stress {
namespace {

using zqt::Bytes;

const zqt::Mac kHostMac{0x02, 0x00, 0x00, 0x00, 0x00, 0x02};
const zqt::Mac kCamMac{0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
const uint32_t kHostIp = zqt::ipv4(10, 0, 0, 2);
const uint32_t kCamIp = zqt::ipv4(10, 0, 0, 10);
constexpr uint16_t kStreamPort = 50010;
constexpr uint8_t kSlot = 5;

struct Geometry {
	uint32_t width, height;
	uint16_t packet_size;
	uint32_t payload() const { return width * height; }
	uint32_t packets() const { return (payload() + packet_size - 1) / packet_size; }
};

GrabCommand grab_command(const Geometry &geo)
{
	GrabCommand g;
	std::memset(&g, 0, sizeof g);
	g.cam_nr = kSlot;
	g.width = geo.width;
	g.height = geo.height;
	g.pixel_format = zqt::pixfmt::mono8;
	g.payload_size = geo.payload();
	g.packet_size = geo.packet_size;
	g.cam_ip = kCamIp;
	g.host_ip = kHostIp;
	g.cam_port = kStreamPort;
	g.control_port = 50011;
	g.resend_enabled = 1;
	g.packet_resend_count = 100;
	return g;
}

zqt::BlockPackets block(uint64_t id, const Geometry &geo)
{
	zqt::Block b;
	b.block_id = id;
	b.width = geo.width;
	b.height = geo.height;
	b.packet_size = geo.packet_size;
	b.payload = zqt::pattern(geo.payload(), static_cast<uint32_t>(id));
	return zqt::make_block(b);
}

// Members are public: the packet-path scenarios below are free functions.
class FaultTest : public ::testing::Test {
public:
	void SetUp() override
	{
		hk::reset();
		dev = hk::add_device("eth0", kHostMac.data(), kHostIp);
		live_before = hk::live_allocations();
	}
	void TearDown() override
	{
		ctl.reset();
		hk::fail_allocations(0, 0);
		if (hk::module_loaded()) {
			EXPECT_EQ(hk::unload_module(), 0);
		}
		EXPECT_EQ(hk::live_allocations(), live_before);
		hk::reset();
	}

	void load()
	{
		ASSERT_EQ(hk::load_module(), 0);
		ctl = std::make_unique<Client>(0);
		ASSERT_TRUE(ctl->ok());
		hk::take_log();
	}

	unsigned send(const Bytes &gvsp)
	{
		zqt::FrameDescription f;
		f.eth_src = kCamMac;
		f.eth_dst = kHostMac;
		f.ip_src = kCamIp;
		f.ip_dst = kHostIp;
		f.dst_port = kStreamPort;
		f.ip_id = ip_id++;
		Bytes frame = zqt::make_frame(f, gvsp);
		return hk::receive(dev, frame.data(), frame.size());
	}

	// A whole block reaches the reader intact.
	void one_block_through(const Geometry &geo, uint64_t id)
	{
		zqt::BlockPackets p = block(id, geo);
		for (const Bytes &pkt : p.all())
			EXPECT_EQ(send(pkt), kDrop);
		ASSERT_EQ(ctl->read(kSlot, geo.payload()), 0);
		Bytes want = zqt::pattern(geo.payload(), static_cast<uint32_t>(id));
		EXPECT_EQ(std::memcmp(ctl->image(), want.data(), want.size()), 0);
	}

	std::vector<std::string> log()
	{
		std::vector<std::string> out;
		for (const hk::LogLine &l : hk::take_log())
			out.push_back(std::to_string(l.level) + "|" + l.text);
		return out;
	}

	hk::NetDevice *dev = nullptr;
	size_t live_before = 0;
	std::unique_ptr<Client> ctl;
	uint16_t ip_id = 1;
};

// The load builds 200 records; each one fails in turn.
TEST_F(FaultTest, EveryAllocationOfTheLoadFailsInTurn)
{
	const Geometry geo{100, 10, 100};
	const Bytes leader = block(1, geo).leader;

	ASSERT_EQ(hk::load_module(), 0);
	const size_t allocations = hk::live_allocations() - live_before;
	ASSERT_EQ(hk::unload_module(), 0);
	// Four records for each of the 50 slots.
	EXPECT_EQ(allocations, 200u);

	for (unsigned k = 0; k < allocations; k++) {
		SCOPED_TRACE("allocation " + std::to_string(k) + " fails");
		hk::take_log();
		hk::fail_allocations(k, 1);
		int rc = hk::load_module();
		hk::fail_allocations(0, 0);
		EXPECT_EQ(rc, -ENOMEM);
		EXPECT_FALSE(hk::module_loaded());
		EXPECT_EQ(log(), std::vector<std::string>{});
		EXPECT_EQ(hk::live_allocations(), live_before);
		// Nothing registered: no device, no hook.
		int err = 0;
		EXPECT_EQ(hk::open(kMajor, 0, &err), nullptr);
		EXPECT_EQ(err, -ENXIO);
		EXPECT_EQ(send(leader), kAccept);

		// The next attempt succeeds, and a started slot takes that
		// packet.
		load();
		ASSERT_EQ(ctl->start(grab_command(geo)), 0);
		EXPECT_EQ(send(leader), kDrop);
		EXPECT_EQ(ctl->stop(kSlot), 0);
		ctl.reset();
		EXPECT_EQ(int(cam_cnt), 0);
		ASSERT_EQ(hk::unload_module(), 0);
		EXPECT_EQ(hk::live_allocations(), live_before);
		if (HasFailure())
			break;
	}
}

// Every allocation of a start fails in turn, through a node.  The start
// allocates the pool's record and its payload area (one vmalloc_user block
// that the node can map, for the payloads of every buffer), the buffer
// array, a packet map for each buffer, and the offset table; the record
// and the area have no fallback, the smaller blocks come from kmalloc with
// vmalloc behind it.
TEST_F(FaultTest, EveryAllocationOfAStartFailsInTurn)
{
	struct Config {
		const char *name;
		Geometry geo;
		uint16_t buffers;
	};
	const Config configs[] = {
		{"small payloads", {100, 40, 1000}, 4},
		{"large payloads", {1000, 200, 1000}, 3},
	};
	// Failing one allocation, or it and every later one (a failed kmalloc
	// is retried with vmalloc, which then fails too).
	struct Mode {
		const char *name;
		unsigned count;
	};
	const Mode modes[] = {{"this and every later one", UINT_MAX}, {"only this one", 1}};

	load();
	for (const Config &cfg : configs) {
		SCOPED_TRACE(cfg.name);
		const GrabCommand cmd = grab_command(cfg.geo);
		ASSERT_EQ(ctl->set_buffer_count(kSlot, cfg.buffers), 0);

		const size_t before = hk::live_allocations();
		ASSERT_EQ(ctl->start(cmd), 0);
		const std::vector<std::string> start_log = log();
		const size_t allocations = hk::live_allocations() - before;
		ASSERT_EQ(ctl->stop(kSlot), 0);
		EXPECT_EQ(allocations, cfg.buffers + 4u);
		hk::take_log();

		for (const Mode &mode : modes) {
			SCOPED_TRACE(mode.name);
			unsigned refused = 0;
			for (unsigned k = 0; k < allocations; k++) {
				SCOPED_TRACE("allocation " + std::to_string(k) + " fails");
				hk::fail_allocations(k, mode.count);
				long rc = ctl->start(cmd);
				hk::fail_allocations(0, 0);
				if (rc == 0) {
					// Only a single kmalloc failure can be
					// made good, by vmalloc.
					EXPECT_EQ(mode.count, 1u);
					hk::take_log();
					one_block_through(cfg.geo, k + 1);
					ASSERT_EQ(ctl->stop(kSlot), 0);
				} else {
					refused++;
					EXPECT_EQ(rc, -ENOMEM);
					// The start's lines, nothing about the failure.
					EXPECT_EQ(log(), start_log);
					EXPECT_EQ(__atomic_load_n(&queue_parameter[kSlot]->grab_state,
								  __ATOMIC_ACQUIRE),
						  unsigned(GRAB_IDLE));
					EXPECT_EQ(int(cam_cnt), 0);
					EXPECT_EQ(grab_parameter[kSlot]->buffers, nullptr);
					EXPECT_EQ(grab_parameter[kSlot]->packet_offsets, nullptr);
					EXPECT_EQ(hk::live_allocations(), before);
					EXPECT_EQ(send(block(1, cfg.geo).leader), kAccept);
					EXPECT_EQ(ctl->stop(kSlot), -EINVAL);
					// The next attempt succeeds.
					ASSERT_EQ(ctl->start(cmd), 0);
					hk::take_log();
					one_block_through(cfg.geo, k + 1);
					ASSERT_EQ(ctl->stop(kSlot), 0);
				}
				hk::take_log();
				EXPECT_EQ(hk::live_allocations(), before);
				if (HasFailure())
					return;
			}
			if (mode.count == 1)
				EXPECT_EQ(refused, 2u); // the pool's record and area
			else
				EXPECT_EQ(refused, allocations);
		}
	}
}

// ---- packet path --------------------------------------------------------

hk::NetDevice *refusing_dev = nullptr;

void take_device_down()
{
	hk::set_device_up(refusing_dev, false);
}

struct Fault {
	const char *name;
	std::function<void()> arm, disarm;
	uint16_t req_id_after; // request id after the lost request (from 1)
};

struct Request {
	uint64_t block_id;
	uint32_t first, last;
	uint16_t req_id;
	bool operator==(const Request &) const = default;
};

std::ostream &operator<<(std::ostream &os, const Request &r)
{
	return os << "{block " << r.block_id << ", " << r.first << ".." << r.last
		  << ", req_id " << r.req_id << "}";
}

class PacketFaultTest : public FaultTest {
public:
	void SetUp() override
	{
		FaultTest::SetUp();
		refusing_dev = dev;
		// Ahead of the module's hook, which is registered at load.
		ASSERT_EQ(xr_register(), 0);
		load();
	}
	void TearDown() override
	{
		xr_unregister();
		FaultTest::TearDown();
	}

	const Geometry geo{100, 10, 100}; // ten data packets

	std::vector<Fault> faults()
	{
		return {
			{"no socket buffer", [] { hk::fail_allocations(0, 1); },
			 [] { hk::fail_allocations(0, 0); }, 1},
			{"transmission refused", [] { xr_arm(take_device_down); },
			 [this] { hk::set_device_up(dev, true); }, 2},
		};
	}

	void faulted(const Fault &f, const Bytes &gvsp)
	{
		f.arm();
		EXPECT_EQ(send(gvsp), kDrop);
		f.disarm();
	}

	std::vector<Request> requests()
	{
		std::vector<Request> out;
		for (const auto &tx : hk::take_transmitted(dev)) {
			zqt::ResendFrame r = zqt::parse_resend_frame(tx);
			EXPECT_EQ(r.error, "");
			out.push_back({r.block_id, r.first_packet_id, r.last_packet_id, r.req_id});
		}
		return out;
	}

	GrabParameter &g() { return *grab_parameter[kSlot]; }
	uint16_t req_id() { return resend_packet_parameter[kSlot]->req_id; }
	static Bytes resent(Bytes pkt)
	{
		zqt::set_retransmission(pkt);
		return pkt;
	}
	void send_data(const zqt::BlockPackets &b, uint32_t first, uint32_t last)
	{
		for (uint32_t i = first; i <= last; i++)
			EXPECT_EQ(send(b.data[i - 1]), kDrop);
	}
};

// Gap request: nothing marked or counted, so the trailer scan asks again.
void gap_request(PacketFaultTest &t, const Fault &f);
// Trailer scan: its marks stay, nothing is counted.
void trailer_scan(PacketFaultTest &t, const Fault &f);
// Test-drop window request: lost; the window's marks stay.
void window_request(PacketFaultTest &t, const Fault &f);
// Leader request of a look-ahead block: lost, nothing counted.
void leader_request(PacketFaultTest &t, const Fault &f);

TEST_F(PacketFaultTest, LostResendRequestsKeepTheBookkeeping)
{
	struct Kind {
		const char *name;
		void (*run)(PacketFaultTest &, const Fault &);
	};
	const Kind kinds[] = {
		{"gap request", gap_request},
		{"trailer scan", trailer_scan},
		{"test-drop window", window_request},
		{"leader request", leader_request},
	};
	for (const Fault &f : faults()) {
		for (const Kind &k : kinds) {
			SCOPED_TRACE(std::string(f.name) + ", " + k.name);
			const size_t before = hk::live_allocations();
			ASSERT_EQ(ctl->start(grab_command(geo)), 0);
			ASSERT_EQ(req_id(), 1);
			k.run(*this, f);
			ASSERT_EQ(ctl->set_test_drop(kSlot, 0, 0), 0);
			ASSERT_EQ(ctl->stop(kSlot), 0);
			hk::take_log();
			// Every frame, sent or refused, was freed.
			EXPECT_EQ(hk::live_allocations(), before);
			if (HasFailure())
				return;
		}
	}
}

void gap_request(PacketFaultTest &t, const Fault &f)
{
	zqt::BlockPackets b = block(1, t.geo);
	EXPECT_EQ(t.send(b.leader), kDrop);
	t.send_data(b, 1, 3);
	t.faulted(f, b.data[4]); // 5 after 3: asks for 4
	EXPECT_EQ(t.requests(), std::vector<Request>{});
	EXPECT_EQ(t.req_id(), f.req_id_after);
	ImageBuffer *cur = t.g().current;
	ASSERT_NE(cur, nullptr);
	EXPECT_EQ(cur->packet_map[3], PACKET_MISSING);
	EXPECT_EQ(cur->resend_requests, 0u);
	EXPECT_EQ(cur->requested_packets, 0u);

	t.send_data(b, 6, 10);
	EXPECT_EQ(t.send(b.trailer), kDrop);
	EXPECT_EQ(t.requests(), (std::vector<Request>{{1, 4, 4, f.req_id_after}}));
	EXPECT_EQ(t.send(PacketFaultTest::resent(b.data[3])), kDrop);
	EXPECT_EQ(t.ctl->read(kSlot, t.geo.payload()), 0);
	GevImageInfo info;
	ASSERT_EQ(t.ctl->image_info(kSlot, &info), 0);
	EXPECT_EQ(info.info.requested_packets, 1u);
	EXPECT_EQ(info.info.resent_packets, 1u);
}

// The first request that goes out after the lost one, for a gap in a
// new block, carries the request id the fault left.
void next_request_carries(PacketFaultTest &t, const Fault &f, uint64_t id)
{
	zqt::BlockPackets b = block(id, t.geo);
	EXPECT_EQ(t.send(b.leader), kDrop);
	t.send_data(b, 1, 1);
	t.send_data(b, 3, 3);
	EXPECT_EQ(t.requests(), (std::vector<Request>{{id, 2, 2, f.req_id_after}}));
}

void trailer_scan(PacketFaultTest &t, const Fault &f)
{
	zqt::BlockPackets b = block(1, t.geo);
	EXPECT_EQ(t.send(b.leader), kDrop);
	t.send_data(b, 1, 9); // 10 lost: no gap, left to the scan
	t.faulted(f, b.trailer);
	EXPECT_EQ(t.requests(), std::vector<Request>{});
	EXPECT_EQ(t.req_id(), f.req_id_after);
	ImageBuffer *pend = t.g().pending;
	ASSERT_NE(pend, nullptr);
	EXPECT_EQ(pend->packet_map[9], PACKET_REQUESTED);
	EXPECT_EQ(pend->resend_requests, 0u);
	EXPECT_EQ(pend->requested_packets, 0u);

	// It arrives all the same; with nothing counted as requested, its
	// retransmission is not counted either.
	EXPECT_EQ(t.send(PacketFaultTest::resent(b.data[9])), kDrop);
	EXPECT_EQ(t.ctl->read(kSlot, t.geo.payload()), 0);
	GevImageInfo info;
	ASSERT_EQ(t.ctl->image_info(kSlot, &info), 0);
	EXPECT_EQ(info.info.requested_packets, 0u);
	EXPECT_EQ(info.info.resent_packets, 0u);
	next_request_carries(t, f, 2);
}

void window_request(PacketFaultTest &t, const Fault &f)
{
	ASSERT_EQ(t.ctl->set_test_drop(kSlot, 5, 3), 0);
	zqt::BlockPackets b = block(1, t.geo);
	EXPECT_EQ(t.send(b.leader), kDrop);
	t.send_data(b, 1, 6);
	t.faulted(f, b.data[6]); // 7 closes the window: asks for 5..7
	EXPECT_EQ(t.requests(), std::vector<Request>{});
	EXPECT_EQ(t.req_id(), f.req_id_after);
	ImageBuffer *cur = t.g().current;
	ASSERT_NE(cur, nullptr);
	for (int i = 4; i <= 6; i++)
		EXPECT_EQ(cur->packet_map[i], PACKET_REQUESTED) << i;
	EXPECT_EQ(cur->requested_packets, 3u);
	EXPECT_EQ(cur->resend_requests, 3u);

	// Nothing asks for them again: the scan passes requested entries.
	t.send_data(b, 8, 10);
	EXPECT_EQ(t.send(b.trailer), kDrop);
	EXPECT_EQ(t.requests(), std::vector<Request>{});
	ASSERT_EQ(t.ctl->set_test_drop(kSlot, 0, 0), 0);
	next_request_carries(t, f, 2);
}

void leader_request(PacketFaultTest &t, const Fault &f)
{
	for (const Bytes &pkt : block(1, t.geo).all())
		EXPECT_EQ(t.send(pkt), kDrop);
	EXPECT_EQ(t.ctl->read(kSlot, t.geo.payload()), 0);
	zqt::BlockPackets b = block(2, t.geo);
	t.faulted(f, b.data[0]); // before its leader: look-ahead, asks for it
	EXPECT_EQ(t.requests(), std::vector<Request>{});
	EXPECT_EQ(t.req_id(), f.req_id_after);
	ImageBuffer *la = t.g().lookahead;
	ASSERT_NE(la, nullptr);
	EXPECT_EQ(la->block_id, 2u);
	EXPECT_EQ(la->resend_requests, 0u);
	EXPECT_EQ(la->requested_packets, 0u);

	// A gap in the same block goes out with the id the fault left.
	t.send_data(b, 2, 2);
	t.send_data(b, 4, 4);
	EXPECT_EQ(t.requests(), (std::vector<Request>{{2, 3, 3, f.req_id_after}}));
}

} // namespace
} // namespace stress
