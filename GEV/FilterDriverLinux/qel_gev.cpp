// SPDX-License-Identifier: GPL-2.0
/*
 * GVSP stream engine: grab setup, per-packet processing of leaders,
 * payload packets and trailers, loss detection and resend requests, block
 * completion and the stream counters.  Runs on the packet path inside the
 * slot's queue lock; reaches the platform only through the OS layer.
 */
#include "qel_os.h"
#include "qel_gev.h"
#include "qel_utils.h"

namespace
{

/* gev_process results, turned into the hook's verdict. */
constexpr uint32_t CONSUMED = 0;
constexpr uint32_t PASSED = 1;

constexpr uint16_t STATUS_ERROR = 0x8000;
constexpr uint16_t STATUS_DATA_OVERRUN = 0x800D;
/* Standard header: the status that marks a retransmitted packet. */
constexpr uint16_t STATUS_RESEND = 0x0100;

constexpr uint16_t FLAG_RETRANSMISSION = 0x0001;
constexpr uint16_t FLAG_DEVICE_DROPPED = 0x0002;

constexpr uint8_t BYTE4_EXTENDED_ID = 0x80;
constexpr uint8_t BYTE4_FORMAT = 0x0F;

constexpr uint8_t FORMAT_NONE = 0;
constexpr uint8_t FORMAT_LEADER = 1;
constexpr uint8_t FORMAT_TRAILER = 2;
constexpr uint8_t FORMAT_GENERIC = 3;
constexpr uint8_t FORMAT_MULTIPART = 7;
constexpr uint8_t FORMAT_GENDC = 8;

constexpr uint16_t PT_IMAGE = 0x0001;
constexpr uint16_t PT_RAW = 0x0002;
constexpr uint16_t PT_CHUNK = 0x0004;
constexpr uint16_t PT_EXTENDED_CHUNK = 0x0005;
constexpr uint16_t PT_JPEG = 0x0006;
constexpr uint16_t PT_MULTIPART = 0x000A;
constexpr uint16_t PT_GENDC = 0x000B;
constexpr uint16_t PT_IMAGE_CHUNK = 0x4001;
/* Masks that fold the chunk variant (0x4000) and JPEG 2000 (bit 0). */
constexpr uint16_t PT_NO_CHUNK = 0xBFFF;
constexpr uint16_t PT_JPEG_FAMILY = 0xBFFE;

constexpr uint32_t NOT_AN_IMAGE = 0xFFFFFFFF;
/* A block's last data packet while its trailer has not come. */
constexpr uint32_t NO_TRAILER = 0xFFFFFFFF;
constexpr uint64_t MASK_16 = 0xFFFF;
constexpr uint64_t MASK_64 = ~0ull;
/* Valid 16-bit block ids run from 1 to 0xFFFF: a ring of this many. */
constexpr uint64_t RING_16 = 0xFFFF;

/*
 * Timed retries: a block's requests that have not come back after its
 * time-out are asked again.  The time-out is 1.5 times the slot's measured
 * round trip (RETRY_FIRST_US before one is measured), at least
 * RETRY_MIN_US, doubled at each timed round of the block up to
 * RETRY_MAX_US, so that a camera that can no longer answer is not
 * flooded.
 */
constexpr uint32_t RETRY_FIRST_US = 10000;
constexpr uint32_t RETRY_MIN_US = 1000;
constexpr uint32_t RETRY_MAX_US = 1000000;

/* Bytes after the GVSP header that each kind of packet must carry. */
constexpr uint64_t LEADER_IMAGE_BYTES = 36;
constexpr uint64_t LEADER_RAW_BYTES = 20;
constexpr uint64_t LEADER_JPEG_BYTES = 32;
constexpr uint64_t LEADER_OTHER_BYTES = 12;
constexpr uint64_t TRAILER_CHUNK_BYTES = 16;
constexpr uint64_t TRAILER_IMAGE_BYTES = 8;
constexpr uint64_t TRAILER_OTHER_BYTES = 4;
constexpr uint64_t MULTIPART_SUBHEADER = 8;
constexpr uint64_t GENDC_SUBHEADER = 16;

constexpr uint8_t GVCP_KEY = 0x42;
constexpr uint8_t GVCP_FLAG_EXTENDED_ID = 0x10;
constexpr uint16_t GVCP_PACKETRESEND_CMD = 0x0040;
constexpr uint16_t GVCP_RESEND_LENGTH_16 = 12;
constexpr uint16_t GVCP_RESEND_LENGTH_64 = 20;

template <typename T> constexpr T load_be(const uint8_t *p)
{
	T v = 0;

#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
	/* One load and a byte swap: GCC does not merge the byte loads. */
	if (!__builtin_is_constant_evaluated()) {
		__builtin_memcpy(&v, p, sizeof(T));
		if constexpr (sizeof(T) == 2)
			return static_cast<T>(__builtin_bswap16(v));
		else if constexpr (sizeof(T) == 4)
			return static_cast<T>(__builtin_bswap32(v));
		else if constexpr (sizeof(T) == 8)
			return static_cast<T>(__builtin_bswap64(v));
		else
			return v;
	}
#endif
	for (size_t i = 0; i < sizeof(T); i++)
		v = static_cast<T>((v << 8) | p[i]);
	return v;
}

template <typename T> constexpr void store_be(uint8_t *p, T v)
{
	for (size_t i = sizeof(T); i > 0; i--) {
		p[i - 1] = static_cast<uint8_t>(v & 0xFF);
		v = static_cast<T>(v >> 8);
	}
}

constexpr uint8_t BE_SAMPLE[] = {1, 2, 3, 4};
static_assert(load_be<uint32_t>(BE_SAMPLE) == 0x01020304, "big-endian load");

/*
 * get_block_id's work, inlined into the packet path: the block id, and
 * the packet id and flags where asked for.
 */
[[gnu::always_inline]] inline uint64_t read_ids(const uint8_t *h, uint8_t id_mode,
						uint32_t *packet_id,
						uint16_t *flags)
{
	uint64_t block_id;
	uint32_t pid;
	uint16_t f;

	if (id_mode == BLOCK_ID_16) {
		block_id = load_be<uint16_t>(h + 2);
		pid = load_be<uint32_t>(h + 4) & 0xFFFFFF;
		f = load_be<uint16_t>(h) == STATUS_RESEND ? FLAG_RETRANSMISSION
							  : 0;
	} else {
		block_id = load_be<uint64_t>(h + 8);
		pid = load_be<uint32_t>(h + 16);
		f = load_be<uint16_t>(h + 2);
	}
	if (packet_id)
		*packet_id = pid;
	if (flags)
		*flags = f;
	return block_id;
}

template <typename T> constexpr T min_of(T a, T b)
{
	return a < b ? a : b;
}

/* Settings that commands store without the queue lock: one load per use. */
template <typename T> T read_setting(const T &field)
{
	return __atomic_load_n(&field, __ATOMIC_RELAXED);
}

/*
 * Fields that commands read or write without the queue lock (counters,
 * settings): one whole store per change, so that a query never sees a
 * torn or invented value.
 */
template <typename T> void store_shared(T &field, T value)
{
	__atomic_store_n(&field, value, __ATOMIC_RELAXED);
}

constexpr uint32_t bytes_per_pixel(uint32_t pixel_format)
{
	uint32_t bits = (pixel_format >> 16) & 0xFF;

	return bits >= 9 && bits <= 15 ? 2 : bits >> 3;
}

static_assert(bytes_per_pixel(0x01080001) == 1, "mono8");
static_assert(bytes_per_pixel(0x010C0006) == 2, "mono12packed");
static_assert(bytes_per_pixel(0x02180014) == 3, "rgb8");

/* ⌈a / b⌉, with b = 0 read as quotient 0 and remainder a. */
constexpr uint32_t ceil_div(uint32_t a, uint32_t b)
{
	uint32_t q = b ? a / b : 0;
	uint32_t r = b ? a % b : a;

	return q + (r ? 1 : 0);
}

constexpr bool is_image_like(uint16_t t)
{
	return t == PT_IMAGE || t == PT_EXTENDED_CHUNK || t == PT_IMAGE_CHUNK;
}

constexpr bool is_jpeg(uint16_t t)
{
	return (t & PT_JPEG_FAMILY) == PT_JPEG;
}

constexpr uint64_t leader_bytes(uint16_t t)
{
	if (is_image_like(t))
		return LEADER_IMAGE_BYTES;
	if (t == PT_RAW)
		return LEADER_RAW_BYTES;
	if (is_jpeg(t))
		return LEADER_JPEG_BYTES;
	return LEADER_OTHER_BYTES;
}

constexpr uint64_t trailer_bytes(uint16_t t)
{
	if (t == PT_EXTENDED_CHUNK || t == PT_IMAGE_CHUNK)
		return TRAILER_CHUNK_BYTES;
	if (t == PT_IMAGE)
		return TRAILER_IMAGE_BYTES;
	return TRAILER_OTHER_BYTES;
}

uint64_t header_bytes(const GrabParameter &g)
{
	return static_cast<uint32_t>(g.header_size);
}

/* Block id 0 names no block, so the successor skips it. */
uint64_t successor(const GrabParameter &g, uint64_t b)
{
	uint64_t next = (b + 1) & g.block_id_mask;

	return next ? next : 1;
}

/*
 * Blocks between the expected id and the one handed over.  16-bit ids wrap
 * from 0xFFFF to 1, so their distance is taken the short way round the
 * ring; across the wrap the plain difference would charge ~65534 blocks.
 */
uint32_t block_distance(const GrabParameter &g, uint64_t expected, uint64_t b)
{
	uint64_t d = expected - b;

	if (static_cast<int64_t>(d) < 0)
		d = b - expected;
	if (g.id_mode != BLOCK_ID_64 && d <= RING_16)
		d = min_of(d, RING_16 - d);
	return static_cast<uint32_t>(d);
}

/* Steps from id a forward to id b: on the ring of 16-bit ids, else plain. */
uint64_t ids_after(const GrabParameter &g, uint64_t a, uint64_t b)
{
	if (g.id_mode == BLOCK_ID_64)
		return b - a;
	return (b % RING_16 + RING_16 - a % RING_16) % RING_16;
}

/*
 * A block handed over after its successor was charged as wholly lost when
 * the successor went: it is no loss.  charged_lost remembers the CHARGED_IDS
 * ids below the expected one (bit i: expected - 1 - i) that were charged
 * and have not come since.
 */
constexpr uint64_t CHARGED_IDS = 64;

bool take_back_charged(GrabParameter &g, uint64_t block_id)
{
	const uint64_t i = ids_after(g, block_id, g.expected_block_id) - 1;

	if (i >= CHARGED_IDS || !((g.charged_lost >> i) & 1) ||
	    g.lost_blocks == 0)
		return false;
	g.charged_lost &= ~(1ull << i);
	store_shared(g.lost_blocks, g.lost_blocks - 1);
	store_shared(g.lost_packets, g.lost_packets - g.packets_per_block);
	return true;
}

/* The expected id moves on to block_id + 1: the ids between are charged. */
void remember_charged(GrabParameter &g, uint64_t block_id)
{
	const uint64_t e = g.expected_block_id;
	const uint64_t ahead = ids_after(g, e, block_id);
	const bool forward = g.id_mode == BLOCK_ID_64 ?
				     static_cast<int64_t>(ahead) >= 0 :
				     ahead <= RING_16 / 2;

	if (e == 0 || !forward || ahead + 1 >= CHARGED_IDS) {
		/* An older block moves the expected id back: start afresh. */
		g.charged_lost = forward && e != 0 ? ~1ull : 0;
		return;
	}
	g.charged_lost = (g.charged_lost << (ahead + 1)) |
			 ((1ull << (ahead + 1)) - 2);
}

/*
 * A request with no socket buffer to answer cannot be built, except from
 * the retry timer, whose requests are addressed as the latest one was.
 */
int request(GrabParameter &g, struct sk_buff *skb, uint64_t b, uint32_t first,
	    uint32_t last)
{
	if (!skb && !g.in_retry_timer)
		return 1;
	return resend_packet(skb, g.resend, b, first, last, g.id_mode);
}

bool retries_on(const GrabParameter &g)
{
	return read_setting(g.resend_retries) && read_setting(g.resend_enabled);
}

uint32_t first_timeout(const GrabParameter &g)
{
	uint64_t t = 3ull * g.resend_rtt_us / 2;

	if (!g.resend_rtt_us)
		return RETRY_FIRST_US;
	return static_cast<uint32_t>(t < RETRY_MIN_US   ? RETRY_MIN_US
				     : t > RETRY_MAX_US ? RETRY_MAX_US
							: t);
}

/* A time stamp; 0 stands for none. */
uint64_t stamp()
{
	const uint64_t now = OsGetMonotonicUs();

	return now ? now : 1;
}

/* Requests for the block's packets went out: timed from now. */
void requests_sent(GrabParameter &g, ImageBuffer &b)
{
	if (!retries_on(g))
		return;
	b.round_at_us = stamp();
	if (!b.retry_timeout_us)
		b.retry_timeout_us = first_timeout(g);
	const uint64_t due = b.round_at_us + b.retry_timeout_us;
	if (!g.retry_due_us || due < g.retry_due_us)
		g.retry_due_us = due;
	OsRetryAfter(g.queue, b.retry_timeout_us);
}

/* A resent leader that ends the block's latest round: one round trip. */
void measure_round_trip(GrabParameter &g, const ImageBuffer &b)
{
	uint64_t now;
	uint64_t sample;

	if (!b.markers_at_us)
		return;
	now = OsGetMonotonicUs();
	if (now < b.markers_at_us)
		return;
	sample = min_of(now - b.markers_at_us,
			static_cast<uint64_t>(RETRY_MAX_US));
	g.resend_rtt_us = static_cast<uint32_t>(
		g.resend_rtt_us ? (7ull * g.resend_rtt_us + sample) / 8 : sample);
	if (!g.resend_rtt_us)
		g.resend_rtt_us = 1;
}

void count_dropped(GrabParameter &g, uint64_t b)
{
	if (g.dropped_block_id != b && g.expected_block_id != 0) {
		g.dropped_block_id = b;
		store_shared(g.dropped_blocks, g.dropped_blocks + 1);
	}
}

void take_back_dropped(GrabParameter &g, uint64_t b)
{
	if (g.dropped_block_id == b) {
		g.dropped_block_id = 0;
		store_shared(g.dropped_blocks, g.dropped_blocks - 1);
	}
}

void setup_buffer(GrabParameter &g, ImageBuffer &b, uint64_t block_id)
{
	b.missing_packets = g.packets_per_block;
	b.lost_blocks_before = 0;
	OsMemSet(b.packet_map, PACKET_MISSING, g.packets_per_block);
	b.block_id = block_id;
	b.padding_x = 0;
	b.padding_y = 0;
	b.requested_packets = 0;
	b.resent_packets = 0;
	b.late_packets = 0;
	b.status = IMAGE_OK;
	b.resend_requests = 0;
	b.next_packet_id = 1;
	b.resend_suppressed = 0;
	b.retry_rounds = 0;
	b.retry_markers = 0;
	b.retry_stale = 0;
	b.round_at_us = 0;
	b.markers_at_us = 0;
	b.retry_timeout_us = 0;
	b.last_data_id = NO_TRAILER;
	b.trailer_size_y = NOT_AN_IMAGE;
	/*
	 * A look-ahead block counts its payload before any leader does; the
	 * buffer's previous block must not be counted with it.
	 */
	b.bytes_received = 0;
	b.max_offset = 0;
	b.dropped_blocks_snapshot = g.dropped_blocks;
	b.device_dropped_snapshot = g.device_dropped_blocks;
}

/* The camera's own count of blocks it dropped, extended ids only. */
void count_device_drops(GrabParameter &g, uint64_t b, uint16_t flags)
{
	uint64_t d;

	if (g.id_mode != BLOCK_ID_64 || g.expected_block_id == 0 ||
	    !(flags & FLAG_DEVICE_DROPPED))
		return;
	d = b - 1 - g.last_block_id;
	/* Blocks up to one this side dropped itself are not the camera's. */
	if (g.dropped_block_id != 0 &&
	    b + (g.dropped_block_id - g.last_block_id - 1) >= b)
		d = b - 1 - g.dropped_block_id;
	if (g.expected_block_id > b)
		d = b - g.device_drop_base;
	store_shared(g.device_dropped_blocks,
		     g.device_dropped_blocks + static_cast<uint32_t>(d));
	g.device_drop_base = b + 1;
}

void check_geometry(const GrabParameter &g, ImageBuffer &b)
{
	if (g.auto_geometry == 1) {
		uint32_t line = bytes_per_pixel(b.pixel_format) * b.size_x +
				b.padding_x;
		uint32_t bytes = b.size_y * line + b.padding_y;

		if (bytes != g.payload_size) {
			b.padding_x = 0;
			b.padding_y = 0;
			b.status = IMAGE_INVALID;
		}
		return;
	}
	if (b.size_x != g.width) {
		b.status = IMAGE_INVALID;
		b.size_x = g.width;
	}
	if (b.size_y != g.height) {
		b.status = IMAGE_INVALID;
		b.size_y = g.height;
	}
	if (b.pixel_format != g.pixel_format) {
		b.status = IMAGE_INVALID;
		b.pixel_format = g.pixel_format;
	}
	if (b.status == IMAGE_INVALID) {
		b.padding_x = 0;
		b.padding_y = 0;
	}
}

/* l: the leader's bytes after the GVSP header, long enough for type t. */
void fill_block_info(GrabParameter &g, ImageBuffer &b, const uint8_t *l,
		     uint16_t t)
{
	if (is_image_like(t)) {
		b.pixel_format = load_be<uint32_t>(l + 12);
		b.size_x = load_be<uint32_t>(l + 16);
		b.size_y = load_be<uint32_t>(l + 20);
		b.offset_x = load_be<uint32_t>(l + 24);
		b.offset_y = load_be<uint32_t>(l + 28);
		b.padding_x = load_be<uint16_t>(l + 32);
		b.padding_y = load_be<uint16_t>(l + 34);
		b.bytes_received = 0;
		b.max_offset = 0;
		b.trailer_size_y = b.size_y;
		if (t == PT_IMAGE)
			check_geometry(g, b);
		g.variable_size = 0;
	} else {
		b.timestamp = 0;
		b.pixel_format = 0;
		b.size_x = 0;
		b.size_y = 0;
		b.offset_x = 0;
		b.offset_y = 0;
		b.padding_x = 0;
		b.padding_y = 0;
		b.lost_blocks_before = 0;
		b.payload_type = 0;
		b.chunk_length = 0;
		b.chunk_layout_id = 0;
		b.requested_packets = 0;
		b.resent_packets = 0;
		b.bytes_received = 0;
		b.max_offset = 0;
		if (t == PT_RAW) {
			b.size_x = NOT_AN_IMAGE;
			b.size_y = load_be<uint32_t>(l + 16);
			g.variable_size = 1;
		} else if (t == PT_CHUNK || (t & PT_NO_CHUNK) == PT_MULTIPART ||
			   t == PT_GENDC) {
			b.size_x = NOT_AN_IMAGE;
			b.size_y = g.payload_size;
			g.variable_size = 1;
		} else if (is_jpeg(t)) {
			uint32_t d = static_cast<uint32_t>(
				load_be<uint64_t>(l + 12));

			b.size_x = NOT_AN_IMAGE;
			b.size_y = d;
			b.chunk_length = d;
			b.pixel_format = load_be<uint32_t>(l + 28);
			g.variable_size = 1;
		}
	}
	b.timestamp = load_be<uint64_t>(l + 4);
	b.block_id = g.block_id;
	b.payload_type = t;
}

/*
 * The open blocks.  A block is in at most one of three roles: lookahead
 * (payload came before its leader), current (normally the latest
 * leader's block) and pending (the block before, open for late and
 * resent packets).  Blocks move from lookahead over current to pending
 * and leave by delivery.  The four transitions below are the only code
 * that writes the roles (gev_init_grab_parameters empties them at start);
 * no two roles ever hold the same block id, so find has one answer.
 */

ImageBuffer *find(const GrabParameter &g, uint64_t block_id)
{
	/* The current block first: most packets are its own. */
	ImageBuffer *const roles[] = {g.current, g.pending, g.lookahead};

	for (ImageBuffer *b : roles)
		if (b && b->block_id == block_id)
			return b;
	return nullptr;
}

/* Delivers the block of a role (if any); the role is empty after. */
void retire(GrabParameter &g, ImageBuffer *&role)
{
	ImageBuffer *b = role;

	if (!b)
		return;
	role = nullptr;
	set_image(&g, b);
}

/*
 * Takes a clean buffer for block_id into an empty role; none when the pool
 * is dry.  A look-ahead block may have been counted as dropped by payload
 * that found no buffer before: it has one now.
 */
ImageBuffer *open_block(GrabParameter &g, ImageBuffer *&role, uint64_t block_id)
{
	ImageBuffer *b = get_clean_buffer(&g);

	if (!b) {
		if (g.no_buffer_block_id != block_id) {
			g.no_buffer_block_id = block_id;
			store_shared(g.no_buffer_blocks, g.no_buffer_blocks + 1);
		}
		return nullptr;
	}
	if (g.no_buffer_block_id == block_id) {
		g.no_buffer_block_id = 0;
		store_shared(g.no_buffer_blocks, g.no_buffer_blocks - 1);
	}
	if (&role == &g.lookahead)
		take_back_dropped(g, block_id);
	setup_buffer(g, *b, block_id);
	role = b;
	return b;
}

/* The block of a role waits in pending; the old pending block goes. */
void make_pending(GrabParameter &g, ImageBuffer *&role)
{
	retire(g, g.pending);
	g.pending = role;
	role = nullptr;
}

/* The look-ahead block becomes current; current is empty. */
void promote_lookahead(GrabParameter &g)
{
	g.current = g.lookahead;
	g.lookahead = nullptr;
}

/*
 * One retry round: asks again, one request per run, for the packets that
 * were requested and have not come, within the block's resend budget.  A
 * block has at most resend_retries rounds; a round is spent only when
 * something was outstanding.  Rounds start when the answers to the asks
 * before them had their chance to come (end_of_round), or at a later
 * leader (later_leader_round).
 */
bool retry_requested(GrabParameter &g, struct sk_buff *skb, ImageBuffer &b,
		     bool timed = false)
{
	const uint32_t ppb = g.packets_per_block;
	const uint32_t budget = g.packet_resend_count;
	const uint32_t asked = b.resend_requests;
	bool counted = false;
	uint32_t i = 1;

	/* A timed round comes on top of the rounds the camera starts. */
	if ((!timed && b.retry_rounds >= read_setting(g.resend_retries)) ||
	    !read_setting(g.resend_enabled))
		return false;
	while (i <= ppb && b.resend_requests < budget) {
		const uint32_t room = budget - b.resend_requests;
		uint32_t s;

		if (b.packet_map[i - 1] != PACKET_REQUESTED) {
			i++;
			continue;
		}
		/* Timed rounds leave the camera's rounds as they would be. */
		if (!counted && !timed) {
			b.retry_rounds++;
			counted = true;
		}
		s = i;
		while (i <= ppb && i - s < room &&
		       b.packet_map[i - 1] == PACKET_REQUESTED)
			i++;
		if (request(g, skb, b.block_id, s, i - 1) != 0)
			continue;
		b.resend_requests += i - s;
		b.requested_packets += i - s;
	}
	if (b.resend_requests == asked)
		return false;
	requests_sent(g, b);
	return true;
}

/*
 * A round of requests ends with requests for the block's leader: the
 * camera answers requests in the order they came, so when the resent
 * leader is back, whatever the round asked for and has not come was lost,
 * and the next round can start at once, while the camera still holds the
 * block.  A lost marker would leave the round to the next leader, which
 * over a link that hands packets over in bursts comes after the block is
 * gone; of three, all are lost once in a thousand rounds at 10 % resend
 * loss.  Leader requests are outside the budget; with no round left there
 * is nothing to mark.
 */
constexpr uint8_t ROUND_MARKERS = 3;

void mark_round_end(GrabParameter &g, struct sk_buff *skb, ImageBuffer &b)
{
	if (b.retry_rounds >= read_setting(g.resend_retries) ||
	    !read_setting(g.resend_enabled) || b.missing_packets == 0 ||
	    b.resend_requests >= g.packet_resend_count)
		return;
	b.retry_stale = static_cast<uint8_t>(b.retry_stale + b.retry_markers);
	b.retry_markers = 0;
	for (uint8_t i = 0; i < ROUND_MARKERS; i++)
		if (request(g, skb, b.block_id, 0, 0) == 0)
			b.retry_markers++;
	b.markers_at_us = b.retry_markers ? stamp() : 0;
}

/* A resent leader of an open block: the end of a round, or a stale marker. */
void end_of_round(GrabParameter &g, struct sk_buff *skb, ImageBuffer &b)
{
	if (b.retry_stale) {
		b.retry_stale--;
		return;
	}
	if (!b.retry_markers)
		return;
	measure_round_trip(g, b);
	/* The round's other markers are still to come. */
	b.retry_stale = static_cast<uint8_t>(b.retry_markers - 1);
	b.retry_markers = 0;
	if (retry_requested(g, skb, b))
		mark_round_end(g, skb, b);
}

/*
 * Asks once for every run of missing packets, within the block's resend
 * budget.  The first entry of a run is marked even when the budget is
 * spent, so that a late first transmission is still told apart.  Only the
 * ids up to last, the block's last data packet, are walked: a block
 * shorter than packets_per_block (a variable-size payload) has no packets
 * past its trailer to ask for.
 */
void trailer_scan(GrabParameter &g, struct sk_buff *skb, ImageBuffer &b,
		  uint32_t last)
{
	const uint32_t budget = g.packet_resend_count;
	bool open = false;
	uint32_t s = 0;
	uint32_t l = 0;

	bool sent = false;

	auto close_run = [&]() {
		open = false;
		if (b.resend_requests >= budget)
			return;
		if (request(g, skb, b.block_id, s, l) != 0)
			return;
		b.requested_packets += l - s + 1;
		b.resend_requests += l - s + 1;
		sent = true;
	};

	for (uint32_t i = 1; i <= last; i++) {
		uint8_t &m = b.packet_map[i - 1];

		if (m == PACKET_MISSING) {
			if (!open) {
				m = PACKET_REQUESTED;
				s = l = i;
				open = true;
			} else if (static_cast<uint64_t>(b.resend_requests) +
					   1 + (l - s) <
				   budget) {
				m = PACKET_REQUESTED;
				l = i;
			}
		} else if (open) {
			close_run();
		}
	}
	if (open)
		close_run();
	if (sent)
		requests_sent(g, b);
}

/* Whether a packet up to id last is missing, not asked for (retries only). */
bool missing_up_to(const GrabParameter &g, const ImageBuffer &b, uint32_t last)
{
	if (!read_setting(g.resend_retries))
		return false;
	for (uint32_t i = 1; i <= last && i <= g.packets_per_block; i++)
		if (b.packet_map[i - 1] == PACKET_MISSING)
			return true;
	return false;
}

/*
 * A later leader has come and the block is still missing packets: with
 * retries, the block will not complete otherwise, so a round asks again
 * for what was requested, and every packet still missing is asked for,
 * whatever the gap test or a late packet decided before.
 */
void later_leader_round(GrabParameter &g, struct sk_buff *skb, ImageBuffer &b)
{
	const uint32_t asked = b.resend_requests;
	uint32_t last = b.last_data_id;

	if (!read_setting(g.resend_retries) || !read_setting(g.resend_enabled))
		return;
	/* Without its trailer a block of variable size has no known end. */
	if (last == NO_TRAILER)
		last = g.variable_size ? 0 : g.packets_per_block;
	retry_requested(g, skb, b);
	if (g.packets_per_block != 0)
		trailer_scan(g, skb, b, last);
	if (b.resend_requests != asked)
		mark_round_end(g, skb, b);
}

/*
 * The open blocks whose requests have waited their time-out are asked
 * again, oldest block first, each with a time-out twice as long.  Sets
 * retry_due_us; returns the microseconds until the next is due, 0 for
 * none.
 */
uint64_t timed_rounds(GrabParameter &g, struct sk_buff *skb, uint64_t now)
{
	uint64_t next = ~0ull;

	ImageBuffer *const roles[] = {g.pending, g.current, g.lookahead};
	g.retry_due_us = 0;
	for (ImageBuffer *b : roles) {
		if (!b || !b->round_at_us)
			continue;
		if (!b->missing_packets) {
			b->round_at_us = 0;
			continue;
		}
		const uint64_t due = b->round_at_us + b->retry_timeout_us;
		if (now < due) {
			next = min_of(next, due - now);
			continue;
		}
		/* Asked again with a longer time-out; nothing left: untimed. */
		const uint32_t was = b->retry_timeout_us;
		b->round_at_us = 0;
		b->retry_timeout_us = min_of(2 * was, RETRY_MAX_US);
		if (retry_requested(g, skb, *b, true)) {
			mark_round_end(g, skb, *b);
			next = min_of(next, static_cast<uint64_t>(b->retry_timeout_us));
		} else {
			b->retry_timeout_us = was;
		}
	}
	if (next == ~0ull)
		return 0;
	g.retry_due_us = now + next;
	return next;
}

uint32_t handle_leader(GrabParameter &g, struct sk_buff *skb, const uint8_t *p,
		       uint64_t len)
{
	const uint64_t h = header_bytes(g);
	const uint8_t *l = p + h;
	ImageBuffer *b;
	uint64_t block_id;
	uint16_t flags;
	uint16_t t;

	if (len < h + LEADER_OTHER_BYTES)
		return CONSUMED;
	t = load_be<uint16_t>(l + 2);
	if (len < h + leader_bytes(t))
		return CONSUMED;
	block_id = get_block_id(p, g.id_mode, nullptr, &flags);
	if (block_id == 0)
		return PASSED;

	/*
	 * A second copy of the leader of an open block (a duplicate on the
	 * wire, or the answer to a leader request crossing the original)
	 * would open the block again: delivered twice, and a lost block
	 * charged.  It brings nothing new.  Only a look-ahead block still
	 * waits for its leader.
	 */
	b = find(g, block_id);
	if (b && b != g.lookahead) {
		if (flags & FLAG_RETRANSMISSION)
			end_of_round(g, skb, *b);
		return CONSUMED;
	}
	/*
	 * With retries, resent leaders mark the ends of rounds; one that
	 * comes after its block was delivered must not open it again.
	 */
	if (!b && (flags & FLAG_RETRANSMISSION) &&
	    read_setting(g.resend_retries))
		return CONSUMED;

	g.block_id = block_id;
	if (g.current)
		make_pending(g, g.current);
	count_device_drops(g, block_id, flags);
	if (g.lookahead) {
		if (g.lookahead->block_id == block_id)
			/* Adopted: payload placed before the leader stays. */
			promote_lookahead(g);
		else if (g.lookahead->block_id != successor(g, block_id))
			make_pending(g, g.lookahead);
	}
	/* The pending block leaves at the next trailer or leader. */
	if (g.pending && g.pending->missing_packets)
		later_leader_round(g, skb, *g.pending);
	if (!g.current && !open_block(g, g.current, block_id)) {
		count_dropped(g, block_id);
		if (g.pending && block_id != successor(g, g.pending->block_id))
			retire(g, g.pending);
		return CONSUMED;
	}
	fill_block_info(g, *g.current, l, t);
	g.last_block_id = block_id;
	return CONSUMED;
}


uint32_t handle_trailer(GrabParameter &g, struct sk_buff *skb, const uint8_t *p,
			uint64_t len)
{
	const uint64_t h = header_bytes(g);
	const uint8_t *tr = p + h;
	const uint32_t ppb = g.packets_per_block;
	ImageBuffer *b;
	uint64_t block_id;
	uint32_t n;
	uint32_t tail;
	uint16_t t;
	bool image;

	if (len < h + TRAILER_OTHER_BYTES)
		return CONSUMED;
	t = load_be<uint16_t>(tr + 2);
	if (len < h + trailer_bytes(t))
		return CONSUMED;
	image = is_image_like(t);
	block_id = get_block_id(p, g.id_mode, &n, nullptr);
	if (block_id == 0)
		return CONSUMED;
	/* The trailer's id follows the block's last data packet. */
	tail = n <= ppb ? ppb - n + 1 : 0;

	b = find(g, block_id);
	if (b && b == g.pending) {
		if (image)
			process_trailer(tr, &g, b);
		retire(g, g.pending);
		return CONSUMED;
	}
	/* A trailer of a later block: the pending block gets nothing more. */
	retire(g, g.pending);
	if (!b)
		return CONSUMED;

	if (tail && b->missing_packets)
		b->missing_packets -= min_of(tail, b->missing_packets);
	b->last_data_id = tail <= ppb ? ppb - tail : 0;
	if (b->missing_packets != 0) {
		/*
		 * Packets surely lost: requests still unanswered, or a packet
		 * missing further back than the threshold lets one slip.
		 * Retries wait for the answers to what is asked for now.  A
		 * block that lacks only its last packets may have them slipped
		 * past its trailer; its retries wait for the next leader, so
		 * that reordering costs no more than the scan's request.
		 */
		const uint32_t slip = read_setting(g.resend_threshold);
		const uint32_t asked = b->resend_requests;
		const bool unanswered =
			b->requested_packets > b->resent_packets;
		const bool lost = b->last_data_id > slip &&
				  missing_up_to(g, *b, b->last_data_id - slip);

		if (!b->resend_suppressed && read_setting(g.resend_enabled) &&
		    ppb != 0)
			trailer_scan(g, skb, *b, b->last_data_id);
		if (unanswered || (lost && b->resend_requests != asked))
			mark_round_end(g, skb, *b);
	}
	if (image)
		process_trailer(tr, &g, b);

	if (b->missing_packets == 0) {
		/* An older current block goes first, whatever its state. */
		retire(g, g.current);
		if (b == g.lookahead)
			retire(g, g.lookahead);
	} else {
		/* Kept open for resent packets: the block goes to pending. */
		make_pending(g, g.current);
		promote_lookahead(g);
	}
	return CONSUMED;
}

/* A gap from the next expected packet e up to n - 1, within the budget. */
void gap_request(GrabParameter &g, struct sk_buff *skb, ImageBuffer &b,
		 uint32_t e, uint32_t n)
{
	const uint32_t budget_total = g.packet_resend_count;
	const uint32_t ppb = g.packets_per_block;
	uint32_t budget;
	uint32_t first;
	uint32_t end;

	if (b.resend_requests >= budget_total)
		return;
	budget = budget_total - b.resend_requests;
	first = min_of(e, ppb);
	end = n - e <= budget ? n : first + budget;
	end = min_of(end, ppb);
	if (request(g, skb, b.block_id, first, end - 1) != 0)
		return;
	b.resend_requests += end - first;
	for (uint32_t id = first; id < end; id++) {
		if (b.packet_map[id - 1] == PACKET_MISSING) {
			b.packet_map[id - 1] = PACKET_REQUESTED;
			b.requested_packets++;
		}
	}
	requests_sent(g, b);
}

/* True when the packet is consumed by the simulated loss window. */
bool loss_check(GrabParameter &g, struct sk_buff *skb, ImageBuffer &b,
		uint32_t n)
{
	const uint32_t first = read_setting(g.test_drop_first);
	const uint32_t t = read_setting(g.resend_threshold);
	const uint32_t e = b.next_packet_id;

	if (first != 0) {
		const uint32_t end = first + read_setting(g.test_drop_count);

		if (n < first || n >= end)
			return false;
		b.resend_requests++;
		b.packet_map[n - 1] = PACKET_REQUESTED;
		b.requested_packets++;
		if (n + 1 == end)
			request(g, skb, b.block_id, first, n);
		b.next_packet_id = n + 1;
		return true;
	}
	if (static_cast<uint64_t>(n) > static_cast<uint64_t>(e) + t)
		gap_request(g, skb, b, e, n);
	else if (static_cast<uint64_t>(e) > static_cast<uint64_t>(n) + t)
		b.resend_suppressed = 1;
	return false;
}

void account_requested(ImageBuffer &b, uint16_t flags)
{
	if (flags & FLAG_RETRANSMISSION) {
		if (b.requested_packets)
			b.resent_packets++;
	} else if (b.requested_packets) {
		/* The first transmission came after all. */
		b.requested_packets--;
		b.late_packets++;
	}
}

/* Where a payload packet's data goes in the block, and where it starts. */
struct Location {
	uint64_t offset;
	uint64_t bytes;
	const uint8_t *data;
};

/*
 * Formats 7 and 8 carry their place in a sub-header, checked here against
 * the payload before any id is read; format 3 is placed by its packet id
 * (place_generic).  False: the packet is consumed, nothing changed.
 */
bool parse_location(const GrabParameter &g, const uint8_t *p, uint64_t len,
		    uint8_t format, Location &loc, uint8_t &gendc_flags)
{
	const uint64_t h = header_bytes(g);
	const uint8_t *s = p + h;
	const uint32_t payload_size = g.payload_size;

	loc = {0, 0, s};
	if (format == FORMAT_MULTIPART) {
		if (len < h + MULTIPART_SUBHEADER)
			return false;
		loc.offset = (static_cast<uint64_t>(load_be<uint16_t>(s + 2))
			      << 32) |
			     load_be<uint32_t>(s + 4);
		loc.bytes = len - h - MULTIPART_SUBHEADER;
		loc.data = s + MULTIPART_SUBHEADER;
		return loc.bytes <= payload_size &&
		       loc.offset <= payload_size - loc.bytes;
	}
	if (format == FORMAT_GENDC) {
		if (len < h + GENDC_SUBHEADER)
			return false;
		loc.offset = load_be<uint64_t>(s + 4);
		if (loc.offset > payload_size)
			return false;
		loc.bytes = load_be<uint32_t>(s);
		loc.data = s + GENDC_SUBHEADER;
		gendc_flags = s[12];
		return h + GENDC_SUBHEADER + loc.bytes <= len &&
		       loc.offset + loc.bytes <= payload_size;
	}
	loc.bytes = len - h;
	return true;
}

/* Format 3: the packet id's slot, up to the end of the payload. */
void place_generic(const GrabParameter &g, const ImageBuffer &b, uint32_t n,
		   Location &loc)
{
	const uint32_t slot =
		n == g.packets_per_block ? b.last_packet_size : b.packet_size;
	const uint32_t payload_size = g.payload_size;

	loc.offset = g.packet_offsets[n - 1];
	loc.bytes = min_of(loc.bytes, static_cast<uint64_t>(slot));
	loc.bytes = loc.offset < payload_size
			    ? min_of(loc.bytes, payload_size - loc.offset)
			    : 0;
}

void copy_payload(ImageBuffer &b, const Location &loc)
{
	if (loc.bytes)
		OsMemCopy(b.payload + loc.offset, loc.data,
			  static_cast<uint32_t>(loc.bytes));
	b.bytes_received += static_cast<uint32_t>(loc.bytes);
	/* Only what was copied: an empty slot past the payload ends nothing. */
	if (loc.bytes && loc.offset + loc.bytes > b.max_offset)
		b.max_offset = static_cast<uint32_t>(loc.offset + loc.bytes);
}

/*
 * Payload of a block no role holds.  The successor of the latest leader's
 * block opens a look-ahead block; so does the block after the look-ahead
 * block, whose own leader is then not coming now, so that the look-ahead
 * block moves up first.  None: the block is counted as dropped.
 */
ImageBuffer *open_for_payload(GrabParameter &g, struct sk_buff *skb,
			      uint64_t block_id, uint32_t n, uint16_t flags)
{
	ImageBuffer *b;

	if (block_id == successor(g, g.block_id) &&
	    !(flags & FLAG_RETRANSMISSION)) {
		if (g.lookahead)
			return nullptr;
	} else if (g.lookahead &&
		   block_id == successor(g, g.lookahead->block_id)) {
		make_pending(g, g.current);
		promote_lookahead(g);
	} else {
		return nullptr;
	}
	b = open_block(g, g.lookahead, block_id);
	if (!b)
		return nullptr;
	/* Packets before this one are left to the trailer scan. */
	b->next_packet_id = n;
	if (read_setting(g.resend_enabled))
		request(g, skb, block_id, 0, 0);
	return b;
}

uint32_t handle_payload(GrabParameter &g, struct sk_buff *skb, const uint8_t *p,
			uint64_t len, uint8_t format)
{
	Location loc;
	ImageBuffer *b;
	uint64_t block_id;
	uint32_t n;
	uint16_t flags;
	uint8_t gendc_flags = 0;
	uint8_t state;
	uint8_t resend_enabled;

	if (!parse_location(g, p, len, format, loc, gendc_flags))
		return CONSUMED;
	if (format == FORMAT_GENDC)
		g.variable_size =
			(gendc_flags >= 0x40 && (gendc_flags & 0x10)) ? 1 : 0;
	block_id = read_ids(p, g.id_mode, &n, &flags);
	if (n == 0 || block_id == 0)
		return PASSED;
	if (n > g.packets_per_block) {
		if (!g.variable_size || g.packets_per_block == 0)
			return CONSUMED;
		/* Keeps the map and the offset table inside their ends. */
		n = g.packets_per_block;
	}

	b = find(g, block_id);
	if (!b)
		b = open_for_payload(g, skb, block_id, n, flags);
	if (!b) {
		count_dropped(g, block_id);
		return CONSUMED;
	}

	resend_enabled = read_setting(g.resend_enabled);
	if (resend_enabled && b->packet_map[n - 1] == PACKET_MISSING &&
	    loss_check(g, skb, *b, n))
		return CONSUMED;
	state = b->packet_map[n - 1];
	if (state == PACKET_RECEIVED)
		return CONSUMED;
	if (state == PACKET_MISSING)
		b->next_packet_id = n + 1;
	if (b->missing_packets > 0)
		b->missing_packets--;
	if (resend_enabled && state == PACKET_REQUESTED)
		account_requested(*b, flags);
	b->packet_map[n - 1] = PACKET_RECEIVED;

	if (format == FORMAT_GENERIC)
		place_generic(g, *b, n, loc);
	copy_payload(*b, loc);

	if (b == g.pending && b->missing_packets == 0)
		retire(g, g.pending);
	g.last_block_id = block_id;
	return CONSUMED;
}

/*
 * Finishes a delivered block for its reader: the trailer's height where it
 * replaces the leader's, and the shape of the copy to user space.  Padded
 * lines are copied one by one without their padding (the leader's height;
 * a negative one as a signed number copies nothing); a block that is not
 * an image is its size_y bytes; an image whose trailer confirmed its
 * height is the whole payload; otherwise size_x x size_y pixels, where a
 * trailer height other than 0 (which says nothing) replaces size_y.  An
 * invalid block is not copied, and keeps its height.
 */
void settle_copy_shape(const GrabParameter &g, ImageBuffer &b)
{
	const uint64_t line = static_cast<uint64_t>(b.size_x) *
			      bytes_per_pixel(b.pixel_format);
	uint64_t bytes;

	b.copy_line = 0;
	b.copy_stride = 0;
	b.copy_lines = 0;
	b.copy_bytes = 0;
	if (b.padding_x) {
		b.copy_line = line;
		b.copy_stride = line + b.padding_x;
		if (line && static_cast<int32_t>(b.size_y) > 0)
			b.copy_lines = b.size_y;
		return;
	}
	if (b.size_x == NOT_AN_IMAGE) {
		b.copy_bytes = b.size_y;
		return;
	}
	/*
	 * An extended-chunk trailer carries its height at offset 8, which
	 * process_trailer has already stored; the field that trailer_size_y
	 * was read from holds the chunk length there, no height.
	 */
	if (b.trailer_size_y == b.size_y ||
	    b.payload_type == PT_EXTENDED_CHUNK) {
		b.copy_bytes = g.payload_size;
		return;
	}
	if (b.status != IMAGE_INVALID && b.trailer_size_y != NOT_AN_IMAGE &&
	    b.trailer_size_y != 0)
		b.size_y = b.trailer_size_y;
	bytes = line;
	if (b.size_y && bytes > ~0ull / b.size_y)
		bytes = ~0ull;
	else
		bytes *= b.size_y;
	b.copy_bytes = bytes;
}
} // namespace

