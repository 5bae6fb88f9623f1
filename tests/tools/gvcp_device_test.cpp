// camsim's GVCP device, command by command: control privilege and its
// heartbeat time-out, register and memory access (the GenICam description
// through its URL), settings locked while acquiring, test packets, and
// malformed commands.
// Commands are built here from the GVCP layouts, independently of camsim.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>

#include "camsim/gvcp_device.h"

namespace {

using camsim::Bytes;
using camsim::GvcpDevice;
namespace gvcp = camsim::gvcp;
using namespace std::chrono_literals;

// Drives a GvcpDevice directly, with no socket or waiting: helpers pack a command into big-endian
// bytes, the fixture passes it to the device along with the sender's address and a clock value,
// and the tests pick the answer apart by byte offset. Commands go in as raw bytes, while their
// effects are checked both in the answers and in what the device reports of its control and stream
// state. Each test gets a fresh device, but within a test the steps build on the registers and
// privilege left by earlier ones, so their order matters.
void put16(Bytes &b, uint16_t v)
{
	b.push_back(static_cast<uint8_t>(v >> 8));
	b.push_back(static_cast<uint8_t>(v));
}
void put32(Bytes &b, uint32_t v)
{
	put16(b, static_cast<uint16_t>(v >> 16));
	put16(b, static_cast<uint16_t>(v));
}
// The high byte comes first: 0x12, 0x34 gives 0x12 << 8 | 0x34 = 0x1234.
uint16_t get16(const Bytes &b, size_t at) { return static_cast<uint16_t>(b[at] << 8 | b[at + 1]); }
uint32_t get32(const Bytes &b, size_t at) { return uint32_t(get16(b, at)) << 16 | get16(b, at + 2); }

// Eight header bytes, then the body: key 0x42, flags 0x01, code, length, request id. The length
// counts the body alone, so a register write with its 8-byte body says 8 and is 16 bytes long.
Bytes command(uint16_t code, const Bytes &body, uint16_t req_id = 7)
{
	Bytes c = {0x42, 0x01};
	put16(c, code);
	put16(c, static_cast<uint16_t>(body.size()));
	put16(c, req_id);
	c.insert(c.end(), body.begin(), body.end());
	return c;
}

struct Host {
	uint32_t ip;
	uint16_t port;
};

class CamsimDevice : public ::testing::Test {
protected:
	CamsimDevice() : dev_(camsim::StreamConfig{}, camsim::DeviceIdentity{}, inet_addr("10.0.0.2"), inet_addr("255.255.255.0")) {}

	// An empty result means the device chose not to answer, which differs from an answer carrying
	// an error status.
	Bytes send(const Host &h, const Bytes &cmd)
	{
		auto a = dev_.handle(cmd, h.ip, h.port, now_);
		return a ? *a : Bytes{};
	}
	// Returns the status instead of checking it, so that tests can expect refusals. Even a refused
	// write must be acknowledged with 12 bytes: the 8-byte header and 4 more.
	uint16_t write(const Host &h, uint32_t address, uint32_t value)
	{
		Bytes b;
		put32(b, address);
		put32(b, value);
		Bytes a = send(h, command(gvcp::writereg_cmd, b));
		EXPECT_EQ(a.size(), 12u);
		EXPECT_EQ(get16(a, 2), gvcp::writereg_ack);
		EXPECT_EQ(get16(a, 6), 7u) << "ack id = request id";
		return get16(a, 0);
	}
	uint32_t read(const Host &h, uint32_t address)
	{
		Bytes b;
		put32(b, address);
		Bytes a = send(h, command(gvcp::readreg_cmd, b));
		EXPECT_EQ(a.size(), 12u);
		EXPECT_EQ(get16(a, 0), gvcp::status_success);
		return a.size() == 12 ? get32(a, 8) : 0;
	}
	// The data starts at byte 12, after the 8-byte header and 4 bytes ahead of the data. Pass
	// status when an error is expected; the result alone shows only that no data came.
	Bytes read_memory(const Host &h, uint32_t address, uint16_t count, uint16_t *status = nullptr)
	{
		Bytes b;
		put32(b, address);
		put16(b, 0);
		put16(b, count);
		Bytes a = send(h, command(gvcp::readmem_cmd, b));
		EXPECT_GE(a.size(), 12u);
		if (status)
			*status = get16(a, 0);
		return a.size() > 12 ? Bytes(a.begin() + 12, a.end()) : Bytes{};
	}

