// zqkb: the real-kernel bench inside the VM.
//
//   zqkb probe
//   zqkb run [--rates "50 100 0"] [--reps N] [--warmup S] [--window S]
//            [--receivers "device-read aravis-packet ..."] [--multi FPS]
//            [--multi-receivers "device-read"] [--cpus SRC,SOFTIRQ,RX]
//            [--require-frames 1] [--perf 1]
//
// A camera network namespace joined by veth (MTU 9000) to the VM's own; in
// it a GVSP source sends 1024x1024 Mono8 blocks in 8192-byte datagrams
// (prebuilt packets, only the block id rewritten, sendmmsg), paced to a
// frame rate or unpaced (0).  For each repetition, rate and receiver, one
// after the other on the same stream: the receiver starts (pinned), the
// source starts (pinned), after the warm-up the CPU counters are read, and
// again after the window; the source stops after a whole block, and once
// the receiver has gone idle it gets SIGINT and its summary is read.  The
// receive softirq runs where RPS puts it.  Each repetition starts with an
// idle run.  "baseline" is the source alone,
// "idle" neither source nor receiver (what the VM's housekeeping costs).
// One line per run, "kbench: result key=value ...", for the host's report.
//
// Receivers: device-read and device-lend (zqgev grab --device, the second
// with lent frames where the CLI has --read), iface (zqgev grab --iface on
// the host's veth end, the module over hostkernel, real module unloaded),
// aravis-packet and aravis-udp (zqkb-aravis: Aravis's own ArvStream, the
// camera's registers set through camsim --gvcp-device, which itself never
// streams: its acquisition is never started), wake-floor (a process that
// only wakes at the frame rate and receives nothing: the cost of one
// wake-up per frame here).  NAME-b is receiver NAME
// with /bin/zqgev-b, another build's CLI (bench/kernel/run --against), in
// the same repetitions.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "vmcheck.h"

