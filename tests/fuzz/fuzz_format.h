// Byte layout of the fuzz targets' inputs, shared by the targets that
// decode them and the seed generator that writes them.
//
// Every input is read front to back; reading past its end gives zeros, so
// any byte string is a valid input.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zqf {

// ---- Slot configuration: the first kConfigBytes of the stream and the
// packet inputs.
//
//  0  flags (cfg_*)
//  1  width - 1          2  height - 1
//  3  packet size, u16 little-endian (0 allowed)
//  5  packet_resend_count (0xFF: 0xFFFFFFFF)
//  6  resend_threshold
//  7  test_drop_first    8  test_drop_count
//  9  buffer_count % 9 (0: the default)
// 10  extra_packets % 8
// 11  payload size change, signed (with cfg_payload_tweak)
// 12  slot % 50
// 13  padding_x % 8 of the camera's image lines
// 14  first block id, u16 little-endian (0: 1; extended ids with bit 15
//     set: 0xFFFFFFFFFFFF0000 | value, to reach the 64-bit wrap)
constexpr size_t kConfigBytes = 16;

constexpr uint8_t cfg_extended = 0x01;
constexpr uint8_t cfg_resend = 0x02;
constexpr uint8_t cfg_auto_geometry = 0x04;
constexpr uint8_t cfg_trailer_extra = 0x08;
constexpr uint8_t cfg_pixfmt_shift = 4; // 2 bits: mono8, mono12, mono16, rgb8
constexpr uint8_t cfg_multicast = 0x40;
constexpr uint8_t cfg_payload_tweak = 0x80;

// ---- Stream target: configuration, then operations until the input ends.
// Each operation is an opcode byte (taken modulo st_count) and its
// arguments.  "sel" is a block selector (see block_from_selector).
enum StreamOp : uint8_t {
	st_raw = 0, // len u16, then len bytes of GVSP packet
	st_leader = 1, // sel, payload type index, variant, header flags
	st_data = 2, // sel, packet id u16, format/flags, length variant
	st_trailer = 3, // sel, packet id variant, payload type index, size_y variant
	st_block = 4, // sel, payload type index, drop, order
	st_answer = 5, // max packets: answer the module's resend requests
	st_read = 6, // slot choice, count choice, flags
	st_set = 7, // which, v1, v2: a setting command
	st_query = 8, // which: statistics, image info, version
	st_foreign = 9, // kind, sel: a frame the slot must not take
	st_fail = 10, // skip, count: allocation failures
	st_count = 11
};

// Block selector byte: 0 the cursor, 1 its successor, 2 the one before,
// 3 two ahead, 4 block id 0, 5 the largest id of the mode, otherwise the
// cursor plus the byte as a signed number.  Leaders and whole blocks move
// the cursor to the id they use.
constexpr uint8_t sel_cursor = 0;
constexpr uint8_t sel_next = 1;
constexpr uint8_t sel_previous = 2;
constexpr uint8_t sel_skip_one = 3;
constexpr uint8_t sel_zero = 4;
constexpr uint8_t sel_max = 5;

// Payload types by index (modulo kPayloadTypeCount).
constexpr uint16_t kPayloadTypes[] = {
	0x0001, 0x0002, 0x0004, 0x0005, 0x0006, 0x0007, 0x000A,
	0x000B, 0x4001, 0x4006, 0x4007, 0x400A, 0x8001, 0x0003};
constexpr size_t kPayloadTypeCount = sizeof kPayloadTypes / sizeof kPayloadTypes[0];

// st_data format/flags byte.
constexpr uint8_t data_format_mask = 0x03; // 0, 1 generic; 2 multi-part; 3 GenDC
constexpr uint8_t data_retransmission = 0x04;
constexpr uint8_t data_device_dropped = 0x08; // extended header flag
constexpr uint8_t data_overrun_status = 0x10;
constexpr uint8_t data_variable_gendc = 0x20; // GenDC flags 0x50
constexpr uint8_t data_offset_fuzz = 0x40; // data offset from two more bytes
constexpr uint8_t data_error_status = 0x80;

// st_leader variant.
enum LeaderVariant : uint8_t {
	lv_match = 0,
	lv_width = 1,
	lv_height = 2,
	lv_pixfmt = 3,
	lv_padding = 4,
	lv_short = 5,
	lv_huge = 6,
	lv_count = 7
};