/* Grab setup. */

void gev_setup_parameters(GrabParameter *g, const GrabCommand *cmd)
{
	if (!g || !cmd)
		return;
	g->width = cmd->width;
	g->height = cmd->height;
	g->pixel_format = cmd->pixel_format;
	g->payload_size = cmd->payload_size;
	store_shared(g->resend_enabled, cmd->resend_enabled);
	g->packet_size = cmd->packet_size;
	g->packet_resend_count = cmd->packet_resend_count;
	g->trailer_extra = cmd->trailer_extra;
	g->auto_geometry =
		cmd->width == 0 && cmd->height == 0 && cmd->pixel_format == 0;
	g->packets_per_block = ceil_div(cmd->payload_size, cmd->packet_size) +
			       cmd->extra_packets;
}

void gev_init_grab_counters(GrabParameter *g)
{
	if (!g)
		return;
	store_shared(g->lost_blocks, 0u);
	store_shared(g->lost_packets, 0u);
	store_shared(g->block_count, 0u);
	store_shared(g->device_dropped_blocks, 0u);
	g->dropped_block_id = 0;
	store_shared(g->dropped_blocks, 0u);
	g->no_buffer_block_id = 0;
	store_shared(g->no_buffer_blocks, 0u);
	g->device_drop_base = 1;
}

