// Writes the seed corpus of the fuzz targets: make_fuzz_seeds <dir> creates
// <dir>/stream, <dir>/command and <dir>/packet and fills them with inputs
// built from the packet builder's streams (complete and lossy blocks of
// every payload kind, both id forms, reordering, resends, reads and
// commands), so that fuzzing starts from the states a camera and a client
// reach.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fuzz_common.h"
#include "fuzz_format.h"
#include "gvsp_builder.h"
#include "zqgev_ioctl.h"

namespace fs = std::filesystem;
using namespace zqf;
using zqt::Bytes;

namespace {

// Builds an input byte by byte. Each call returns the writer, so the calls in a chain give the
// order in the input. Wider values go low byte first: u16(0x1234) adds 0x34, then 0x12.
class W {
public:
	W &u8(unsigned v)
	{
		b.push_back(static_cast<uint8_t>(v));
		return *this;
	}
	W &u16(unsigned v) { return u8(v & 0xFF).u8((v >> 8) & 0xFF); }
	W &u32(uint32_t v) { return u16(v & 0xFFFF).u16(v >> 16); }
	W &raw(const Bytes &d)
	{
		b.insert(b.end(), d.begin(), d.end());
		return *this;
	}
	Bytes b;
};

// The configuration header that starts each stream and packet input. Its 16 bytes must stay in the
// order decode_config reads them; a field added here must go into bytes() at the same place as in
// that decoder, or the fields behind it shift.
struct Cfg {
	uint8_t flags = cfg_resend;
	uint8_t width = 63; // minus 1
	uint8_t height = 15;
	uint16_t packet_size = 256;
	uint8_t resend_count = 32;
	uint8_t threshold = 0;
	uint8_t drop_first = 0;
	uint8_t drop_count = 0;
	uint8_t buffers = 0;
	uint8_t extra = 0;
	int8_t tweak = 0;
	uint8_t slot = 0;
	uint8_t padding = 0;
	// A stream seed's first sel_next block is one past this, so 2 by default; packet seeds give
	// their block ids themselves.
	uint16_t first_block = 1;

