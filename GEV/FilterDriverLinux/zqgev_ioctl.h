/* SPDX-License-Identifier: GPL-2.0 */
/*
 * zqgevmodule user interface: command codes and the records that cross
 * between user space and the module.  Clients include this header alone.
 *
 * Byte order: numbers are in the machine's own order, except cam_ip and
 * host_ip, which hold the four address bytes in network order (first octet
 * at the lowest address), exactly as they stand in a packet header.
 */
#ifndef ZQGEV_IOCTL_H
#define ZQGEV_IOCTL_H

#include "qel_types.h"

#define ZQGEV_DEVICE_NAME "zqgevmodule"
#define ZQGEV_MAJOR 120
#define GEV_MAX_CAMERAS 50

/* Interface version: bits 0-7 = 26, bits 8-11 = 0, bits 12-15 = 7. */
#define GEV_VERSION 0x701A

/* _IOWR('k', n, 4 bytes) whatever the record's real size. */
#define GEV_IOC_START_GRAB 0xC0046B01u
#define GEV_IOC_STOP_GRAB 0xC0046B02u
#define GEV_IOC_SET_RESEND 0xC0046B03u
#define GEV_IOC_GET_VERSION 0xC0046B04u
#define GEV_IOC_GET_IMAGE_INFO 0xC0046B05u
#define GEV_IOC_GET_STATISTICS 0xC0046B06u
#define GEV_IOC_SET_BUFFER_COUNT 0xC0046B07u
#define GEV_IOC_SET_RESEND_THRESHOLD 0xC0046B08u
#define GEV_IOC_SET_TEST_DROP 0xC0046B09u
#define GEV_IOC_SET_AUX_VALUE 0xC0046B0Au
/* Retry rounds per block for requested packets that did not come. */
#define GEV_IOC_SET_RESEND_RETRIES 0xC0046B0Bu

/*
 * Blocks lent in place (docs/lending.md): the slot's pool is mapped
 * read-only with mmap on the node, and a finished block is borrowed and
 * given back instead of copied out by read().
 */
#define GEV_IOC_BORROW_BLOCK 0xC0046B0Cu
#define GEV_IOC_GIVE_BACK_BLOCK 0xC0046B0Du
/* The two in one call: a block given back, then the next one borrowed. */
#define GEV_IOC_GIVE_BACK_AND_BORROW 0xC0046B0Eu
/* GevBorrowBlock.timeout_ms: wait as read() does, the grab's read time-out. */
#define GEV_BORROW_READ_TIMEOUT 0xFFFFFFFFu
/*
 * The mmap offset of a pool names its slot and its grab: the slot in bits
 * 56 and up, the grab's number in bits 24 to 55, the low bits 0.
 */
#define GEV_MAP_SLOT_SHIFT 56
#define GEV_MAP_GRAB_SHIFT 24

/* Block outcome, as in GevBlockInfo and the result of read(). */
#define IMAGE_OK 0
/* The outcomes are not consecutive: 1 has no name here, so compare with the names instead of
   testing a range. */
#define IMAGE_INCOMPLETE 2
#define IMAGE_INVALID 3

QEL_EXTERN_C_BEGIN

/* Start and stop record, 48 bytes. */
typedef struct GrabCommand {
	uint32_t width;
	uint32_t height;
	uint32_t cam_ip; /* network order */
	uint16_t cam_port; /* stream UDP destination port on the host */
	uint16_t control_port; /* UDP source port of resend requests */
	uint32_t pixel_format;
	uint32_t host_ip; /* network order; host address or multicast group */
	uint32_t payload_size;
	uint16_t packet_size;
	uint8_t resend_enabled;
	uint8_t reserved0;
	uint32_t packet_resend_count;
	/* Here cam_nr stands at offset 36, while the other records that have one keep it at offset 0.
	   Code shared between commands cannot take the camera number from the first byte. */
	uint8_t cam_nr;
	uint8_t reserved1[3];
	uint32_t read_timeout_ms;
	uint8_t trailer_extra;
	uint8_t reserved2;
	/* The simulator's StreamConfig uses this name for the data packets to add to ceil(payload_size
	   / packet_size) so that the largest block fits. For example, 307200 bytes at 1400 per packet
	   fill 219 packets and leave 600 bytes, which makes 220 before the extra ones. */
	uint16_t extra_packets;
} GrabCommand;

