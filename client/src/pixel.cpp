// Pixel formats, addresses, outcomes and the size of what a read delivers.
#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cstdio>

#include "gvsp/codes.h"
#include "gvsp/pixel.h"
#include "zqgev/zqgev.h"

namespace zqgev {

// The public constants are the kit's codes.
static_assert(pixel::mono8 == gvsp::pixel::mono8 && pixel::mono10 == gvsp::pixel::mono10 &&
	      pixel::mono12 == gvsp::pixel::mono12 && pixel::mono16 == gvsp::pixel::mono16 &&
	      pixel::bayer_rg8 == gvsp::pixel::bayer_rg8 &&
	      pixel::bayer_gr8 == gvsp::pixel::bayer_gr8 && pixel::rgb8 == gvsp::pixel::rgb8 &&
	      pixel::bgr8 == gvsp::pixel::bgr8);

namespace {

// One table serves both directions, from code to name and from name to code.
struct Named {
	const char *name;
	uint32_t code;
};
// The names that users type and that reports show, in the order listed.
constexpr Named kNames[] = {
	{"Mono8", pixel::mono8},	   {"Mono10", pixel::mono10},
	{"Mono12", pixel::mono12},	   {"Mono16", pixel::mono16},
	{"Mono10p", pixel::mono10p},	   {"Mono12p", pixel::mono12p},
	{"BayerRG8", pixel::bayer_rg8}, {"BayerGR8", pixel::bayer_gr8},
	{"BayerGB8", pixel::bayer_gb8}, {"BayerBG8", pixel::bayer_bg8},
	{"RGB8", pixel::rgb8},		   {"BGR8", pixel::bgr8},
};

// Folds ASCII letters by hand, so the result does not depend on the locale.
bool same_name(std::string_view a, std::string_view b)
{
	if (a.size() != b.size())
		return false;
	auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
	for (size_t i = 0; i < a.size(); i++)
		if (lower(a[i]) != lower(b[i]))
			return false;
	return true;
}

} // namespace

static_assert(pixel::bayer_gb8 == gvsp::pixel::bayer_gb8 &&
	      pixel::bayer_bg8 == gvsp::pixel::bayer_bg8);

uint32_t bytes_per_pixel(uint32_t pixel_format)
{
	return gvsp::pixel::bytes_per_pixel(pixel_format);
}

// True when pixels do not end on byte boundaries: Mono12p has 12 bits and is packed, Mono12 takes
// 16 and is not.
bool packed_pixels(uint32_t pixel_format)
{
	return gvsp::pixel::bits(pixel_format) % 8 != 0;
}

// Rounds a line up to whole bytes: 5 pixels of 12 bits are 60 bits, and (60 + 7) / 8 gives 8
// bytes. The product is formed in 64 bits so that a large width does not overflow.
uint64_t line_bytes(uint32_t width, uint32_t pixel_format)
{
	return (uint64_t(width) * gvsp::pixel::bits(pixel_format) + 7) / 8;
}

// padding_x follows each line, padding_y comes once at the end: 4 x 2 pixels of 8 bits with
// paddings 2 and 3 take 2 * (4 + 2) + 3 = 15 bytes.
uint64_t image_payload(uint32_t width, uint32_t height, uint32_t pixel_format,
		       uint32_t padding_x, uint32_t padding_y)
{
	return uint64_t(height) * (line_bytes(width, pixel_format) + padding_x) + padding_y;
}

// A code without a name comes back as hex, which parse_pixel_format reads again.
std::string pixel_format_name(uint32_t pixel_format)
{
	for (const Named &n : kNames)
		if (n.code == pixel_format)
			return n.name;
	char buf[16];
	std::snprintf(buf, sizeof buf, "0x%08X", pixel_format);
	return buf;
}

// Tries the names first, then a decimal or 0x number. The number is not checked for being a usable
// format; pixel_format_problem does that.
std::optional<uint32_t> parse_pixel_format(std::string_view text)
{
	for (const Named &n : kNames)
		if (same_name(n.name, text))
			return n.code;
	int base = 10;
	if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
		text.remove_prefix(2);
		base = 16;
	}
	uint32_t v = 0;
	auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, base);
	// The whole text must be used up, so "17x", a bare "0x", an empty text and a value beyond 32
	// bits are all refused.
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

// An empty result means that no problem was found. The kind is tested first, since the bit count
// of a code that is no GenICam format says little.
std::string pixel_format_problem(uint32_t pixel_format)
{
	const uint32_t bits = gvsp::pixel::bits(pixel_format);
	const uint32_t kind = gvsp::pixel::kind(pixel_format); // bit 31: custom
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
	// inet_pton needs a terminated string, which a string_view does not promise.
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
	// Reached by a value outside the enumeration. With no default label, compilers can warn when a
	// new outcome is not handled.
	return "?";
}

// Mirrors the module's copy rules: padded lines without their padding; a
// non-image block's data size; an image's pixels (chunk-carrying payload
// types get the whole buffer).
size_t delivered_size(const GevBlockInfo &info, size_t count)
{
	uint64_t bpp = bytes_per_pixel(info.pixel_format);
	// The order of the tests matters: padding wins over the payload type. 0xFFFFFFFF in size_x
	// marks a block whose size_y holds its data size.
	uint64_t n;
	if (info.padding_x)
		n = uint64_t(info.size_y) * info.size_x * bpp;
	else if (info.size_x == 0xFFFFFFFFu)
		n = info.size_y;
	else if (info.payload_type == gvsp::pt::image)
		n = uint64_t(info.size_x) * info.size_y * bpp;
	else
		n = count;
	// The caller's buffer is the upper limit: a 640 x 480 Mono8 image has 307200 bytes, but a
	// count of 200000 yields 200000.
	return static_cast<size_t>(std::min<uint64_t>(n, count));
}

} // namespace zqgev