void gev_init_grab_parameters(GrabParameter *g)
{
	if (!g)
		return;
	g->block_id = 0;
	g->last_block_id = 0;
	g->current = nullptr;
	g->pending = nullptr;
	g->lookahead = nullptr;
	/* The id mode is learned again from the grab's first packet. */
	g->id_mode = BLOCK_ID_UNKNOWN;
	g->header_size = GVSP_HEADER_SIZE_16;
	g->block_id_mask = MASK_16;
	g->expected_block_id = 0;
	g->charged_lost = 0;
	g->variable_size = 0;
	g->resend_rtt_us = 0;
	g->in_retry_timer = 0;
	g->retry_due_us = 0;
	if (g->resend)
		g->resend->req_id = 1;
}

uint32_t gev_init_extra_buffers(GrabParameter *g)
{
	uint32_t offset = 0;

	if (!g)
		return 1;
	/* In 64 bits: a huge packet count must not wrap to a small table. */
	g->packet_offsets = static_cast<uint32_t *>(
		OsMalloc(static_cast<uint64_t>(g->packets_per_block) *
			 sizeof(uint32_t)));
	if (!g->packet_offsets)
		return 1;
	for (uint32_t i = 0; i < g->packets_per_block; i++) {
		g->packet_offsets[i] = offset;
		offset += g->packet_size;
	}
	return 0;
}