/* Block information of one block, 104 bytes, host order. */
typedef struct GevBlockInfo {
	uint64_t block_id;
	uint64_t timestamp;
	uint32_t pixel_format;
	uint32_t size_x; /* 0xFFFFFFFF: not an image */
	uint32_t size_y; /* lines, or data size in bytes for non-images */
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
	/* Moves the next field from offset 76 to 80. With each 64-bit field on a multiple of 8, the
	   layout is the same for 32-bit x86 clients, where uint64_t in a struct is aligned to 4 bytes
	   only. */
	uint32_t reserved1;
	uint64_t device_dropped_snapshot;
	uint64_t dropped_blocks_snapshot;
	uint32_t max_offset;
	uint32_t reserved2;
} GevBlockInfo;

/* The seven reserved bytes put info at offset 8, which keeps its 64-bit fields aligned: 1 + 7 +
   104 = 112 bytes. */
typedef struct GevImageInfo {
	uint8_t cam_nr;
	uint8_t reserved[7];
	GevBlockInfo info;
} GevImageInfo;

typedef struct GrabStatistics {
	uint8_t cam_nr;
	uint8_t reserved0[3];
	uint32_t block_count;
	uint32_t lost_blocks;
	uint32_t lost_packets;
	uint32_t frame_count;
	uint32_t reserved1;
	uint64_t frame_time_ms;
	uint32_t device_dropped_blocks;
	/*
	 * Blocks that found no free buffer (every buffer of the pool with the
	 * engine, waiting on the ready queue or with a reader), each once;
	 * counted as they come, and again in lost_blocks once a later block
	 * is delivered.
	 */
	uint32_t no_buffer_blocks;
} GrabStatistics;

/* Only two bytes long, less than the 4 in its command code: a copy of that length would run past
   the end of a client's record. */
typedef struct GevSetResend {
	uint8_t cam_nr;
	uint8_t resend_enabled;
} GevSetResend;

/* InitImageBuffer reads the count when it builds a pool, so a pool in use keeps its old size and a
   new count matters at the next build. A count of 0 makes that call succeed without any buffers. */
typedef struct GevSetBufferCount {
	uint8_t cam_nr;
	uint8_t reserved;
	uint16_t buffer_count;
} GevSetBufferCount;

typedef struct GevSetResendThreshold {
	uint8_t cam_nr;
	uint8_t resend_threshold;
} GevSetResendThreshold;

typedef struct GevSetResendRetries {
	uint8_t cam_nr;
	uint8_t resend_retries;
} GevSetResendRetries;

/* The widest field has 2 bytes, so the record ends at 6 bytes with no padding up to 8. */
typedef struct GevSetTestDrop {
	uint8_t cam_nr;
	uint8_t reserved;
	uint16_t test_drop_first;
	uint16_t test_drop_count;
} GevSetTestDrop;

typedef struct GevSetAuxValue {
	uint8_t cam_nr;
	uint8_t reserved[3];
	uint32_t aux_value;
} GevSetAuxValue;

/*
 * GEV_IOC_BORROW_BLOCK, 168 bytes.  In: cam_nr, timeout_ms.  Out, for a
 * block lent (result 0 or -EIO) or an invalid one (-EINVAL, only status
 * and info): where the pool is mapped and where in it the block lies, in
 * the shape read() would deliver it: with line_stride 0 one piece of
 * data_size bytes from block_offset, else `lines` lines of line_size
 * bytes, line_stride bytes apart.
 */
