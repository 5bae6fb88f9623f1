// Benchmarks of the module over hostkernel: the packet path (gev_process
// alone, and hook + engine through IPv4 reception), the slot walk with 50
// running slots, whole blocks, the trailer scan, one resend request, read()
// of a frame, and the allocations each packet costs.  Every figure is set
// beside a memcpy of the same bytes into a buffer of the same size, and the
// ratios are printed at the end (medians when run with repetitions).
//
//   zqgev_bench [--smoke] [benchmark flags]
//   --smoke  a few iterations of each, for CI; says nothing about time
// Repetitions are interleaved at random unless
// --benchmark_enable_random_interleaving=false is given.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <memory>
#include <string>
#include <vector>

#include "alloc_count.h"
#include "feed.h"
#include "frames.h"
#include "gvsp_builder.h"
#include "hostkernel/harness.h"
#include "qel_filter.h"
#include "qel_utils.h"
#include "slot_fixture.h"
#include "zqgev/in_process.h"
#include "zqgev/zqgev.h"

namespace {

using zqt::Bytes;
using Clock = std::chrono::steady_clock;

bool g_smoke = false;

const zqt::Mac kHostMac{0x02, 0x00, 0x00, 0x00, 0x00, 0x02};
const uint32_t kHostIp = zqt::ipv4(10, 9, 0, 1);
hk::NetDevice *g_dev = nullptr;
zqgev::Device *g_ctl = nullptr;

uint32_t cam_ip(unsigned slot)
{
	return zqt::ipv4(10, 9, 1, static_cast<uint8_t>(10 + slot));
}
uint16_t stream_port(unsigned slot)
{
	return static_cast<uint16_t>(40000 + 2 * slot);
}

// The frames of one image block (leader, data packets, trailer) as a camera
// sends them, reused block after block with the block id written in place
// (no UDP checksum, so the frames stay valid).  With skbs, each frame also
// has a socket buffer built once for gev_process.
class Stream {
public:
	Stream(unsigned slot, uint32_t width, uint32_t height, uint32_t packet_size,
	       bool skbs = false)
	{
		zqt::Block b;
		b.block_id = 1;
		b.width = width;
		b.height = height;
		b.payload = zqt::pattern(size_t(width) * height, 7);
		b.packet_size = packet_size;
		zqt::FrameDescription fs;
		fs.eth_dst = kHostMac;
		fs.ip_src = cam_ip(slot);
		fs.ip_dst = kHostIp;
		fs.dst_port = stream_port(slot);
		fs.udp_checksum_zero = true;
		// Two bytes ahead of each frame, so that its IPv4 header is
		// 4-byte aligned as in a packet ring.
		for (const Bytes &p : zqt::make_block(b).all()) {
			Bytes f = zqt::make_frame(fs, p);
			Bytes at(f.size() + 2);
			std::memcpy(at.data() + 2, f.data(), f.size());
			frames_.push_back(std::move(at));
		}
		if (skbs)
			for (size_t i = 0; i < frames_.size(); i++)
				skbs_.push_back(hk::build_rx_skb(g_dev, data(i), len(i)));
		payload_ = size_t(width) * height;
	}
	~Stream()
	{
		for (struct sk_buff *s : skbs_)
			hk::free_skb(s);
	}
	Stream(const Stream &) = delete;
	Stream &operator=(const Stream &) = delete;

	size_t size() const { return frames_.size(); }
	uint32_t data_packets() const { return static_cast<uint32_t>(frames_.size() - 2); }
	size_t payload() const { return payload_; }
	size_t len(size_t i) const { return frames_[i].size() - 2; }

	// Frame i or its socket buffer, with the current block id written in
	// just before it is handed over, as a camera's next packet arrives
	// with its own id: one store to the line that is read next anyway.
	// One 16-bit store, which the engine's 16-bit load of the field can
	// take from the store buffer (two byte stores could not be forwarded
	// to it, a stall that a packet written by the NIC long before never
	// has).
	uint8_t *data(size_t i)
	{
		uint8_t *f = frames_[i].data() + 2;
		stamp(f + 44);
		return f;
	}
	struct sk_buff *skb(size_t i)
	{
		struct sk_buff *sk = skbs_[i];
		// 28 + 2 bytes into the IPv4 datagram.
		stamp(bench_skb_data(sk) + 30);
		return sk;
	}

