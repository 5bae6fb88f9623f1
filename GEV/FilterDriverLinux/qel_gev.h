/* SPDX-License-Identifier: GPL-2.0 */
/*
 * GVSP stream engine: per-slot grab state, image buffers, resend records,
 * grab setup and per-packet processing.  Neutral header.
 */
#ifndef QEL_GEV_H
#define QEL_GEV_H

#include "qel_types.h"
#include "qel_os.h"
#include "zqgev_ioctl.h"

/* Packet map entries, one byte per data packet (entry i = packet id i + 1). */
#define PACKET_MISSING 0
#define PACKET_RECEIVED 1
#define PACKET_REQUESTED 2

/* Block id modes, learned from the first packet of a grab. */
#define BLOCK_ID_UNKNOWN 0
#define BLOCK_ID_16 1
#define BLOCK_ID_64 2

#define GVSP_HEADER_SIZE_16 8
#define GVSP_HEADER_SIZE_64 20
#define GVCP_PORT 3956
#define DEFAULT_BUFFER_COUNT 4

/* Size of the block-information span that user space sees. */
#define IMAGE_SPAN_SIZE 104

QEL_EXTERN_C_BEGIN

struct QueueParameter;
struct TimeStats;
struct sk_buff;
struct OsResendQueue;

/*
 * An ImageBuffer belongs to one owner at a time, and its owner's lock
 * guards every field but link: the engine (the slot's queue lock) from
 * get_clean_buffer until set_image, then the reader (read_mutex) from
 * deque_pop_front until deque_push_back, else the deque it is on.
 */
typedef struct ImageBuffer {
	struct ImageBuffer *link; /* the ImageDeque's lock, while on one */
	uint8_t *payload; /* pool build and release, under read_mutex */
	/* block-information span: block_id .. reserved2, IMAGE_SPAN_SIZE bytes */
	uint64_t block_id;
	uint64_t timestamp;
	uint32_t pixel_format;
	uint32_t size_x;
	uint32_t size_y;
	uint32_t offset_x;
	uint32_t offset_y;
	uint16_t padding_x;
	uint16_t padding_y;
	uint32_t missing_packets;
	uint32_t lost_blocks_before;
	uint16_t payload_type;
	uint16_t reserved0;
	uint32_t chunk_length;
	uint32_t chunk_layout_id;
	uint32_t requested_packets;
	uint32_t resent_packets;
	uint32_t bytes_received;
	uint32_t late_packets;
	uint32_t reserved1;
	uint64_t device_dropped_snapshot;
	uint64_t dropped_blocks_snapshot;
	uint32_t max_offset;
	uint32_t reserved2;
	/* end of the span */
	uint16_t status;
	uint16_t pool_index; /* pool build, then constant */
	uint8_t *packet_map; /* packets_per_block bytes; pool build and release */
	uint32_t resend_requests;
	uint8_t resend_suppressed;
	uint32_t trailer_size_y;
	uint32_t packet_size; /* pool build, then constant */
	uint32_t last_packet_size; /* pool build, then constant */
	uint32_t next_packet_id;
	uint8_t retry_rounds; /* requests asked again, at most resend_retries */
	/*
	 * Leader requests that end the block's latest round of requests
	 * (retry_markers) and those of rounds before it still to come back
	 * (retry_stale); last_data_id: the block's last data packet, from its
	 * trailer (all ones until then).
	 */
	uint8_t retry_markers;
	uint8_t retry_stale;
	uint32_t last_data_id;
	/*
	 * Timed retries: when the block's latest requests went out (0: none
	 * outstanding), how long they may take before they are asked again
	 * (doubled at each timed round), and when the markers of its latest
	 * round went out (their answer measures the round trip).
	 */
	uint64_t round_at_us;
	uint64_t markers_at_us;
	uint32_t retry_timeout_us;
	/*
	 * How read() copies the block, settled when it is delivered: with
	 * copy_stride 0 one piece of copy_bytes bytes from the start of
	 * payload, else copy_lines lines of copy_line bytes, copy_stride
	 * bytes apart in payload and packed in the caller's buffer.  The
	 * reader bounds either by its count and by payload_size.
	 */
	uint64_t copy_bytes;
	uint64_t copy_line;
	uint64_t copy_stride;
	uint32_t copy_lines;
} ImageBuffer;