void gev_close_extra_buffers(GrabParameter *g)
{
	if (!g)
		return;
	OsFree(g->packet_offsets);
	g->packet_offsets = nullptr;
}

uint32_t gev_decodeBytesPerPixel(uint32_t pixel_format)
{
	return bytes_per_pixel(pixel_format);
}

/* Packet path. */

uint64_t get_block_id(const uint8_t *h, uint8_t id_mode, uint32_t *packet_id,
		      uint16_t *flags)
{
	return read_ids(h, id_mode, packet_id, flags);
}

void process_trailer(const uint8_t *trailer, GrabParameter *g, ImageBuffer *b)
{
	const uint32_t ppb = g ? g->packets_per_block : 0;
	uint16_t t;

	if (!trailer || !g || !b)
		return;
	b->trailer_size_y = load_be<uint32_t>(trailer + 4);
	if (b->trailer_size_y != b->size_y) {
		/* A shorter block does not need the packets past its end. */
		uint32_t e = b->size_x * b->trailer_size_y *
			     bytes_per_pixel(b->pixel_format);
		uint32_t k;

		if (e == 0)
			e = g->payload_size;
		k = ceil_div(e, g->packet_size);
		if (k <= ppb && b->missing_packets >= ppb - k)
			b->missing_packets -= ppb - k;
	}
	t = load_be<uint16_t>(trailer + 2);
	if (t == PT_IMAGE_CHUNK) {
		b->chunk_length = load_be<uint32_t>(trailer + 8);
		b->chunk_layout_id = load_be<uint32_t>(trailer + 12);
	} else if (t == PT_EXTENDED_CHUNK) {
		b->size_y = load_be<uint32_t>(trailer + 8);
		b->chunk_length = load_be<uint32_t>(trailer + 4);
		b->chunk_layout_id = load_be<uint32_t>(trailer + 12);
	}
}