	// The next block id (1..65535), for the frames handed over from now on.
	void next_block() { id_ = static_cast<uint16_t>(id_ == 0xFFFF ? 1 : id_ + 1); }

private:
	void stamp(uint8_t *at) const
	{
		const uint8_t be[2] = {static_cast<uint8_t>(id_ >> 8), static_cast<uint8_t>(id_)};
		uint16_t v;
		std::memcpy(&v, be, 2);
		std::memcpy(at, &v, 2);
	}

	std::vector<Bytes> frames_;
	std::vector<struct sk_buff *> skbs_;
	size_t payload_ = 0;
	uint16_t id_ = 1;
};

// A reader that takes every finished block at once and gives it back.
void recycle(unsigned slot)
{
	QueueParameter *q = queue_parameter[slot];
	while (ImageBuffer *b = deque_pop_front(&q->ready_queue))
		deque_push_back(&q->clean_queue, b);
}

zqgev::GrabConfig grab(unsigned slot, uint32_t width, uint32_t height, uint32_t packet_size,
		       unsigned buffers = 4)
{
	zqgev::GrabConfig g;
	g.slot(slot)
		.camera_ip(cam_ip(slot))
		.host_ip(kHostIp)
		.stream_port(stream_port(slot))
		.control_port(stream_port(slot) + 1)
		.geometry(width, height, zqgev::pixel::mono8)
		.payload_size(uint64_t(width) * height)
		.packet_size(packet_size)
		.resend(false)
		.buffer_count(buffers)
		.read_timeout_ms(1000);
	return g;
}

// Allocations per iteration, counted over the whole benchmark loop.
class AllocCounter {
public:
	AllocCounter() : m_(bench_mallocs()), k_(hk::allocations_made()) {}
	void report(benchmark::State &st) const
	{
		double n = static_cast<double>(st.iterations());
		if (n == 0)
			return;
		if (bench_mallocs_counted())
			st.counters["mallocs/pkt"] = double(bench_mallocs() - m_) / n;
		st.counters["kallocs/pkt"] = double(hk::allocations_made() - k_) / n;
	}

private:
	uint64_t m_, k_;
};

// ---- The copy every figure is set beside -------------------------------

// n bytes per iteration from successive packets of a source as large as the
// block into successive places of a block-sized buffer, as the engine
// places payload.
void BM_memcpy(benchmark::State &st, size_t n, size_t block)
{
	std::vector<uint8_t> src(block + n), dst(block + n);
	zqt::fill_pattern(src, 3);
	size_t at = 0;
	for (auto _ : st) {
		std::memcpy(dst.data() + at, src.data() + at, n);
		benchmark::DoNotOptimize(dst.data());
		benchmark::ClobberMemory();
		at += n;
		if (at + n > block)
			at = 0;
	}
	st.SetBytesProcessed(int64_t(st.iterations() * n));
}

// The copy gev_process makes, alone: from the same socket buffers (the data
// bytes after the GVSP header) into the same places of a block of the same
// size; with blocks = kPoolBuffers into that many blocks in turn, as the
// engine fills its pool's buffers one after the other (memcpy_pool), so that
// the destination is as cold as the engine's.  What gev_process costs beyond
// this is the engine's own work.
void BM_memcpy_skbs(benchmark::State &st, uint32_t packet, unsigned blocks);

// ---- Per payload packet ---------------------------------------------------

constexpr uint32_t kBlockBytes = 1u << 20; // the block the packets fill
constexpr unsigned kPoolBuffers = 4; // gev_process's pool: the module's default

uint32_t rows_for(uint32_t packet)
{
	(void)packet;
	return kBlockBytes / 1024;
}

// gev_process alone, under the slot's lock, on socket buffers built once.
void BM_gev_process(benchmark::State &st, uint32_t packet)
{
	const unsigned slot = 45;
	GrabCommand c = zqt::grab_command(slot, kBlockBytes, static_cast<uint16_t>(packet), 1024,
					  rows_for(packet), zqgev::pixel::mono8);
	c.cam_ip = cam_ip(slot);
	c.host_ip = kHostIp;
	c.cam_port = stream_port(slot);
	c.control_port = stream_port(slot) + 1;
	grab_parameter[slot]->buffer_count = kPoolBuffers;
	if (zqt::prepare_slot(slot, c) != 0) {
		st.SkipWithError("prepare_slot failed");
		return;
	}
	{
		Stream s(slot, 1024, rows_for(packet), packet, true);
		hk::SoftirqScope softirq;
		size_t i = 1;
		bench_feed(slot, s.skb(0));
		AllocCounter a;
		for (auto _ : st) {
			bench_feed(slot, s.skb(i++));
			if (i == s.size() - 1) {
				bench_feed(slot, s.skb(i));
				recycle(slot);
				s.next_block();
				bench_feed(slot, s.skb(0));
				i = 1;
			}
		}
		a.report(st);
		recycle(slot);
	}
	zqt::release_slot(slot);
	st.SetBytesProcessed(int64_t(st.iterations() * packet));
}

void BM_memcpy_skbs(benchmark::State &st, uint32_t packet, unsigned blocks)
{
	const unsigned slot = 45;
	Stream s(slot, 1024, rows_for(packet), packet, true);
	std::vector<std::vector<uint8_t>> dst(blocks, std::vector<uint8_t>(kBlockBytes + packet));
	size_t i = 1;
	unsigned d = 0;
	for (auto _ : st) {
		// 28 bytes of IPv4 and UDP, 8 of the GVSP header.
		std::memcpy(dst[d].data() + (i - 1) * packet, bench_skb_data(s.skb(i)) + 36,
			    packet);
		benchmark::DoNotOptimize(dst[d].data());
		benchmark::ClobberMemory();
		if (++i == s.size() - 1) {
			i = 1;
			d = d + 1 == blocks ? 0 : d + 1;
		}
	}
	st.SetBytesProcessed(int64_t(st.iterations() * packet));
}

void BM_slot_lock(benchmark::State &st)
{
	hk::SoftirqScope softirq;
	for (auto _ : st)
		bench_lock_pair(45);
}

enum class Rx { in_place, copy };

unsigned rx(Rx how, Stream &s, size_t i)
{
	return how == Rx::in_place ? hk::receive_in_place(g_dev, s.data(i), s.len(i))
				   : hk::receive(g_dev, s.data(i), s.len(i));
}

// The packet hook and the engine through IPv4 reception: a grab started as a
// client starts it, `running` slots in all with the stream on the last one.
// idle_before: slots before the stream's that are started but get nothing.
void BM_hook(benchmark::State &st, uint32_t packet, Rx how, unsigned running)
{
	const unsigned slot = running - 1;
	try {
		for (unsigned s = 0; s + 1 < running; s++)
			g_ctl->start(grab(s, 256, 16, 1024, 2));
		g_ctl->start(grab(slot, 1024, rows_for(packet), packet));
	} catch (const zqgev::Error &e) {
		st.SkipWithError(e.what());
		for (unsigned s = 0; s < running; s++)
			try {
				g_ctl->stop(s);
			} catch (const zqgev::Error &) {
			}
		return;
	}
	{
		Stream s(slot, 1024, rows_for(packet), packet);
		size_t i = 1;
		rx(how, s, 0);
		AllocCounter a;
		uint64_t passed = 0;
		for (auto _ : st) {
			passed += rx(how, s, i++);
			if (i == s.size() - 1) {
				rx(how, s, i);
				recycle(slot);
				s.next_block();
				rx(how, s, 0);
				i = 1;
			}
		}
		a.report(st);
		if (passed) // NF_ACCEPT is 1: the module let a packet pass
			st.SkipWithError("the module let stream packets pass");
		recycle(slot);
	}
	for (unsigned s = 0; s < running; s++)
		g_ctl->stop(s);
	st.SetBytesProcessed(int64_t(st.iterations() * packet));
}

// ---- Whole blocks ---------------------------------------------------------

void BM_block(benchmark::State &st, uint32_t width, uint32_t height, uint32_t packet)
{
	const unsigned slot = 0;
	g_ctl->start(grab(slot, width, height, packet));
	{
		Stream s(slot, width, height, packet);
		AllocCounter a;
		for (auto _ : st) {
			for (size_t i = 0; i < s.size(); i++)
				hk::receive_in_place(g_dev, s.data(i), s.len(i));
			recycle(slot);
			s.next_block();
		}
		a.report(st);
		st.SetBytesProcessed(int64_t(st.iterations() * s.payload()));
	}
	g_ctl->stop(slot);
}

void BM_memcpy_block(benchmark::State &st, size_t n)
{
	std::vector<uint8_t> src(n), dst(n);
	zqt::fill_pattern(src, 5);
	for (auto _ : st) {
		std::memcpy(dst.data(), src.data(), n);
		benchmark::DoNotOptimize(dst.data());
		benchmark::ClobberMemory();
	}
	st.SetBytesProcessed(int64_t(st.iterations() * n));
}

// ---- Trailer scan and resend request (timed alone, manual time) ---------

void BM_trailer_scan(benchmark::State &st)
{
	const unsigned slot = 46;
	const uint32_t packet = 1364, packets = 4000;
	GrabCommand c = zqt::grab_command(slot, packet * packets, packet, packet, packets,
					  zqgev::pixel::mono8);
	c.cam_ip = cam_ip(slot);
	c.host_ip = kHostIp;
	c.cam_port = stream_port(slot);
	grab_parameter[slot]->buffer_count = 2;
	if (zqt::prepare_slot(slot, c) != 0) {
		st.SkipWithError("prepare_slot failed");
		return;
	}
	{
		Stream s(slot, packet, packets, packet, true);
		hk::SoftirqScope softirq;
		for (auto _ : st) {
			// Every seventh data packet lost.
			for (size_t i = 0; i + 1 < s.size(); i++)
				if (i == 0 || i % 7 != 0)
					bench_feed(slot, s.skb(i));
			auto t0 = Clock::now();
			bench_feed(slot, s.skb(s.size() - 1));
			auto t1 = Clock::now();
			st.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
			recycle(slot);
			s.next_block();
		}
	}
	zqt::release_slot(slot);
}

void BM_resend_request(benchmark::State &st)
{
	const unsigned slot = 47;
	const uint32_t packet = 1364;
	GrabCommand c = zqt::grab_command(slot, packet * 8, packet, packet, 8, zqgev::pixel::mono8);
	c.cam_ip = cam_ip(slot);
	c.host_ip = kHostIp;
	c.cam_port = stream_port(slot);
	c.control_port = stream_port(slot) + 1;
	c.resend_enabled = 1;
	c.packet_resend_count = 100;
	grab_parameter[slot]->buffer_count = 2;
	if (zqt::prepare_slot(slot, c) != 0) {
		st.SkipWithError("prepare_slot failed");
		return;
	}
	uint64_t sent = 0;
	{
		Stream s(slot, packet, 8, packet, true);
		hk::SoftirqScope softirq;
		for (auto _ : st) {
			bench_feed(slot, s.skb(0));
			bench_feed(slot, s.skb(1));
			auto t0 = Clock::now();
			bench_feed(slot, s.skb(3)); // packet 2 missing: one request
			auto t1 = Clock::now();
			st.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
			for (size_t i = 2; i < s.size(); i++)
				if (i != 3)
					bench_feed(slot, s.skb(i));
			recycle(slot);
			s.next_block();
			sent += hk::take_transmitted(g_dev).size();
		}
	}
	zqt::release_slot(slot);
	if (st.iterations() && sent != uint64_t(st.iterations()))
		st.SkipWithError("not one resend request per block");
}

// ---- read() of a frame (manual time: the read alone) ---------------------

enum class Read { into, frame };

void BM_read(benchmark::State &st, uint32_t width, uint32_t height, Read how)
{
	const unsigned slot = 0;
	const uint32_t packet = 8164;
	g_ctl->start(grab(slot, width, height, packet));
	{
		Stream s(slot, width, height, packet);
		std::vector<uint8_t> buf(s.payload());
		zqgev::Frame f;
		for (auto _ : st) {
			for (size_t i = 0; i < s.size(); i++)
				hk::receive_in_place(g_dev, s.data(i), s.len(i));
			s.next_block();
			auto t0 = Clock::now();
			zqgev::Outcome o;
			if (how == Read::into) {
				o = g_ctl->read_into(slot, buf.data(), buf.size()).outcome;
			} else {
				g_ctl->read_frame(slot, f);
				o = f.outcome;
			}
			auto t1 = Clock::now();
			st.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
			if (o != zqgev::Outcome::ok) {
				st.SkipWithError("a read did not give a complete frame");
				break;
			}
		}
		st.SetBytesProcessed(int64_t(st.iterations() * s.payload()));
	}
	g_ctl->stop(slot);
}

// Every benchmark also reports the fastest of its repetitions: on a shared
// machine the load only ever adds time, so the minimum scatters less than
// the median.
double fastest(const std::vector<double> &v)
{
	return v.empty() ? 0 : *std::min_element(v.begin(), v.end());
}

template <class... A> benchmark::internal::Benchmark *reg(const std::string &name, A &&...a)
{
	return benchmark::RegisterBenchmark(name.c_str(), std::forward<A>(a)...)
		->ComputeStatistics("min", fastest);
}

// ---- Ratios -------------------------------------------------------------

// Keeps the time per iteration of every benchmark (the median where there
// are repetitions) for the ratio table.
class Collect : public benchmark::ConsoleReporter {
public:
	std::map<std::string, double> ns; // the median where repeated
	std::map<std::string, double> ns_min; // the fastest repetition