namespace {

constexpr uint32_t kWidth = 1024, kHeight = 1024;
constexpr uint32_t kPayload = kWidth * kHeight;
constexpr uint32_t kPacketSize = 8192; // IP datagram, as GevSCPSPacketSize
constexpr uint32_t kData = kPacketSize - 20 - 8 - 8; // GVSP payload per packet
constexpr uint32_t kDataPackets = (kPayload + kData - 1) / kData;
constexpr uint32_t kPackets = kDataPackets + 2; // leader, data, trailer
constexpr int kMaxCams = 50;
constexpr uint16_t kPort0 = 20300;
constexpr const char *kHostIf = "zqhost0";
constexpr const char *kCamIf = "zqcam0";
// Where zqgev and zqkb-aravis are: /bin in the VM.
std::string bin(const char *name)
{
	const char *d = getenv("ZQKB_BIN");
	return std::string(d && *d ? d : "/bin") + "/" + name;
}

uint32_t host_ip() { return vmc::ipv4(192, 168, 80, 1); }
uint32_t cam_ip(int i) { return vmc::ipv4(192, 168, 80, uint8_t(2 + i)); }
std::string ip_text(uint32_t a) { return vmc::ipv4_text(a); }

double now_s()
{
	timespec t;
	clock_gettime(CLOCK_MONOTONIC, &t);
	return double(t.tv_sec) + t.tv_nsec / 1e9;
}

void sleep_s(double s)
{
	if (s <= 0)
		return;
	timespec t{time_t(s), long((s - floor(s)) * 1e9)};
	while (nanosleep(&t, &t) != 0 && errno == EINTR) {
	}
}

void pin(int cpu)
{
	cpu_set_t set;
	CPU_ZERO(&set);
	CPU_SET(cpu, &set);
	sched_setaffinity(0, sizeof set, &set);
}

bool write_file(const std::string &path, const std::string &text)
{
	std::ofstream f(path);
	f << text;
	return bool(f.flush());
}

std::string read_file(const std::string &path)
{
	std::ifstream f(path);
	std::stringstream s;
	s << f.rdbuf();
	return s.str();
}

// ------------------------------------------------------------ the source

// Shared with the forked source: written there, read by the driver.
struct Shared {
	std::atomic<uint64_t> blocks; // whole blocks sent, all cameras
	std::atomic<uint64_t> rounds; // blocks sent by each camera
	std::atomic<int> ready;
	std::atomic<int> stop;
	std::atomic<int> failed;
	char error[200];
};

struct SourcePlan {
	int cams = 1;
	double fps = 0; // total over all cameras; 0: unpaced
	int batch = 16; // packets per sendmmsg
	bool idle = false; // send nothing
	std::vector<uint16_t> ports; // destination port of each camera
};

// In the camera's namespace: one connected socket per camera, each bound
// to its own address; every round each camera sends one block, the
// cameras' packets interleaved by batch.
[[noreturn]] void source_main(const SourcePlan &p, Shared *sh)
{
	auto die = [&](const std::string &e) {
		snprintf(sh->error, sizeof sh->error, "%s", e.c_str());
		sh->failed.store(1);
		_exit(1);
	};
	// The packets of one block, built once; only the block id (bytes 2-3
	// of the standard header) changes from block to block.
	std::vector<vmc::Bytes> pk;
	pk.reserve(kPackets);
	pk.push_back(vmc::gvsp_leader(1, 0, vmc::MONO8, kWidth, kHeight));
	std::vector<uint8_t> img(kPayload);
	for (size_t i = 0; i < img.size(); i++)
		img[i] = uint8_t(i * 7 + (i >> 10));
	for (uint32_t i = 0; i < kDataPackets; i++) {
		size_t off = size_t(i) * kData;
		size_t n = std::min<size_t>(kData, kPayload - off);
		pk.push_back(vmc::gvsp_data(1, i + 1, img.data() + off, n, false));
	}
	pk.push_back(vmc::gvsp_trailer(1, kDataPackets + 1, kHeight));
	std::vector<iovec> iov(kPackets);
	std::vector<mmsghdr> msgs(kPackets);
	for (uint32_t i = 0; i < kPackets; i++) {
		iov[i] = {pk[i].data(), pk[i].size()};
		msgs[i] = {};
		msgs[i].msg_hdr.msg_iov = &iov[i];
		msgs[i].msg_hdr.msg_iovlen = 1;
	}
	std::vector<int> fds;
	for (int c = 0; c < p.cams; c++) {
		std::string err;
		int fd = vmc::udp_socket(cam_ip(c), 0, err);
		if (fd < 0)
			die(err);
		int buf = 4 << 20;
		setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
		sockaddr_in to{};
		to.sin_family = AF_INET;
		to.sin_addr.s_addr = host_ip();
		to.sin_port = htons(p.ports[c]);
		if (connect(fd, (sockaddr *)&to, sizeof to) != 0)
			die(std::string("connect: ") + strerror(errno));
		fds.push_back(fd);
	}
	sh->ready.store(1);
	while (p.idle && !sh->stop.load(std::memory_order_relaxed))
		sleep_s(0.05);
	const double t0 = now_s();
	uint64_t sent_packets = 0; // of all cameras
	const double pps = p.fps * kPackets; // packets a second, all cameras
	uint16_t block = 0;
	while (!sh->stop.load(std::memory_order_relaxed)) {
		block = block == 0xFFFF ? 1 : block + 1;
		for (auto &b : pk) {
			b[2] = uint8_t(block >> 8);
			b[3] = uint8_t(block);
		}
		for (uint32_t at = 0; at < kPackets; at += p.batch) {
			uint32_t n = std::min<uint32_t>(p.batch, kPackets - at);
			for (int c = 0; c < p.cams; c++) {
				if (pps > 0) {
					double due = t0 + double(sent_packets) / pps;
					double wait = due - now_s();
					if (wait > 0)
						sleep_s(wait);
				}
				uint32_t done = 0;
				while (done < n) {
					int r = sendmmsg(fds[c], &msgs[at + done], n - done, 0);
					if (r < 0) {
						if (errno == EINTR || errno == ENOBUFS ||
						    errno == EAGAIN || errno == ECONNREFUSED)
							continue;
						die(std::string("sendmmsg: ") + strerror(errno));
					}
					done += uint32_t(r);
				}
				sent_packets += n;
			}
		}
		sh->blocks.fetch_add(uint64_t(p.cams), std::memory_order_relaxed);
		sh->rounds.fetch_add(1, std::memory_order_relaxed);
	}
	_exit(0);
}

// ------------------------------------------------------------ processes

struct Proc {
	pid_t pid = -1;
	std::string log;
};

// Forks CMD (exec) with stdout and stderr to LOG, pinned to CPU, in the
// camera's namespace when net is given.
Proc spawn(const std::vector<std::string> &cmd, const std::string &log, int cpu,
	   vmc::TestNet *camera)
{
	fflush(stdout);
	Proc p;
	p.log = log;
	// Emptied before the fork: what an earlier run left there must not
	// read as this one's ready line.
	int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
	p.pid = fork();
	if (p.pid == 0) {
		std::string err;
		if (camera && !camera->enter_camera(err))
			_exit(126);
		pin(cpu);
		dup2(fd, 1);
		dup2(fd, 2);
		std::vector<char *> argv;
		for (auto &s : cmd)
			argv.push_back(const_cast<char *>(s.c_str()));
		argv.push_back(nullptr);
		execv(argv[0], argv.data());
		_exit(127);
	}
	if (fd >= 0)
		close(fd);
	return p;
}

bool alive(pid_t pid)
{
	int st;
	return waitpid(pid, &st, WNOHANG) == 0;
}

// Waits until the log has a line matching re (true), or the process ended
// or seconds passed (false).
bool wait_line(const Proc &p, const std::string &re, double seconds, std::smatch *m = nullptr,
	       std::string *text = nullptr)
{
	std::regex r(re);
	double end = now_s() + seconds;
	while (now_s() < end) {
		std::string s = read_file(p.log);
		std::smatch mm;
		if (std::regex_search(s, mm, r)) {
			if (m && text) {
				*text = s;
				std::regex_search(*text, *m, r);
			}
			return true;
		}
		if (!alive(p.pid))
			return false;
		sleep_s(0.05);
	}
	return false;
}

int finish(pid_t pid, double seconds)
{
	double end = now_s() + seconds;
	int st = 0;
	while (now_s() < end) {
		pid_t r = waitpid(pid, &st, WNOHANG);
		if (r == pid)
			return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
		if (r < 0)
			return -1;
		sleep_s(0.02);
	}
	kill(pid, SIGKILL);
	waitpid(pid, &st, 0);
	return 137;
}

// ------------------------------------------------------------ counters

struct CpuTicks {
	std::vector<uint64_t> busy, softirq, idle; // per CPU
	std::vector<uint64_t> run_ns; // per CPU: tasks' run time (schedstat)
	// Per CPU, counted rather than sampled: NET_RX softirqs run
	// (/proc/softirqs), function-call IPIs received (CAL: how RPS kicks the
	// backlog of another CPU) and rescheduling IPIs received (RES).
	std::vector<uint64_t> net_rx, cal, res;
};

// One per-CPU row of /proc/softirqs or /proc/interrupts ("NAME: n0 n1 ...").
std::vector<uint64_t> proc_row(const char *path, const std::string &name, size_t cpus)
{
	std::ifstream f(path);
	std::string line;
	while (std::getline(f, line)) {
		std::istringstream s(line);
		std::string first;
		s >> first;
		if (first != name + ":")
			continue;
		std::vector<uint64_t> v;
		uint64_t x;
		while (v.size() < cpus && s >> x)
			v.push_back(x);
		return v;
	}
	return std::vector<uint64_t>(cpus, 0);
}

CpuTicks cpu_ticks()
{
	CpuTicks t;
	std::ifstream f("/proc/stat");
	std::string line;
	while (std::getline(f, line)) {
		if (line.compare(0, 3, "cpu") != 0 || line.size() < 4 || !isdigit(line[3]))
			continue;
		std::istringstream s(line);
		std::string name;
		uint64_t v[8] = {};
		s >> name;
		for (auto &x : v)
			s >> x;
		// user nice system idle iowait irq softirq steal
		t.busy.push_back(v[0] + v[1] + v[2] + v[5] + v[6] + v[7]);
		t.softirq.push_back(v[6]);
		// Idle and iowait: measured at each entry to and exit from idle
		// while the tick stops in idle (nohz), else sampled at ticks.
		t.idle.push_back(v[3] + v[4]);
	}
	// The run time of tasks on each CPU, measured rather than sampled at
	// ticks: a check on the tick's accounting (softirq not in it unless in
	// ksoftirqd).
	std::ifstream ss("/proc/schedstat");
	while (std::getline(ss, line)) {
		if (line.compare(0, 3, "cpu") != 0)
			continue;
		std::istringstream s(line);
		std::string name;
		uint64_t v[7] = {};
		s >> name;
		for (auto &x : v)
			s >> x;
		t.run_ns.push_back(v[6]);
	}
	t.net_rx = proc_row("/proc/softirqs", "NET_RX", t.busy.size());
	t.cal = proc_row("/proc/interrupts", "CAL", t.busy.size());
	t.res = proc_row("/proc/interrupts", "RES", t.busy.size());
	return t;
}

// User + system ticks of a live process.
uint64_t proc_ticks(pid_t pid)
{
	std::string s = read_file("/proc/" + std::to_string(pid) + "/stat");
	size_t at = s.rfind(')');
	if (at == std::string::npos)
		return 0;
	std::istringstream in(s.substr(at + 2));
	std::string f;
	uint64_t ut = 0, st = 0;
	for (int i = 3; i <= 15 && in >> f; i++) {
		if (i == 14)
			ut = strtoull(f.c_str(), nullptr, 10);
		if (i == 15)
			st = strtoull(f.c_str(), nullptr, 10);
	}
	return ut + st;
}

uint64_t sum_ticks(const std::vector<pid_t> &pids)
{
	uint64_t t = 0;
	for (pid_t p : pids)
		t += proc_ticks(p);
	return t;
}

// Nanoseconds on a CPU of a live process's threads (schedstat): the
// lending reader runs a few ticks' worth in a window, which user + system
// ticks (whole ticks, 10 ms) cannot resolve.
uint64_t proc_run_ns(pid_t pid)
{
	const std::string dir = "/proc/" + std::to_string(pid) + "/task";
	DIR *d = opendir(dir.c_str());
	if (!d)
		return 0;
	uint64_t ns = 0;
	while (dirent *e = readdir(d)) {
		if (e->d_name[0] == '.')
			continue;
		ns += strtoull(read_file(dir + "/" + e->d_name + "/schedstat").c_str(), nullptr, 10);
	}
	closedir(d);
	return ns;
}

uint64_t sum_run_ns(const std::vector<pid_t> &pids)
{
	uint64_t t = 0;
	for (pid_t p : pids)
		t += proc_run_ns(p);
	return t;
}

// ------------------------------------------------------------ the bench

struct Options {
	std::vector<double> rates{50, 100, 0};
	int reps = 3;
	double warmup = 1, window = 3;
	std::vector<std::string> receivers{"device-read", "aravis-packet", "aravis-udp", "iface"};
	double multi = 0; // total rate of the 50-camera runs (0: none)
	std::vector<std::string> multi_receivers{"device-read"};
	int cpu_source = 1, cpu_softirq = 2, cpu_rx = 3;
	bool require_frames = false; // every receiver must complete a frame
	// Profile each run's window with perf (cpu-clock samples of every CPU)
	// and print the top of it per CPU: a profiling boot, its figures
	// disturbed by the sampling.
	bool perf = false;
};

struct Bench {
	Options o;
	vmc::TestNet net;
	Shared *sh = nullptr;
	Proc camsim;
	bool lend_cli = false; // zqgev grab has --read: --device lends
	int failures = 0;
	// Every result line again at the end: the serial console drops output
	// when the module's log floods it (50 starts), and the report takes
	// each run once.
	std::vector<std::string> results;

