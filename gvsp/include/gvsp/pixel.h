// GenICam pixel formats: the codes with a name here, and the size of a
// pixel as the code says it (its bits 16..23).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace gvsp::pixel {

constexpr uint32_t mono8 = 0x01080001;
constexpr uint32_t mono10 = 0x01100003;
constexpr uint32_t mono12 = 0x01100005;
constexpr uint32_t mono12_packed = 0x010C0006;
constexpr uint32_t mono16 = 0x01100007;
constexpr uint32_t bayer_gr8 = 0x01080008;
constexpr uint32_t bayer_rg8 = 0x01080009;
constexpr uint32_t bayer_gb8 = 0x0108000A;
constexpr uint32_t bayer_bg8 = 0x0108000B;
constexpr uint32_t rgb8 = 0x02180014;
constexpr uint32_t bgr8 = 0x02180015;

struct Named {
	const char *name;
	uint32_t code;
};
// The names that users type and that reports show, in the order listed.
inline constexpr Named names[] = {
	{"Mono8", mono8},	  {"Mono10", mono10},	    {"Mono12", mono12},
	{"Mono16", mono16},	  {"BayerRG8", bayer_rg8}, {"BayerGR8", bayer_gr8},
	{"RGB8", rgb8},		  {"BGR8", bgr8},
};

constexpr uint32_t bits(uint32_t code) { return (code >> 16) & 0xFF; }
// Top byte without the custom bit: 0x01 mono, 0x02 colour.
constexpr uint32_t kind(uint32_t code) { return (code >> 24) & 0x7F; }

// Bytes per pixel: the bit count / 8, where 9 to 15 bits take 2 bytes; 0
// for formats below one byte per pixel.
constexpr uint32_t bytes_per_pixel(uint32_t code)
{
	const uint32_t b = bits(code);
	if (b >= 9 && b <= 15)
		return 2;
	return b >> 3;
}

constexpr const char *name_of(uint32_t code)
{
	for (const Named &n : names)
		if (n.code == code)
			return n.name;
	return nullptr;
}

// The code of a name of the table, letters in any case.
constexpr std::optional<uint32_t> code_of(std::string_view name)
{
	auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
	for (const Named &n : names) {
		std::string_view s(n.name);
		if (s.size() != name.size())
			continue;
		bool same = true;
		for (size_t i = 0; same && i < s.size(); i++)
			same = lower(s[i]) == lower(name[i]);
		if (same)
			return n.code;
	}
	return std::nullopt;
}

} // namespace gvsp::pixel