typedef struct GevBorrowBlock {
	uint8_t cam_nr;
	uint8_t reserved0;
	uint16_t status; /* IMAGE_OK, IMAGE_INCOMPLETE or IMAGE_INVALID */
	uint32_t timeout_ms; /* GEV_BORROW_READ_TIMEOUT: the read time-out */
	uint64_t map_offset; /* the mmap offset of the pool */
	uint64_t map_size; /* the length to map: the whole pool */
	uint64_t block_offset; /* the block's first byte in the mapping */
	uint64_t data_size;
	uint64_t line_size;
	uint64_t line_stride;
	uint32_t lines;
	uint32_t reserved1;
	GevBlockInfo info;
} GevBorrowBlock;

/* GEV_IOC_GIVE_BACK_BLOCK, 24 bytes: the block as borrowing named it. */
typedef struct GevGiveBackBlock {
	uint8_t cam_nr;
	uint8_t reserved[7];
	uint64_t map_offset;
	uint64_t block_offset;
} GevGiveBackBlock;

/*
 * GEV_IOC_GIVE_BACK_AND_BORROW, 200 bytes: give_back as for
 * GEV_IOC_GIVE_BACK_BLOCK, then borrow as for GEV_IOC_BORROW_BLOCK, in
 * one call.  give_back_result is written first: 0, or the give-back's
 * negative error code, which is then the call's result, and nothing is
 * borrowed.  With 0 the call's result and the borrow record are the
 * borrow's.
 */
typedef struct GevGiveBackAndBorrow {
	GevGiveBackBlock give_back;
	int32_t give_back_result;
	uint32_t reserved;
	GevBorrowBlock borrow;
} GevGiveBackAndBorrow;

QEL_EXTERN_C_END

QEL_STATIC_ASSERT(sizeof(GrabCommand) == 48, "GrabCommand size");
/* Offsets are checked as well as the size, because swapping two fields of equal width, such as
   width and height, would leave the size at 48 and still break clients. */
QEL_STATIC_ASSERT(offsetof(GrabCommand, width) == 0, "GrabCommand.width");
QEL_STATIC_ASSERT(offsetof(GrabCommand, height) == 4, "GrabCommand.height");
QEL_STATIC_ASSERT(offsetof(GrabCommand, cam_ip) == 8, "GrabCommand.cam_ip");
QEL_STATIC_ASSERT(offsetof(GrabCommand, cam_port) == 12, "GrabCommand.cam_port");
QEL_STATIC_ASSERT(offsetof(GrabCommand, control_port) == 14, "GrabCommand.control_port");
QEL_STATIC_ASSERT(offsetof(GrabCommand, pixel_format) == 16, "GrabCommand.pixel_format");
QEL_STATIC_ASSERT(offsetof(GrabCommand, host_ip) == 20, "GrabCommand.host_ip");
QEL_STATIC_ASSERT(offsetof(GrabCommand, payload_size) == 24, "GrabCommand.payload_size");
QEL_STATIC_ASSERT(offsetof(GrabCommand, packet_size) == 28, "GrabCommand.packet_size");
QEL_STATIC_ASSERT(offsetof(GrabCommand, resend_enabled) == 30, "GrabCommand.resend_enabled");
QEL_STATIC_ASSERT(offsetof(GrabCommand, packet_resend_count) == 32, "GrabCommand.packet_resend_count");
QEL_STATIC_ASSERT(offsetof(GrabCommand, cam_nr) == 36, "GrabCommand.cam_nr");
QEL_STATIC_ASSERT(offsetof(GrabCommand, read_timeout_ms) == 40, "GrabCommand.read_timeout_ms");
QEL_STATIC_ASSERT(offsetof(GrabCommand, trailer_extra) == 44, "GrabCommand.trailer_extra");
QEL_STATIC_ASSERT(offsetof(GrabCommand, extra_packets) == 46, "GrabCommand.extra_packets");

