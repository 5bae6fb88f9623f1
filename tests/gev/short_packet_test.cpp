// Packets one byte shorter than what the engine must read from them are
// consumed and change nothing, not even the id mode; at full length the same
// packets do change the engine's state, so each cut lies exactly at the
// boundary.  The bytes are handed over in a heap block of exactly their
// length, so that AddressSanitizer sees any read past it.
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine_fixture.h"
#include "engine_invariants.h"
#include "hostkernel/harness.h"
#include "slot_fixture.h"

namespace gevt
{
namespace
{

using zqt::Header;
using zqt::IdMode;
namespace pt = zqt::pt;

struct ShortCase {
	std::string name;
	IdMode mode;
	bool primed; // a block in progress, the id mode known
	std::function<Bytes(IdMode)> full;
};

std::ostream &operator<<(std::ostream &os, const ShortCase &c)
{
	return os << c.name;
}

Header header(IdMode m, uint64_t block, uint32_t packet)
{
	Header h;
	h.mode = m;
	h.block_id = block;
	h.packet_id = packet;
	return h;
}

std::vector<ShortCase> short_cases()
{
	std::vector<ShortCase> out = {
		{"AnyPacketBelow8Bytes", IdMode::Standard, false,
		 [](IdMode m) {
			 return zqt::make_generic(header(m, 1, 1), {});
		 }},
		{"ExtendedHeaderBelow20BytesTeachesNoMode", IdMode::Extended,
		 false,
		 [](IdMode m) {
			 return zqt::make_generic(header(m, 1, 1), {});
		 }},
	};
	for (IdMode mode : {IdMode::Standard, IdMode::Extended}) {
		const std::string suffix =
			mode == IdMode::Standard ? "Standard" : "Extended";
		auto add = [&](const std::string &name,
			       std::function<Bytes(IdMode)> f) {
			out.push_back(
				{name + suffix, mode, true, std::move(f)});
		};
		add("GenericHeader", [](IdMode m) {
			return zqt::make_generic(header(m, 1, 2), {});
		});
		for (uint16_t t :
		     {pt::image, pt::extended_chunk, pt::image_chunk, pt::raw,
		      pt::jpeg, pt::jpeg2000, pt::jpeg_chunk,
		      pt::jpeg2000_chunk, pt::chunk, pt::multipart,
		      pt::multipart_chunk, pt::gendc, uint16_t(0x8001)}) {
			char name[32];
			std::snprintf(name, sizeof name, "Leader%04X", t);
			add(name, [t](IdMode m) {
				zqt::Leader l;
				l.payload_type = t;
				l.size_x = 100;
				l.size_y = 30;
				l.data_size = 3000;
				return zqt::make_leader(header(m, 2, 0), l);
			});
		}
		for (uint16_t t :
		     {pt::image, pt::extended_chunk, pt::image_chunk, pt::raw,
		      pt::chunk, uint16_t(0x8001)}) {
			char name[32];
			std::snprintf(name, sizeof name, "Trailer%04X", t);
			add(name, [t](IdMode m) {
				zqt::Trailer tr;
				tr.payload_type = t;
				tr.size_y = 30;
				return zqt::make_trailer(header(m, 1, 4), tr);
			});
		}
		add("MultiPartSubHeader", [](IdMode m) {
			return zqt::make_multipart(header(m, 1, 2), 1000, {});
		});
		add("GenDcSubHeader", [](IdMode m) {
			return zqt::make_gendc(header(m, 1, 2), {0, 1000, 0},
					       {});
		});
		add("GenDcDataSize", [](IdMode m) {
			return zqt::make_gendc(header(m, 1, 2), {10, 1000, 0},
					       zqt::pattern(10));
		});
	}
	return out;
}

class ShortPacketTest : public EngineTest,
			public ::testing::WithParamInterface<ShortCase>
{
      protected:
	// The engine's whole state: the grab record, every pool buffer with
	// its payload and packet map, and both queues' lengths.
	Bytes snapshot() const
	{
		Bytes s;
		auto add = [&s](const void *p, size_t n) {
			// resize and memcpy: GCC 12 at -O3 takes insert() into
			// the empty vector for an overflow (-Wstringop-overflow).
			size_t at = s.size();
			s.resize(at + n);
			if (n)
				std::memcpy(s.data() + at, p, n);
		};
		add(&g(), sizeof(GrabParameter));
		for (uint16_t i = 0; i < g().pool_buffer_count; i++) {
			const ImageBuffer &b = g().buffers[i];
			add(&b, sizeof b);
			add(b.payload, g().payload_size);
			add(b.packet_map, g().packets_per_block);
		}
		uint32_t sizes[2] = {deque_size(&q().clean_queue),
				     deque_size(&q().ready_queue)};
		add(sizes, sizeof sizes);
		return s;
	}
	uint32_t feed_exact(const Bytes &p)
	{
		std::unique_ptr<uint8_t[]> copy(new uint8_t[p.size()]);
		std::memcpy(copy.get(), p.data(), p.size());
		hk::SoftirqScope softirq;
		return zqt::process_locked(kSlot, copy.get(), p.size());
	}
};

TEST_P(ShortPacketTest, OneByteShortChangesNothing)
{
	const ShortCase &c = GetParam();
	start(GrabSetup{});
	if (c.primed) {
		zqt::BlockPackets b =
			zqt::make_block(image_block(1, setup, c.mode));
		feed(b.leader);
		feed(b.data[0]);
		ASSERT_NE(g().current, nullptr);
	}
	const Bytes full = c.full(c.mode);
	const Bytes before = snapshot();

	EXPECT_EQ(feed_exact(zqt::truncated(full, full.size() - 1)), 0u);
	EXPECT_TRUE(snapshot() == before)
		<< "a short packet changed the engine";
	EXPECT_TRUE(zqt::check_engine_invariants(kSlot));

	feed_exact(full);
	EXPECT_FALSE(snapshot() == before)
		<< "the full packet should have been used";
	EXPECT_TRUE(zqt::check_engine_invariants(kSlot));
}

INSTANTIATE_TEST_SUITE_P(Kinds, ShortPacketTest,
			 ::testing::ValuesIn(short_cases()),
			 [](const auto &tp) { return tp.param.name; });

// Placement reads no further than the packet either: a generic packet
// shorter than its slot copies only what it carries.
TEST_F(EngineTest, ShortGenericPacketCopiesOnlyItsBytes)
{
	start(GrabSetup{});
	zqt::BlockPackets b = zqt::make_block(image_block(1, setup));
	feed(b.leader);
	ImageBuffer &cur = *g().current;
	std::memset(cur.payload, 0xEE, g().payload_size);
	Bytes data = zqt::pattern(300, 9);
	Bytes p = zqt::make_generic(header(IdMode::Standard, 1, 2), data);
	std::unique_ptr<uint8_t[]> copy(new uint8_t[p.size()]);
	std::memcpy(copy.get(), p.data(), p.size());
	{
		hk::SoftirqScope softirq;
		EXPECT_EQ(zqt::process_locked(kSlot, copy.get(), p.size()), 0u);
	}
	EXPECT_TRUE(std::equal(data.begin(), data.end(), cur.payload + 1000));
	EXPECT_EQ(cur.payload[1300], 0xEE);
	EXPECT_EQ(cur.bytes_received, 300u);
	EXPECT_EQ(cur.max_offset, 1300u);
}

} // namespace
} // namespace gevt
