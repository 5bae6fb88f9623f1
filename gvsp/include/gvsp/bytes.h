// Big-endian fields: GVSP, GVCP and the IPv4/UDP headers around them hold
// every multi-byte number most significant byte first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace gvsp {

using Bytes = std::vector<uint8_t>;

inline void put_be16(uint8_t *p, uint16_t v)
{
	p[0] = static_cast<uint8_t>(v >> 8);
	p[1] = static_cast<uint8_t>(v);
}
inline void put_be24(uint8_t *p, uint32_t v)
{
	p[0] = static_cast<uint8_t>(v >> 16);
	p[1] = static_cast<uint8_t>(v >> 8);
	p[2] = static_cast<uint8_t>(v);
}
inline void put_be32(uint8_t *p, uint32_t v)
{
	put_be16(p, static_cast<uint16_t>(v >> 16));
	put_be16(p + 2, static_cast<uint16_t>(v));
}
inline void put_be64(uint8_t *p, uint64_t v)
{
	put_be32(p, static_cast<uint32_t>(v >> 32));
	put_be32(p + 4, static_cast<uint32_t>(v));
}

inline uint16_t get_be16(const uint8_t *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline uint32_t get_be24(const uint8_t *p)
{
	return static_cast<uint32_t>(p[0]) << 16 | static_cast<uint32_t>(p[1]) << 8 | p[2];
}
inline uint32_t get_be32(const uint8_t *p)
{
	return static_cast<uint32_t>(get_be16(p)) << 16 | get_be16(p + 2);
}
inline uint64_t get_be64(const uint8_t *p)
{
	return static_cast<uint64_t>(get_be32(p)) << 32 | get_be32(p + 4);
}

// The same into a byte vector at an offset; the vector grows (with zeros)
// to hold the field.
inline void grow(Bytes &b, size_t end)
{
	if (b.size() < end)
		b.resize(end, 0);
}
inline void put_be16(Bytes &b, size_t off, uint16_t v)
{
	grow(b, off + 2);
	put_be16(b.data() + off, v);
}
inline void put_be24(Bytes &b, size_t off, uint32_t v)
{
	grow(b, off + 3);
	put_be24(b.data() + off, v);
}
inline void put_be32(Bytes &b, size_t off, uint32_t v)
{
	grow(b, off + 4);
	put_be32(b.data() + off, v);
}
inline void put_be64(Bytes &b, size_t off, uint64_t v)
{
	grow(b, off + 8);
	put_be64(b.data() + off, v);
}

} // namespace gvsp