/* Zeroed at load and by every stop, with the slot's packet path idle. */
typedef struct ResendPacketParameter {
	uint16_t src_port; /* start, under the queue lock */
	uint16_t dst_port; /* start, under the queue lock */
	uint16_t stream_channel; /* engine (the queue lock), from here on */
	uint64_t block_id;
	uint32_t first_packet_id;
	uint32_t last_packet_id;
	uint16_t req_id;
	struct OsResendQueue *tx; /* start: the slot's queue of built frames */
	OsResendTemplate last_trigger; /* engine: the latest request's trigger */
} ResendPacketParameter;

/*
 * Guards: "start" fields are written by the start command under
 * read_mutex before the slot runs, and only read while it runs; "engine"
 * fields belong to the packet path under the slot's queue lock (start sets
 * them under the same lock); "setting" fields are stored by commands
 * without a lock and read with one relaxed load per use; "counter" fields
 * are written under the queue lock with whole stores and read by the
 * statistics command without one; "load" links are set at load and never
 * change.
 */
typedef struct GrabParameter {
	uint32_t payload_size; /* start */
	uint32_t width; /* start */
	uint32_t height; /* start */
	uint32_t pixel_format; /* start */
	uint32_t *packet_offsets; /* start; freed by stop under read_mutex */
	uint64_t block_id; /* engine */
	uint64_t last_block_id; /* engine */
	uint32_t packets_per_block; /* start */
	uint8_t resend_enabled; /* setting (also set by start) */
	uint32_t packet_resend_count; /* start */
	uint16_t packet_size; /* start */
	ImageBuffer *buffers; /* start; freed by stop under read_mutex */
	ImageBuffer *current; /* engine: written only by the role transitions */
	ImageBuffer *pending; /* engine: written only by the role transitions */
	ImageBuffer *lookahead; /* engine: written only by the role transitions */
	uint32_t lost_blocks; /* counter */
	uint32_t lost_packets; /* counter */
	uint32_t block_count; /* counter */
	uint8_t id_mode; /* engine */
	int32_t header_size; /* engine */
	uint64_t block_id_mask; /* engine */
	uint64_t expected_block_id; /* engine */
	/*
	 * Engine: ids just below expected_block_id that were charged as
	 * wholly lost and have not come since (bit i: expected - 1 - i).
	 */
	uint64_t charged_lost;
	uint8_t auto_geometry; /* start */
	uint16_t buffer_count; /* setting */
	uint8_t resend_threshold; /* setting */
	uint16_t test_drop_first; /* setting */
	uint8_t variable_size; /* engine */
	uint16_t test_drop_count; /* setting */
	uint32_t device_dropped_blocks; /* counter */
	uint64_t device_drop_base; /* engine */
	uint8_t trailer_extra; /* start */
	uint32_t aux_value; /* setting, read by nobody */
	struct QueueParameter *queue; /* load */
	ResendPacketParameter *resend; /* load; its fields: engine */
	struct TimeStats *time_stats; /* load */
	uint64_t dropped_block_id; /* engine */
	uint32_t dropped_blocks; /* counter */
	/*
	 * Blocks that found no clean buffer (every buffer with the engine, on
	 * the ready queue or with a reader), each once, taken back when the
	 * block gets a buffer after all; the statistics command reports it.
	 * dropped_blocks also counts late packets of blocks already gone.
	 */
	uint64_t no_buffer_block_id; /* engine */
	uint32_t no_buffer_blocks; /* counter */
	/*
	 * Buffers in the pool that exists now: buffer_count may be changed by
	 * a command while a pool exists, and the pool must be released with
	 * the count it was built with.  Start and stop, under read_mutex.
	 */
	uint16_t pool_buffer_count;
	/*
	 * Setting: how many more times the packets of a block that were
	 * requested and did not come are asked for.  0 at load and again at
	 * every stop, so that a start sees 0 unless it is set for that grab.
	 */
	uint8_t resend_retries;
	/*
	 * Start: when set before the pool is built, the payloads lie in this
	 * one area, buffer i at i * payload_stride, so that it can be mapped
	 * into user space; the area belongs to the device front end, and the
	 * pool neither allocates nor frees the payloads then.
	 */
	uint8_t *payload_area;
	uint64_t payload_stride;
	/*
	 * Engine: the smoothed time from a round's leader requests to the
	 * first resent leader (0: none measured yet); and 1 while the retry
	 * timer's function runs, whose requests have no packet to answer.
	 */
	uint32_t resend_rtt_us;
	uint8_t in_retry_timer;
	/* Engine: when the earliest timed round is due (0: none). */
	uint64_t retry_due_us;
} GrabParameter;

