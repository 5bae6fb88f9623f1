// zqgev-vmstream NODE SLOT FRAMES LOSS: camsim streams FRAMES blocks with
// seeded data-packet loss from a camera network namespace (joined by veth)
// over UDP to the loaded module, which reads them through NODE with resend
// on.  Every block must read complete, in sequence and byte for byte as
// camsim made it, and the losses must have been repaired by resend commands
// that camsim answered.  camsim and the client library are linked directly
// so that the program builds static without the CLI's PNG dependency.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>

#include "camsim/camsim.h"
#include "camsim/udp_transport.h"
#include "vmcheck.h"
#include "zqgev/zqgev.h"

namespace {

int g_checks = 0, g_failed = 0;

bool check(bool ok, const std::string &what)
{
	g_checks++;
	if (!ok)
		g_failed++;
	printf("zqgev-vmstream: %s %s\n", ok ? "ok  " : "FAIL", what.c_str());
	fflush(stdout);
	return ok;
}

void note(const std::string &what)
{
	printf("zqgev-vmstream:      %s\n", what.c_str());
	fflush(stdout);
}

std::string n(uint64_t v) { return std::to_string(v); }

const uint32_t HOST_IP = vmc::ipv4(192, 168, 78, 1);
const uint32_t CAM_IP = vmc::ipv4(192, 168, 78, 2);
const uint16_t PING_PORT = 20299;

// Until both ends of the veth pair are up and the neighbours are known,
// datagrams may be dropped: one round trip, repeated, settles both.
bool link_up(vmc::TestNet &net)
{
	std::string err;
	if (!net.enter_camera(err))
		return check(false, err);
	int cam = vmc::udp_socket(CAM_IP, PING_PORT, err);
	if (!net.enter_host(err) || cam < 0)
		return check(false, err);
	int host = vmc::udp_socket(HOST_IP, PING_PORT, err);
	if (host < 0)
		return check(false, err);
	vmc::Bytes ping = {'p', 'i', 'n', 'g'}, got;
	uint32_t from;
	uint16_t port;
	bool there = false, back = false;
	for (int i = 0; i < 60 && !there; i++)
		there = vmc::udp_send(cam, HOST_IP, PING_PORT, ping, err) &&
			vmc::udp_recv(host, 50, got, from, port);
	for (int i = 0; there && i < 60 && !back; i++)
		back = vmc::udp_send(host, CAM_IP, PING_PORT, ping, err) &&
		       vmc::udp_recv(cam, 50, got, from, port);
	close(cam);
	close(host);
	return check(there && back, "veth link carries datagrams both ways");
}

} // namespace