	bool setup();
	bool run_one(const char *phase, int rep, int cams, double fps, const std::string &rx);
	void run();
};

bool set_mtu(const char *ifname, int mtu, std::string &err)
{
	int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	ifreq r{};
	snprintf(r.ifr_name, sizeof r.ifr_name, "%s", ifname);
	r.ifr_mtu = mtu;
	bool ok = s >= 0 && ioctl(s, SIOCSIFMTU, &r) == 0;
	if (!ok)
		err = std::string("MTU of ") + ifname + ": " + strerror(errno);
	if (s >= 0)
		close(s);
	return ok;
}

int sh_run(const std::string &cmd)
{
	fflush(stdout);
	int st = system(cmd.c_str());
	return WIFEXITED(st) ? WEXITSTATUS(st) : 128;
}

bool Bench::setup()
{
	std::string err;
	if (!net.setup(host_ip(), cam_ip(0), err) || !set_mtu(kHostIf, 9000, err)) {
		printf("kbench: FAIL: %s\n", err.c_str());
		return false;
	}
	if (!net.enter_camera(err) || !set_mtu(kCamIf, 9000, err)) {
		printf("kbench: FAIL: %s\n", err.c_str());
		return false;
	}
	// The other 49 cameras' addresses (busybox ip, in this namespace).
	for (int i = 1; i < kMaxCams; i++)
		if (sh_run("ip addr add " + ip_text(cam_ip(i)) + "/24 dev " + kCamIf) != 0) {
			printf("kbench: FAIL: cannot add camera address %s\n",
			       ip_text(cam_ip(i)).c_str());
			return false;
		}
	if (!net.enter_host(err)) {
		printf("kbench: FAIL: %s\n", err.c_str());
		return false;
	}
	// The receive softirq of the host's end on its own CPU (RPS).
	char mask[16];
	snprintf(mask, sizeof mask, "%x", 1u << o.cpu_softirq);
	if (!write_file(std::string("/sys/class/net/") + kHostIf + "/queues/rx-0/rps_cpus", mask)) {
		printf("kbench: FAIL: cannot set rps_cpus of %s\n", kHostIf);
		return false;
	}
	void *m = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS,
		       -1, 0);
	if (m == MAP_FAILED) {
		printf("kbench: FAIL: mmap: %s\n", strerror(errno));
		return false;
	}
	sh = new (m) Shared();
	// Aravis sizes its UDP socket's buffer to the frame where the system
	// allows it, as its users are told to; the module's path needs none.
	write_file("/proc/sys/net/core/rmem_max", "67108864");
	// Lending through the node is the default where the CLI offers --read.
	Proc help = spawn({bin("zqgev"), "grab", "--help"}, "/tmp/kb-help.log", 0, nullptr);
	finish(help.pid, 20);
	lend_cli = read_file(help.log).find("--read") != std::string::npos;
	printf("kbench: zqgev grab --device %s\n",
	       lend_cli ? "lends frames (--read reads)" : "reads with read() (no lending in this CLI)");
	// Aravis's camera: registers only, it never streams.
	camsim = spawn({bin("zqgev"), "camsim", "--gvcp-device", "--camera-ip", ip_text(cam_ip(0)),
			"--width", std::to_string(kWidth), "--height", std::to_string(kHeight),
			"--no-progress"},
		       "/tmp/kb-camsim.log", 0, &net);
	printf("kbench: camera namespace %s..%s joined by veth (MTU 9000) to %s; CPUs: source %d, "
	       "softirq (RPS) %d, receiver %d\n",
	       ip_text(cam_ip(0)).c_str(), ip_text(cam_ip(kMaxCams - 1)).c_str(),
	       ip_text(host_ip()).c_str(), o.cpu_source, o.cpu_softirq, o.cpu_rx);
	return true;
}