/* Grab setup. */
void gev_setup_parameters(GrabParameter *g, const GrabCommand *cmd);
void gev_init_grab_counters(GrabParameter *g);
void gev_init_grab_parameters(GrabParameter *g);
uint32_t gev_init_extra_buffers(GrabParameter *g);
void gev_close_extra_buffers(GrabParameter *g);
uint32_t gev_decodeBytesPerPixel(uint32_t pixel_format);

/* Packet path: 0 = consumed, 1 = not consumed. */
uint32_t gev_process(GrabParameter *g, struct sk_buff *skb, const uint8_t *p,
		     uint64_t len);
uint64_t get_block_id(const uint8_t *h, uint8_t id_mode, uint32_t *packet_id,
		      uint16_t *flags);
void process_trailer(const uint8_t *trailer, GrabParameter *g, ImageBuffer *b);

/*
 * The retry timer is due: the open blocks whose requests have waited their
 * time-out are asked again for them (a packet of the slot that comes
 * after that time does the same).  Slot's queue lock held.
 */
void gev_retry_expired(GrabParameter *g);

/* Block completion. */
void set_image(GrabParameter *g, ImageBuffer *b);
void gev_complete_block(GrabParameter *g, uint64_t block_id);

/* Fills the 20- or 28-byte GVCP PACKETRESEND_CMD and advances req_id. */
void gev_set_resend_packet_header(uint8_t *cmd, ResendPacketParameter *r,
				  uint64_t block_id, uint32_t first_packet_id,
				  uint32_t last_packet_id, uint8_t id_mode);

QEL_EXTERN_C_END

/* The span is handed to user space byte for byte as a GevBlockInfo. */
#define QEL_SPAN_AT(field)                                                    \
	QEL_STATIC_ASSERT(offsetof(ImageBuffer, field) -                      \
					  offsetof(ImageBuffer, block_id) ==  \
				  offsetof(GevBlockInfo, field),              \
			  "span field " #field)
QEL_SPAN_AT(block_id);
QEL_SPAN_AT(timestamp);
QEL_SPAN_AT(pixel_format);
QEL_SPAN_AT(size_x);
QEL_SPAN_AT(size_y);
QEL_SPAN_AT(offset_x);
QEL_SPAN_AT(offset_y);
QEL_SPAN_AT(padding_x);
QEL_SPAN_AT(padding_y);
QEL_SPAN_AT(missing_packets);
QEL_SPAN_AT(lost_blocks_before);
QEL_SPAN_AT(payload_type);
QEL_SPAN_AT(reserved0);
QEL_SPAN_AT(chunk_length);
QEL_SPAN_AT(chunk_layout_id);
QEL_SPAN_AT(requested_packets);
QEL_SPAN_AT(resent_packets);
QEL_SPAN_AT(bytes_received);
QEL_SPAN_AT(late_packets);
QEL_SPAN_AT(reserved1);
QEL_SPAN_AT(device_dropped_snapshot);
QEL_SPAN_AT(dropped_blocks_snapshot);
QEL_SPAN_AT(max_offset);
QEL_SPAN_AT(reserved2);
QEL_STATIC_ASSERT(offsetof(ImageBuffer, status) -
				  offsetof(ImageBuffer, block_id) ==
			  IMAGE_SPAN_SIZE,
		  "span size");
QEL_STATIC_ASSERT(offsetof(ImageBuffer, link) == 0,
		  "the deque link is the first field");
QEL_STATIC_ASSERT(offsetof(ImageBuffer, block_id) == 16, "span offset");

#endif /* QEL_GEV_H */