/*
 * A packet too short for the fields it must be read for is consumed and
 * changes nothing: it matched a running camera's stream, and the network
 * stack has no use for it.
 */
uint32_t gev_process(GrabParameter *g, struct sk_buff *skb, const uint8_t *p,
		     uint64_t len)
{
	OsAssertSlotLocked(g ? g->queue : nullptr);
	uint16_t status;
	uint8_t format;

	if (!g || !p)
		return PASSED;
	if (len < GVSP_HEADER_SIZE_16)
		return CONSUMED;
	status = load_be<uint16_t>(p);
	if ((status & STATUS_ERROR) && status != STATUS_DATA_OVERRUN)
		return PASSED;
	format = p[4] & BYTE4_FORMAT;
	if (format == FORMAT_NONE)
		return CONSUMED;

	if (g->id_mode == BLOCK_ID_UNKNOWN) {
		bool extended = p[4] & BYTE4_EXTENDED_ID;

		if (len <
		    (extended ? GVSP_HEADER_SIZE_64 : GVSP_HEADER_SIZE_16))
			return CONSUMED;
		g->id_mode = extended ? BLOCK_ID_64 : BLOCK_ID_16;
		g->header_size =
			extended ? GVSP_HEADER_SIZE_64 : GVSP_HEADER_SIZE_16;
		g->block_id_mask = extended ? MASK_64 : MASK_16;
	} else if (len < header_bytes(*g)) {
		return CONSUMED;
	}

	/*
	 * A packet that comes after a timed round is due starts it at once,
	 * without waiting for the timer's tick.
	 */
	if (g->retry_due_us && skb && retries_on(*g)) {
		const uint64_t now = OsGetMonotonicUs();

		if (now >= g->retry_due_us)
			timed_rounds(*g, skb, now);
	}

	switch (format) {
	case FORMAT_LEADER:
		return handle_leader(*g, skb, p, len);
	case FORMAT_TRAILER:
		return handle_trailer(*g, skb, p, len);
	case FORMAT_GENERIC:
	case FORMAT_MULTIPART:
	case FORMAT_GENDC:
		return handle_payload(*g, skb, p, len, format);
	default:
		return CONSUMED;
	}
}

