// camsim: a GigE Vision camera simulator.
//
// A Generator makes the blocks of a stream (their payload is a pure function
// of block id and byte position, so a receiver can check every byte) and
// their GVSP packets.  A Camera sends them through a Transport with seeded
// impairments (loss, reordering, duplication, leader and trailer loss) and
// answers GVCP PACKETRESEND_CMD by sending the packets asked for again,
// flagged as retransmissions.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "gvsp/pixel.h"

namespace camsim {

using Bytes = std::vector<uint8_t>;

enum class Payload { image, image_chunk, raw, jpeg, multipart, gendc };
const char *payload_name(Payload p);
std::optional<Payload> parse_payload(std::string_view name);
uint16_t payload_type_code(Payload p); // 0x0001, 0x4001, 0x0002, ...

namespace pixel = gvsp::pixel;

struct StreamConfig {
	Payload payload = Payload::image;
	bool extended_ids = false; // 64-bit block ids, 32-bit packet ids
	uint32_t width = 640;
	uint32_t height = 480;
	uint32_t pixel_format = pixel::mono8;
	uint16_t padding_x = 0; // bytes after every line
	uint16_t padding_y = 0; // bytes after the image
	uint32_t packet_size = 1400; // data bytes per stream packet
	double fps = 30;
	uint32_t chunk_size = 64; // image_chunk: bytes of chunk data
	uint32_t raw_size = 0; // raw: bytes per block; 0 = the image size
	uint32_t jpeg_max = 0; // jpeg: largest blob; 0 = the image size
	uint32_t parts = 2; // multipart: image parts per block
	uint64_t first_block_id = 1;