QEL_STATIC_ASSERT(sizeof(GevBlockInfo) == 104, "GevBlockInfo size");
QEL_STATIC_ASSERT(offsetof(GevBlockInfo, block_id) == 0, "info.block_id");
QEL_STATIC_ASSERT(offsetof(GevBlockInfo, timestamp) == 8, "info.timestamp");
QEL_STATIC_ASSERT(offsetof(GevBlockInfo, pixel_format) == 16, "info.pixel_format");
QEL_STATIC_ASSERT(offsetof(GevBlockInfo, size_x) == 20, "info.size_x");
QEL_STATIC_ASSERT(offsetof(GevBlockInfo, size_y) == 24, "info.size_y");
QEL_STATIC_ASSERT(offsetof(GevBlockInfo, offset_x) == 28, "info.offset_x");
QEL_STATIC_ASSERT(offsetof(GevBlockInfo, offset_y) == 32, "info.offset_y");
QEL_STATIC_ASSERT(offsetof(GevBlockInfo, padding_x) == 36, "info.padding_x");
QEL_STATIC_ASSERT(offsetof(GevBlockInfo, padding_y) == 38, "info.padding_y");
QEL_STATIC_ASSERT(offsetof(GevBlockInfo, missing_packets) == 40, "info.missing_packets");
QEL_STATIC_ASSERT(offsetof(GevBlockInfo, lost_blocks_before) == 44, "info.lost_blocks_before");
QEL_STATIC_ASSERT(offsetof(GevBlockInfo, payload_type) == 48, "info.payload_type");
QEL_STATIC_ASSERT(offsetof(GevBlockInfo, reserved0) == 50, "info.reserved0");
QEL_STATIC_ASSERT(offsetof(GevBlockInfo, chunk_length) == 52, "info.chunk_length");
QEL_STATIC_ASSERT(offsetof(GevBlockInfo, chunk_layout_id) == 56, "info.chunk_layout_id");
QEL_STATIC_ASSERT(offsetof(GevBlockInfo, requested_packets) == 60, "info.requested_packets");
QEL_STATIC_ASSERT(offsetof(GevBlockInfo, resent_packets) == 64, "info.resent_packets");
QEL_STATIC_ASSERT(offsetof(GevBlockInfo, bytes_received) == 68, "info.bytes_received");
QEL_STATIC_ASSERT(offsetof(GevBlockInfo, late_packets) == 72, "info.late_packets");
QEL_STATIC_ASSERT(offsetof(GevBlockInfo, reserved1) == 76, "info.reserved1");
QEL_STATIC_ASSERT(offsetof(GevBlockInfo, device_dropped_snapshot) == 80, "info.device_dropped_snapshot");
QEL_STATIC_ASSERT(offsetof(GevBlockInfo, dropped_blocks_snapshot) == 88, "info.dropped_blocks_snapshot");
QEL_STATIC_ASSERT(offsetof(GevBlockInfo, max_offset) == 96, "info.max_offset");
QEL_STATIC_ASSERT(offsetof(GevBlockInfo, reserved2) == 100, "info.reserved2");

QEL_STATIC_ASSERT(sizeof(GevImageInfo) == 112, "ImageInfo size");
QEL_STATIC_ASSERT(offsetof(GevImageInfo, info) == 8, "ImageInfo.info");

QEL_STATIC_ASSERT(sizeof(GrabStatistics) == 40, "GrabStatistics size");
QEL_STATIC_ASSERT(offsetof(GrabStatistics, block_count) == 4, "stats.block_count");
QEL_STATIC_ASSERT(offsetof(GrabStatistics, lost_blocks) == 8, "stats.lost_blocks");
QEL_STATIC_ASSERT(offsetof(GrabStatistics, lost_packets) == 12, "stats.lost_packets");
QEL_STATIC_ASSERT(offsetof(GrabStatistics, frame_count) == 16, "stats.frame_count");
QEL_STATIC_ASSERT(offsetof(GrabStatistics, frame_time_ms) == 24, "stats.frame_time_ms");
QEL_STATIC_ASSERT(offsetof(GrabStatistics, device_dropped_blocks) == 32, "stats.device_dropped_blocks");
QEL_STATIC_ASSERT(offsetof(GrabStatistics, no_buffer_blocks) == 36, "stats.no_buffer_blocks");