void gev_retry_expired(GrabParameter *g)
{
	OsAssertSlotLocked(g ? g->queue : nullptr);
	uint64_t next;

	if (!g || !retries_on(*g))
		return;
	g->in_retry_timer = 1;
	next = timed_rounds(*g, nullptr, OsGetMonotonicUs());
	g->in_retry_timer = 0;
	if (next)
		OsRetryAfter(g->queue, static_cast<uint32_t>(next));
}

/* Block completion. */

void set_image(GrabParameter *g, ImageBuffer *b)
{
	OsAssertSlotLocked(g ? g->queue : nullptr);
	uint32_t gap = 0;
	bool charged = false;

	if (!g || !b)
		return;
	if (b->missing_packets != 0) {
		store_shared(g->lost_packets,
			     g->lost_packets + b->missing_packets);
		if (b->status != IMAGE_INVALID)
			b->status = IMAGE_INCOMPLETE;
	} else if (b->status != IMAGE_INVALID) {
		b->status = IMAGE_OK;
	}
	/* Blocks behind the expected id that were charged are counted. */
	if (g->expected_block_id != 0 && b->block_id != g->expected_block_id &&
	    !(charged = take_back_charged(*g, b->block_id)))
		gap = block_distance(*g, g->expected_block_id, b->block_id);
	if (!charged) {
		store_shared(g->block_count, g->block_count + 1 + gap);
		if (gap) {
			store_shared(g->lost_blocks, g->lost_blocks + gap);
			store_shared(g->lost_packets,
				     g->lost_packets + g->packets_per_block * gap);
		}
		remember_charged(*g, b->block_id);
	}
	b->lost_blocks_before = gap;
	settle_copy_shape(*g, *b);
	/* A reader may take the buffer from here on: no more writes to it. */
	deque_push_back(g->queue ? &g->queue->ready_queue : nullptr, b);
	set_fps(g);
	/* A block taken back leaves the expected id where it is. */
	if (!charged)
		gev_complete_block(g, b->block_id);
}