// st_block order byte.
constexpr uint8_t order_reverse = 0x01;
constexpr uint8_t order_no_leader = 0x02;
constexpr uint8_t order_no_trailer = 0x04;
constexpr uint8_t order_trailer_early = 0x08;
constexpr uint8_t order_duplicate = 0x10;
constexpr uint8_t order_retransmission = 0x20;
constexpr uint8_t order_format_shift = 6; // 2 bits as data_format_mask
// st_block drop byte: high nibble the share of data packets lost (n/16),
// low nibble the seed of the choice.

// st_read flags.
constexpr uint8_t read_position = 0x01; // file position 1
constexpr uint8_t read_protect_tail = 0x02; // second half not writable
constexpr uint8_t read_unreadable = 0x04; // first byte not readable

// st_set which (modulo set_count).
enum SetWhich : uint8_t {
	set_resend = 0,
	set_threshold = 1,
	set_test_drop = 2,
	set_buffer_count = 3,
	set_aux = 4,
	set_other_slot = 5,
	set_retries = 6, // v1 % 4
	set_count = 7
};

// st_foreign kind (modulo fk_count).
enum ForeignKind : uint8_t {
	fk_port = 0,
	fk_source = 1,
	fk_destination = 2,
	fk_protocol = 3,
	fk_ip_options = 4, // after IPv4 options: another port, or a bad UDP length
	fk_nonlinear = 5, // a stream packet of the slot, in a non-linear skb
	fk_short = 6, // a datagram of the stream's addresses, 20 + (byte % 8) bytes
	fk_count = 7
};

// ---- Command target: operations until the input ends.
enum CommandOp : uint8_t {
	co_ioctl = 0, // file, code choice [u32], placement, cut, len, len bytes
	co_read = 1, // file, slot byte, count u16, flags
	co_open = 2, // minor u16
	co_close = 3, // file
	co_dup = 4, // file
	co_block = 5, // slot, kind: camera packets for a slot
	co_fail = 6, // skip, count
	co_start = 7, // slot, width, height, flags: a well-formed start
	co_stop = 8, // slot
	co_reload = 9, // variant, skip: unload (refused while files are open)
		       // and load, the first load failing as the variant says
	co_count = 10
};

// co_reload variant (modulo rl_count).
enum ReloadVariant : uint8_t {
	rl_plain = 0,
	rl_allocation = 1, // an allocation of the load fails (after `skip`)
	rl_major_taken = 2, // another driver holds major 120
	rl_hook = 3, // the hook registration fails
	rl_count = 4
};

// co_ioctl code choice: below 0xF0 one of the ten codes (modulo 10);
// 0xF0..0xFE: 0xC0046B00 | low nibble; 0xFF: a raw u32 follows.
constexpr uint8_t code_raw = 0xFF;
constexpr uint8_t code_family = 0xF0;

// co_ioctl placement (modulo pl_count).  The record has its command's
// size (8 bytes for unknown codes): the given bytes, then zeros; k is the
// cut byte modulo (size + 1).
enum Placement : uint8_t {
	pl_exact = 0, // a region of the record's size
	pl_short = 1, // a region of k bytes: the record runs off its end
	pl_unreadable = 2, // bytes from k on cannot be read
	pl_unwritable = 3, // bytes from k on cannot be written
	pl_null = 4, // address 0
	pl_past_end = 5, // the address just past the end of a region
	pl_count = 6
};

// co_read flags.
constexpr uint8_t cread_position = 0x01;
constexpr uint8_t cread_unreadable = 0x02;
constexpr uint8_t cread_null = 0x04;
constexpr uint8_t cread_protect_tail = 0x08;

// co_start flags.
constexpr uint8_t cstart_resend = 0x01;
constexpr uint8_t cstart_zero_payload = 0x02;
constexpr uint8_t cstart_trailer_extra = 0x04;
constexpr uint8_t cstart_auto = 0x08;

// ---- Packet target: configuration, then operations until the input
// ends.  Opcode byte: low 2 bits the kind, the rest its flags.
enum PacketKind : uint8_t {
	pk_packet = 0, // len u16, len bytes; flags pkf_*
	pk_repeat = 1, // the last packet again with packet id + 1, 1 + (op >> 2) times
	pk_reader = 2, // a reader takes every ready block
	pk_setting = 3, // which, value: a setting changes
};
constexpr uint8_t pkf_device_down = 0x04; // transmission fails
constexpr uint8_t pkf_fail_alloc = 0x08; // the next allocation fails
constexpr uint8_t pkf_retransmission = 0x10; // set the retransmission mark

} // namespace zqf