	GvcpDevice dev_;
	// Moves only when a test adds to it, so time-outs are tested exactly and without sleeping.
	GvcpDevice::Clock::time_point now_ = GvcpDevice::Clock::now();
	// The two hosts share a port number and differ only in address, both in network order as
	// inet_addr gives them.
	Host a_{inet_addr("10.0.0.1"), 40000}, b_{inet_addr("10.0.0.3"), 40000};
};

TEST_F(CamsimDevice, ControlIsExclusiveUntilReleasedOrTheHeartbeatTimesOut)
{
	// Nobody holds control yet, so even a host that never asked for it may write.
	EXPECT_EQ(write(b_, gvcp::reg_width, 320), gvcp::status_success) << "open access";
	EXPECT_EQ(write(a_, gvcp::reg_ccp, 0x2), gvcp::status_success);
	EXPECT_TRUE(dev_.controlled());
	EXPECT_EQ(write(b_, gvcp::reg_ccp, 0x2), gvcp::status_access_denied);
	EXPECT_EQ(write(b_, gvcp::reg_width, 640), gvcp::status_access_denied);
	EXPECT_EQ(read(b_, gvcp::reg_width), 320u) << "reads stay open";
	EXPECT_EQ(write(a_, gvcp::reg_ccp, 0), gvcp::status_success);
	EXPECT_FALSE(dev_.controlled());

	// The controller goes quiet: released after the heartbeat time-out (3 s)
	// and acquisition ends with it.
	EXPECT_EQ(write(a_, gvcp::reg_ccp, 0x2), gvcp::status_success);
	EXPECT_EQ(write(a_, gvcp::reg_scda, 0x0A000001), gvcp::status_success);
	EXPECT_EQ(write(a_, gvcp::reg_scp, 50010), gvcp::status_success);
	EXPECT_EQ(write(a_, gvcp::reg_start, 1), gvcp::status_success);
	EXPECT_TRUE(dev_.stream().acquiring);
	now_ += 2900ms;
	EXPECT_FALSE(dev_.expire(now_));
	read(a_, gvcp::reg_ccp); // a heartbeat
	// 5.8 s have now passed since acquisition started, but only 2.9 s since the read. Had the read
	// not restarted the 3 s count, control would be gone here; 200 ms more makes 3.1 s and ends
	// it.
	now_ += 2900ms;
	EXPECT_FALSE(dev_.expire(now_));
	now_ += 200ms;
	EXPECT_TRUE(dev_.expire(now_));
	EXPECT_FALSE(dev_.controlled());
	EXPECT_FALSE(dev_.stream().acquiring);
	EXPECT_EQ(write(b_, gvcp::reg_ccp, 0x2), gvcp::status_success) << "free for the next";
}

TEST_F(CamsimDevice, StreamSettingsComeFromTheRegistersAndLockWhileAcquiring)
{
	ASSERT_EQ(write(a_, gvcp::reg_ccp, 0x2), gvcp::status_success);
	EXPECT_EQ(write(a_, gvcp::reg_width, 320), gvcp::status_success);
	EXPECT_EQ(write(a_, gvcp::reg_height, 240), gvcp::status_success);
	EXPECT_EQ(write(a_, gvcp::reg_pixel_format, 0x01100007), gvcp::status_success);
	EXPECT_EQ(write(a_, gvcp::reg_pixel_format, 0x12345678), gvcp::status_invalid_parameter);
	EXPECT_EQ(write(a_, gvcp::reg_width, 0), gvcp::status_invalid_parameter);
	// 320 x 240 at 2 bytes a pixel is 153600. As this comes after the refused format and the
	// refused width 0, it also shows that a refused write leaves the earlier setting in place.
	EXPECT_EQ(read(a_, gvcp::reg_payload), 320u * 240u * 2u);
	EXPECT_EQ(write(a_, gvcp::reg_scps, 1500), gvcp::status_success);
	EXPECT_EQ(write(a_, gvcp::reg_scps, 20), gvcp::status_invalid_parameter);
	EXPECT_EQ(write(a_, gvcp::reg_frame_rate, 50000), gvcp::status_success);
	EXPECT_EQ(write(a_, gvcp::reg_payload, 1), gvcp::status_write_protect);
	EXPECT_EQ(write(a_, 0x12345670, 1), gvcp::status_invalid_address);
	// Registers travel as numbers with the high byte first, so the network-order address is
	// converted here; the stream hands it back in network order.
	EXPECT_EQ(write(a_, gvcp::reg_scda, ntohl(inet_addr("10.0.0.1"))), gvcp::status_success);
	EXPECT_EQ(write(a_, gvcp::reg_scp, 50010), gvcp::status_success);
	EXPECT_EQ(write(a_, gvcp::reg_start, 1), gvcp::status_success);

	GvcpDevice::Stream s = dev_.stream();
	EXPECT_TRUE(s.acquiring);
	EXPECT_EQ(s.dest_ip, inet_addr("10.0.0.1"));
	EXPECT_EQ(s.dest_port, 50010u);
	EXPECT_EQ(s.config.width, 320u);
	EXPECT_EQ(s.config.height, 240u);
	EXPECT_EQ(s.config.pixel_format, 0x01100007u);
	// The register counts the whole IP datagram: 20 bytes of IP, 8 of UDP and 8 of stream header
	// leave 1500 - 36 = 1464 for data.
	EXPECT_EQ(s.config.packet_size, 1500u - 36u) << "data bytes: the packet size less headers";
	// The register holds thousandths of a frame per second: 50000 is 50.0.
	EXPECT_DOUBLE_EQ(s.config.fps, 50.0);
	EXPECT_EQ(s.config.payload_size(), 320u * 240u * 2u);

	EXPECT_EQ(write(a_, gvcp::reg_width, 640), gvcp::status_access_denied);
	EXPECT_EQ(write(a_, gvcp::reg_scps, 1400), gvcp::status_access_denied);
	EXPECT_EQ(read(a_, gvcp::reg_status), 1u);
	EXPECT_EQ(write(a_, gvcp::reg_stop, 1), gvcp::status_success);
	EXPECT_FALSE(dev_.stream().acquiring);
	EXPECT_EQ(read(a_, gvcp::reg_status), 0u);
	// The same write was refused during acquisition, so stopping is what lifts the lock.
	EXPECT_EQ(write(a_, gvcp::reg_width, 640), gvcp::status_success);
}

// Packet size negotiation: writing the packet size register with its
// fire-test-packet bit (bit 0, the most significant) asks for one test
// packet of that size to the stream destination; the bit reads back as 0,
// the don't-fragment bit (bit 1) as written, and the stream follows it.
TEST_F(CamsimDevice, TheFireTestPacketBitAsksForOneTestPacketOfTheSize)
{
	const uint32_t fire = 0x80000000u, dnf = 0x40000000u;
	ASSERT_EQ(write(a_, gvcp::reg_ccp, 0x2), gvcp::status_success);
	EXPECT_EQ(write(a_, gvcp::reg_scps, fire | 1500), gvcp::status_success);
	EXPECT_FALSE(dev_.take_test_packet()) << "no destination yet: nowhere to send it";
	EXPECT_EQ(write(a_, gvcp::reg_scda, ntohl(inet_addr("10.0.0.1"))), gvcp::status_success);
	EXPECT_EQ(write(a_, gvcp::reg_scp, 50020), gvcp::status_success);
	// The size sits below the two flag bits: 8996 is 0x2324, so this writes 0xC0002324 and later
	// reads back as 0x40002324. The earlier request for 1500 must not be waiting: the one packet
	// taken next has this size.
	EXPECT_EQ(write(a_, gvcp::reg_scps, fire | dnf | 8996), gvcp::status_success);
	auto t = dev_.take_test_packet();
	ASSERT_TRUE(t);
	EXPECT_EQ(t->dest_ip, inet_addr("10.0.0.1"));
	EXPECT_EQ(t->dest_port, 50020u);
	EXPECT_EQ(t->size, 8996u) << "an IP datagram of the packet size";
	EXPECT_FALSE(dev_.take_test_packet()) << "one packet per command";
	EXPECT_EQ(read(a_, gvcp::reg_scps), dnf | 8996u);
	EXPECT_EQ(dev_.stream().config.packet_size, 8996u - 36u);
	EXPECT_TRUE(dev_.stream().do_not_fragment) << "the stream is sent as the bit says";
	EXPECT_EQ(write(a_, gvcp::reg_scps, fire | 20), gvcp::status_invalid_parameter);
	EXPECT_FALSE(dev_.take_test_packet()) << "a size refused fires nothing";
	// Without either flag this is a plain size change: it fires nothing and clears the
	// don't-fragment bit set before.
	EXPECT_EQ(write(a_, gvcp::reg_scps, 1436), gvcp::status_success);
	EXPECT_FALSE(dev_.take_test_packet());
	EXPECT_EQ(read(a_, gvcp::reg_scps), 1436u);
	EXPECT_FALSE(dev_.stream().do_not_fragment);
}

TEST_F(CamsimDevice, TheGenicamDescriptionIsReadThroughItsUrl)
{
	Bytes url = read_memory(a_, 0x200, 512);
	std::string u(reinterpret_cast<const char *>(url.data()));
	char name[64] = {};
	unsigned address = 0, size = 0;
	// Address and size are hexadecimal without a prefix. The width 63 leaves room for the
	// terminating zero in name.
	ASSERT_EQ(std::sscanf(u.c_str(), "Local:%63[^;];%x;%x", name, &address, &size), 3) << u;
	EXPECT_EQ(std::string(name), "camsim.xml");
	EXPECT_EQ(size, dev_.xml().size());
	std::string xml;
	for (uint32_t at = 0; at < size; at += 512) {
		// Memory reads go in multiples of 4, so the last count is rounded up and the surplus cut
		// off on appending. With 1030 bytes, the third read starts at 1024 with 6 left, asks for
		// (6 + 3) & ~3 = 8 and keeps 6.
		uint16_t n = static_cast<uint16_t>(std::min<uint32_t>(512, (size - at + 3) & ~3u));
		Bytes b = read_memory(a_, address + at, n);
		ASSERT_EQ(b.size(), n);
		xml.append(reinterpret_cast<const char *>(b.data()), std::min<size_t>(n, size - at));
	}
	EXPECT_EQ(xml, dev_.xml());
	for (const char *f : {"\"Width\"", "\"Height\"", "\"PixelFormat\"", "\"PayloadSize\"",
			      "\"AcquisitionFrameRate\"", "\"AcquisitionStart\"", "\"AcquisitionStop\"",
			      "\"GevSCPHostPort\"", "\"GevSCDA\"", "\"GevSCPSPacketSize\""})
		EXPECT_NE(xml.find(std::string("Name=") + f), std::string::npos) << f;

	Bytes serial = read_memory(a_, 0xD8, 16);
	EXPECT_EQ(std::string(reinterpret_cast<const char *>(serial.data())), "CAMSIM01");
	uint16_t status = 0;
	// The first aligned address after the padded end: a size of 1030 gives offset 1032.
	read_memory(a_, address + ((size + 3) & ~3u), 4, &status);
	EXPECT_EQ(status, gvcp::status_invalid_address) << "past the description";
	read_memory(a_, 0x201, 4, &status);
	EXPECT_EQ(status, gvcp::status_bad_alignment);
}

TEST_F(CamsimDevice, MalformedCommandsGetNoAnswerOrAnError)
{
	EXPECT_TRUE(send(a_, Bytes{0x42, 0x01, 0x00}).empty()) << "shorter than a header";
	Bytes cut = command(gvcp::readreg_cmd, Bytes{0, 0, 0x0A, 0});
	// The length field still says 4 while 2 body bytes are left.
	cut.resize(cut.size() - 2); // the header claims more than arrived
	EXPECT_TRUE(send(a_, cut).empty());
	Bytes wrong_key = command(gvcp::readreg_cmd, Bytes{0, 0, 0x0A, 0});
	wrong_key[0] = 0x43;
	EXPECT_TRUE(send(a_, wrong_key).empty());
	// Here the length field is truthful, 3 for 3 bytes, so the command is well formed and earns an
	// error answer; it just holds no whole register address.
	Bytes odd = send(a_, command(gvcp::readreg_cmd, Bytes{0, 0, 0x0A}));
	ASSERT_GE(odd.size(), 8u);
	EXPECT_EQ(get16(odd, 0), gvcp::status_invalid_parameter);
	Bytes unknown = send(a_, command(0x0100, {}));
	ASSERT_GE(unknown.size(), 8u);
	EXPECT_EQ(get16(unknown, 0), gvcp::status_not_implemented);
	EXPECT_TRUE(send(a_, command(gvcp::packetresend_cmd, Bytes(12, 0))).empty())
		<< "resend commands go to the stream";

	Bytes d = send(a_, command(gvcp::discovery_cmd, {}));
	ASSERT_EQ(d.size(), 8u + 248u);
	EXPECT_EQ(get16(d, 2), gvcp::discovery_ack);
	EXPECT_EQ(get32(d, 8 + 36), ntohl(inet_addr("10.0.0.2")));
	// Offset 216 is 0xD8, the address at which the serial number is read from memory in the test
	// above.
	EXPECT_EQ(std::string(reinterpret_cast<const char *>(&d[8 + 216])), "CAMSIM01");
}

} // namespace