	// Bytes of one image (no padding) and of one line as sent.
	uint32_t bytes_per_pixel() const;
	uint64_t image_bytes() const;
	// The payload size a receiver configures: the largest block.
	uint64_t payload_size() const;
	// Data packets of the largest block, and how many a receiver must add
	// to ceil(payload_size / packet_size) to hold them.
	uint32_t max_data_packets() const;
	uint32_t extra_packets() const;
	// Empty when the configuration can be streamed, else what is wrong.
	std::vector<std::string> problems() const;
};

// One block as the camera sends it.
struct Block {
	uint64_t id = 0;
	uint16_t payload_type = 0;
	uint64_t timestamp = 0;
	Bytes payload; // the block's bytes as sent, padding included
	// Multi-part: where each part starts and how long it is.
	std::vector<std::pair<uint64_t, uint64_t>> parts;
};

struct Packet {
	enum Kind : uint8_t { leader, data, trailer } kind = data;
	uint32_t packet_id = 0;
	Bytes bytes; // the GVSP packet (UDP payload)
};

// A block's packets as they go on the wire, made without copying its
// payload: each packet is its head (the GVSP header, the leader or trailer
// body, the multi-part or GenDC fields) from a table of heads, then a
// slice of the block's payload (none for leader and trailer).
struct WirePacket {
	Packet::Kind kind = Packet::data;
	uint32_t packet_id = 0;
	uint32_t head_at = 0; // in WireBlock::heads
	uint32_t head_size = 0;
	uint64_t data_at = 0; // in the block's payload
	uint32_t data_size = 0;
};
struct WireBlock {
	Block block;
	Bytes heads;
	std::vector<WirePacket> packets; // in packet-id order
	std::span<const uint8_t> head(const WirePacket &p) const
	{
		return {heads.data() + p.head_at, p.head_size};
	}
	std::span<const uint8_t> data(const WirePacket &p) const
	{
		return {block.payload.data() + p.data_at, p.data_size};
	}
};

// One packet to send: its head, then its data.
struct Gather {
	std::span<const uint8_t> head;
	std::span<const uint8_t> data;
};

// Content of the test pattern: image bytes by pixel position and byte
// within the pixel (of bpp bytes), every other byte by its position in the
// block.  An image byte is a position term (a gradient with a hash of the
// position in its low bits) plus 3 x the block id, its low 3 bits then
// flipped by a hash of the block id chosen by the byte's place in an
// 8-byte word of its line: so a verifier compares 8 bytes at a time
// against one table of position terms.
uint8_t image_byte(uint64_t block_id, uint32_t x, uint32_t y, uint32_t c, uint32_t bpp = 1);
uint8_t data_byte(uint64_t block_id, uint64_t offset);

class Generator {
public:
	explicit Generator(StreamConfig config);
	const StreamConfig &config() const { return config_; }
	// The block with this id (deterministic).
	Block block(uint64_t id) const;
	// Leader, data packets in packet-id order, trailer.
	std::vector<Packet> packets(const Block &b) const;
	// The block with this id and its packets, into w; the buffers that w
	// holds are used again.  The same bytes as block() and packets().
	void wire_block(uint64_t id, WireBlock &w) const;
	// What a reader of the module gets for this block: an image without its
	// line padding, or the block's data.
	Bytes expected_read(uint64_t id) const;
	// The id after `id` on the wire (16-bit ids wrap from 0xFFFF to 1).
	uint64_t next_id(uint64_t id) const;
	// The position terms of one image (no padding), made on first use and
	// shared by copies.  Throws std::bad_alloc.
	const Bytes &position_table() const;

private:
	void fill(uint64_t id, Block &b) const;
	void layout(const Block &b, Bytes &heads, std::vector<WirePacket> &packets) const;
	StreamConfig config_;
	struct Table {
		std::once_flag once;
		Bytes bytes;
	};
	std::shared_ptr<Table> table_ = std::make_shared<Table>();
};

// Checks what a reader of the module got for a block against the pattern
// without building the block: image streams against a table of position
// terms made once, 8 bytes at a time; other payloads against the block.
class Verifier {
public:
	explicit Verifier(StreamConfig config);
	const Generator &generator() const { return gen_; }
	// nullopt when `data` is exactly what a reader gets for block `id`,
	// else where it first differs.
	std::optional<std::string> check(uint64_t id, std::span<const uint8_t> data) const;

private:
	Generator gen_;
	uint64_t line_ = 0; // image: bytes of a line as read
};

struct Impairments {
	uint64_t seed = 1;
	double loss = 0; // data packets, first transmission
	double leader_loss = 0;
	double trailer_loss = 0;
	double reorder = 0; // a packet goes out 1..reorder_depth places later
	unsigned reorder_depth = 3;
	// A whole block goes out after the next one (never two held at once),
	// as a link that reorders across a block boundary hands them over.
	double block_swap = 0;
	double block_loss = 0; // every packet of a block lost
	double duplicate = 0;
	double resend_loss = 0; // retransmissions
	std::vector<std::string> problems() const;
};

// Carries stream packets to the receiver and GVCP commands to the camera.
class Transport {
public:
	virtual ~Transport() = default;
	virtual void send(std::span<const uint8_t> gvsp) = 0;
	// Several packets in order; a transport that can hand them to the
	// system in one call (sendmmsg) overrides it, and batch_size() with
	// how many it takes at once.  The camera answers commands between
	// batches.
	virtual void send_batch(std::span<const std::span<const uint8_t>> packets)
	{
		for (auto p : packets)
			send(p);
	}
	virtual size_t batch_size() const { return 1; }
	// The same for packets in two pieces (see Gather); a transport that
	// hands both to the system as they are (sendmmsg with two iovecs)
	// overrides it, the others get each packet joined.
	virtual void send_gather(std::span<const Gather> packets);
	// The next GVCP command for the camera, waiting up to `wait`.
	virtual std::optional<Bytes> receive_command(std::chrono::milliseconds wait) = 0;
};

// A decoded PACKETRESEND_CMD.
struct ResendRequest {
	bool extended = false;
	uint16_t req_id = 0;
	uint16_t stream_channel = 0;
	uint64_t block_id = 0;
	uint32_t first = 0;
	uint32_t last = 0;
};
// The standard (20 bytes, flags 0) and the extended (28 bytes, flags 0x10)
// form; nullopt for anything else.
std::optional<ResendRequest> parse_resend(std::span<const uint8_t> gvcp);
Bytes make_resend(const ResendRequest &r);

struct Counters {
	uint64_t blocks = 0;
	uint64_t packets_sent = 0; // every transmission, resends included
	uint64_t packets_dropped = 0; // first transmissions the impairment ate
	uint64_t leaders_dropped = 0;
	uint64_t trailers_dropped = 0;
	uint64_t packets_reordered = 0;
	uint64_t packets_duplicated = 0;
	// Data packets that reordering sent after their block's trailer: a
	// receiver asks for them when the trailer comes, whatever its threshold.
	uint64_t packets_past_trailer = 0;
	uint64_t blocks_swapped = 0; // sent after the block that follows them
	uint64_t blocks_dropped = 0; // wholly lost (block_loss)
	uint64_t resend_commands = 0;
	uint64_t other_commands = 0; // not a PACKETRESEND_CMD
	// Packet ids the resend commands asked for, of blocks still held
	// (leaders included): packets_resent + resends_dropped + beyond_block.
	uint64_t packets_asked = 0;
	uint64_t packets_resent = 0; // retransmissions sent
	uint64_t leaders_resent = 0; // of them, leaders (packet id 0)
	uint64_t resends_dropped = 0; // retransmissions the impairment ate
	uint64_t beyond_block = 0; // ids asked for past the block's trailer
	uint64_t unavailable = 0; // commands for blocks no longer held, or
				  // reaching past the block's trailer
	Counters &operator+=(const Counters &o);
};

class Camera {
public:
	Camera(StreamConfig config, Impairments impairments, Transport &transport,
	       size_t history = 256);

