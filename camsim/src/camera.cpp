// Sending blocks with impairments and answering resend commands.
#include <algorithm>
#include <thread>

#include <cstring>

#include "camsim/camsim.h"
#include "gvsp/frame.h"

namespace camsim {

namespace {

// A retransmission's head: the packet's own, with the retransmission mark
// of its header form.
void mark_retransmission(uint8_t *p, size_t n)
{
	// Anything shorter than the 8-byte GVSP header is left as it is, since the mark is written
	// into that header.
	if (n < 8)
		return;
	// The extended form keeps the mark as one bit among other flags, so it is OR-ed in; the
	// standard form has its whole status field replaced.
	if (p[4] & gvsp::extended_id_bit)
		gvsp::put_be16(p + 2, gvsp::get_be16(p + 2) | gvsp::pflag::retransmission);
	else
		gvsp::put_be16(p, gvsp::status::resend);
}

} // namespace

std::optional<ResendRequest> parse_resend(std::span<const uint8_t> g)
{
	gvsp::ResendCommand c;
	if (!gvsp::read_resend_command(g, c).empty() || c.key != gvsp::gvcp::key ||
	    c.command != gvsp::gvcp::packetresend_cmd)
		return std::nullopt;
	// With the 8-byte GVCP header this means 20 bytes for the standard form and 28 for the
	// extended one. A longer datagram is accepted and its tail ignored; a shorter one is refused.
	if (c.length != (c.extended ? 20 : 12) || g.size() < size_t(8) + c.length)
		return std::nullopt;
	ResendRequest r;
	r.extended = c.extended;
	r.req_id = c.req_id;
	r.stream_channel = c.stream_channel;
	r.block_id = c.block_id;
	r.first = c.first_packet_id;
	r.last = c.last_packet_id;
	// Standard packet ids are 24 bits wide, so the top byte of each field is cleared.
	if (!r.extended) {
		r.first &= 0xFFFFFF;
		r.last &= 0xFFFFFF;
	}
	return r;
}

Bytes make_resend(const ResendRequest &r)
{
	return gvsp::make_resend_command(r.extended, r.req_id, r.stream_channel, r.block_id,
					 r.first, r.last);
}

void Transport::send_gather(std::span<const Gather> packets)
{
	constexpr size_t kBatch = 64;
	Bytes joined[kBatch];
	std::span<const uint8_t> spans[kBatch];
	for (size_t i = 0; i < packets.size(); i += kBatch) {
		size_t n = std::min(kBatch, packets.size() - i);
		for (size_t k = 0; k < n; k++) {
			const Gather &g = packets[i + k];
			joined[k].assign(g.head.begin(), g.head.end());
			joined[k].insert(joined[k].end(), g.data.begin(), g.data.end());
			// The span is taken only after the insert, which may move the buffer. The buffers keep
			// their capacity from one group of 64 to the next.
			spans[k] = joined[k];
		}
		send_batch(std::span<const std::span<const uint8_t>>(spans, n));
	}
}

// The history holds at least one block: with 0, transmit() would retire a block before sending it
// and answer() could not find it.
Camera::Camera(StreamConfig config, Impairments impairments, Transport &transport,
	       size_t history)
	: gen_(std::move(config)), imp_(std::move(impairments)), transport_(transport),
	  history_(std::max<size_t>(history, 1)), next_id_(gen_.config().first_block_id),
	  rng_(imp_.seed)
{
}

bool Camera::chance(double p)
{
	// A probability of 0 draws nothing from the generator, so an impairment that is switched off
	// does not shift the seeded sequence of the others.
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
	blocks_swapped += o.blocks_swapped;
	blocks_dropped += o.blocks_dropped;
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

// The buffers of a block that left the history, or new ones.
std::unique_ptr<WireBlock> Camera::take_spare()
{
	if (spares_.empty())
		return std::make_unique<WireBlock>();
	auto w = std::move(spares_.back());
	spares_.pop_back();
	return w;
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
	std::unique_ptr<WireBlock> wb;
	if (prefetch_) {
		// The queue can be out of step when prefetch was switched off for a while: with 6 and 7
		// queued, 6 is then sent directly, and the next call wants 7 but finds 6 in front.
		// Clearing waits for the threads still running, as futures from std::async do.
		if (!ahead_.empty() && ahead_.front().first != id)
			ahead_.clear();
		while (ahead_.size() < prefetch_) {
			// With a prefetch of 4 and id 10, the first call starts 10 to 13 and takes 10; the
			// next call only adds 14. take_spare() runs here in the calling thread, so the workers
			// never touch spares_.
			uint64_t next = ahead_.empty() ? id : gen_.next_id(ahead_.back().first);
			ahead_.emplace_back(next, std::async(std::launch::async,
							     [this, next, w = take_spare()]() mutable {
								     gen_.wire_block(next, *w);
								     return std::move(w);
							     }));
		}
		wb = ahead_.front().second.get();
		ahead_.pop_front();
	} else {
		wb = take_spare();
		gen_.wire_block(id, *wb);
	}
	const std::vector<WirePacket> &pk = wb->packets;

	// The order of first transmissions: drops, late packets, duplicates.
	struct Out {
		// Place in the sending order: the packet's index, plus a fraction when it is late or a
		// duplicate.
		double key;
		const WirePacket *packet;
	};
	std::vector<Out> order;
	order.reserve(pk.size() + pk.size() / 8);
	Counters delta;
	const bool whole = chance(imp_.block_loss);
	delta.blocks_dropped = whole;
	for (size_t i = 0; i < pk.size(); i++) {
		const WirePacket &p = pk[i];
		double loss = p.kind == Packet::leader	? imp_.leader_loss :
			      p.kind == Packet::trailer ? imp_.trailer_loss :
							  imp_.loss;
		if (whole || chance(loss)) {
			delta.packets_dropped++;
			delta.leaders_dropped += p.kind == Packet::leader;
			delta.trailers_dropped += p.kind == Packet::trailer;
			continue;
		}
		double key = double(i);
		if (p.kind != Packet::leader && chance(imp_.reorder)) {
			unsigned by = 1 + static_cast<unsigned>(rng_() % imp_.reorder_depth);
			// The half puts the packet between two others: packet 4 late by 2 gets 6.5 and goes
			// out after 6 and before 7.
			key += by + 0.5;
			delta.packets_reordered++;
		}
		order.push_back({key, &p});
		if (chance(imp_.duplicate)) {
			// A quarter more keeps the copy right behind its original: 4.25 comes before 5, and
			// 6.75 for a late packet before 7.
			order.push_back({key + 0.25, &p});
			delta.packets_duplicated++;
		}
	}
	if (delta.packets_reordered || delta.packets_duplicated)
		std::stable_sort(order.begin(), order.end(),
				 [](const Out &a, const Out &b) { return a.key < b.key; });
	bool trailer_out = false;
	for (const Out &o : order) {
		delta.packets_past_trailer += trailer_out && o.packet->kind == Packet::data;
		trailer_out = trailer_out || o.packet->kind == Packet::trailer;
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
		c_.blocks_dropped += delta.blocks_dropped;
	}
	// The packet pointers in the order stay valid through these moves, because only the owner of
	// the WireBlock changes, not its address.
	Outgoing out{id, std::move(wb), {}};
	out.order.reserve(order.size());
	for (const Out &o : order)
		out.order.push_back(o.packet);
	// With block 1 held, the next call sends block 2 and then flush() sends 1. No swap is drawn
	// while a block is held.
	if (!held_ && chance(imp_.block_swap)) {
		held_ = std::move(out);
		std::lock_guard<std::mutex> g(m_);
		c_.blocks_swapped++;
		return id;
	}
	transmit(std::move(out));
	flush();
	return id;
}

void Camera::flush()
{
	if (!held_)
		return;
	Outgoing o = std::move(*held_);
	held_.reset();
	transmit(std::move(o));
}

void Camera::transmit(Outgoing o)
{
	// Kept before sending: a request may come in for any packet sent.
	const WireBlock &w = *o.block;
	const std::vector<const WirePacket *> &order = o.order;
	sent_.push_back(std::move(o.block));
	if (sent_.size() > history_) {
		spares_.push_back(std::move(sent_.front()));
		sent_.pop_front();
	}
	last_id_ = o.id;
	// In batches, with the commands that came in answered between them.
	constexpr size_t kBatch = 64;
	Gather batch[kBatch];
	// At least 1, or the loop below would not advance, and no more than the batch array holds.
	size_t per = std::clamp<size_t>(transport_.batch_size(), 1, kBatch);
	// With an inter-packet delay, each packet leaves no sooner than the
	// delay after the one before: one at a time, and a late wake-up makes
	// the stream slower, never a burst, as a camera's transmitter does.
	using clock = std::chrono::steady_clock;
	clock::time_point last{};
	for (size_t i = 0; i < order.size();) {
		size_t n = std::min(per, order.size() - i);
		if (auto d = packet_delay(); d.count() > 0) {
			n = 1;
			if (i > 0 && clock::now() < last + d)
				std::this_thread::sleep_until(last + d);
			// The time actually reached counts, not the planned one: with a delay of 10 us and a
			// wake-up at 13, the next packet waits until 23, not 20.
			last = clock::now();
		}
		for (size_t k = 0; k < n; k++)
			batch[k] = {w.head(*order[i + k]), w.data(*order[i + k])};
		transport_.send_gather(std::span<const Gather>(batch, n));
		{
			std::lock_guard<std::mutex> g(m_);
			c_.packets_sent += n;
		}
		service();
		i += n;
	}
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
		// Waiting commands are drained even when `wait` is 0 or the deadline has passed; the loop
		// ends only when none is left.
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
	const WireBlock *w = nullptr;
	// Newest first, since 16-bit ids repeat: block 0x10005 answers to 5. sent_ is read here
	// without the lock, so sending and servicing must stay on one thread.
	for (auto it = sent_.rbegin(); it != sent_.rend(); ++it) {
		uint64_t bid = (*it)->block.id;
		uint64_t id = gen_.config().extended_ids ? bid : (bid & 0xFFFF);
		if (id == r.block_id) {
			w = it->get();
			break;
		}
	}
	std::lock_guard<std::mutex> lk(m_);
	if (!w || r.first > r.last) {
		c_.unavailable++;
		return;
	}
	const std::vector<WirePacket> &pk = w->packets;
	c_.packets_asked += uint64_t(r.last) - r.first + 1;
	// Packet id i is pk[i]: leader 0, data 1..n, trailer n + 1.
	uint64_t last = std::min<uint64_t>(r.last, pk.size() - 1);
	if (r.last > last) {
		c_.unavailable++;
		// For a block whose trailer is id 11, a request for 10 to 15 sends 10 and 11 and counts 4
		// beyond; one for 13 to 15 counts 3 and sends nothing.
		c_.beyond_block += r.first > last ? uint64_t(r.last) - r.first + 1 : r.last - last;
	}
	for (uint64_t i = r.first; i <= last; i++) {
		if (chance(imp_.resend_loss)) {
			c_.resends_dropped++;
			continue;
		}
		auto head = w->head(pk[i]);
		auto data = w->data(pk[i]);
		// A copy, so that the mark does not reach the block kept in the history.
		Bytes b(head.begin(), head.end());
		b.insert(b.end(), data.begin(), data.end());
		mark_retransmission(b.data(), b.size());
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
			break;
		send_block();
		// Advanced from the schedule, not from the current time, so one late block does not lower
		// the average rate.
		next += period;
		while (clock::now() < next) {
			if (stop && stop->load())
				break;
			auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
				next - clock::now());
			// Short slices let a stop request be noticed within about 5 ms at low frame rates.
			service(std::min(left, std::chrono::milliseconds(5)));
		}
	}
	flush();
}

} // namespace camsim