	Bytes bytes() const
	{
		W w;
		w.u8(flags).u8(width).u8(height).u16(packet_size).u8(resend_count);
		w.u8(threshold).u8(drop_first).u8(drop_count).u8(buffers).u8(extra);
		w.u8(static_cast<uint8_t>(tweak)).u8(slot).u8(padding).u16(first_block);
		return w.b;
	}
	// Runs the bytes through the target's own decoder, so a seed's packets are built for the
	// values the target will use, not for the raw fields.
	SlotConfig decoded() const
	{
		Bytes b = bytes();
		Input in(b.data(), b.size());
		return decode_config(in);
	}
};

// Creates the directory on demand and replaces a file of the same name, so names must differ
// within one target's directory.
void write(const fs::path &dir, const std::string &name, const Bytes &b)
{
	fs::create_directories(dir);
	std::ofstream f(dir / name, std::ios::binary | std::ios::trunc);
	f.write(reinterpret_cast<const char *>(b.data()), static_cast<std::streamsize>(b.size()));
}

// ---- Stream target --------------------------------------------------------

struct Stream {
	// The configuration goes in first, because the target decodes it before it reads any
	// operation. Each method then adds an operation byte and the argument bytes in the order the
	// matching StreamRun handler reads them; one byte too many or too few would turn the rest into
	// other operations.
	explicit Stream(const Cfg &c) { w.raw(c.bytes()); }
	Stream &block(uint8_t sel = sel_next, uint8_t type = 0, uint8_t drop = 0, uint8_t order = 0)
	{
		w.u8(st_block).u8(sel).u8(type).u8(drop).u8(order);
		return *this;
	}
	Stream &leader(uint8_t sel, uint8_t type = 0, uint8_t variant = lv_match, uint8_t hflags = 0)
	{
		w.u8(st_leader).u8(sel).u8(type).u8(variant).u8(hflags);
		return *this;
	}
	Stream &data(uint8_t sel, uint16_t pid, uint8_t ff = 0, uint8_t lv = 0)
	{
		w.u8(st_data).u8(sel).u16(pid).u8(ff).u8(lv);
		return *this;
	}
	Stream &trailer(uint8_t sel, uint8_t pv = 0, uint8_t type = 0, uint8_t sv = 0)
	{
		w.u8(st_trailer).u8(sel).u8(pv).u8(type).u8(sv);
		return *this;
	}
	Stream &answer(uint8_t max = 255)
	{
		w.u8(st_answer).u8(max);
		return *this;
	}
	// slot is op_read's selector, not a slot number: 0 is the running slot, 2 the next, 3 the
	// first beyond the last. count likewise selects one of eight sizes by its low three bits.
	Stream &read(uint8_t slot = 0, uint8_t count = 0, uint8_t flags = 0)
	{
		w.u8(st_read).u8(slot).u8(count).u8(flags);
		return *this;
	}
	Stream &set(uint8_t which, uint8_t v1, uint8_t v2 = 0)
	{
		w.u8(st_set).u8(which).u8(v1).u8(v2);
		return *this;
	}
	Stream &query(uint8_t which)
	{
		w.u8(st_query).u8(which);
		return *this;
	}
	Stream &foreign(uint8_t kind, uint8_t sel = sel_cursor, uint8_t extra = 0)
	{
		w.u8(st_foreign).u8(kind).u8(sel);
		// op_foreign reads a further byte for these two kinds only; written for another kind,
		// extra would be taken for the next operation.
		if (kind == fk_nonlinear || kind == fk_short)
			w.u8(extra);
		return *this;
	}
	// op_fail takes count modulo 3 and adds one, so a count of 1 fails two allocations and 2 fails
	// three.
	Stream &fail_alloc(uint8_t skip, uint8_t count)
	{
		w.u8(st_fail).u8(skip).u8(count);
		return *this;
	}
	// The packet must stay below 9000 bytes: op_raw reduces the length modulo 9000, and the rest
	// of a longer one would be read as operations.
	Stream &raw(const Bytes &gvsp)
	{
		w.u8(st_raw).u16(static_cast<unsigned>(gvsp.size())).raw(gvsp);
		return *this;
	}
	W w;
};

void stream_seeds(const fs::path &dir)
{
	// Each scope below starts from base and writes one or two files. Its 64 x 16 image makes four
	// packets of 256 bytes at one byte per pixel.
	Cfg base;
	{
		Stream s(base);
		for (int i = 0; i < 3; i++)
			s.block().read();
		s.query(0).query(1).query(2);
		write(dir, "complete_standard", s.w.b);
	}
	{
		Cfg c = base;
		c.flags |= cfg_extended;
		Stream s(c);
		for (int i = 0; i < 3; i++)
			s.block().read();
		s.query(0);
		write(dir, "complete_extended", s.w.b);
	}
	{
		Stream s(base);
		// Of four data packets, drop 0x53 loses packet 4, 0x82 loses 1 and 4, and 0xF1 keeps only
		// packet 1. The last round sends another block before the answer, so its resends come
		// late.
		s.block(sel_next, 0, 0x53).answer().read();
		s.block(sel_next, 0, 0x82).answer().answer().read();
		s.block(sel_next, 0, 0xF1).block(sel_next).answer().read().read().query(0);
		write(dir, "loss_and_resends", s.w.b);
	}
	{
		// Payload of the next block before its leader opens a look-ahead.
		Stream s(base);
		s.leader(sel_next).data(sel_cursor, 1).data(sel_cursor, 2);
		// data with sel_next leaves the cursor on the first block, so sel_cursor still means that
		// block until the next leader moves it.
		s.data(sel_next, 1).data(sel_next, 2).data(sel_cursor, 3);
		s.trailer(sel_cursor).leader(sel_next).data(sel_cursor, 3).trailer(sel_cursor);
		s.data(sel_skip_one, 1).data(sel_skip_one, 2).read().read().read();
		write(dir, "lookahead", s.w.b);
	}
	{
		// Every payload kind, with the packet format that suits it.
		Stream s(base);
		// The first number is an index into kPayloadTypes, not a payload type; the second is the
		// order byte, whose upper bits hold the packet format.
		const uint8_t types[][2] = {{1, 0}, {2, 0}, {3, 0}, {4, 0}, {5, 0},
					    {6, 2 << order_format_shift},
					    {7, 3 << order_format_shift}, {8, 0}, {9, 0},
					    {11, 2 << order_format_shift}, {12, 0}, {13, 0}};
		for (const auto &t : types)
			s.block(sel_next, t[0], 0, t[1]).read(0, 3);
		write(dir, "payload_types", s.w.b);
	}
	{
		Cfg c = base;
		c.padding = 4;
		Stream s(c);
		for (uint8_t count = 0; count < 8; count++)
			s.block().read(0, count);
		s.leader(sel_next, 0, lv_padding).trailer(sel_cursor).read(0, 5);
		write(dir, "padded_lines", s.w.b);
	}
	{
		Cfg c = base;
		c.drop_first = 2;
		c.drop_count = 3;
		Stream s(c);
		s.block().answer().read().block().answer().read();
		s.set(set_test_drop, 0, 0).block(sel_next, 0, 0x44).answer().read();
		write(dir, "test_drop_window", s.w.b);
	}
	{
		Cfg c = base;
		// The cursor starts here, so the four blocks get 0xFFFE, 0xFFFF, 1 and 2 with 16-bit ids.
		c.first_block = 0xFFFD;
		Stream s(c);
		for (int i = 0; i < 4; i++)
			s.block().read();
		write(dir, "wrap_standard", s.w.b);
		c.flags |= cfg_extended;
		c.first_block = 0xFFFD;
		Stream e(c);
		for (int i = 0; i < 4; i++)
			e.block().read();
		write(dir, "wrap_extended", e.w.b);
	}
	{
		Stream s(base);
		s.block();
		// The extra value of 4 is written for two kinds: the nonlinear frame gets 24 linear bytes,
		// the short one 24 bytes of IPv4. sel_next gives the foreign frames the id of a block that
		// has not begun.
		for (uint8_t k = 0; k < fk_count; k++)
			s.foreign(k, sel_next, 4);
		s.block().read().read();
		write(dir, "foreign_frames", s.w.b);
	}
	{
		Stream s(base);
		s.fail_alloc(0, 2).block(sel_next, 0, 0x63).fail_alloc(1, 1).answer().read();
		s.fail_alloc(0, 1).foreign(fk_nonlinear, sel_next, 0).block().read();
		write(dir, "allocation_failures", s.w.b);
	}
	{
		Stream s(base);
		s.block(sel_next, 0, 0x33).set(set_resend, 0).block(sel_next, 0, 0x33);
		s.set(set_resend, 1).set(set_threshold, 3).block(sel_next, 0, 0x33).answer();
		s.set(set_test_drop, 1, 2).block().set(set_buffer_count, 2).set(set_aux, 9, 9);
		// With value 3, an odd last argument addresses the slot four places on, an even one a slot
		// beyond the last, which is refused.
		s.set(set_other_slot, 3, 1).set(set_other_slot, 3, 0).read().read().read();
		write(dir, "settings_mid_stream", s.w.b);
	}
	{
		Stream s(base);
		// The trailer arguments select packet id, payload type and height in turn: here half the
		// height, then the 24-bit maximum id, then a data packet's id with the largest height,
		// then id 5 with no lines, followed by late data.
		s.leader(sel_next).data(sel_cursor, 1).trailer(sel_cursor, 0, 0, 1).read(0, 4);
		s.leader(sel_next).data(sel_cursor, 1).trailer(sel_cursor, 2).read();
		s.leader(sel_next).trailer(sel_cursor, 1, 8, 3).read();
		s.leader(sel_next).trailer(sel_cursor, 5, 3, 2).data(sel_cursor, 2).read();
		s.block(sel_next, 0, 0, order_trailer_early).read();
		write(dir, "trailer_variants", s.w.b);
	}
	{
		Cfg c = base;
		c.flags |= cfg_auto_geometry;
		Stream s(c);
		s.block().read();
		for (uint8_t v = 1; v < lv_count; v++)
			s.leader(sel_next, 0, v).data(sel_cursor, 1).trailer(sel_cursor).read();
		write(dir, "auto_geometry_and_leaders", s.w.b);
		c.flags &= static_cast<uint8_t>(~cfg_auto_geometry);
		Stream m(c);
		for (uint8_t v = 1; v < lv_count; v++)
			m.leader(sel_next, 0, v, 0x0C).data(sel_cursor, 1).trailer(sel_cursor).read();
		write(dir, "leader_mismatches", m.w.b);
	}
	{
		Cfg c = base;
		c.flags |= cfg_multicast;
		Stream s(c);
		s.block().block(sel_next, 0, 0x52).answer().read().read();
		write(dir, "multicast", s.w.b);
	}
	{
		Stream s(base);
		s.raw(Bytes{}).raw(Bytes{0, 0, 0, 0, 1}).raw(Bytes{0x80, 0x01, 0, 1, 3, 0, 0, 1});
		zqt::Header h;
		// Id 2 is also the id of the block that follows, since raw packets do not move the cursor
		// from 1. That block's packets therefore meet whatever these packets left behind.
		h.block_id = 2;
		s.raw(zqt::truncated(zqt::make_leader(h, zqt::Leader{}), 20));
		s.raw(zqt::make_packet(h, Bytes(12, 0xAB)));
		s.block().read();
		write(dir, "raw_packets", s.w.b);
	}
	{
		Cfg c = base;
		c.packet_size = 0;
		Stream s(c);
		s.block().read().block(sel_next, 0, 0x81).answer().read();
		write(dir, "packet_size_zero", s.w.b);
	}
	{
		Stream s(base);
		s.block(sel_next, 0, 0, order_reverse).read();
		s.block(sel_next, 0, 0, order_duplicate | order_retransmission).read();
		s.block(sel_next, 0, 0x21, order_no_trailer).block(sel_next, 0, 0, order_no_leader);
		s.block().read().read().read();
		write(dir, "reorder_and_duplicates", s.w.b);
	}
	{
		Stream s(base);
		// Two blocks are sent before the refused reads, because a read that wrongly took one would
		// go unnoticed with an empty queue. 0x43 asks for a slot 16 further beyond the last than 3
		// does.
		s.block().block();
		s.read(2).read(3).read(0x43).read(0, 0, read_position).read(0, 0, read_unreadable);
		s.read(0, 0, read_protect_tail).read(0, 6).read();
		write(dir, "read_refusals", s.w.b);
	}
	{
		Cfg c = base;
		c.flags |= cfg_trailer_extra;
		c.extra = 2;
		Stream s(c);
		s.block().read().block(sel_next, 0, 0x42).answer().read();
		write(dir, "extra_packets", s.w.b);
	}
	{
		Cfg c = base;
		c.buffers = 1;
		Stream s(c);
		for (int i = 0; i < 5; i++)
			s.block();
		s.read().read().block().read().query(0);
		write(dir, "one_buffer_no_reader", s.w.b);
	}
	{
		Cfg c = base;
		c.flags = cfg_resend | cfg_extended | (3 << cfg_pixfmt_shift) | cfg_payload_tweak;
		c.tweak = -5;
		c.width = 40;
		c.height = 9;
		c.packet_size = 1000;
		c.threshold = 2;
		Stream s(c);
		s.block(sel_next, 0, 0x31).answer().read().leader(sel_next, 0, 0, 0x02);
		s.data(sel_cursor, 1, data_device_dropped).trailer(sel_cursor).read().query(0);
		write(dir, "rgb_extended_threshold", s.w.b);
	}
	{
		// Geometry no check corrects: chunk image types keep what the
		// leader says, and the read must stay inside buffer and count.
		Cfg c = base;
		c.flags |= 3 << cfg_pixfmt_shift;
		Stream s(c);
		for (uint8_t type : {3, 8}) {
			// 0 reports the configured height, 3 the 32-bit maximum and 200 just 200 lines, each
			// after a leader with overflowing sizes.
			for (uint8_t sv : {0, 3, 200}) {
				s.leader(sel_next, type, lv_huge).data(sel_cursor, 1);
				s.trailer(sel_cursor, 0, type, sv).read(0, 0).read(0, 3);
			}
			s.leader(sel_next, type, lv_padding | 0xF0).trailer(sel_cursor, 0, type).read();
		}
		write(dir, "huge_chunk_geometry", s.w.b);
	}
	{
		Stream s(base);
		s.block();
		for (uint8_t k = 0; k < 8; k++)
			s.foreign(fk_short, sel_cursor, k);
		s.read();
		write(dir, "short_datagrams", s.w.b);
	}
}

// ---- Command target -------------------------------------------------------

struct Commands {
	// The size of rec goes into one byte, so a record must stay below 256 bytes. raw_code is
	// ignored unless code is code_raw.
	Commands &ioctl(uint8_t file, uint8_t code, uint8_t placement, uint8_t cut, const Bytes &rec,
			uint32_t raw_code = 0)
	{
		w.u8(co_ioctl).u8(file).u8(code);
		if (code == code_raw)
			w.u32(raw_code);
		w.u8(placement).u8(cut).u8(static_cast<unsigned>(rec.size())).raw(rec);
		return *this;
	}
	Commands &read(uint8_t file, uint8_t slot, uint16_t count, uint8_t flags = 0)
	{
		w.u8(co_read).u8(file).u8(slot).u16(count).u8(flags);
		return *this;
	}
	Commands &open(uint16_t minor)
	{
		w.u8(co_open).u16(minor);
		return *this;
	}
	Commands &close(uint8_t file)
	{
		w.u8(co_close).u8(file);
		return *this;
	}
	Commands &dup(uint8_t file)
	{
		w.u8(co_dup).u8(file);
		return *this;
	}
	Commands &block(uint8_t slot, uint8_t kind = 0)
	{
		w.u8(co_block).u8(slot).u8(kind);
		return *this;
	}
	Commands &fail_alloc(uint8_t skip, uint8_t count)
	{
		w.u8(co_fail).u8(skip).u8(count);
		return *this;
	}
	Commands &start(uint8_t slot, uint8_t width = 31, uint8_t height = 7, uint8_t flags = 0)
	{
		w.u8(co_start).u8(slot).u8(width).u8(height).u8(flags);
		return *this;
	}
	Commands &stop(uint8_t slot)
	{
		w.u8(co_stop).u8(slot);
		return *this;
	}
	Commands &reload(uint8_t variant = rl_plain, uint8_t skip = 0)
	{
		w.u8(co_reload).u8(variant).u8(skip);
		return *this;
	}
	W w;
};

// Copies the object's raw bytes, padding included. T must be trivially copyable, and a record
// whose padding was not cleared could make the seed differ between runs.
template <class T> Bytes rec_of(const T &v)
{
	Bytes b(sizeof v);
	std::memcpy(b.data(), &v, sizeof v);
	return b;
}

// Builds a start record whose image is four lines high, so payload should be a multiple of 4: 4096
// gives 1024 x 4. Camera address and ports are derived from the slot, which keeps cameras on
// different slots apart.
Bytes grab_record(uint8_t slot, uint32_t payload, uint16_t packet)
{
	GrabCommand g;
	std::memset(&g, 0, sizeof g);
	g.cam_nr = slot;
	g.width = payload / 4;
	g.height = 4;
	g.pixel_format = zqt::pixfmt::mono8;
	g.cam_ip = zqt::ipv4(10, 0, 1, static_cast<uint8_t>(slot + 1));
	g.host_ip = kHostIp;
	g.cam_port = static_cast<uint16_t>(40000 + slot);
	g.control_port = static_cast<uint16_t>(41000 + slot);
	g.payload_size = payload;
	g.packet_size = packet;
	g.resend_enabled = 1;
	g.packet_resend_count = 8;
	g.trailer_extra = 1;
	g.extra_packets = 1;
	return rec_of(g);
}

void command_seeds(const fs::path &dir)
{
	{
		Commands c;
		c.ioctl(0, 3, pl_exact, 0, {}); // version
		c.ioctl(0, 4, pl_exact, 0, Bytes{0, 1, 2, 3, 4, 5, 6, 7});
		c.ioctl(0, 5, pl_exact, 0, Bytes{0, 9, 9, 9});
		c.ioctl(0, 5, pl_exact, 0, Bytes{50});
		c.ioctl(0, 6, pl_exact, 0, Bytes{49, 0, 8, 0});
		c.ioctl(0, 7, pl_exact, 0, Bytes{3, 5});
		c.ioctl(0, 8, pl_exact, 0, Bytes{3, 0, 2, 0, 3, 0});
		c.ioctl(0, 9, pl_exact, 0, Bytes{3, 0, 0, 0, 1, 2, 3, 4});
		c.ioctl(0, 2, pl_exact, 0, Bytes{3, 1});
		c.ioctl(0, code_family | 0, pl_exact, 0, Bytes{0});
		c.ioctl(0, code_family | 11, pl_exact, 0, Bytes{0});
		c.ioctl(0, code_raw, pl_exact, 0, Bytes{0}, 0x12345678);
		write(dir, "queries_and_settings", c.w.b);
	}
	{
		Commands c;
		c.start(0).block(0).block(0, 1).read(0, 0, 300).read(0, 0, 300).read(0, 0, 300);
		c.ioctl(0, 5, pl_exact, 0, Bytes{0}).ioctl(0, 4, pl_exact, 0, Bytes{0});
		c.stop(0).stop(0).read(0, 0, 300);
		write(dir, "start_block_read_stop", c.w.b);
	}
	{
		Commands c;
		c.start(0).start(7, 10, 10, cstart_resend).start(49, 5, 5, cstart_auto);
		c.start(50).start(7).open(7).open(49).block(7).block(49, 2).read(1, 7, 100);
		c.close(1).close(1).stop(0).start(0, 1, 1, cstart_trailer_extra).block(0);
		write(dir, "several_slots_and_closes", c.w.b);
	}
	{
		Commands c;
		Bytes g = grab_record(5, 4096, 512);
		// One record is reused, so only its placement and cut change between the start calls. The
		// stops between them return slot 5 to idle in case a start went through.
		c.ioctl(0, 0, pl_short, 44, g).stop(5).ioctl(0, 0, pl_unreadable, 40, g);
		c.ioctl(0, 0, pl_unwritable, 10, g).stop(5).ioctl(0, 0, pl_null, 0, g);
		c.ioctl(0, 0, pl_past_end, 0, g).ioctl(0, 1, pl_short, 47, g);
		c.ioctl(0, 1, pl_unwritable, 3, g).ioctl(0, 4, pl_unwritable, 20, Bytes{5});
		c.ioctl(0, 5, pl_unreadable, 2, Bytes{5}).ioctl(0, 3, pl_unwritable, 1, {});
		c.ioctl(0, 3, pl_short, 1, {}).ioctl(0, 6, pl_short, 3, Bytes{5, 0, 2, 0});
		write(dir, "partial_records", c.w.b);
	}
	{
		Commands c;
		Bytes g = grab_record(2, 2048, 256);
		c.ioctl(0, 6, pl_exact, 0, Bytes{2, 0, 8, 0}).ioctl(0, 0, pl_exact, 0, g);
		// The read asks for twice the payload of 2048. The first reload comes before the file is
		// closed, the second after it.
		c.block(2).block(2, 1).read(0, 2, 4096).reload().close(0).reload();
		c.ioctl(0, 0, pl_exact, 0, g).block(2).read(0, 2, 2048);
		write(dir, "fuzzed_start_and_reload", c.w.b);
	}
	{
		Commands c;
		c.open(3).dup(1).start(3).close(1).block(3).close(1).start(3).open(3).close(0);
		write(dir, "dup_and_close", c.w.b);
	}
	{
		Commands c;
		c.fail_alloc(0, 1).start(4).fail_alloc(3, 1).start(4).fail_alloc(1, 1).start(4);
		c.start(4, 1, 1, cstart_zero_payload).start(6, 1, 1, cstart_zero_payload);
		write(dir, "allocation_failures", c.w.b);
	}
	{
		Commands c;
		c.read(0, 3, 16).read(0, 50, 16).read(0, 0, 16, cread_position);
		c.read(0, 0, 16, cread_null).read(0, 0, 16, cread_unreadable).start(0).block(0);
		c.read(0, 0, 100, cread_protect_tail).read(0, 0, 0).read(0, 0, 2000);
		write(dir, "reads", c.w.b);
	}
	{
		Commands c;
		// 255 is the highest minor that fits a byte; 256 and 299 would alias 0 and 43 if cut to
		// eight bits.
		c.open(255).open(256).open(299).open(60).close(1).close(1);
		write(dir, "minors", c.w.b);
	}
	{
		Commands c;
		c.start(5).start(9).block(5).close(0).reload().start(5).reload();
		write(dir, "unload_with_running_slots", c.w.b);
	}
	{
		Commands c;
		c.close(0).reload(rl_allocation, 0).reload(rl_allocation, 77);
		c.reload(rl_allocation, 199).reload(rl_major_taken).reload(rl_hook);
		c.start(1).block(1).block(2).stop(1).block(1);
		write(dir, "failed_loads", c.w.b);
	}
	{
		// Blocks borrowed and mapped, given back (once more: refused), a
		// reply that cannot be written, a stop with blocks mapped and a
		// give-back after it, slots that do not exist or are idle.
		Commands c;
		const uint8_t borrow = code_family | 12, give_back = code_family | 13;
		c.start(0).block(0).block(0).block(0);
		c.ioctl(0, borrow, pl_exact, 0, Bytes{0}).ioctl(0, borrow, pl_exact, 0, Bytes{0});
		c.ioctl(0, give_back, pl_exact, 0, Bytes{0, 0x80, 0});
		c.ioctl(0, give_back, pl_exact, 0, Bytes{0, 0x80, 0});
		c.ioctl(0, borrow, pl_unwritable, 10, Bytes{0}).block(0);
		c.ioctl(0, borrow, pl_exact, 0, Bytes{0}).ioctl(0, borrow, pl_exact, 0, Bytes{0});
		c.ioctl(0, give_back, pl_short, 20, Bytes{0, 0x80, 1});
		c.stop(0).ioctl(0, give_back, pl_exact, 0, Bytes{0, 0x80, 1});
		c.ioctl(0, borrow, pl_exact, 0, Bytes{50}).ioctl(0, borrow, pl_exact, 0, Bytes{3});
		// The block is borrowed through file 0 but given back through file 1, the one open(0)
		// adds; then the borrowing file is closed.
		c.start(0).block(0).ioctl(0, borrow, pl_exact, 0, Bytes{0}).open(0);
		c.ioctl(1, give_back, pl_exact, 0, Bytes{0, 0x80, 3}).close(0).block(0);
		write(dir, "borrow_map_give_back", c.w.b);
	}
}

// ---- Packet target --------------------------------------------------------

struct Packets {
	explicit Packets(const Cfg &c) : cfg(c.decoded()) { w.raw(c.bytes()); }
	Packets &packet(const Bytes &gvsp, uint8_t flags = 0)
	{
		w.u8(pk_packet | flags).u16(static_cast<unsigned>(gvsp.size())).raw(gvsp);
		return *this;
	}
	// The repeat count shares the byte with the operation: times - 1 sits above the two lowest
	// bits, so 1 to 64 fit and 7 becomes 6 << 2.
	Packets &repeat(uint8_t times)
	{
		w.u8(pk_repeat | static_cast<uint8_t>((times - 1) << 2));
		return *this;
	}
	Packets &reader()
	{
		w.u8(pk_reader);
		return *this;
	}
	Packets &setting(uint8_t which, uint8_t v1, uint8_t v2 = 0)
	{
		w.u8(pk_setting).u8(which).u8(v1).u8(v2);
		return *this;
	}
	zqt::Block block(uint64_t id, uint16_t type = zqt::pt::image) const
	{
		zqt::Block b;
		b.mode = cfg.mode();
		b.block_id = id;
		b.payload_type = type;
		b.pixel_format = cfg.pixel_format;
		b.width = cfg.width;
		b.height = cfg.height;
		b.padding_x = cfg.padding_x;
		b.payload = block_payload(id, cfg.payload_size);
		b.packet_size = cfg.packet_size;
		return b;
	}
	// Every packet of the block but the data packets whose ids are listed.
	Packets &send(const zqt::Block &b, const std::vector<uint32_t> &skip = {})
	{
		zqt::BlockPackets p = zqt::make_block(b);
		packet(p.leader);
		// Data packets are numbered from 1, so p.data[i] has packet id i + 1.
		for (size_t i = 0; i < p.data.size(); i++)
			if (std::find(skip.begin(), skip.end(), uint32_t(i + 1)) == skip.end())
				packet(p.data[i]);
		return packet(p.trailer);
	}
	SlotConfig cfg;
	W w;
};

void packet_seeds(const fs::path &dir)
{
	Cfg base;
	base.width = 127; // 128 x 16 in 8 packets
	{
		Packets p(base);
		for (uint64_t id = 1; id <= 3; id++)
			p.send(p.block(id)).reader();
		write(dir, "complete_standard", p.w.b);
	}
	{
		Cfg c = base;
		c.flags |= cfg_extended;
		Packets p(c);
		for (uint64_t id = 1; id <= 3; id++)
			p.send(p.block(id));
		p.reader();
		write(dir, "complete_extended", p.w.b);
	}
	{
		Packets p(base);
		// Packets 2 and 3 of block 1 are missing and arrive as resends only after block 2, which
		// lacks packet 1 itself. Their indices are 1 and 2 because the vector starts at packet 1.
		p.send(p.block(1), {2, 3}).send(p.block(2), {1});
		zqt::BlockPackets b1 = zqt::make_block(p.block(1));
		zqt::set_retransmission(b1.data[1]);
		zqt::set_retransmission(b1.data[2]);
		p.packet(b1.data[1]).packet(b1.data[2]).send(p.block(3), {4}).reader();
		write(dir, "loss_and_resends", p.w.b);
	}
	{
		Packets p(base);
		zqt::BlockPackets b1 = zqt::make_block(p.block(1));
		zqt::BlockPackets b2 = zqt::make_block(p.block(2));
		// Two data packets of block 2 arrive inside block 1, ahead of their own leader.
		p.packet(b1.leader).packet(b1.data[0]).packet(b2.data[0]).packet(b2.data[1]);
		p.packet(b1.data[1]).packet(b1.trailer).packet(b2.leader).packet(b2.trailer).reader();
		write(dir, "lookahead", p.w.b);
	}
	{
		Packets p(base);
		uint64_t id = 1;
		// These are payload type values, where the stream seeds use indices. The cast gives the
		// list a single element type.
		for (uint16_t t : {zqt::pt::raw, zqt::pt::chunk, zqt::pt::extended_chunk, zqt::pt::jpeg,
				   zqt::pt::jpeg2000_chunk, zqt::pt::image_chunk, uint16_t(0x8001)})
			p.send(p.block(id++, t));
		// Multipart and GenDC blocks need their own packet format; setting the payload type alone
		// would leave the default one.
		zqt::Block m = p.block(id++, zqt::pt::multipart);
		m.packet_format = zqt::fmt::multipart;
		p.send(m);
		zqt::Block g = p.block(id++, zqt::pt::gendc);
		g.packet_format = zqt::fmt::gendc;
		g.gendc_flags = 0x50;
		p.send(g).reader();
		write(dir, "payload_types", p.w.b);
	}
	{
		Packets p(base);
		zqt::BlockPackets b = zqt::make_block(p.block(1));
		Bytes err = b.data[0];
		zqt::set_status(err, zqt::status::error);
		Bytes overrun = b.data[1];
		zqt::set_status(overrun, zqt::status::data_overrun);
		Bytes none = b.data[2];
		zqt::set_format(none, zqt::fmt::none);
		Bytes other = b.data[3];
		zqt::set_format(other, 5);
		p.packet(b.leader).packet(err).packet(overrun).packet(none).packet(other);
		// Cutting a data packet to 7 bytes leaves less than the 8-byte standard header. The intact
		// trailer still comes last and ends the block.
		p.packet(zqt::truncated(b.data[4], 7)).packet(zqt::truncated(b.trailer, 10));
		p.packet(zqt::truncated(b.leader, 30)).packet(Bytes{}).packet(b.trailer).reader();
		write(dir, "statuses_formats_short", p.w.b);
	}
	{
		Packets p(base);
		zqt::BlockPackets b = zqt::make_block(p.block(1));
		p.packet(b.leader).packet(b.data[0]).repeat(uint8_t(b.data.size() - 1)).packet(b.trailer);
		p.reader();
		write(dir, "repeat", p.w.b);
	}
	{
		Packets p(base);
		zqt::BlockPackets b = zqt::make_block(p.block(1));
		// Sending packets 1, 4 and 7 leaves gaps at 2 and 3 and at 5 and 6, so packets are missing
		// just when the device is down or allocations fail.
		p.packet(b.leader).packet(b.data[0]).packet(b.data[3], pkf_device_down);
		p.packet(b.data[6], pkf_fail_alloc).packet(b.trailer, pkf_fail_alloc);
		p.packet(b.data[1], pkf_retransmission).reader();
		write(dir, "transmit_failures", p.w.b);
	}
	{
		Cfg c = base;
		c.first_block = 0xFFFE;
		Packets p(c);
		// Id 0 is left out, as 1 follows 0xFFFF. The suffix makes the list elements 64-bit.
		for (uint64_t id : {0xFFFEull, 0xFFFFull, 1ull, 2ull})
			p.send(p.block(id));
		p.reader();
		write(dir, "wrap_standard", p.w.b);
	}
	{
		Cfg c = base;
		c.drop_first = 3;
		c.drop_count = 2;
		Packets p(c);
		p.send(p.block(1)).setting(0, 0).send(p.block(2), {2}).setting(0, 1).setting(1, 2);
		p.send(p.block(3), {5}).setting(2, 0, 0).send(p.block(4), {1, 2}).reader();
		write(dir, "settings", p.w.b);
	}
}

} // namespace

int main(int argc, char **argv)
{
	if (argc != 2) {
		std::fprintf(stderr, "usage: %s <corpus dir>\n", argv[0]);
		return 2;
	}
	fs::path root(argv[1]);
	// Each target has its own directory because its operations are encoded differently; a seed in
	// the wrong one would still be read, but as unrelated operations.
	stream_seeds(root / "stream");
	command_seeds(root / "command");
	packet_seeds(root / "packet");
	return 0;
}