	// Sends the next block with the impairments and answers requests that
	// come in meanwhile; returns its id.
	uint64_t send_block();
	// Answers the commands waiting now, then any that arrive within `wait`.
	void service(std::chrono::milliseconds wait = std::chrono::milliseconds(0));
	// Sends a block that block_swap holds back, if any (stream() does at
	// its end).
	void flush();
	// Sends `count` blocks (0 = until stop) at the configured frame rate.
	void stream(uint64_t count, const std::atomic<bool> *stop = nullptr);
	// Makes the next `blocks` blocks ahead, each in a thread of its own
	// (0, the default: each block when it is sent), for frame rates that
	// one thread cannot generate.  The blocks and the impairments stay the
	// same.
	void set_prefetch(unsigned blocks) { prefetch_ = blocks; }
	// GevSCPD: the least time from the start of one stream packet to the
	// start of the next (0: as fast as the transport takes them).  May
	// change while streaming; the next packet keeps the new pace.
	void set_packet_delay(std::chrono::nanoseconds d) { packet_delay_ns_ = d.count(); }
	std::chrono::nanoseconds packet_delay() const
	{
		return std::chrono::nanoseconds(packet_delay_ns_.load());
	}

	const Generator &generator() const { return gen_; }
	Counters counters() const;
	uint64_t last_block_id() const { return last_id_; }

private:
	// A block ready to go: its buffers and its packets in the order of
	// their first transmission.
	struct Outgoing {
		uint64_t id = 0;
		std::unique_ptr<WireBlock> block;
		std::vector<const WirePacket *> order;
	};
	void transmit(Outgoing o);
	void answer(const ResendRequest &r);
	bool chance(double p);

	Generator gen_;
	Impairments imp_;
	Transport &transport_;
	size_t history_;
	std::unique_ptr<WireBlock> take_spare();
	// The blocks sent last, for resend commands; the buffers of those
	// that leave it make the next blocks.
	std::deque<std::unique_ptr<WireBlock>> sent_;
	std::vector<std::unique_ptr<WireBlock>> spares_;
	unsigned prefetch_ = 0;
	std::atomic<int64_t> packet_delay_ns_{0};
	std::deque<std::pair<uint64_t, std::future<std::unique_ptr<WireBlock>>>> ahead_;
	uint64_t next_id_;
	uint64_t last_id_ = 0;
	// A block that waits for the next one to go first (block_swap).
	std::optional<Outgoing> held_;
	std::mt19937_64 rng_;
	mutable std::mutex m_;
	Counters c_;
};

} // namespace camsim
