// zqgev-vmsoak: 50 cameras at once through the real module.  camsim
// cameras in a camera namespace (joined by veth) stream to 50 slots with
// seeded loss and reordering and answer the module's resend commands (one
// GVCP socket for all, each command handed to the camera whose slot's
// control port sent it); slots are started and stopped at random, and
// each slot's reader, a process reading through the node of its slot's
// minor, is killed at random mid-read (its close stops the slot) and
// replaced.  For a set time:
//
//   zqgev-vmsoak [--seconds T] [--seed S] [--cameras N] [--fps F]
//                [--loss P] [--reorder P]
//
// Every complete block a reader gets is byte for byte camsim's block of
// its id; between two blocks that one reader gets in turn, every block
// id skipped is counted in the later block's lost_blocks_before; at each
// stop the statistics count every block the slot's readers got; at the
// end every slot stops, every reader is gone and the module's counts are
// summed beside the cameras'.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <random>
#include <string>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "camsim/camsim.h"
#include "vmcheck.h"
#include "zqgev_ioctl.h"

namespace {

const uint32_t HOST_IP = vmc::ipv4(192, 168, 81, 1);
const uint32_t CAM_IP = vmc::ipv4(192, 168, 81, 2);
const uint16_t STREAM_BASE = 22000, CONTROL_BASE = 23000;
const char *NODE_DIR = "/tmp/vmsoak";

int g_failed = 0;

void say(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void say(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	printf("zqgev-vmsoak: ");
	vprintf(fmt, ap);
	printf("\n");
	fflush(stdout);
	va_end(ap);
}

// ------------------------------------------------------------ cameras

sockaddr_in sin_of(uint32_t addr, uint16_t port)
{
	sockaddr_in sa{};
	sa.sin_family = AF_INET;
	sa.sin_port = htons(port);
	memcpy(&sa.sin_addr, &addr, 4);
	return sa;
}

// Stream packets out of the camera's own socket; commands from the queue
// that the GVCP dispatcher fills.
class SoakTransport final : public camsim::Transport {
public:
	SoakTransport(int fd, uint16_t port) : fd_(fd), to_(sin_of(HOST_IP, port)) {}
	void send(std::span<const uint8_t> p) override
	{
		sendto(fd_, p.data(), p.size(), 0, (const sockaddr *)&to_, sizeof(to_));
	}
	std::optional<camsim::Bytes> receive_command(std::chrono::milliseconds wait) override
	{
		std::unique_lock<std::mutex> l(m_);
		if (!cv_.wait_for(l, wait, [&] { return !q_.empty(); }))
			return std::nullopt;
		camsim::Bytes b = std::move(q_.front());
		q_.pop_front();
		return b;
	}
	void push(camsim::Bytes b)
	{
		std::lock_guard<std::mutex> l(m_);
		if (q_.size() < 256)
			q_.push_back(std::move(b));
		cv_.notify_one();
	}

private:
	int fd_;
	sockaddr_in to_;
	std::mutex m_;
	std::condition_variable cv_;
	std::deque<camsim::Bytes> q_;
};

// ------------------------------------------------------------ slots

// What the readers of one slot saw, in memory shared with the parent.
struct SlotCounts {
	std::atomic<uint64_t> reads, complete, incomplete, invalid, mismatched;
	std::atomic<uint64_t> gaps, skipped, uncounted; // ids skipped between reads
	std::atomic<uint64_t> session_reads; // reads since the slot's start
	// Raised by the parent before each stop and after each start: a gap
	// is judged only between reads of one session.
	std::atomic<uint64_t> generation;
	std::atomic<uint64_t> backwards; // a block older than the one before
	// Loans whose pool was gone when mapped (EINVAL after a stop), and
	// mappings that failed otherwise.
	std::atomic<uint64_t> unmapped, map_failures;
	char first_mismatch[200];
	char first_backwards[200];
};

camsim::StreamConfig config(unsigned cam, double fps)
{
	camsim::StreamConfig s;
	s.width = 160;
	s.height = 120;
	s.packet_size = 1400;
	s.fps = fps;
	s.first_block_id = 1 + cam * 997;
	return s;
}

GrabCommand grab(unsigned slot, const camsim::StreamConfig &s)
{
	GrabCommand c;
	memset(&c, 0, sizeof(c));
	c.width = s.width;
	c.height = s.height;
	c.pixel_format = s.pixel_format;
	c.cam_ip = CAM_IP;
	c.host_ip = HOST_IP;
	c.cam_port = (uint16_t)(STREAM_BASE + slot);
	c.control_port = (uint16_t)(CONTROL_BASE + slot);
	c.payload_size = (uint32_t)s.payload_size();
	c.packet_size = (uint16_t)s.packet_size;
	c.extra_packets = (uint16_t)s.extra_packets();
	c.resend_enabled = 1;
	// As the client library sets it: every packet of a block may be asked
	// for again.
	c.packet_resend_count = (uint32_t)((s.payload_size() + s.packet_size - 1) / s.packet_size +
					   s.extra_packets());
	c.cam_nr = (uint8_t)slot;
	c.read_timeout_ms = 200;
	return c;
}

std::string node(unsigned minor)
{
	return std::string(NODE_DIR) + "/n" + std::to_string(minor);
}

// A reader: reads its slot through the node of the slot's minor (odd
// slots: borrows its blocks) until it is killed; the slot stopping ends
// nothing, it waits for the next start.
[[noreturn]] void reader(unsigned slot, SlotCounts *sc, camsim::StreamConfig s)
{
	// Dies with the soak, whatever kills it: its node would hold the module.
	prctl(PR_SET_PDEATHSIG, SIGKILL);
	camsim::Verifier v(s);
	int fd = open(node(slot).c_str(), O_RDWR | O_CLOEXEC);
	if (fd < 0)
		_exit(3);
	std::vector<uint8_t> buf(s.payload_size());
	bool have_last = false;
	uint64_t last = 0;
	const camsim::Generator &gen = v.generator();
	uint64_t last_gen = 0;
	const bool lend = slot % 2 == 1;
	void *map = MAP_FAILED;
	uint64_t map_offset = ~0ull, map_size = 0;
	for (;;) {
		buf[0] = (uint8_t)slot;
		uint64_t gen0 = sc->generation.load();
		ssize_t r;
		int e;
		GevImageInfo info;
		memset(&info, 0, sizeof(info));
		info.cam_nr = (uint8_t)slot;
		if (lend) {
			// Odd slots borrow the block in place: the pool mapped, the
			// block copied out of it and given back.
			GevBorrowBlock b;
			memset(&b, 0, sizeof(b));
			b.cam_nr = (uint8_t)slot;
			b.timeout_ms = GEV_BORROW_READ_TIMEOUT;
			r = ioctl(fd, GEV_IOC_BORROW_BLOCK, &b);
			e = errno;
			if (r == 0 || (r == -1 && e == EIO)) {
				if (b.map_offset != map_offset) {
					if (map != MAP_FAILED)
						munmap(map, map_size);
					map = mmap(nullptr, b.map_size, PROT_READ, MAP_SHARED, fd,
						   (off_t)b.map_offset);
					// Only a stop, which raises the generation
					// first, takes a lent block's pool away.
					if (map == MAP_FAILED)
						(errno == EINVAL && sc->generation.load() != gen0
							 ? sc->unmapped
							 : sc->map_failures)++;
					map_offset = map == MAP_FAILED ? ~0ull : b.map_offset;
					map_size = b.map_size;
				}
				const bool shown = map != MAP_FAILED &&
						   b.block_offset + b.data_size <= map_size;
				if (shown)
					memcpy(buf.data(), (const uint8_t *)map + b.block_offset,
					       std::min<uint64_t>(b.data_size, buf.size()));
				GevGiveBackBlock g = {(uint8_t)slot, {}, b.map_offset, b.block_offset};
				ioctl(fd, GEV_IOC_GIVE_BACK_BLOCK, &g);
				info.info = b.info;
				// The grab ended between the loan and the mapping (the
				// pool it named is no longer the slot's): the stop took
				// the block back, as it does a read's.
				if (!shown) {
					have_last = false;
					continue;
				}
			}
		} else {
			r = read(fd, buf.data(), buf.size());
			e = errno;
		}
		if (r == -1 && (e == EPIPE || e == EAGAIN || e == EINTR)) {
			if (e == EPIPE)
				have_last = false; // stopped: the next start is a new session
			continue;
		}
		if (!lend && ioctl(fd, GEV_IOC_GET_IMAGE_INFO, &info) != 0)
			continue;
		sc->reads++;
		sc->session_reads++;
		uint64_t id = info.info.block_id;
		if (r == 0) {
			sc->complete++;
			auto bad = v.check(id, buf);
			if (bad && sc->mismatched++ == 0)
				snprintf(sc->first_mismatch, sizeof(sc->first_mismatch),
					 "block %llu: %s", (unsigned long long)id, bad->c_str());
		} else if (r == -1 && e == EIO) {
			sc->incomplete++;
		} else {
			sc->invalid++;
		}
		uint64_t gen1 = sc->generation.load();
		bool older = false;
		if (have_last && gen0 == gen1 && gen1 == last_gen) {
			uint64_t skipped = 0;
			for (uint64_t n = gen.next_id(last); n != id && skipped < 0x8000;
			     n = gen.next_id(n))
				skipped++;
			if (skipped >= 0x8000) {
				older = true;
				if (sc->backwards++ == 0)
					snprintf(sc->first_backwards, sizeof(sc->first_backwards),
						 "block %llu (%s) after block %llu",
						 (unsigned long long)id, r == 0 ? "complete" : "incomplete",
						 (unsigned long long)last);
			} else if (skipped) {
				sc->gaps++;
				sc->skipped += skipped;
				if (skipped > info.info.lost_blocks_before)
					sc->uncounted += skipped - info.info.lost_blocks_before;
			}
		}
		have_last = gen0 == gen1;
		last_gen = gen1;
		// A block read after a newer one was taken back out of the lost
		// count; the gap to the next is measured from the newer one.
		if (!older)
			last = id;
	}
}

} // namespace

int main(int argc, char **argv)
{
	setvbuf(stdout, nullptr, _IOLBF, 0);
	if (argc == 5 && !strcmp(argv[1], "--reader")) {
		unsigned slot = (unsigned)atoi(argv[2]);
		auto *c = (SlotCounts *)mmap(nullptr, sizeof(SlotCounts) * GEV_MAX_CAMERAS,
					     PROT_READ | PROT_WRITE, MAP_SHARED, atoi(argv[3]), 0);
		if (c == MAP_FAILED || slot >= GEV_MAX_CAMERAS)
			return 3;
		reader(slot, &c[slot], config(slot, atof(argv[4])));
	}
	unsigned seconds = 30, cameras = GEV_MAX_CAMERAS;
	uint64_t seed = 1;
	double fps = 5, loss = 0.02, reorder = 0.02;
	for (int i = 1; i + 1 < argc; i += 2) {
		std::string a = argv[i];
		if (a == "--seconds")
			seconds = (unsigned)atoi(argv[i + 1]);
		else if (a == "--seed")
			seed = strtoull(argv[i + 1], nullptr, 0);
		else if (a == "--cameras")
			cameras = std::min<unsigned>(GEV_MAX_CAMERAS, (unsigned)atoi(argv[i + 1]));
		else if (a == "--fps")
			fps = atof(argv[i + 1]);
		else if (a == "--loss")
			loss = atof(argv[i + 1]);
		else if (a == "--reorder")
			reorder = atof(argv[i + 1]);
		else {
			fprintf(stderr, "usage: zqgev-vmsoak [--seconds T] [--seed S] [--cameras N] "
					"[--fps F] [--loss P] [--reorder P]\n");
			return 2;
		}
	}
	mkdir(NODE_DIR, 0700);
	for (unsigned m = 0; m < GEV_MAX_CAMERAS + 1; m++) {
		unlink(node(m).c_str());
		if (mknod(node(m).c_str(), S_IFCHR | 0600, makedev(ZQGEV_MAJOR, m)) != 0) {
			say("FAIL mknod %s: %s", node(m).c_str(), strerror(errno));
			return 1;
		}
	}
	// Starts and stops go through a node of no slot's minor: its close
	// stops nothing.
	int ctl = open(node(GEV_MAX_CAMERAS).c_str(), O_RDWR | O_CLOEXEC);
	if (ctl < 0) {
		say("FAIL open %s: %s", node(GEV_MAX_CAMERAS).c_str(), strerror(errno));
		return 1;
	}
	vmc::TestNet net;
	std::string err;
	bool up = false;
	for (int i = 0; i < 50 && !up; i++) {
		err.clear();
		up = net.setup(HOST_IP, CAM_IP, err);
		if (!up)
			std::this_thread::sleep_for(std::chrono::milliseconds(100));
	}
	if (!up) {
		say("FAIL camera namespace: %s", err.c_str());
		return 1;
	}
	// Shared with the readers, which map it from the descriptor they
	// inherit.
	int counts_fd = memfd_create("zqgev-vmsoak", 0);
	if (counts_fd < 0 || ftruncate(counts_fd, sizeof(SlotCounts) * GEV_MAX_CAMERAS) != 0)
		return 1;
	auto *counts = (SlotCounts *)mmap(nullptr, sizeof(SlotCounts) * GEV_MAX_CAMERAS,
					  PROT_READ | PROT_WRITE, MAP_SHARED, counts_fd, 0);
	if (counts == MAP_FAILED)
		return 1;
	memset((void *)counts, 0, sizeof(SlotCounts) * cameras);

	// The cameras, in the camera namespace.
	if (!net.enter_camera(err)) {
		say("FAIL %s", err.c_str());
		return 1;
	}
	int gvcp = vmc::udp_socket(CAM_IP, 3956, err);
	std::vector<std::unique_ptr<SoakTransport>> tr;
	std::vector<std::unique_ptr<camsim::Camera>> cams;
	for (unsigned c = 0; c < cameras; c++) {
		int fd = vmc::udp_socket(CAM_IP, (uint16_t)(24000 + c), err);
		if (fd < 0 || gvcp < 0) {
			say("FAIL camera sockets: %s", err.c_str());
			return 1;
		}
		tr.push_back(std::make_unique<SoakTransport>(fd, (uint16_t)(STREAM_BASE + c)));
		camsim::Impairments im;
		im.seed = seed * 1000 + c;
		im.loss = loss;
		im.reorder = reorder;
		// 32 blocks kept for resend commands (the default, 256, is 245 MB
		// for 50 cameras once a long run has filled it).
		cams.push_back(std::make_unique<camsim::Camera>(config(c, fps), im, *tr.back(), 32));
	}
	if (!net.enter_host(err)) {
		say("FAIL %s", err.c_str());
		return 1;
	}
	say("%u cameras 160x120 Mono8 at %.1f fps, loss %.3f, reordering %.3f, %u s, seed %llu",
	    cameras, fps, loss, reorder, seconds, (unsigned long long)seed);

	std::atomic<bool> stop{false};
	std::thread dispatcher([&] {
		camsim::Bytes b(2048);
		while (!stop) {
			sockaddr_in from{};
			socklen_t fl = sizeof(from);
			timeval tv{0, 100000};
			setsockopt(gvcp, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
			ssize_t n = recvfrom(gvcp, b.data(), b.size(), 0, (sockaddr *)&from, &fl);
			if (n <= 0)
				continue;
			unsigned slot = ntohs(from.sin_port) - CONTROL_BASE;
			if (slot < cameras)
				tr[slot]->push(camsim::Bytes(b.begin(), b.begin() + n));
		}
	});
	std::vector<std::thread> streams;
	for (unsigned c = 0; c < cameras; c++)
		streams.emplace_back([&, c] { cams[c]->stream(0, &stop); });

	std::mt19937_64 rng(seed);
	std::vector<pid_t> readers(cameras, -1);
	std::vector<bool> running(cameras, false);
	uint64_t starts = 0, stops = 0, kills = 0, counted_blocks = 0, counted_lost = 0;
	uint64_t short_counts = 0;
	// A reader is this program again (exec'd, not only forked): a forked
	// copy would share the cameras' memory copy-on-write, and every page
	// the cameras write would be copied once for each of the 50 readers.
	auto spawn = [&](unsigned s) {
		fflush(stdout);
		pid_t p = fork();
		if (p == 0) {
			std::string a_slot = std::to_string(s), a_fd = std::to_string(counts_fd),
				    a_fps = std::to_string(fps);
			execl("/proc/self/exe", "zqgev-vmsoak", "--reader", a_slot.c_str(),
			      a_fd.c_str(), a_fps.c_str(), (char *)nullptr);
			_exit(127);
		}
		readers[s] = p;
	};
	// The statistics of the session that ended: it counted (as delivered or
	// lost) at least every block its readers got.
	auto settle = [&](unsigned s) {
		GrabStatistics st;
		memset(&st, 0, sizeof(st));
		st.cam_nr = (uint8_t)s;
		if (ioctl(ctl, GEV_IOC_GET_STATISTICS, &st) != 0) {
			say("FAIL statistics of slot %u: %s", s, strerror(errno));
			g_failed++;
		}
		uint64_t got = counts[s].session_reads.exchange(0);
		counted_blocks += st.block_count;
		counted_lost += st.lost_blocks;
		if (got > st.block_count)
			short_counts++;
	};
	auto start = [&](unsigned s) {
		settle(s);
		// The client library's retries (a stop sets them back to 0).
		GevSetResendRetries rr = {(uint8_t)s, 2};
		if (ioctl(ctl, GEV_IOC_SET_RESEND_RETRIES, &rr) != 0) {
			say("FAIL resend retries of slot %u: %s", s, strerror(errno));
			g_failed++;
		}
		GrabCommand c = grab(s, config(s, fps));
		int r = ioctl(ctl, GEV_IOC_START_GRAB, &c);
		counts[s].generation++;
		if (r == 0) {
			running[s] = true;
			starts++;
		} else if (errno != EBUSY) {
			say("FAIL start slot %u: %s", s, strerror(errno));
			g_failed++;
		}
	};
	auto stop_slot = [&](unsigned s) {
		GrabCommand c = grab(s, config(s, fps));
		counts[s].generation++;
		// A killed reader's close may have stopped it already.
		if (ioctl(ctl, GEV_IOC_STOP_GRAB, &c) == 0)
			stops++;
		else if (errno != EINVAL) {
			say("FAIL stop slot %u: %s", s, strerror(errno));
			g_failed++;
		}
		running[s] = false;
	};
	for (unsigned s = 0; s < cameras; s++) {
		spawn(s);
		start(s);
	}
	auto t_end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
	while (std::chrono::steady_clock::now() < t_end) {
		std::this_thread::sleep_for(std::chrono::milliseconds(20 + rng() % 200));
		unsigned s = (unsigned)(rng() % cameras);
		switch (rng() % 4) {
		case 0: // the reader dies mid-read; its close stops the slot
			kill(readers[s], SIGKILL);
			waitpid(readers[s], nullptr, 0);
			kills++;
			running[s] = false;
			spawn(s);
			break;
		case 1:
			stop_slot(s);
			break;
		default:
			if (!running[s])
				start(s);
			break;
		}
	}
	for (unsigned s = 0; s < cameras; s++) {
		kill(readers[s], SIGKILL);
		waitpid(readers[s], nullptr, 0);
		stop_slot(s);
		settle(s);
	}
	close(ctl);
	stop = true;
	for (auto &t : streams)
		t.join();
	dispatcher.join();

	camsim::Counters cc;
	for (auto &c : cams)
		cc += c->counters();
	uint64_t reads = 0, complete = 0, incomplete = 0, invalid = 0, mismatched = 0;
	uint64_t gaps = 0, skipped = 0, uncounted = 0, backwards = 0, unmapped = 0, map_failures = 0;
	for (unsigned s = 0; s < cameras; s++) {
		SlotCounts &c = counts[s];
		reads += c.reads, complete += c.complete, incomplete += c.incomplete;
		invalid += c.invalid, mismatched += c.mismatched;
		gaps += c.gaps, skipped += c.skipped, uncounted += c.uncounted;
		backwards += c.backwards;
		unmapped += c.unmapped, map_failures += c.map_failures;
		if (c.backwards)
			say("slot %u: %llu blocks after a newer one, first %s", s,
			    (unsigned long long)c.backwards.load(), c.first_backwards);
		if (c.mismatched)
			say("FAIL slot %u: %llu complete blocks unlike camsim's, first %s", s,
			    (unsigned long long)c.mismatched.load(), c.first_mismatch);
	}
	say("cameras: %llu blocks sent, %llu packets dropped, %llu reordered, %llu resend "
	    "commands, %llu packets resent",
	    (unsigned long long)cc.blocks, (unsigned long long)cc.packets_dropped,
	    (unsigned long long)cc.packets_reordered, (unsigned long long)cc.resend_commands,
	    (unsigned long long)cc.packets_resent);
	say("slots: %llu starts, %llu stops, %llu readers killed; module: %llu blocks counted, "
	    "%llu of them lost",
	    (unsigned long long)starts, (unsigned long long)stops, (unsigned long long)kills,
	    (unsigned long long)counted_blocks, (unsigned long long)counted_lost);
	say("readers: %llu blocks, %llu complete, %llu incomplete, %llu invalid; %llu gaps of "
	    "%llu blocks between reads, %llu of them not counted as lost",
	    (unsigned long long)reads, (unsigned long long)complete,
	    (unsigned long long)incomplete, (unsigned long long)invalid, (unsigned long long)gaps,
	    (unsigned long long)skipped, (unsigned long long)uncounted);
	if (mismatched)
		g_failed++;
	if (unmapped)
		say("note: %llu loans whose grab ended before their pool was mapped",
		    (unsigned long long)unmapped);
	if (map_failures) {
		say("FAIL %llu mappings of a lent block's pool failed with no stop",
		    (unsigned long long)map_failures);
		g_failed++;
	}
	// With packets reordered across a block boundary the engine delivers
	// a block after the next one (and takes it back out of its lost
	// count): shown, not judged here.
	if (backwards)
		say("note: %llu blocks read after a newer block of their slot",
		    (unsigned long long)backwards);
	if (uncounted) {
		say("FAIL %llu blocks skipped between two reads were not counted as lost",
		    (unsigned long long)uncounted);
		g_failed++;
	}
	if (short_counts) {
		say("FAIL %llu sessions' statistics counted fewer blocks than their readers got",
		    (unsigned long long)short_counts);
		g_failed++;
	}
	if (complete == 0) {
		say("FAIL no complete block read");
		g_failed++;
	}
	if (g_failed) {
		say("FAILED");
		return 1;
	}
	say("passed");
	return 0;
}
