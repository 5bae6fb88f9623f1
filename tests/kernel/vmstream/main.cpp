// zqgev-vmstream NODE SLOT FRAMES LOSS [RESEND_LOSS]: camsim streams FRAMES
// blocks with seeded data-packet loss (and RESEND_LOSS of its
// retransmissions lost) from a camera network namespace (joined by veth)
// over UDP to the loaded module, which reads them through NODE with resend
// on and the client's default resend retries.  Every block must read
// complete (with resend loss: at least 95 %), in sequence and byte for
// byte as camsim made it, and the losses must have been repaired by resend
// commands that camsim answered.  camsim and the client library are linked directly
// so that the program builds static without the CLI's PNG dependency.
//
// zqgev-vmstream cli ZQGEV NODE SLOT FRAMES LOSS: the same link and stream,
// but through the CLI: `ZQGEV camsim` runs in the camera namespace (until
// interrupted) and `ZQGEV grab --device NODE --verify-camsim` in the host's
// reads FRAMES blocks; exits with the grab's status.  Both print their
// summaries for the VM step to check.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>
#include <csignal>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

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

// The veth pair of an earlier step goes only when the kernel has torn
// down that step's camera namespace, which happens after its exit.
std::unique_ptr<vmc::TestNet> set_up_net()
{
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
		return nullptr;
	if (!link_up(*netp))
		return nullptr;
	return netp;
}

pid_t spawn(const std::vector<std::string> &args, vmc::TestNet *camera_ns)
{
	fflush(stdout);
	pid_t pid = fork();
	if (pid != 0)
		return pid;
	std::string err;
	if (camera_ns && !camera_ns->enter_camera(err)) {
		fprintf(stderr, "zqgev-vmstream: %s\n", err.c_str());
		_exit(127);
	}
	std::vector<char *> argv;
	for (const auto &a : args)
		argv.push_back(const_cast<char *>(a.c_str()));
	argv.push_back(nullptr);
	execv(argv[0], argv.data());
	perror(argv[0]);
	_exit(127);
}