int main(int argc, char **argv)
{
	if (argc != 5) {
		fprintf(stderr, "usage: zqgev-vmstream NODE SLOT FRAMES LOSS\n");
		return 2;
	}
	const std::string node = argv[1];
	const unsigned slot = (unsigned)strtoul(argv[2], nullptr, 0);
	const uint64_t frames = strtoull(argv[3], nullptr, 0);
	const double loss = strtod(argv[4], nullptr);
	const uint16_t stream_port = 20300, control_port = 20301;

	camsim::StreamConfig s;
	s.width = 320;
	s.height = 240;
	s.packet_size = 1400;
	s.fps = 100;
	camsim::Impairments im;
	im.loss = loss;
	im.seed = 7;

	// The veth pair of an earlier step goes only when the kernel has torn
	// down that step's camera namespace, which happens after its exit.
	std::unique_ptr<vmc::TestNet> netp;
	std::string err;
	for (int i = 0; i < 50; i++) {
		err.clear();
		netp = std::make_unique<vmc::TestNet>();
		if (netp->setup(HOST_IP, CAM_IP, err) || err.find("File exists") == err.npos)
			break;
		netp.reset();
		std::this_thread::sleep_for(std::chrono::milliseconds(100));
	}
	if (!check(netp && err.empty(), "camera namespace joined by veth " + err))
		return 1;
	vmc::TestNet &net = *netp;
	if (!link_up(net))
		return 1;

	// The camera's sockets stay in its namespace after the switch back.
	std::unique_ptr<camsim::UdpTransport> udp;
	if (!net.enter_camera(err))
		return check(false, err), 1;
	try {
		camsim::UdpEndpoints ep;
		ep.cam_ip = CAM_IP;
		ep.host_ip = HOST_IP;
		ep.host_stream_port = stream_port;
		ep.gvcp_port = 3956;
		udp = std::make_unique<camsim::UdpTransport>(ep);
	} catch (const std::exception &e) {
		return check(false, std::string("camsim sockets: ") + e.what()), 1;
	}
	if (!net.enter_host(err))
		return check(false, err), 1;
	camsim::Camera cam(s, im, *udp);
	const camsim::Generator &gen = cam.generator();

	zqgev::GrabConfig g;
	g.slot(slot)
		.camera_ip(CAM_IP)
		.host_ip(HOST_IP)
		.stream_port(stream_port)
		.control_port(control_port)
		.geometry(s.width, s.height, s.pixel_format)
		.payload_size(s.payload_size())
		.packet_size(s.packet_size)
		.extra_packets(s.extra_packets())
		.resend(true)
		.buffer_count(16)
		.read_timeout_ms(1000);
	std::unique_ptr<zqgev::Device> dev;
	try {
		dev = std::make_unique<zqgev::Device>(zqgev::open_device_node(node));
		dev->start(g);
	} catch (const zqgev::Error &e) {
		return check(false, std::string("start the grab: ") + e.what()), 1;
	}
	note("slot " + n(slot) + " on " + node + ": " + n(frames) + " blocks " +
	     n(s.width) + "x" + n(s.height) + " Mono8, packet size " + n(s.packet_size) +
	     ", loss " + argv[4] + ", resend on");

	// After its last block the camera keeps answering resend commands
	// until the reader has what it needs.
	std::atomic<bool> stop{false};
	std::thread camera([&] {
		cam.stream(frames, &stop);
		while (!stop)
			cam.service(std::chrono::milliseconds(50));
	});

	uint64_t read = 0, complete = 0, equal = 0, in_sequence = 0, timeouts = 0;
	uint64_t requested = 0, resent = 0;
	uint64_t expected_id = s.first_block_id;
	int problems = 0;
	zqgev::Frame f;
	try {
		// Five time-outs in a row: the stream has ended short.
		for (int idle = 0; read < frames && idle < 5;) {
			dev->read_frame(slot, f);
			if (f.outcome == zqgev::Outcome::timeout ||
			    f.outcome == zqgev::Outcome::stopped) {
				timeouts++;
				idle++;
				continue;
			}
			idle = 0;
			read++;
			requested += f.info.requested_packets;
			resent += f.info.resent_packets;
			bool seq = f.info.block_id == expected_id;
			in_sequence += seq;
			expected_id = gen.next_id(f.info.block_id);
			bool ok = f.outcome == zqgev::Outcome::ok;
			complete += ok;
			camsim::Bytes want = gen.expected_read(f.info.block_id);
			bool same = ok && f.data.size() == want.size() &&
				    memcmp(f.data.data(), want.data(), want.size()) == 0;
			equal += same;
			if ((!seq || !same) && problems++ < 5)
				note("read " + n(read) + ": block " + n(f.info.block_id) +
				     " " + zqgev::outcome_name(f.outcome) + ", " +
				     n(f.data.size()) + " bytes" + (same ? "" : ", content differs") +
				     (seq ? "" : ", block " + n(expected_id) + " was due") +
				     ", " + n(f.info.missing_packets) + " packets missing");
		}
	} catch (const zqgev::Error &e) {
		check(false, std::string("read: ") + e.what());
	}
	stop = true;
	camera.join();

	zqgev::Statistics st{};
	try {
		st = dev->statistics(slot);
		dev->stop(slot);
	} catch (const zqgev::Error &e) {
		check(false, std::string("statistics and stop: ") + e.what());
	}
	camsim::Counters c = cam.counters();
	note("camsim: " + n(c.blocks) + " blocks, " + n(c.packets_sent) + " packets sent, " +
	     n(c.packets_dropped) + " dropped, " + n(c.resend_commands) +
	     " resend commands, " + n(c.packets_resent) + " packets resent, " +
	     n(c.unavailable) + " unavailable, " + n(udp->foreign_commands()) +
	     " foreign commands, " + n(udp->send_errors()) + " send errors");
	note("module: " + n(st.block_count) + " blocks, " + n(st.lost_blocks) +
	     " lost blocks, " + n(st.lost_packets) + " lost packets; reads: " +
	     n(timeouts) + " time-outs, " + n(requested) + " packets requested, " +
	     n(resent) + " resent");

	check(c.blocks == frames && udp->send_errors() == 0,
	      "camsim sent " + n(c.blocks) + " of " + n(frames) + " blocks without send errors");
	check(loss == 0 || c.packets_dropped > 0,
	      "camsim dropped " + n(c.packets_dropped) + " data packets");
	check(read == frames, "read " + n(read) + " of " + n(frames) + " blocks");
	check(complete == frames, n(complete) + " blocks read complete");
	check(in_sequence == frames, n(in_sequence) + " blocks in sequence");
	check(equal == frames, n(equal) + " blocks equal to what camsim sent");
	check(st.lost_blocks == 0, "statistics: " + n(st.lost_blocks) + " lost blocks");
	if (loss > 0) {
		check(c.resend_commands > 0 && c.packets_resent >= c.packets_dropped,
		      "camsim answered " + n(c.resend_commands) + " resend commands with " +
			      n(c.packets_resent) + " packets for " + n(c.packets_dropped) +
			      " dropped");
		check(resent >= c.packets_dropped && requested >= resent,
		      "block information: " + n(requested) + " requested, " + n(resent) +
			      " resent");
	}
	if (g_failed == 0)
		printf("zqgev-vmstream: all %d checks passed\n", g_checks);
	else
		printf("zqgev-vmstream: %d of %d checks FAILED\n", g_failed, g_checks);
	return g_failed == 0 ? 0 : 1;
}
