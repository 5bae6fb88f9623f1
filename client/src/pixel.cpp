// Pixel formats, addresses, outcomes and the size of what a read delivers.
#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>

#include "zqgev/zqgev.h"

namespace zqgev {

namespace {

struct Named {
	const char *name;
	uint32_t code;
};

constexpr Named kNames[] = {
	{"Mono8", pixel::mono8},	 {"Mono10", pixel::mono10},
	{"Mono12", pixel::mono12},	 {"Mono16", pixel::mono16},
	{"BayerRG8", pixel::bayer_rg8}, {"BayerGR8", pixel::bayer_gr8},
	{"RGB8", pixel::rgb8},		 {"BGR8", pixel::bgr8},
};

bool iequal(std::string_view a, std::string_view b)
{
	return a.size() == b.size() &&
	       std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
		       return std::tolower(static_cast<unsigned char>(x)) ==
			      std::tolower(static_cast<unsigned char>(y));
	       });
}

} // namespace

uint32_t bytes_per_pixel(uint32_t pixel_format)
{
	uint32_t bits = (pixel_format >> 16) & 0xFF;
	if (bits >= 9 && bits <= 15)
		return 2;
	return bits >> 3;
}

std::string pixel_format_name(uint32_t pixel_format)
{
	for (const Named &n : kNames)
		if (n.code == pixel_format)
			return n.name;
	char buf[16];
	std::snprintf(buf, sizeof buf, "0x%08X", pixel_format);
	return buf;
}

std::optional<uint32_t> parse_pixel_format(std::string_view text)
{
	for (const Named &n : kNames)
		if (iequal(text, n.name))
			return n.code;
	int base = 10;
	if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
		text.remove_prefix(2);
		base = 16;
	}
	uint32_t v = 0;
	auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, base);
	if (ec != std::errc() || end != text.data() + text.size() || text.empty())
		return std::nullopt;
	return v;
}

std::string pixel_format_names()
{
	std::string s;
	for (const Named &n : kNames)
		s += (s.empty() ? "" : ", ") + std::string(n.name);
	return s;
}

std::string pixel_format_problem(uint32_t pixel_format)
{
	const uint32_t bits = (pixel_format >> 16) & 0xFF;
	const uint32_t kind = (pixel_format >> 24) & 0x7F; // bit 31: custom
	std::string name = pixel_format_name(pixel_format);
	if (kind != 0x01 && kind != 0x02)
		return "pixel format " + name +
		       " is not a GenICam pixel format: its top byte says neither mono (0x01) nor colour (0x02)";
	if (bits < 8)
		return "pixel format " + name + " has less than one byte per pixel";
	if (bits > 64)
		return "pixel format " + name + " is not a GenICam pixel format: " +
		       std::to_string(bits) + " bits per pixel";
	return {};
}

std::optional<uint32_t> parse_ipv4(std::string_view text)
{
	std::string s(text);
	struct in_addr a;
	if (inet_pton(AF_INET, s.c_str(), &a) != 1)
		return std::nullopt;
	return a.s_addr;
}

std::string format_ipv4(uint32_t network_order)
{
	char buf[INET_ADDRSTRLEN];
	struct in_addr a;
	a.s_addr = network_order;
	inet_ntop(AF_INET, &a, buf, sizeof buf);
	return buf;
}

const char *outcome_name(Outcome o)
{
	switch (o) {
	case Outcome::ok:
		return "ok";
	case Outcome::incomplete:
		return "incomplete";
	case Outcome::invalid:
		return "invalid";
	case Outcome::timeout:
		return "timeout";
	case Outcome::stopped:
		return "stopped";
	case Outcome::error:
		return "error";
	}
	return "?";
}

// Mirrors the module's copy rules: padded lines without their padding; a
// non-image block's data size; an image's pixels (chunk-carrying payload
// types get the whole buffer).
size_t delivered_size(const GevBlockInfo &info, size_t count)
{
	uint64_t bpp = bytes_per_pixel(info.pixel_format);
	uint64_t n;
	if (info.padding_x)
		n = uint64_t(info.size_y) * info.size_x * bpp;
	else if (info.size_x == 0xFFFFFFFFu)
		n = info.size_y;
	else if (info.payload_type == 0x0001)
		n = uint64_t(info.size_x) * info.size_y * bpp;
	else
		n = count;
	return static_cast<size_t>(std::min<uint64_t>(n, count));
}

} // namespace zqgev