	void ReportRuns(const std::vector<Run> &runs) override
	{
		ConsoleReporter::ReportRuns(runs);
		for (const Run &r : runs) {
			if (r.error_occurred)
				continue;
			std::string name = base(r.run_name.str());
			double t = r.GetAdjustedRealTime(); // in the run's time unit
			double scale = r.time_unit == benchmark::kMillisecond ? 1e6 :
				       r.time_unit == benchmark::kMicrosecond ? 1e3 :
				       r.time_unit == benchmark::kSecond      ? 1e9 :
										1.0;
			if (r.run_type == Run::RT_Aggregate) {
				if (r.aggregate_name == "min") {
					ns_min[name] = t * scale;
				} else if (r.aggregate_name == "median") {
					ns[name] = t * scale;
					median_.insert(name);
				}
			} else if (!median_.count(name)) {
				ns[name] = t * scale;
				ns_min[name] = t * scale;
			}
		}
	}

private:
	// The name as registered, without what the library appends.
	static std::string base(std::string n)
	{
		for (const char *suffix : {"/iterations:", "/manual_time", "/repeats:"}) {
			size_t at = n.find(suffix);
			if (at != std::string::npos)
				n.erase(at);
		}
		return n;
	}
	std::set<std::string> median_;
};

void print_ratios(const Collect &c)
{
	auto get = [](const std::map<std::string, double> &m, const std::string &n) -> double {
		auto it = m.find(n);
		return it == m.end() ? -1 : it->second;
	};
	std::printf("\nRatios (time per iteration, same run; medians where repeated, and the "
		    "ratio of the fastest repetitions)\n");
	std::printf("%-36s %-26s %9s %9s %7s %7s\n", "benchmark", "against", "ns", "base ns",
		    "ratio", "min");
	auto row = [&](const std::string &a, const std::string &b) {
		double x = get(c.ns, a), y = get(c.ns, b);
		double xm = get(c.ns_min, a), ym = get(c.ns_min, b);
		if (x < 0 || y <= 0)
			return;
		std::printf("%-36s %-26s %9.1f %9.1f %7.2f %7.2f\n", a.c_str(), b.c_str(), x, y,
			    x / y, ym > 0 ? xm / ym : 0.0);
	};
	for (const char *n : {"64", "1364", "8164"}) {
		std::string m = std::string("memcpy/") + n;
		row(std::string("gev_process/") + n, m);
		row(std::string("gev_process/") + n, std::string("memcpy_skbs/") + n);
		row(std::string("gev_process/") + n, std::string("memcpy_pool/") + n);
		row(std::string("hook/in_place/1_slot/") + n, m);
		row(std::string("hook/copy/1_slot/") + n, m);
	}
	row("hook/in_place/50_running/8164", "hook/in_place/1_slot/8164");
	row("hook/in_place/50_running/1364", "hook/in_place/1_slot/1364");
	row("hook/copy/50_running/8164", "hook/copy/1_slot/8164");
	row("block/640x480", "memcpy_block/640x480");
	row("block/5MP", "memcpy_block/5MP");
	row("read_into/5MP", "memcpy_block/5MP");
	row("read_frame/5MP", "memcpy_block/5MP");
	for (const char *n : {"64", "1364", "8164"}) {
		std::string g = std::string("gev_process/") + n;
		for (const char *base : {"memcpy/", "memcpy_skbs/", "memcpy_pool/"}) {
			std::string k = std::string(base) + n;
			double x = get(c.ns, g), y = get(c.ns, k);
			double xm = get(c.ns_min, g), ym = get(c.ns_min, k);
			if (x > 0 && y > 0)
				std::printf("gev_process/%s beyond %s: %.1f ns per packet "
					    "(fastest: %.1f ns)\n",
					    n, k.c_str(), x - y, xm - ym);
		}
	}
	double l = get(c.ns, "slot_lock");
	if (l > 0)
		std::printf("the slot's lock taken and released, alone: %.1f ns (fastest: %.1f ns)\n",
			    l, get(c.ns_min, "slot_lock"));
	double t = get(c.ns, "trailer_scan/4000_packets");
	if (t > 0)
		std::printf("trailer scan, 4000 packets, every 7th missing: %.0f ns\n", t);
	double r = get(c.ns, "resend_request");
	if (r > 0)
		std::printf("one resend request (engine, skb, hostkernel transmit): %.0f ns\n", r);
}

} // namespace

