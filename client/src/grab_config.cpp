// Grab settings: everything the module would accept but that cannot make a
// working grab is refused here, before a command is issued.
#include <cmath>
#include <cstdio>
#include <cerrno>
#include <cstring>
#include <sstream>

#include "zqgev/zqgev.h"

namespace zqgev {

namespace {

// Collects grab settings, checks them together and turns them into the start record; a separate
// part plans how many buffers a grab should get. The setters only store values, in any order, and
// return the object for chaining. command() calls problems() and throws one Error listing every
// problem found, so values are narrowed to the record's field widths only after they passed.
// Buffer count, resend threshold and retries are checked here too but are not in the record:
// Device::start sends them separately. plan_pool() shares the buffer and pool limits with these
// checks.
bool is_multicast(uint32_t net)
{
	auto first = static_cast<uint8_t>(net & 0xFF); // first octet in memory
	// The top four bits 1110 cover first octets 224 to 239: 239 is 0xEF and matches, 192 is 0xC0
	// and does not.
	return (first & 0xF0) == 0xE0;
}

std::string join(const std::vector<std::string> &v)
{
	std::string s;
	for (size_t i = 0; i < v.size(); i++) {
		if (i)
			s += "; ";
		s += v[i];
	}
	return s;
}

} // namespace

GrabConfig &GrabConfig::slot(unsigned cam_nr)
{
	slot_ = cam_nr;
	return *this;
}

GrabConfig &GrabConfig::camera_ip(uint32_t network_order)
{
	cam_ip_ = network_order;
	cam_ip_bad_ = false;
	return *this;
}

// Text that does not parse is no error yet: the address becomes 0 and the text is kept, so that
// problems() can quote it.
GrabConfig &GrabConfig::camera_ip(std::string_view text)
{
	auto ip = parse_ipv4(text);
	cam_ip_ = ip.value_or(0);
	cam_ip_bad_ = !ip;
	cam_ip_text_ = std::string(text);
	return *this;
}

GrabConfig &GrabConfig::host_ip(uint32_t network_order)
{
	host_ip_ = network_order;
	host_ip_bad_ = false;
	return *this;
}

GrabConfig &GrabConfig::host_ip(std::string_view text)
{
	auto ip = parse_ipv4(text);
	host_ip_ = ip.value_or(0);
	host_ip_bad_ = !ip;
	host_ip_text_ = std::string(text);
	return *this;
}

GrabConfig &GrabConfig::stream_port(unsigned port)
{
	stream_port_ = port;
	return *this;
}

GrabConfig &GrabConfig::control_port(unsigned port)
{
	control_port_ = port;
	return *this;
}

GrabConfig &GrabConfig::geometry(uint32_t width, uint32_t height,
				 uint32_t pixel_format)
{
	geometry_set_ = true;
	width_ = width;
	height_ = height;
	pixel_format_ = pixel_format;
	return *this;
}

GrabConfig &GrabConfig::padding(uint32_t padding_x, uint32_t padding_y)
{
	padding_x_ = padding_x;
	padding_y_ = padding_y;
	return *this;
}

// Zero width, height and format go into the record as they are. Padding is not reset here, and
// problems() refuses padding without a geometry.
GrabConfig &GrabConfig::auto_geometry()
{
	geometry_set_ = false;
	width_ = height_ = pixel_format_ = 0;
	return *this;
}

GrabConfig &GrabConfig::payload_size(uint64_t bytes)
{
	payload_ = bytes;
	return *this;
}

GrabConfig &GrabConfig::chunk_data(bool on)
{
	chunk_data_ = on;
	return *this;
}

GrabConfig &GrabConfig::packet_size(uint32_t bytes)
{
	packet_size_ = bytes;
	return *this;
}

GrabConfig &GrabConfig::resend(bool on)
{
	resend_ = on;
	return *this;
}

GrabConfig &GrabConfig::resend_budget(uint32_t max_packets)
{
	resend_budget_ = max_packets;
	return *this;
}

// Takes a wider type than the record holds, so that 300 is refused by problems() and not silently
// cut to 44.
GrabConfig &GrabConfig::resend_threshold(unsigned packet_ids)
{
	threshold_ = packet_ids;
	return *this;
}

GrabConfig &GrabConfig::resend_retries(unsigned n)
{
	retries_ = n;
	return *this;
}

GrabConfig &GrabConfig::read_timeout_ms(uint64_t ms)
{
	read_timeout_ms_ = ms;
	return *this;
}

GrabConfig &GrabConfig::buffer_count(uint64_t n)
{
	buffers_ = n;
	return *this;
}

GrabConfig &GrabConfig::extra_packets(uint32_t n)
{
	extra_packets_ = n;
	return *this;
}

GrabConfig &GrabConfig::trailer_extra(bool on)
{
	trailer_extra_ = on;
	return *this;
}

// An explicit size wins over the geometry. With neither the result is 0, which problems() refuses.
uint64_t GrabConfig::payload() const
{
	if (payload_ || !geometry_set_)
		return payload_;
	return image_payload(width_, height_, pixel_format_, padding_x_, padding_y_);
}

// Rounds up to whole packets, then adds the extra ones: 1000000 bytes at packet size 1500 need
// 667, or 668 with the trailer extra.
uint32_t GrabConfig::packets_per_block() const
{
	if (!packet_size_)
		return 0;
	uint64_t n = (payload() + packet_size_ - 1) / packet_size_ +
		     extra_packets_ + (trailer_extra_ ? 1 : 0);
	// Held at the 32-bit maximum, because a wrapped count could look small enough to pass the
	// limit in problems().
	return n > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(n);
}

// The cast does not check the range; Device::start calls command() first, which refuses counts out
// of range. An empty result means that no count was chosen.
std::optional<uint16_t> GrabConfig::buffer_count() const
{
	if (!buffers_)
		return std::nullopt;
	return static_cast<uint16_t>(*buffers_);
}

std::optional<uint8_t> GrabConfig::resend_threshold() const
{
	if (!threshold_)
		return std::nullopt;
	return static_cast<uint8_t>(*threshold_);
}

// Gathers every problem and does not stop at the first, so a user can correct them in one go.
// Within a chain of else branches only the first match is reported, which keeps one mistake from
// causing follow-up messages.
std::vector<std::string> GrabConfig::problems() const
{
	std::vector<std::string> p;
	auto say = [&p](auto &&...parts) {
		std::ostringstream s;
		(s << ... << parts);
		p.push_back(s.str());
	};

	if (slot_ >= kMaxSlots)
		say("slot ", slot_, " does not exist: slots are 0 to ",
		    kMaxSlots - 1);

	if (cam_ip_bad_)
		say("camera address \"", cam_ip_text_,
		    "\" is not an IPv4 address");
	else if (cam_ip_ == 0)
		say("the camera address is not set");
	else if (is_multicast(cam_ip_) || cam_ip_ == 0xFFFFFFFFu)
		say("camera address ", format_ipv4(cam_ip_),
		    " is not a unicast address");
	// Unlike the camera address, the host address may be multicast, since it is the destination of
	// the stream.
	if (host_ip_bad_)
		say("host address \"", host_ip_text_,
		    "\" is not an IPv4 address");
	else if (host_ip_ == 0)
		say("the host (stream destination) address is not set");

	if (stream_port_ == 0 || stream_port_ > 65535)
		say("stream port ", stream_port_, " is not a port: use 1 to 65535");
	// Port 0 is accepted only with resend off, when no request needs a source port.
	if (control_port_ > 65535 || (resend_ && control_port_ == 0))
		say("control port ", control_port_,
		    " is not a port: resend requests need a source port of 1 to 65535");

	if (packet_size_ == 0)
		say("packet size 0: a stream packet carries at least one byte");
	else if (packet_size_ > kMaxPacketSize)
		say("packet size ", packet_size_,
		    " is larger than the payload of a jumbo frame (", kMaxPacketSize,
		    " bytes)");

	// The size is bounded before the packets are counted, and a packet size of 0, already reported
	// above, skips the count.
	if (payload() == 0)
		say("payload size 0: a block holds at least one byte");
	else if (payload() > 0xFFFFFFFFull)
		say("payload size ", payload(), " does not fit into 32 bits");
	else if (packet_size_ &&
		 packets_per_block() > kMaxPacketsPerBlock)
		say("payload size ", payload(), " at packet size ", packet_size_,
		    " needs ", packets_per_block(),
		    " packets per block, more than the ", kMaxPacketsPerBlock,
		    " packet ids of a block");

	if (geometry_set_) {
		uint32_t bpp = bytes_per_pixel(pixel_format_);
		if (width_ == 0 || height_ == 0)
			say("geometry ", width_, " x ", height_,
			    " is empty: give width and height, or no geometry at all");
		else if (auto why = pixel_format_problem(pixel_format_); !why.empty())
			say(why);
		else if (bpp == 0)
			say("pixel format ", pixel_format_name(pixel_format_),
			    " has less than one byte per pixel");
		else if (payload() && payload() <= 0xFFFFFFFFull) {
			// Without chunk data the payload must match the image exactly; with it the payload may
			// be larger. An image of 307200 bytes in a payload of 307300 passes only with chunk
			// data on.
			uint64_t need = image_payload(width_, height_, pixel_format_,
						      padding_x_, padding_y_);
			if (chunk_data_ ? need > payload() : need != payload())
				say("geometry ", width_, " x ", height_, " ",
				    pixel_format_name(pixel_format_),
				    (padding_x_ || padding_y_) ? " with padding" : "",
				    " needs ", need, " bytes but the payload size is ",
				    payload(),
				    chunk_data_ ? "" : " (a payload with chunk data "
						       "must say so)");
		}
	} else if (padding_x_ || padding_y_) {
		say("padding without a geometry: give the geometry as well");
	}

	if (buffers_) {
		// The count is bounded before it is multiplied by the payload size to get the pool's
		// total.
		if (*buffers_ == 0)
			say("buffer count 0: a grab needs at least one buffer");
		else if (*buffers_ > kMaxBufferCount)
			say("buffer count ", *buffers_, " is absurd: at most ",
			    kMaxBufferCount);
		else if (*buffers_ * payload() > kMaxPoolBytes)
			say(*buffers_, " buffers of ", payload(),
			    " bytes exceed the ", kMaxPoolBytes >> 30,
			    " GiB a slot may use");
	}
	if (threshold_ && *threshold_ > 255)
		say("resend threshold ", *threshold_, " is above 255");
	if (retries_ > 255)
		say("resend retries ", retries_, " is above 255");
	// The limit is 2147483647 ms, nearly 25 days.
	if (read_timeout_ms_ > 0x7FFFFFFFull)
		say("read time-out ", read_timeout_ms_,
		    " ms is longer than 2^31 - 1 ms");
	if (extra_packets_ > 0xFFFF)
		say("extra packets ", extra_packets_, " is above 65535");
	return p;
}

GrabCommand GrabConfig::command() const
{
	auto p = problems();
	if (!p.empty())
		throw Error("grab settings refused: " + join(p), EINVAL);
	GrabCommand g;
	// Fields not assigned below, and the gaps between fields, reach the module as zero.
	std::memset(&g, 0, sizeof g);
	g.width = width_;
	g.height = height_;
	g.pixel_format = pixel_format_;
	g.cam_ip = cam_ip_;
	g.host_ip = host_ip_;
	g.cam_port = static_cast<uint16_t>(stream_port_);
	g.control_port = static_cast<uint16_t>(control_port_);
	g.payload_size = static_cast<uint32_t>(payload());
	g.packet_size = static_cast<uint16_t>(packet_size_);
	g.resend_enabled = resend_ ? 1 : 0;
	// Without a budget of its own, a block may have as many packets resent as it has packets.
	g.packet_resend_count = resend_budget_.value_or(packets_per_block());
	g.cam_nr = static_cast<uint8_t>(slot_);
	g.read_timeout_ms = static_cast<uint32_t>(read_timeout_ms_);
	g.trailer_extra = trailer_extra_ ? 1 : 0;
	g.extra_packets = static_cast<uint16_t>(extra_packets_);
	return g;
}

// Plans enough buffers to hold the given seconds of frames: 30 fps for 0.25 s is 7.5, so 8, before
// the minimum and the memory limit apply. A rate that is zero, negative or not a number is
// replaced by one derived from an assumed source rate, so smaller payloads get more frames per
// second.
PoolPlan plan_pool(uint64_t payload_size, double fps, double seconds, uint64_t memory_limit)
{
	PoolPlan p;
	p.seconds = seconds > 0 ? seconds : 0;
	p.limit = memory_limit;
	p.assumed_fps = !(fps > 0);
	// Stands in for a payload of 0 so that the division below is defined.
	const double payload = payload_size ? double(payload_size) : 1.0;
	p.fps = p.assumed_fps ? kAssumedSourceRate / payload : fps;
	double want = std::ceil(p.fps * p.seconds);
	// Capped while still a double, as converting a value too large for the integer type is
	// undefined.
	uint64_t n = want > kMaxBufferCount ? kMaxBufferCount : uint64_t(want);
	if (n < kMinPlannedBuffers)
		n = kMinPlannedBuffers;
	// The memory limit comes after the minimum and so overrides it: 100 MiB with payloads of 30
	// MiB leaves 3 buffers. At least one is planned even if it alone exceeds the limit.
	uint64_t limit = memory_limit < kMaxPoolBytes ? memory_limit : kMaxPoolBytes;
	if (payload_size && n * payload_size > limit) {
		n = limit / payload_size;
		if (n == 0)
			n = 1;
		p.limited = true;
	}
	p.buffers = static_cast<uint32_t>(n);
	p.bytes = n * payload_size;
	return p;
}

std::string PoolPlan::describe() const
{
	char b[200];
	// sizeof b bounds the text: a longer one is cut off, not written past the array.
	std::snprintf(b, sizeof b, "%u buffers (%.1f MiB): %g ms of frames at %.0f fps%s, limit %.0f MiB%s",
		      buffers, bytes / 1048576.0, seconds * 1000.0, fps,
		      assumed_fps ? " (a 3 GB/s source)" : "", limit / 1048576.0,
		      limited ? " (reached)" : "");
	return b;
}

} // namespace zqgev
