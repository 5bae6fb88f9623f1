// camsim's stream as an independent reader sees it: Wireshark's GVSP
// dissector (tshark) decodes the frames into the ids, formats and leader
// fields that camsim meant to send.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "camsim/camsim.h"
#include "pcap.h"
#include "wire.h"

namespace {

struct Capture final : camsim::Transport {
	std::vector<camsim::Bytes> frames;
	uint16_t id = 1;
	void send(std::span<const uint8_t> g) override
	{
		camsim::wire::Flow f;
		f.src_ip = 0x0A00000Au; // 10.0.0.10 in memory order
		f.dst_ip = 0x0200000Au;
		f.src_port = 20202;
		f.dst_port = 50010;
		frames.push_back(camsim::wire::udp_frame(f, id++, g));
	}
	std::optional<camsim::Bytes> receive_command(std::chrono::milliseconds) override
	{
		return std::nullopt;
	}
};

bool have_tshark() { return std::system("tshark --version >/dev/null 2>&1") == 0; }

// One line per frame: the fields asked for, separated by '|'.
std::vector<std::string> tshark(const std::vector<camsim::Bytes> &frames,
				const std::string &fields)
{
	auto dir = std::filesystem::temp_directory_path();
	std::string pcap = (dir / ("camsim-" + std::to_string(getpid()) + ".pcap")).string();
	EXPECT_TRUE(zqt::write_pcap(pcap, frames));
	std::string cmd = "tshark -r " + pcap + " -d udp.port==50010,gvsp -T fields -E separator='|'";
	std::istringstream f(fields);
	for (std::string x; f >> x;)
		cmd += " -e " + x;
	cmd += " 2>/dev/null";
	std::vector<std::string> lines;
	if (FILE *p = popen(cmd.c_str(), "r")) {
		char buf[4096];
		while (fgets(buf, sizeof buf, p)) {
			std::string l(buf);
			if (!l.empty() && l.back() == '\n')
				l.pop_back();
			lines.push_back(l);
		}
		pclose(p);
	}
	std::filesystem::remove(pcap);
	return lines;
}

TEST(CamsimTshark, StandardImageBlockAndItsResend)
{
	if (!have_tshark())
		GTEST_SKIP() << "tshark is not installed";
	camsim::StreamConfig s;
	s.width = 64;
	s.height = 6;
	s.packet_size = 100;
	s.first_block_id = 0x1234;
	Capture net;
	camsim::Camera cam(s, {}, net);
	cam.send_block();
	struct Resend final : camsim::Transport {
		camsim::Transport &to;
		bool armed = false;
		explicit Resend(camsim::Transport &t) : to(t) {}
		void send(std::span<const uint8_t> g) override { to.send(g); }
		std::optional<camsim::Bytes> receive_command(std::chrono::milliseconds) override
		{
			if (!armed)
				return std::nullopt;
			armed = false;
			camsim::ResendRequest r;
			r.block_id = 0x1234;
			r.first = r.last = 2;
			return camsim::make_resend(r);
		}
	};
	// A camera that sends the same block, then is asked for packet 2.
	Resend ask(net);
	camsim::Camera answering(s, {}, ask);
	answering.send_block();
	ask.armed = true;
	answering.service();

	auto l = tshark(net.frames, "gvsp.blockid16 gvsp.format gvsp.packetid24 gvsp.payloadtype "
				    "gvsp.sizex gvsp.sizey gvsp.pixel gvsp.status");
	ASSERT_EQ(l.size(), 6u + 6u + 1u);
	// Block 0x1234: leader of an image of 64 x 6 Mono8, four generic
	// payload packets, the trailer with packet id 5 and the height.
	EXPECT_EQ(l[0], "4660|0x01|0|0x0001|64|6|0x01080001|0x0000");
	EXPECT_EQ(l[1], "4660|0x03|1|||||0x0000");
	EXPECT_EQ(l[4], "4660|0x03|4|||||0x0000");
	EXPECT_EQ(l[5], "4660|0x02|5|0x0001||6||0x0000");
	EXPECT_EQ(l.back(), "4660|0x03|2|||||0x0100"); // a retransmission
}

TEST(CamsimTshark, ExtendedHeaderAndOtherPayloadTypes)
{
	if (!have_tshark())
		GTEST_SKIP() << "tshark is not installed";
	struct Row {
		camsim::Payload payload;
		const char *type;
		const char *format;
	};
	// The format byte shows with its extended-id bit (0x80).
	for (Row r : {Row{camsim::Payload::raw, "0x0002", "0x83"},
		      Row{camsim::Payload::jpeg, "0x0006", "0x83"},
		      Row{camsim::Payload::image_chunk, "0x4001", "0x83"},
		      Row{camsim::Payload::multipart, "0x000a", "0x87"}}) {
		camsim::StreamConfig s;
		s.payload = r.payload;
		s.width = 32;
		s.height = 4;
		s.packet_size = 64;
		s.extended_ids = true;
		s.first_block_id = 0x100000007ull;
		Capture net;
		camsim::Camera cam(s, {}, net);
		cam.send_block();
		auto l = tshark(net.frames, "gvsp.blockid64 gvsp.format gvsp.packetid32 gvsp.payloadtype");
		ASSERT_EQ(l.size(), net.frames.size()) << camsim::payload_name(r.payload);
		EXPECT_EQ(l[0], std::string("4294967303|0x81|0|") + r.type) << camsim::payload_name(r.payload);
		EXPECT_EQ(l[1], std::string("4294967303|") + r.format + "|1|")
			<< camsim::payload_name(r.payload);
		EXPECT_EQ(l.back().substr(0, 16), "4294967303|0x82|") << camsim::payload_name(r.payload);
	}
}

} // namespace
