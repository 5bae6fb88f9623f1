/* SPDX-License-Identifier: GPL-2.0 */
/*
 * GVSP stream engine: per-slot grab state, image buffers, resend records,
 * grab setup and per-packet processing.  Neutral header.
 */
#ifndef QEL_GEV_H
#define QEL_GEV_H

#include "qel_types.h"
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

typedef struct ImageBuffer {
	struct ImageBuffer *link; /* next element in an ImageDeque */
	uint8_t *payload; /* payload_size bytes */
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
	uint16_t pool_index;
	uint8_t *packet_map; /* packets_per_block bytes */
	uint32_t resend_requests;
	uint8_t resend_suppressed;
	uint32_t trailer_size_y;
	uint32_t packet_size;
	uint32_t last_packet_size;
	uint32_t next_packet_id;
} ImageBuffer;

typedef struct ResendPacketParameter {
	uint16_t src_port;
	uint16_t dst_port;
	uint16_t stream_channel;
	uint64_t block_id;
	uint32_t first_packet_id;
	uint32_t last_packet_id;
	uint16_t req_id;
} ResendPacketParameter;

typedef struct GrabParameter {
	uint32_t payload_size;
	uint32_t width;
	uint32_t height;
	uint32_t pixel_format;
	uint32_t *packet_offsets;
	uint64_t block_id;
	uint64_t last_block_id;
	uint32_t packets_per_block;
	uint8_t resend_enabled;
	uint32_t packet_resend_count;
	uint16_t packet_size;
	ImageBuffer *buffers;
	ImageBuffer *current;
	ImageBuffer *pending;
	ImageBuffer *lookahead;
	uint32_t lost_blocks;
	uint32_t lost_packets;
	uint32_t block_count;
	uint8_t id_mode;
	int32_t header_size;
	uint64_t block_id_mask;
	uint64_t expected_block_id;
	uint8_t auto_geometry;
	uint16_t buffer_count;
	uint8_t resend_threshold;
	uint16_t test_drop_first;
	uint8_t variable_size;
	uint16_t test_drop_count;
	uint32_t device_dropped_blocks;
	uint64_t device_drop_base;
	uint8_t trailer_extra;
	uint32_t aux_value;
	struct QueueParameter *queue;
	ResendPacketParameter *resend;
	struct TimeStats *time_stats;
	uint64_t dropped_block_id;
	uint32_t dropped_blocks;
	/*
	 * Buffers in the pool that exists now: buffer_count may be changed by
	 * a command while a pool exists, and the pool must be released with
	 * the count it was built with.
	 */
	uint16_t pool_buffer_count;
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