QEL_STATIC_ASSERT(sizeof(GevSetResend) == 2, "SetResend size");
QEL_STATIC_ASSERT(sizeof(GevSetBufferCount) == 4, "SetBufferCount size");
QEL_STATIC_ASSERT(offsetof(GevSetBufferCount, buffer_count) == 2, "SetBufferCount.buffer_count");
QEL_STATIC_ASSERT(sizeof(GevSetResendThreshold) == 2, "SetResendThreshold size");
QEL_STATIC_ASSERT(sizeof(GevSetResendRetries) == 2, "SetResendRetries size");
QEL_STATIC_ASSERT(sizeof(GevSetTestDrop) == 6, "SetTestDrop size");
QEL_STATIC_ASSERT(offsetof(GevSetTestDrop, test_drop_first) == 2, "SetTestDrop.first");
QEL_STATIC_ASSERT(offsetof(GevSetTestDrop, test_drop_count) == 4, "SetTestDrop.count");
QEL_STATIC_ASSERT(sizeof(GevSetAuxValue) == 8, "SetAuxValue size");
QEL_STATIC_ASSERT(offsetof(GevSetAuxValue, aux_value) == 4, "SetAuxValue.aux_value");

QEL_STATIC_ASSERT(sizeof(GevBorrowBlock) == 168, "BorrowBlock size");
QEL_STATIC_ASSERT(offsetof(GevBorrowBlock, status) == 2, "BorrowBlock.status");
QEL_STATIC_ASSERT(offsetof(GevBorrowBlock, timeout_ms) == 4, "BorrowBlock.timeout_ms");
QEL_STATIC_ASSERT(offsetof(GevBorrowBlock, map_offset) == 8, "BorrowBlock.map_offset");
QEL_STATIC_ASSERT(offsetof(GevBorrowBlock, map_size) == 16, "BorrowBlock.map_size");
QEL_STATIC_ASSERT(offsetof(GevBorrowBlock, block_offset) == 24, "BorrowBlock.block_offset");
QEL_STATIC_ASSERT(offsetof(GevBorrowBlock, data_size) == 32, "BorrowBlock.data_size");
QEL_STATIC_ASSERT(offsetof(GevBorrowBlock, line_size) == 40, "BorrowBlock.line_size");
QEL_STATIC_ASSERT(offsetof(GevBorrowBlock, line_stride) == 48, "BorrowBlock.line_stride");
QEL_STATIC_ASSERT(offsetof(GevBorrowBlock, lines) == 56, "BorrowBlock.lines");
QEL_STATIC_ASSERT(offsetof(GevBorrowBlock, info) == 64, "BorrowBlock.info");
QEL_STATIC_ASSERT(sizeof(GevGiveBackBlock) == 24, "GiveBackBlock size");
QEL_STATIC_ASSERT(offsetof(GevGiveBackBlock, map_offset) == 8, "GiveBackBlock.map_offset");
QEL_STATIC_ASSERT(offsetof(GevGiveBackBlock, block_offset) == 16, "GiveBackBlock.block_offset");
QEL_STATIC_ASSERT(sizeof(GevGiveBackAndBorrow) == 200, "GiveBackAndBorrow size");
QEL_STATIC_ASSERT(offsetof(GevGiveBackAndBorrow, give_back_result) == 24, "GiveBackAndBorrow.give_back_result");
QEL_STATIC_ASSERT(offsetof(GevGiveBackAndBorrow, borrow) == 32, "GiveBackAndBorrow.borrow");

#endif /* ZQGEV_IOCTL_H */