bool module_loaded()
{
	return read_file("/proc/modules").find("zqgevmodule ") != std::string::npos;
}

bool load_module(bool on)
{
	if (on == module_loaded())
		return true;
	int rc = sh_run(on ? "insmod /zqgev/zqgevmodule.ko" : "rmmod zqgevmodule");
	return rc == 0;
}

// "| Frames complete | 123 |" of a grab's summary.
long summary_value(const std::string &log, const std::string &row)
{
	std::regex r("\\| " + row + " +\\| +([0-9]+) ");
	std::smatch m;
	return std::regex_search(log, m, r) ? atol(m[1].str().c_str()) : -1;
}

bool Bench::run_one(const char *phase, int rep, int cams, double fps, const std::string &rx)
{
	// NAME-b: the same receiver with the other build's CLI (zqgev-b).
	const bool other = rx.size() > 2 && rx.compare(rx.size() - 2, 2, "-b") == 0;
	const std::string kind = other ? rx.substr(0, rx.size() - 2) : rx;
	const bool module = kind == "device-read" || kind == "device-lend";
	const bool aravis = rx == "aravis-packet" || rx == "aravis-udp";
	const bool floor_rx = rx == "wake-floor";
	if (!load_module(module)) {
		printf("kbench: FAIL: %s the module\n", module ? "cannot load" : "cannot unload");
		return false;
	}
	std::vector<Proc> rxs;
	SourcePlan sp;
	sp.cams = cams;
	sp.fps = fps;
	sp.batch = cams > 1 ? 8 : 16;
	sp.idle = rx == "idle";
	auto stop_all = [&]() {
		for (auto &p : rxs)
			if (p.pid > 0) {
				kill(p.pid, SIGKILL);
				finish(p.pid, 5);
			}
	};
	const bool none = rx == "baseline" || rx == "idle";
	for (int c = 0; c < cams && !none; c++) {
		const std::string log = "/tmp/kb-rx" + std::to_string(c) + ".log";
		const std::string port = std::to_string(kPort0 + c);
		std::vector<std::string> cmd;
		if (floor_rx) {
			cmd = {bin("zqkb"), "wake-floor", std::to_string(fps / cams)};
		} else if (aravis) {
			cmd = {bin("zqkb-aravis"), ip_text(cam_ip(c)), ip_text(host_ip()),
			       rx == "aravis-packet" ? "packet" : "udp", std::to_string(kWidth),
			       std::to_string(kHeight), std::to_string(kPacketSize), "32"};
		} else {
			cmd = {bin(other ? "zqgev-b" : "zqgev"), "grab", "--slot", std::to_string(c), "--camera-ip",
			       ip_text(cam_ip(c)), "--host-ip", ip_text(host_ip()), "--port", port,
			       "--width", std::to_string(kWidth), "--height", std::to_string(kHeight),
			       "--pixel-format", "Mono8", "--packet-size", std::to_string(kData),
			       "--no-resend", "--frames", "0", "--stall", "600", "--no-save",
			       "--no-progress"};
			if (module) {
				std::string node = "/dev/zqgev" + std::to_string(c);
				unlink(node.c_str());
				mknod(node.c_str(), S_IFCHR | 0600, makedev(120, c));
				cmd.insert(cmd.begin() + 2, {"--device", node});
				if (kind == "device-read" && lend_cli)
					cmd.push_back("--read");
			} else {
				cmd.insert(cmd.begin() + 2, {"--iface", kHostIf});
			}
			// The default pool is sized for one fast camera (144 MiB
			// here); 50 of them would not fit the VM.
			if (cams > 1) {
				cmd.push_back("--buffers");
				cmd.push_back("8");
			}
		}
		rxs.push_back(spawn(cmd, log, o.cpu_rx, nullptr));
		std::smatch m;
		std::string text;
		const std::string ready = floor_rx ? "wake-floor ready"
					  : aravis ? "ready port ([0-9]+)"
						   : "zqgev grab: slot [0-9]+ on ";
		if (!wait_line(rxs.back(), ready, 60, &m, &text)) {
			printf("kbench: FAIL: %s did not start:\n%s\n", rx.c_str(),
			       read_file(log).c_str());
			stop_all();
			return false;
		}
		sp.ports.push_back(aravis ? uint16_t(atoi(m[1].str().c_str())) : uint16_t(kPort0 + c));
	}
	while (int(sp.ports.size()) < cams)
		sp.ports.push_back(uint16_t(kPort0 + sp.ports.size()));
	std::vector<pid_t> rx_pids;
	for (auto &p : rxs)
		rx_pids.push_back(p.pid);

	sh->blocks = 0;
	sh->rounds = 0;
	sh->ready = 0;
	sh->stop = 0;
	sh->failed = 0;
	fflush(stdout);
	pid_t src = fork();
	if (src == 0) {
		std::string err;
		if (!net.enter_camera(err))
			_exit(126);
		pin(o.cpu_source);
		source_main(sp, sh);
	}
	double t_end = now_s() + 10;
	while (!sh->ready && !sh->failed && now_s() < t_end)
		sleep_s(0.01);
	if (!sh->ready) {
		printf("kbench: FAIL: the source did not start: %s\n", sh->error);
		stop_all();
		return false;
	}
	sleep_s(o.warmup);
	Proc prof;
	const std::string prof_data = "/tmp/kb-perf.data";
	if (o.perf && rx != "idle") {
		unlink(prof_data.c_str());
		char secs[32];
		snprintf(secs, sizeof secs, "%g", o.window);
		prof = spawn({bin("perf"), "record", "-a", "-g", "-e", "cpu-clock", "-F", "997", "-o",
			      prof_data, "--", "/bin/sleep", secs},
			     "/tmp/kb-perf.log", 0, nullptr);
	}
	CpuTicks c0 = cpu_ticks();
	uint64_t r0 = sum_ticks(rx_pids), s0 = proc_ticks(src), b0 = sh->blocks;
	uint64_t rn0 = sum_run_ns(rx_pids), sn0 = proc_run_ns(src);
	double t0 = now_s();
	sleep_s(o.window);
	CpuTicks c1 = cpu_ticks();
	uint64_t r1 = sum_ticks(rx_pids), s1 = proc_ticks(src), b1 = sh->blocks;
	uint64_t rn1 = sum_run_ns(rx_pids), sn1 = proc_run_ns(src);
	double t1 = now_s();
	sh->stop = 1;
	int src_rc = finish(src, 30);
	if (src_rc != 0 || sh->failed) {
		printf("kbench: FAIL: the source ended with %d: %s\n", src_rc, sh->error);
		stop_all();
		return false;
	}
	const uint64_t sent = sh->blocks;
	// The receivers have the last blocks once they are idle and so is the
	// softirq's CPU: no tick of the receivers' and the CPU idle over 300 ms.
	{
		uint64_t last = ~0ull, idle0 = cpu_ticks().idle[o.cpu_softirq];
		int quiet = 0;
		double end = now_s() + 10;
		while (quiet < 3 && now_s() < end) {
			sleep_s(0.1);
			uint64_t t = sum_ticks(rx_pids), idle = cpu_ticks().idle[o.cpu_softirq];
			quiet = t == last && idle - idle0 >= 8 ? quiet + 1 : 0;
			last = t;
			idle0 = idle;
		}
	}
	long complete = 0, seen = 0; // seen: frames the receivers reported at all
	bool ok = true;
	for (auto &p : rxs) {
		kill(p.pid, SIGINT);
		int rc = finish(p.pid, 30);
		std::string log = read_file(p.log);
		long c = -1;
		if (floor_rx) {
			// Receives nothing: every frame counts as taken.
			c = long(sent / rxs.size());
		} else if (aravis) {
			std::smatch m;
			std::regex r("frames complete ([0-9]+) failed ([0-9]+)");
			if (std::regex_search(log, m, r)) {
				c = atol(m[1].str().c_str());
				seen += atol(m[2].str().c_str());
				if (&p == &rxs.front())
					printf("kbench: %s %s\n", rx.c_str(), m[0].str().c_str());
			}
		} else {
			c = summary_value(log, "Frames complete");
			if (&p == &rxs.front())
				printf("kbench: %s read %ld, incomplete %ld, lost blocks %ld\n",
				       rx.c_str(), summary_value(log, "Frames read"),
				       summary_value(log, "Frames incomplete"),
				       summary_value(log, "Blocks lost \\(module statistics\\)"));
		}
		// Interrupted grabs exit non-zero by design: the summary is what counts.
		if (c < 0) {
			printf("kbench: FAIL: %s ended with %d:\n%s\n", rx.c_str(), rc, log.c_str());
			ok = false;
			c = c < 0 ? 0 : c;
		}
		complete += c;
		seen += c;
		p.pid = -1;
	}
	if (prof.pid > 0) {
		finish(prof.pid, 60);
		auto report = [&](const char *what, std::vector<std::string> args) {
			std::vector<std::string> cmd{bin("perf"), "report", "-i", prof_data,
						     "--stdio"};
			cmd.insert(cmd.end(), args.begin(), args.end());
			const std::string out = "/tmp/kb-perf-report.txt";
			Proc p = spawn(cmd, out, 0, nullptr);
			finish(p.pid, 120);
			std::istringstream in(read_file(out));
			std::string line;
			while (std::getline(in, line))
				if (!line.empty() && line[0] != '#')
					printf("kbench: perf %s %g fps %s |%s\n", rx.c_str(), fps, what,
					       line.c_str());
		};
		// Each CPU's share, then the receiving process's own time by call
		// chain (kernel side; user space has no frame pointers).
		for (int cpu : {o.cpu_source, o.cpu_softirq, o.cpu_rx})
			report(("cpu " + std::to_string(cpu)).c_str(),
			       {"--no-children", "-g", "none", "--sort", "comm,dso,sym",
				"--percent-limit", "1", "--cpu", std::to_string(cpu)});
		if (!none)
			report("receiver", {"--no-children", "--comms", "zqgev,arv_gv_stream,zqkb-aravis",
					    "--percentage", "relative", "--sort", "dso,sym",
					    "-g", "folded,0.5,caller,function,percent",
					    "--percent-limit", "1.5"});
	}
	if (!ok)
		return false;
	const double w = t1 - t0;
	uint64_t busy = 0, soft = 0;
	std::string per_cpu, irqs;
	for (size_t i = 0; i < c1.net_rx.size() && i < c0.net_rx.size() &&
			   i < c1.cal.size() && i < c0.cal.size() &&
			   i < c1.res.size() && i < c0.res.size(); i++)
		irqs += (i ? "," : "") + std::to_string(c1.net_rx[i] - c0.net_rx[i]) + "/" +
			std::to_string(c1.cal[i] - c0.cal[i]) + "/" +
			std::to_string(c1.res[i] - c0.res[i]);
	for (size_t i = 0; i < c1.busy.size() && i < c0.busy.size(); i++) {
		busy += c1.busy[i] - c0.busy[i];
		soft += c1.softirq[i] - c0.softirq[i];
		per_cpu += (i ? "," : "") + std::to_string(c1.busy[i] - c0.busy[i]) + "/" +
			   std::to_string(c1.softirq[i] - c0.softirq[i]) + "/" +
			   std::to_string(c1.idle[i] - c0.idle[i]);
		if (i < c1.run_ns.size() && i < c0.run_ns.size())
			per_cpu += "/" + std::to_string((c1.run_ns[i] - c0.run_ns[i]) / 1000000);
	}
	// Aravis's UDP-socket receiver loses frames at any rate here: of it only
	// that it saw frames at all.
	if (o.require_frames && !none &&
	    (rx == "aravis-udp" ? seen : complete) == 0) {
		printf("kbench: FAIL: %s at %g fps, %d camera(s): no frame %s of %llu\n",
		       rx.c_str(), fps, cams, rx == "aravis-udp" ? "seen" : "complete",
		       (unsigned long long)sent);
		ok = false;
	}
	char line[2048];
	snprintf(line, sizeof line, "kbench: result phase=%s rep=%d cams=%d fps=%g receiver=%s sent=%llu complete=%ld "
	       "failed=%lld window=%.3f wblocks=%llu rx=%llu src=%llu busy=%llu softirq=%llu "
	       "cpus=%s irqs=%s srccpu=%d rpscpu=%d hz=%ld bytes=%u packets=%u rxns=%llu srcns=%llu\n",
	       phase, rep, cams, fps, rx.c_str(), (unsigned long long)sent, none ? 0 : complete,
	       none ? 0 : (long long)sent - complete, w,
	       (unsigned long long)(b1 - b0), (unsigned long long)(r1 - r0),
	       (unsigned long long)(s1 - s0), (unsigned long long)busy, (unsigned long long)soft,
	       per_cpu.c_str(), irqs.c_str(), o.cpu_source, o.cpu_softirq, sysconf(_SC_CLK_TCK),
	       kPayload, kPackets, (unsigned long long)(rn1 - rn0), (unsigned long long)(sn1 - sn0));
	results.push_back(line);
	fputs(line, stdout);
	fflush(stdout);
	return ok;
}

