// Sending blocks with impairments and answering resend commands.
#include <algorithm>
#include <thread>

#include "camsim/camsim.h"
#include "wire.h"

namespace camsim {

namespace {

constexpr uint8_t kKey = 0x42;
constexpr uint16_t kPacketResendCmd = 0x0040;
constexpr uint8_t kExtendedIds = 0x10;

void mark_retransmission(Bytes &p)
{
	if (p.size() < 8)
		return;
	if (p[4] & 0x80) {
		uint16_t flags = wire::get16(&p[2]);
		wire::be16(&p[2], flags | 0x0001);
	} else {
		wire::be16(&p[0], 0x0100);
	}
}

} // namespace

std::optional<ResendRequest> parse_resend(std::span<const uint8_t> g)
{
	if (g.size() < 20 || g[0] != kKey || wire::get16(&g[2]) != kPacketResendCmd)
		return std::nullopt;
	ResendRequest r;
	r.extended = (g[1] & kExtendedIds) != 0;
	uint16_t len = wire::get16(&g[4]);
	if (len != (r.extended ? 20 : 12) || g.size() < size_t(8) + len)
		return std::nullopt;
	r.req_id = wire::get16(&g[6]);
	r.stream_channel = wire::get16(&g[8]);
	r.first = wire::get32(&g[12]);
	r.last = wire::get32(&g[16]);
	if (r.extended) {
		r.block_id = wire::get64(&g[20]);
	} else {
		r.block_id = wire::get16(&g[10]);
		r.first &= 0xFFFFFF;
		r.last &= 0xFFFFFF;
	}
	return r;
}

Bytes make_resend(const ResendRequest &r)
{
	Bytes g(r.extended ? 28 : 20, 0);
	g[0] = kKey;
	g[1] = r.extended ? kExtendedIds : 0;
	wire::be16(&g[2], kPacketResendCmd);
	wire::be16(&g[4], r.extended ? 20 : 12);
	wire::be16(&g[6], r.req_id);
	wire::be16(&g[8], r.stream_channel);
	if (!r.extended)
		wire::be16(&g[10], static_cast<uint16_t>(r.block_id));
	wire::be32(&g[12], r.first);
	wire::be32(&g[16], r.last);
	if (r.extended)
		wire::be64(&g[20], r.block_id);
	return g;
}

Camera::Camera(StreamConfig config, Impairments impairments, Transport &transport,
	       size_t history)
	: gen_(std::move(config)), imp_(std::move(impairments)), transport_(transport),
	  history_(std::max<size_t>(history, 1)), next_id_(gen_.config().first_block_id),
	  rng_(imp_.seed)
{
}

bool Camera::chance(double p)
{
	if (p <= 0)
		return false;
	return std::uniform_real_distribution<double>(0.0, 1.0)(rng_) < p;
}

Counters &Counters::operator+=(const Counters &o)
{
	blocks += o.blocks;
	packets_sent += o.packets_sent;
	packets_dropped += o.packets_dropped;
	leaders_dropped += o.leaders_dropped;
	trailers_dropped += o.trailers_dropped;
	packets_reordered += o.packets_reordered;
	packets_duplicated += o.packets_duplicated;
	packets_past_trailer += o.packets_past_trailer;
	resend_commands += o.resend_commands;
	other_commands += o.other_commands;
	packets_asked += o.packets_asked;
	packets_resent += o.packets_resent;
	leaders_resent += o.leaders_resent;
	resends_dropped += o.resends_dropped;
	beyond_block += o.beyond_block;
	unavailable += o.unavailable;
	return *this;
}

Counters Camera::counters() const
{
	std::lock_guard<std::mutex> g(m_);
	return c_;
}

uint64_t Camera::send_block()
{
	uint64_t id = next_id_;
	next_id_ = gen_.next_id(id);
	std::vector<Packet> pk;
	if (prefetch_) {
		if (!ahead_.empty() && ahead_.front().first != id)
			ahead_.clear();
		while (ahead_.size() < prefetch_) {
			uint64_t next = ahead_.empty() ? id : gen_.next_id(ahead_.back().first);
			ahead_.emplace_back(next, std::async(std::launch::async, [this, next] {
						    return gen_.packets(gen_.block(next));
					    }));
		}
		pk = ahead_.front().second.get();
		ahead_.pop_front();
	} else {
		pk = gen_.packets(gen_.block(id));
	}

	// The order of first transmissions: drops, late packets, duplicates.
	struct Out {
		double key;
		const Bytes *bytes;
		Packet::Kind kind;
	};
	std::vector<Out> order;
	Counters delta;
	for (size_t i = 0; i < pk.size(); i++) {
		const Packet &p = pk[i];
		double loss = p.kind == Packet::leader	? imp_.leader_loss :
			      p.kind == Packet::trailer ? imp_.trailer_loss :
							  imp_.loss;
		if (chance(loss)) {
			delta.packets_dropped++;
			delta.leaders_dropped += p.kind == Packet::leader;
			delta.trailers_dropped += p.kind == Packet::trailer;
			continue;
		}
		double key = double(i);
		if (p.kind != Packet::leader && chance(imp_.reorder)) {
			unsigned by = 1 + static_cast<unsigned>(rng_() % imp_.reorder_depth);
			key += by + 0.5;
			delta.packets_reordered++;
		}
		order.push_back({key, &p.bytes, p.kind});
		if (chance(imp_.duplicate)) {
			order.push_back({key + 0.25, &p.bytes, p.kind});
			delta.packets_duplicated++;
		}
	}
	std::stable_sort(order.begin(), order.end(),
			 [](const Out &a, const Out &b) { return a.key < b.key; });
	bool trailer_out = false;
	for (const Out &o : order) {
		delta.packets_past_trailer += trailer_out && o.kind == Packet::data;
		trailer_out = trailer_out || o.kind == Packet::trailer;
	}
	{
		std::lock_guard<std::mutex> g(m_);
		c_.blocks++;
		c_.packets_dropped += delta.packets_dropped;
		c_.leaders_dropped += delta.leaders_dropped;
		c_.trailers_dropped += delta.trailers_dropped;
		c_.packets_reordered += delta.packets_reordered;
		c_.packets_duplicated += delta.packets_duplicated;
		c_.packets_past_trailer += delta.packets_past_trailer;
	}
	// Kept before sending: a request may come in for any packet sent.
	sent_.emplace_back(id, std::move(pk));
	if (sent_.size() > history_)
		sent_.pop_front();
	last_id_ = id;
	// In batches, with the commands that came in answered between them.
	constexpr size_t kBatch = 64;
	std::span<const uint8_t> batch[kBatch];
	size_t per = std::clamp<size_t>(transport_.batch_size(), 1, kBatch);
	for (size_t i = 0; i < order.size(); i += per) {
		size_t n = std::min(per, order.size() - i);
		for (size_t k = 0; k < n; k++)
			batch[k] = *order[i + k].bytes;
		transport_.send_batch(std::span<const std::span<const uint8_t>>(batch, n));
		{
			std::lock_guard<std::mutex> g(m_);
			c_.packets_sent += n;
		}
		service();
	}
	return id;
}

void Camera::service(std::chrono::milliseconds wait)
{
	auto deadline = std::chrono::steady_clock::now() + wait;
	for (;;) {
		auto now = std::chrono::steady_clock::now();
		auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
			deadline - now);
		auto cmd = transport_.receive_command(
			left.count() > 0 ? left : std::chrono::milliseconds(0));
		if (!cmd) {
			if (std::chrono::steady_clock::now() >= deadline)
				return;
			continue;
		}
		auto r = parse_resend(*cmd);
		if (!r) {
			std::lock_guard<std::mutex> g(m_);
			c_.other_commands++;
			continue;
		}
		{
			std::lock_guard<std::mutex> g(m_);
			c_.resend_commands++;
		}
		answer(*r);
	}
}

