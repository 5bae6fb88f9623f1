// zqgev-vmnet [--link N] HOST_IP CAM_IP CAMERA_CMD... -- HOST_CMD...: a
// camera network namespace joined to the VM's own by veth (vmcheck's set-up,
// zqhostN / zqcamN, N 0 unless given), CAMERA_CMD started in it, then
// HOST_CMD run in the VM's own namespace (the one that loaded the module,
// whose hook sees the stream) with CAMERA_PID and CAMERA_PID_N set to the
// camera's PID.  When HOST_CMD ends the camera, if still running, gets
// SIGINT (SIGKILL after 5 s).  Exits with HOST_CMD's status.
//
// Several cameras, each in a namespace of its own: HOST_CMD is zqgev-vmnet
// again with another --link; CAMERA_PID_N tells them apart.
//
// For the steps of vm.d that drive a camera with the zqgev CLI and check it
// from a shell: busybox's ip knows no network namespaces.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "vmcheck.h"

namespace {

bool parse_ip(const char *s, uint32_t &out)
{
	unsigned a, b, c, d;
	char end;
	if (sscanf(s, "%u.%u.%u.%u%c", &a, &b, &c, &d, &end) != 4 || a > 255 || b > 255 ||
	    c > 255 || d > 255)
		return false;
	out = vmc::ipv4(uint8_t(a), uint8_t(b), uint8_t(c), uint8_t(d));
	return true;
}

// Until both ends are up and the neighbours known, datagrams may be lost:
// a round trip, repeated, settles both.
bool link_up(vmc::TestNet &net, uint32_t host_ip, uint32_t cam_ip, std::string &err)
{
	const uint16_t port = 20399;
	if (!net.enter_camera(err))
		return false;
	int cam = vmc::udp_socket(cam_ip, port, err);
	if (!net.enter_host(err) || cam < 0)
		return false;
	int host = vmc::udp_socket(host_ip, port, err);
	if (host < 0) {
		close(cam);
		return false;
	}
	vmc::Bytes ping = {'p', 'i', 'n', 'g'}, got;
	uint32_t from;
	uint16_t from_port;
	bool there = false, back = false;
	for (int i = 0; i < 60 && !there; i++)
		there = vmc::udp_send(cam, host_ip, port, ping, err) &&
			vmc::udp_recv(host, 50, got, from, from_port);
	for (int i = 0; there && i < 60 && !back; i++)
		back = vmc::udp_send(host, cam_ip, port, ping, err) &&
		       vmc::udp_recv(cam, 50, got, from, from_port);
	close(cam);
	close(host);
	if (!(there && back))
		err = "the veth link does not carry datagrams both ways";
	return there && back;
}

pid_t spawn(char **argv, vmc::TestNet *camera_ns, pid_t camera_pid, unsigned link)
{
	fflush(stdout);
	pid_t pid = fork();
	if (pid != 0)
		return pid;
	std::string err;
	if (camera_ns && !camera_ns->enter_camera(err)) {
		fprintf(stderr, "zqgev-vmnet: %s\n", err.c_str());
		_exit(127);
	}
	if (camera_pid > 0) {
		setenv("CAMERA_PID", std::to_string(camera_pid).c_str(), 1);
		setenv(("CAMERA_PID_" + std::to_string(link)).c_str(),
		       std::to_string(camera_pid).c_str(), 1);
	}
	execv(argv[0], argv);
	fprintf(stderr, "zqgev-vmnet: %s: %s\n", argv[0], strerror(errno));
	_exit(127);
}

// The exit status (128 + signal), or -1 when it has not ended within ms.
int wait_for(pid_t pid, int ms)
{
	for (int waited = 0;; waited += 20) {
		int st = 0;
		pid_t r = waitpid(pid, &st, ms < 0 ? 0 : WNOHANG);
		if (r == pid)
			return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
		if (r < 0)
			return -1;
		if (waited >= ms)
			return -1;
		std::this_thread::sleep_for(std::chrono::milliseconds(20));
	}
}

} // namespace

int main(int argc, char **argv)
{
	unsigned link = 0;
	bool usage = false;
	if (argc > 2 && strcmp(argv[1], "--link") == 0) {
		char *end = nullptr;
		unsigned long n = strtoul(argv[2], &end, 10);
		usage = !*argv[2] || *end || n > 99;
		link = unsigned(n);
		argv[2] = argv[0];
		argv += 2;
		argc -= 2;
	}
	int sep = 0;
	for (int i = 3; i < argc && !sep; i++)
		if (strcmp(argv[i], "--") == 0)
			sep = i;
	uint32_t host_ip = 0, cam_ip = 0;
	if (usage || argc < 6 || sep < 4 || sep == argc - 1 || !parse_ip(argv[1], host_ip) ||
	    !parse_ip(argv[2], cam_ip)) {
		fprintf(stderr, "usage: zqgev-vmnet [--link N] HOST_IP CAM_IP CAMERA_CMD... -- "
				"HOST_CMD...\n");
		return 2;
	}
	argv[sep] = nullptr;

	// The veth pair of an earlier step goes only when the kernel has torn
	// down that step's camera namespace, which happens after its exit.
	std::unique_ptr<vmc::TestNet> net;
	std::string err;
	for (int i = 0; i < 50; i++) {
		err.clear();
		net = std::make_unique<vmc::TestNet>();
		if (net->setup(host_ip, cam_ip, err, link) || err.find("File exists") == err.npos)
			break;
		net.reset();
		std::this_thread::sleep_for(std::chrono::milliseconds(100));
	}
	if (!net || !err.empty() || !link_up(*net, host_ip, cam_ip, err) ||
	    !net->enter_host(err)) {
		fprintf(stderr, "zqgev-vmnet: %s\n", err.c_str());
		return 1;
	}
	printf("zqgev-vmnet: camera namespace %s joined by veth zqhost%u to %s\n", argv[2], link,
	       argv[1]);

	pid_t cam = spawn(argv + 3, net.get(), 0, link);
	pid_t host = cam > 0 ? spawn(argv + sep + 1, nullptr, cam, link) : -1;
	int host_rc = host > 0 ? wait_for(host, -1) : 1;
	int cam_rc = -1;
	if (cam > 0) {
		cam_rc = wait_for(cam, 0);
		if (cam_rc < 0) {
			kill(cam, SIGINT);
			cam_rc = wait_for(cam, 5000);
		}
		if (cam_rc < 0) {
			kill(cam, SIGKILL);
			cam_rc = wait_for(cam, -1);
			printf("zqgev-vmnet: the camera did not end on SIGINT: killed\n");
		}
	}
	printf("zqgev-vmnet: camera exit %d, host command exit %d\n", cam_rc, host_rc);
	return host_rc;
}