void Bench::run()
{
	std::vector<std::string> rxs{"baseline"};
	for (auto &r : o.receivers) {
		if (r == "device-lend" && !lend_cli) {
			printf("kbench: device-lend skipped: this zqgev has no lending through the "
			       "node\n");
			continue;
		}
		rxs.push_back(r);
	}
	for (int rep = 1; rep <= o.reps; rep++) {
		if (!run_one("idle", rep, 1, 0, "idle"))
			failures++;
		for (double fps : o.rates)
			for (auto &r : rxs)
				if (!run_one("rates", rep, 1, fps, r))
					failures++;
		if (o.multi > 0) {
			for (int cams : {1, kMaxCams}) {
				if (!run_one("multi", rep, cams, o.multi, "baseline"))
					failures++;
				for (auto &r : o.multi_receivers) {
					if (r == "device-lend" && !lend_cli)
						continue;
					if (!run_one("multi", rep, cams, o.multi, r))
						failures++;
				}
			}
		}
	}
	printf("kbench: the %zu results again\n", results.size());
	for (auto &r : results) {
		fputs(r.c_str(), stdout);
		fflush(stdout);
		usleep(20000);
	}
	load_module(false);
	if (camsim.pid > 0) {
		kill(camsim.pid, SIGINT);
		finish(camsim.pid, 10);
	}
}