void Camera::answer(const ResendRequest &r)
{
	const std::vector<Packet> *pk = nullptr;
	for (auto it = sent_.rbegin(); it != sent_.rend(); ++it) {
		uint64_t id = gen_.config().extended_ids ? it->first : (it->first & 0xFFFF);
		if (id == r.block_id) {
			pk = &it->second;
			break;
		}
	}
	std::lock_guard<std::mutex> lk(m_);
	if (!pk || r.first > r.last) {
		c_.unavailable++;
		return;
	}
	c_.packets_asked += uint64_t(r.last) - r.first + 1;
	// Packet id i is pk[i]: leader 0, data 1..n, trailer n + 1.
	uint64_t last = std::min<uint64_t>(r.last, pk->size() - 1);
	if (r.last > last) {
		c_.unavailable++;
		c_.beyond_block += r.first > last ? uint64_t(r.last) - r.first + 1 : r.last - last;
	}
	for (uint64_t i = r.first; i <= last; i++) {
		if (chance(imp_.resend_loss)) {
			c_.resends_dropped++;
			continue;
		}
		Bytes b = (*pk)[i].bytes;
		mark_retransmission(b);
		c_.packets_resent++;
		c_.leaders_resent += i == 0;
		c_.packets_sent++;
		// Sent with the lock held: the answer to one command goes out
		// in one piece, and counters() waits for it.
		transport_.send(b);
	}
}

void Camera::stream(uint64_t count, const std::atomic<bool> *stop)
{
	using clock = std::chrono::steady_clock;
	auto period = std::chrono::duration_cast<clock::duration>(
		std::chrono::duration<double>(1.0 / gen_.config().fps));
	auto next = clock::now();
	for (uint64_t n = 0; count == 0 || n < count; n++) {
		if (stop && stop->load())
			return;
		send_block();
		next += period;
		while (clock::now() < next) {
			if (stop && stop->load())
				return;
			auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
				next - clock::now());
			service(std::min(left, std::chrono::milliseconds(5)));
		}
	}
}

} // namespace camsim