int main(int argc, char **argv)
{
	std::vector<char *> args;
	for (int i = 0; i < argc; i++) {
		if (std::strcmp(argv[i], "--smoke") == 0)
			g_smoke = true;
		else
			args.push_back(argv[i]);
	}
	static char min_time[] = "--benchmark_min_time=0.0001";
	if (g_smoke)
		args.push_back(min_time);
	// Repetitions of all benchmarks run in a random order, so that a change
	// of the machine's load falls on every figure of a ratio alike.
	static char interleave[] = "--benchmark_enable_random_interleaving=true";
	bool chosen = false;
	for (char *a : args)
		chosen = chosen || std::strncmp(a, "--benchmark_enable_random_interleaving", 38) == 0;
	if (!chosen)
		args.insert(args.begin() + 1, interleave);
	int n = static_cast<int>(args.size());
	benchmark::Initialize(&n, args.data());

	hk::reset();
	g_dev = hk::add_device("bench0", kHostMac.data(), kHostIp);
	auto ctl = std::make_unique<zqgev::Device>(zqgev::open_in_process(0));
	g_ctl = ctl.get();

	const int few = g_smoke ? 2 : 0;
	auto fixed = [&](benchmark::internal::Benchmark *b, int iters) {
		b->Iterations(few ? few : iters)->UseManualTime();
	};
	for (uint32_t p : {64u, 1364u, 8164u}) {
		std::string s = std::to_string(p);
		reg(("memcpy/" + s).c_str(), BM_memcpy, size_t(p),
					     size_t(kBlockBytes));
		reg(("memcpy_skbs/" + s).c_str(), BM_memcpy_skbs, p, 1u);
		reg(("memcpy_pool/" + s).c_str(), BM_memcpy_skbs, p, kPoolBuffers);
		reg(("gev_process/" + s).c_str(), BM_gev_process, p);
		reg(("hook/in_place/1_slot/" + s).c_str(), BM_hook, p,
					     Rx::in_place, 1u);
		reg(("hook/copy/1_slot/" + s).c_str(), BM_hook, p, Rx::copy,
					     1u);
	}
	for (uint32_t p : {1364u, 8164u}) {
		std::string s = std::to_string(p);
		reg(("hook/in_place/50_running/" + s).c_str(), BM_hook, p,
					     Rx::in_place, 50u);
	}
	reg("slot_lock", BM_slot_lock);
	reg("hook/copy/50_running/8164", BM_hook, 8164u, Rx::copy, 50u);
	reg("block/640x480", BM_block, 640u, 480u, 8164u)
		->Unit(benchmark::kMicrosecond);
	reg("memcpy_block/640x480", BM_memcpy_block, size_t(640 * 480))
		->Unit(benchmark::kMicrosecond);
	reg("block/5MP", BM_block, 2448u, 2048u, 8164u)
		->Unit(benchmark::kMicrosecond);
	reg("memcpy_block/5MP", BM_memcpy_block, size_t(2448 * 2048))
		->Unit(benchmark::kMicrosecond);
	fixed(reg("trailer_scan/4000_packets", BM_trailer_scan), 200);
	fixed(reg("resend_request", BM_resend_request), 5000);
	fixed(reg("read_into/5MP", BM_read, 2448u, 2048u, Read::into)
		      ->Unit(benchmark::kMicrosecond),
	      100);
	fixed(reg("read_frame/5MP", BM_read, 2448u, 2048u, Read::frame)
		      ->Unit(benchmark::kMicrosecond),
	      100);

	Collect c;
	benchmark::RunSpecifiedBenchmarks(&c);
	print_ratios(c);
	benchmark::Shutdown();
	g_ctl = nullptr;
	ctl.reset();
	hk::reset();
	return 0;
}