std::vector<std::string> words(const std::string &s)
{
	std::vector<std::string> v;
	std::istringstream in(s);
	std::string w;
	while (in >> w)
		v.push_back(w);
	return v;
}

} // namespace

// The "wake-floor" receiver: a process that only wakes at the frame rate
// (an absolute timer, no system call beyond the sleep) and receives
// nothing: what one wake-up per frame costs in this VM, the floor of any
// reader that is woken once per frame, as the lending reader is.
volatile sig_atomic_t g_floor_stop = 0;

int wake_floor(double fps)
{
	signal(SIGINT, [](int) { g_floor_stop = 1; });
	printf("wake-floor ready\n");
	const long step = long(1e9 / (fps > 0 ? fps : 100));
	timespec t;
	clock_gettime(CLOCK_MONOTONIC, &t);
	unsigned long wakes = 0;
	while (!g_floor_stop) {
		t.tv_nsec += step;
		while (t.tv_nsec >= 1000000000L) {
			t.tv_nsec -= 1000000000L;
			t.tv_sec++;
		}
		if (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr) == 0)
			wakes++;
	}
	printf("wake-floor: %lu wakes\n", wakes);
	return 0;
}

int main(int argc, char **argv)
{
	setvbuf(stdout, nullptr, _IOLBF, 0);
	signal(SIGPIPE, SIG_IGN);
	if (argc >= 3 && strcmp(argv[1], "wake-floor") == 0)
		return wake_floor(atof(argv[2]));
	if (argc >= 2 && strcmp(argv[1], "probe") == 0) {
		printf("kbench: probe ok, %ld CPUs\n", sysconf(_SC_NPROCESSORS_ONLN));
		return 0;
	}
	if (argc < 2 || strcmp(argv[1], "run") != 0) {
		fprintf(stderr, "usage: zqkb probe | zqkb run [options]\n");
		return 2;
	}
	Bench b;
	for (int i = 2; i + 1 < argc; i += 2) {
		std::string k = argv[i], v = argv[i + 1];
		if (k == "--rates") {
			b.o.rates.clear();
			for (auto &w : words(v))
				b.o.rates.push_back(atof(w.c_str()));
		} else if (k == "--reps") {
			b.o.reps = atoi(v.c_str());
		} else if (k == "--warmup") {
			b.o.warmup = atof(v.c_str());
		} else if (k == "--window") {
			b.o.window = atof(v.c_str());
		} else if (k == "--receivers") {
			b.o.receivers = words(v);
		} else if (k == "--multi") {
			b.o.multi = atof(v.c_str());
		} else if (k == "--multi-receivers") {
			b.o.multi_receivers = words(v);
		} else if (k == "--perf") {
			b.o.perf = atoi(v.c_str()) != 0;
		} else if (k == "--require-frames") {
			b.o.require_frames = atoi(v.c_str()) != 0;
		} else if (k == "--cpus") {
			if (sscanf(v.c_str(), "%d,%d,%d", &b.o.cpu_source, &b.o.cpu_softirq,
				   &b.o.cpu_rx) != 3) {
				fprintf(stderr, "zqkb: --cpus SRC,SOFTIRQ,RX\n");
				return 2;
			}
		} else {
			fprintf(stderr, "zqkb: unknown option %s\n", k.c_str());
			return 2;
		}
	}
	if (!b.setup())
		return 1;
	b.run();
	printf("kbench: %s, %d failed runs\n", b.failures ? "FAILED" : "done", b.failures);
	return b.failures ? 1 : 0;
}