void gev_complete_block(GrabParameter *g, uint64_t block_id)
{
	OsAssertSlotLocked(g ? g->queue : nullptr);
	uint64_t next;

	if (!g)
		return;
	if (g->id_mode == BLOCK_ID_64 && g->block_id > g->expected_block_id)
		g->device_drop_base = g->expected_block_id;
	next = (block_id + 1) & g->block_id_mask;
	g->expected_block_id = next ? next : 1;
}

void gev_set_resend_packet_header(uint8_t *cmd, ResendPacketParameter *r,
				  uint64_t block_id, uint32_t first_packet_id,
				  uint32_t last_packet_id, uint8_t id_mode)
{
	if (!cmd || !r)
		return;
	r->stream_channel = 0;
	r->block_id = block_id;
	r->first_packet_id = first_packet_id;
	r->last_packet_id = last_packet_id;

	cmd[0] = GVCP_KEY;
	cmd[1] = 0;
	store_be<uint16_t>(cmd + 2, GVCP_PACKETRESEND_CMD);
	store_be<uint16_t>(cmd + 6, r->req_id);
	store_be<uint16_t>(cmd + 8, r->stream_channel);
	store_be<uint32_t>(cmd + 12, r->first_packet_id);
	store_be<uint32_t>(cmd + 16, r->last_packet_id);
	if (id_mode == BLOCK_ID_16) {
		store_be<uint16_t>(cmd + 10, static_cast<uint16_t>(block_id));
		store_be<uint16_t>(cmd + 4, GVCP_RESEND_LENGTH_16);
	} else {
		cmd[1] = GVCP_FLAG_EXTENDED_ID;
		store_be<uint16_t>(cmd + 10, 0);
		store_be<uint64_t>(cmd + 20, block_id);
		store_be<uint16_t>(cmd + 4, GVCP_RESEND_LENGTH_64);
	}
	/* The request id never becomes 0. */
	r->req_id =
		r->req_id == 0xFFFF ? 1 : static_cast<uint16_t>(r->req_id + 1);
}