int exit_status(pid_t pid)
{
	int st = 0;
	if (waitpid(pid, &st, 0) != pid)
		return -1;
	return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

int run_cli(int argc, char **argv)
{
	if (argc != 7) {
		fprintf(stderr, "usage: zqgev-vmstream cli ZQGEV NODE SLOT FRAMES LOSS\n");
		return 2;
	}
	const std::string zqgev = argv[2], node = argv[3], slot = argv[4], frames = argv[5],
			  loss = argv[6];
	auto net = set_up_net();
	if (!net)
		return 1;
	std::string err;
	if (!net->enter_host(err))
		return check(false, err), 1;
	// The grab's slot runs before the first block comes, and camsim keeps
	// streaming (and answering resend commands) until the grab has its
	// blocks.
	pid_t grab = spawn({zqgev, "grab", "--device", node, "--slot", slot, "--camera-ip",
			    "192.168.78.2", "--host-ip", "192.168.78.1", "--port", "20300",
			    "--control-port", "20301", "--width", "320", "--height", "240",
			    "--pixel-format", "Mono8", "--packet-size", "1400", "--buffers", "16",
			    "--frames", frames, "--verify-camsim", "--no-progress"},
			   nullptr);
	std::this_thread::sleep_for(std::chrono::seconds(1));
	pid_t cam = spawn({zqgev, "camsim", "--host-ip", "192.168.78.1", "--camera-ip",
			   "192.168.78.2", "--port", "20300", "--gvcp-port", "3956", "--width",
			   "320", "--height", "240", "--packet-size", "1400", "--fps", "100",
			   "--loss", loss, "--seed", "7", "--frames", "0", "--no-progress"},
			  net.get());
	int grab_rc = grab > 0 ? exit_status(grab) : -1;
	if (cam > 0)
		kill(cam, SIGINT);
	int cam_rc = cam > 0 ? exit_status(cam) : -1;
	check(cam_rc == 0, "zqgev camsim exited with " + std::to_string(cam_rc));
	check(grab_rc == 0, "zqgev grab --verify-camsim exited with " + std::to_string(grab_rc));
	if (g_failed == 0)
		printf("zqgev-vmstream cli: all %d checks passed\n", g_checks);
	else
		printf("zqgev-vmstream cli: %d of %d checks FAILED\n", g_failed, g_checks);
	return g_failed == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char **argv)
{
	if (argc > 1 && std::string(argv[1]) == "cli")
		return run_cli(argc, argv);
	if (argc != 5 && argc != 6) {
		fprintf(stderr, "usage: zqgev-vmstream NODE SLOT FRAMES LOSS [RESEND_LOSS]\n");
		return 2;
	}
	const std::string node = argv[1];
	const unsigned slot = (unsigned)strtoul(argv[2], nullptr, 0);
	const uint64_t frames = strtoull(argv[3], nullptr, 0);
	const double loss = strtod(argv[4], nullptr);
	const double resend_loss = argc > 5 ? strtod(argv[5], nullptr) : 0;
	const uint16_t stream_port = 20300, control_port = 20301;

	camsim::StreamConfig s;
	s.width = 320;
	s.height = 240;
	s.packet_size = 1400;
	s.fps = 100;
	camsim::Impairments im;
	im.loss = loss;
	im.resend_loss = resend_loss;
	im.seed = 7;

	auto netp = set_up_net();
	if (!netp)
		return 1;
	vmc::TestNet &net = *netp;
	std::string err;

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
	     ", loss " + argv[4] + ", resend loss " + (argc > 5 ? argv[5] : "0") +
	     ", resend on, " +
	     n(g.resend_retries()) + " retries");

	// After its last block the camera keeps answering resend commands
	// until the reader has what it needs.
	std::atomic<bool> stop{false};
	std::thread camera([&] {
		cam.stream(frames, &stop);
		while (!stop)
			cam.service(std::chrono::milliseconds(50));
	});

	uint64_t read = 0, complete = 0, equal = 0, in_sequence = 0, timeouts = 0;
	uint64_t requested = 0, resent = 0, missing = 0;
	uint64_t expected_id = s.first_block_id;
	int problems = 0;
	zqgev::Frame f;
	// Every second read goes straight into a buffer of our own (read_into),
	// the others through read_frame: both must give the same frames.
	std::vector<uint8_t> own(s.payload_size());
	bool into = false;
	try {
		// Five time-outs in a row: the stream has ended short.
		for (int idle = 0; read < frames && idle < 5;) {
			into = !into;
			if (into) {
				zqgev::FrameInfo fi = dev->read_into(slot, own.data(), own.size());
				f.outcome = fi.outcome;
				f.error = fi.error;
				f.info = fi.info;
				f.data.assign(own.begin(), own.begin() + static_cast<long>(fi.size));
			} else {
				dev->read_frame(slot, f);
			}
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
			missing += f.info.missing_packets;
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
	// With lost retransmissions too, a packet is gone for good when every
	// request for it is answered into the void.  camsim answers between
	// batches of packets, after a block's trailer, so a lost packet has
	// about two chances that count: some 55 x 0.02 x 0.1^2 = 1 % of the
	// frames stay incomplete.  Without retries it would be one in ten.
	const uint64_t least = resend_loss > 0 ? frames - frames / 20 : frames;
	check(complete >= least, n(complete) + " blocks read complete");
	check(in_sequence == frames, n(in_sequence) + " blocks in sequence");
	check(equal == complete, n(equal) + " blocks equal to what camsim sent");
	check(st.lost_blocks == 0, "statistics: " + n(st.lost_blocks) + " lost blocks");
	if (loss > 0) {
		check(c.resend_commands > 0 && c.packets_resent + missing >= c.packets_dropped,
		      "camsim answered " + n(c.resend_commands) + " resend commands with " +
			      n(c.packets_resent) + " packets for " + n(c.packets_dropped) +
			      " dropped");
		check(resend_loss == 0 || c.resends_dropped > 0,
		      "camsim lost " + n(c.resends_dropped) + " retransmissions");
		check(resent + missing >= c.packets_dropped && requested >= resent,
		      "block information: " + n(requested) + " requested, " + n(resent) +
			      " resent");
	}
	if (g_failed == 0)
		printf("zqgev-vmstream: all %d checks passed\n", g_checks);
	else
		printf("zqgev-vmstream: %d of %d checks FAILED\n", g_failed, g_checks);
	return g_failed == 0 ? 0 : 1;
}
