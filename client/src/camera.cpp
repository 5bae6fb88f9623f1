// Camera control through libaravis.  Aravis is asked for discovery, the
// control channel (with its heartbeat thread) and GenICam features; it never
// gets a stream object: the module receives the stream.
#include "zqgev/camera.h"

#include <arpa/inet.h>
#include <arv.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <poll.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <system_error>
#include <thread>
#include <vector>

namespace zqgev {

namespace {

// Bootstrap registers of the GigE Vision control channel.
constexpr guint64 kRegCcp = 0x0A00; // control channel privilege
// Either bit set in the privilege register means that some application holds control of the
// camera.
constexpr guint32 kCcpControl = 0x2, kCcpExclusive = 0x1;

// Consumes the error: it is freed here, so the caller must not touch it afterwards. A null error
// or one without text gives "failed".
std::string take_message(GError *e)
{
	std::string m = e && e->message ? e->message : "failed";
	if (e)
		g_error_free(e);
	return m;
}

// Lets a unique_ptr drop a GObject reference when it goes out of scope, exceptions included.
struct Unref {
	void operator()(gpointer p) const
	{
		if (p)
			g_object_unref(p);
	}
};
using GInet = std::unique_ptr<GInetAddress, Unref>;

// GLib takes the address bytes in the order they lie in memory, so the value must already be in
// network order.
GInet inet(uint32_t network_order)
{
	return GInet(g_inet_address_new_from_bytes(reinterpret_cast<const guint8 *>(&network_order),
						   G_SOCKET_FAMILY_IPV4));
}

// Finds the interface that carries a local address, and gives an empty name when there is none or
// the list cannot be read. Entries may have no address at all, hence the null test before the
// family is looked at.
std::string iface_of(uint32_t local_ip)
{
	ifaddrs *list = nullptr;
	std::string name;
	if (::getifaddrs(&list) != 0)
		return name;
	for (ifaddrs *a = list; a; a = a->ifa_next)
		if (a->ifa_addr && a->ifa_addr->sa_family == AF_INET &&
		    reinterpret_cast<sockaddr_in *>(a->ifa_addr)->sin_addr.s_addr == local_ip) {
			name = a->ifa_name;
			break;
		}
	::freeifaddrs(list);
	return name;
}

std::string mac_text(const char *physical_id)
{
	return physical_id ? physical_id : "";
}

// Text of a feature value, or empty when it cannot be read.
std::string feature_text(ArvDevice *dev, const char *name)
{
	ArvGcNode *n = arv_device_get_feature(dev, name);
	if (!n || !ARV_IS_GC_FEATURE_NODE(n))
		return {};
	GError *e = nullptr;
	const char *v = arv_gc_feature_node_get_value_as_string(ARV_GC_FEATURE_NODE(n), &e);
	// An unreadable feature counts as absent here, so optional identity fields cannot make opening
	// a camera fail; Camera::get throws instead.
	if (e) {
		g_error_free(e);
		return {};
	}
	return v ? v : "";
}

// The address stays in network order, as in CameraInfo, while port and packet size are ordinary
// host numbers.
struct StreamChannel {
	uint32_t ip = 0; // network order
	unsigned port = 0;
	uint32_t packet_size = 0;
};

// Stream channel 0 as Aravis maps its bootstrap registers (ArvGev...:
// present on every GigE Vision device, whatever its own XML names).
// Bootstrap registers read with GVCP READREG_CMD from a socket of our own,
// without taking control: reading needs no privilege, and a listing must
// not disturb a camera that another application controls (or is about to).
constexpr uint32_t kRegScpHostPort = 0x0D00, kRegScps = 0x0D04, kRegScpd = 0x0D08,
		   kRegScda = 0x0D18;
// The timestamp tick frequency, high and low words.
constexpr uint32_t kRegTickHigh = 0x093C, kRegTickLow = 0x0940;
constexpr uint16_t kReadRegCmd = 0x0080, kReadRegAck = 0x0081;

bool read_register_set(uint32_t local_ip, uint32_t cam_ip, const std::vector<uint32_t> &regs,
		       std::vector<uint32_t> &values);

// One register a command: not every device reads several at once.
bool read_registers(uint32_t local_ip, uint32_t cam_ip, const std::vector<uint32_t> &regs,
		    std::vector<uint32_t> &values)
{
	// Stops at the first register that fails, so a silent camera costs one round of attempts and
	// not one for each register. After false, values may hold the registers read so far and must
	// not be used.
	values.clear();
	for (uint32_t r : regs) {
		std::vector<uint32_t> v;
		if (!read_register_set(local_ip, cam_ip, {r}, v))
			return false;
		// Success guarantees exactly one value, because the answer's length was checked against
		// the request.
		values.push_back(v[0]);
	}
	return true;
}

// Sends the command up to three times and waits 300 ms for each answer, so a silent camera takes
// about 0.9 s to give up on. It changes values only when it returns true.
bool read_register_set(uint32_t local_ip, uint32_t cam_ip, const std::vector<uint32_t> &regs,
		       std::vector<uint32_t> &values)
{
	int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	if (fd < 0)
		return false;
	// Closes the socket on each way out of the function, the early returns included.
	struct Closer {
		int fd;
		~Closer() { ::close(fd); }
	} closer{fd};
	// The port stays 0, so the kernel picks a free one; the address makes the request leave from
	// the side that faces the camera.
	sockaddr_in me{};
	me.sin_family = AF_INET;
	me.sin_addr.s_addr = local_ip;
	if (::bind(fd, reinterpret_cast<sockaddr *>(&me), sizeof me) != 0)
		return false;
	sockaddr_in to{};
	to.sin_family = AF_INET;
	to.sin_addr.s_addr = cam_ip;
	to.sin_port = htons(kGvcpPort);
	// Shared by all calls, and atomic so that threads may read cameras at once without drawing the
	// same number.
	static std::atomic<uint16_t> next_id{1};
	std::vector<uint8_t> cmd(8 + 4 * regs.size());
	for (int attempt = 0; attempt < 3; attempt++) {
		uint16_t id = next_id++;
		// The counter wraps from 65535 to 0, and GVCP does not allow 0 as a request id.
		if (id == 0)
			id = next_id++;
		cmd[0] = 0x42;
		cmd[1] = 0x01; // acknowledge required
		cmd[2] = kReadRegCmd >> 8;
		cmd[3] = kReadRegCmd & 0xFF;
		// Length, id and register addresses go out high byte first. One register makes a length of
		// 4 and a command of 12 bytes.
		cmd[4] = static_cast<uint8_t>((4 * regs.size()) >> 8);
		cmd[5] = static_cast<uint8_t>(4 * regs.size());
		cmd[6] = static_cast<uint8_t>(id >> 8);
		cmd[7] = static_cast<uint8_t>(id);
		for (size_t i = 0; i < regs.size(); i++)
			for (int b = 0; b < 4; b++)
				cmd[8 + 4 * i + b] = static_cast<uint8_t>(regs[i] >> (24 - 8 * b));
		if (::sendto(fd, cmd.data(), cmd.size(), 0, reinterpret_cast<sockaddr *>(&to),
			     sizeof to) < 0)
			return false;
		// The deadline is fixed once per attempt, so unrelated datagrams cannot stretch the wait.
		auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
		for (;;) {
			auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
					    until - std::chrono::steady_clock::now())
					    .count();
			if (left <= 0)
				break;
			pollfd p{fd, POLLIN, 0};
			// A time-out or a failed poll ends this attempt, and the outer loop sends the command
			// again under a new id.
			if (::poll(&p, 1, static_cast<int>(left)) <= 0)
				break;
			uint8_t ack[600];
			sockaddr_in from{};
			socklen_t fl = sizeof from;
			ssize_t n = ::recvfrom(fd, ack, sizeof ack, 0, reinterpret_cast<sockaddr *>(&from),
					       &fl);
			// Datagrams too short for the 8-byte header or from another address are skipped, and
			// the wait goes on with the time left.
			if (n < 8 || from.sin_addr.s_addr != cam_ip)
				continue;
			uint16_t status = static_cast<uint16_t>(ack[0] << 8 | ack[1]);
			uint16_t answer = static_cast<uint16_t>(ack[2] << 8 | ack[3]);
			uint16_t len = static_cast<uint16_t>(ack[4] << 8 | ack[5]);
			uint16_t ack_id = static_cast<uint16_t>(ack[6] << 8 | ack[7]);
			// A late answer to an earlier attempt carries that attempt's id and is passed over
			// here.
			if (answer != kReadRegAck || ack_id != id)
				continue;
			// The camera did answer this request, so a refusal or a wrong length is final and is
			// not retried. For one register the length must be 4 and the datagram at least 12
			// bytes.
			if (status != 0 || len != 4 * regs.size() || size_t(n) < 8 + size_t(len))
				return false;
			values.resize(regs.size());
			for (size_t i = 0; i < regs.size(); i++)
				values[i] = uint32_t(ack[8 + 4 * i]) << 24 | uint32_t(ack[9 + 4 * i]) << 16 |
					    uint32_t(ack[10 + 4 * i]) << 8 | ack[11 + 4 * i];
			return true;
		}
	}
	return false;
}

// Reads address, port and packet size through the control channel. The caller's sc is written only
// once all three are known, and why receives the reason for a failure if it was given.
bool read_stream_channel(ArvDevice *dev, StreamChannel &sc, std::string *why = nullptr)
{
	GError *e = nullptr;
	gint64 da = arv_device_get_integer_feature_value(dev, "ArvGevSCDA", &e);
	// Each read is skipped once an earlier one has failed: GLib wants the error pointer to be null
	// on entry, and the first error is the one to report.
	gint64 port = e ? 0 : arv_device_get_integer_feature_value(dev, "ArvGevSCPHostPort", &e);
	guint ps = e ? 0 : arv_gv_device_get_packet_size(ARV_GV_DEVICE(dev), &e);
	if (e) {
		std::string m = take_message(e);
		if (why)
			*why = m;
		return false;
	}
	sc.ip = htonl(static_cast<uint32_t>(da));
	sc.port = static_cast<unsigned>(port);
	sc.packet_size = ps;
	return true;
}

// The signal can come from Aravis's heartbeat thread, so the handler does no more than set an
// atomic flag, which probe and release look at later.
void on_control_lost(ArvDevice *, gpointer flag)
{
	static_cast<std::atomic<bool> *>(flag)->store(true);
}

// Base 0 accepts C prefixes: "0x10" gives 16 and "010" gives 8. Empty text, trailing characters
// and overflow are refused, and v then keeps its old value.
bool parse_integer(const std::string &s, int64_t &v)
{
	if (s.empty())
		return false;
	errno = 0;
	char *end = nullptr;
	long long x = std::strtoll(s.c_str(), &end, 0);
	if (errno || *end)
		return false;
	v = x;
	return true;
}

// Besides malformed text this refuses "inf" and "nan", which strtod would accept; v is written on
// success alone.
bool parse_float(const std::string &s, double &v)
{
	if (s.empty())
		return false;
	errno = 0;
	char *end = nullptr;
	double x = std::strtod(s.c_str(), &end);
	if (errno || *end || !std::isfinite(x))
		return false;
	v = x;
	return true;
}

// Matches these spellings exactly, so "TRUE" is refused. On false, v is left as it was.
bool parse_bool(const std::string &s, bool &v)
{
	static const char *yes[] = {"1", "true", "True", "on", "On"};
	static const char *no[] = {"0", "false", "False", "off", "Off"};
	for (const char *y : yes)
		if (s == y)
			return v = true, true;
	for (const char *n : no)
		if (s == n)
			return v = false, true;
	return false;
}

// Stream formatting drops trailing zeros, so a limit reads "0.5" in messages where std::to_string
// would give "0.500000".
std::string number(double v)
{
	std::ostringstream s;
	s << v;
	return s.str();
}

} // namespace

// Asks the kernel how it would reach the address and sends nothing: connecting a UDP socket merely
// fixes the route, after which local address and path MTU can be read from it. Throws Error with
// the errno value when there is no route or it does not use the interface asked for.
Route route_to(uint32_t ip, const std::string &iface)
{
	Route r;
	int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	if (s < 0)
		throw Error(std::string("cannot create a socket: ") + std::strerror(errno), errno);
	auto fail = [&](const std::string &what) {
		// Saved first, because close may overwrite errno before the message is built.
		int e = errno;
		::close(s);
		throw Error(what + ": " + std::strerror(e), e);
	};
	if (!iface.empty() &&
	    ::setsockopt(s, SOL_SOCKET, SO_BINDTODEVICE, iface.c_str(),
			 static_cast<socklen_t>(iface.size())) != 0)
		fail("cannot use interface " + iface);
	// IP_MTU needs path MTU discovery on the socket.
	int pmtu = IP_PMTUDISC_DO;
	::setsockopt(s, IPPROTO_IP, IP_MTU_DISCOVER, &pmtu, sizeof pmtu);
	sockaddr_in to{};
	to.sin_family = AF_INET;
	to.sin_addr.s_addr = ip;
	to.sin_port = htons(kGvcpPort);
	if (::connect(s, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0)
		fail("no route to " + format_ipv4(ip) + (iface.empty() ? "" : " on " + iface));
	sockaddr_in me{};
	socklen_t len = sizeof me;
	if (::getsockname(s, reinterpret_cast<sockaddr *>(&me), &len) != 0)
		fail("no local address towards " + format_ipv4(ip));
	// A failed query is not an error: 0 stands for an unknown MTU, and the packet size checks then
	// skip their MTU test.
	int mtu = 0;
	len = sizeof mtu;
	if (::getsockopt(s, IPPROTO_IP, IP_MTU, &mtu, &len) != 0)
		mtu = 0;
	::close(s);
	r.local_ip = me.sin_addr.s_addr;
	r.mtu = mtu > 0 ? static_cast<uint32_t>(mtu) : 0;
	r.iface = iface_of(r.local_ip);
	// The interface is looked up again from the chosen local address, which also catches a source
	// address that belongs to a different interface than the one asked for.
	if (!iface.empty() && r.iface != iface)
		throw Error(format_ipv4(ip) + " is not reached through " + iface +
				    (r.iface.empty() ? "" : " (its route goes through " + r.iface + ")"),
			    ENETUNREACH);
	return r;
}

// Lists cameras without opening them as devices: Aravis supplies the identity, and plain register
// reads add the state of the control and stream channels. A camera that does not answer those
// reads still appears, without stream details.
std::vector<CameraInfo> discover_cameras(const std::string &iface)
{
	std::vector<CameraInfo> found;
	arv_update_device_list();
	unsigned n = arv_get_n_devices();
	for (unsigned i = 0; i < n; i++) {
		const char *protocol = arv_get_device_protocol(i);
		const char *address = arv_get_device_address(i);
		if (!protocol || std::strcmp(protocol, "GigEVision") != 0 || !address)
			continue;
		auto ip = parse_ipv4(address);
		if (!ip)
			continue;
		CameraInfo c;
		c.id = arv_get_device_id(i) ? arv_get_device_id(i) : "";
		c.vendor = arv_get_device_vendor(i) ? arv_get_device_vendor(i) : "";
		c.model = arv_get_device_model(i) ? arv_get_device_model(i) : "";
		c.serial = arv_get_device_serial_nbr(i) ? arv_get_device_serial_nbr(i) : "";
		c.mac = mac_text(arv_get_device_physical_id(i));
		c.ip = *ip;
		// A missing route drops the camera only when an interface was named; otherwise it stays in
		// the list without one, and the register reads below are skipped for want of a local
		// address.
		try {
			c.route = route_to(*ip, iface);
		} catch (const Error &) {
			if (!iface.empty())
				continue; // not reachable through that interface
		}
		if (!iface.empty() && c.route.iface != iface)
			continue;
		std::vector<uint32_t> v;
		if (c.route.local_ip &&
		    read_registers(c.route.local_ip, *ip,
				   {static_cast<uint32_t>(kRegCcp), kRegScda, kRegScpHostPort, kRegScps},
				   v)) {
			// The values follow the order of the request: privilege, destination address, port,
			// packet size. The privilege bits tell that someone holds control, not who.
			c.controlled_elsewhere = (v[0] & (kCcpControl | kCcpExclusive)) != 0;
			c.stream_known = true;
			c.stream_ip = htonl(v[1]);
			c.stream_port = v[2] & 0xFFFF;
			// Only the low 16 bits hold the size; the upper ones carry flags. 0x400005DC gives
			// 0x5DC, which is 1500.
			c.packet_size = v[3] & 0xFFFF;
			// The packet delay and the tick rate it counts in: optional,
			// so asked on their own (a camera may not answer them).
			std::vector<uint32_t> d;
			if (read_registers(c.route.local_ip, *ip, {kRegScpd}, d))
				c.packet_delay = d[0];
			// The high word is widened before the shift, since shifting a 32-bit value by 32 is
			// undefined.
			if (read_registers(c.route.local_ip, *ip, {kRegTickHigh, kRegTickLow}, d))
				c.tick_frequency = (uint64_t{d[0]} << 32) | d[1];
		}
		found.push_back(std::move(c));
	}
	return found;
}

// ---- Camera -------------------------------------------------------------

struct Camera::Impl {
	// The one reference this object owns. It is null until the constructor has opened the camera
	// and again after release, and node, probe and release test for that.
	ArvDevice *dev = nullptr;
	CameraInfo info;
	// The signal handler holds this member's address, so Impl must stay where it is while the
	// handler is connected; the unique_ptr in Camera sees to that.
	std::atomic<bool> lost{false};
	gulong lost_handler = 0;
	bool acquiring = false;
	// Read once when the camera is opened; it decides how many header bytes set_packet_size takes
	// off each packet.
	bool extended = false;

	// Gives null for an unknown name, for a node that is not a feature and for a released device,
	// so callers need a single test.
	ArvGcFeatureNode *node(const std::string &name) const
	{
		ArvGcNode *n = dev ? arv_device_get_feature(dev, name.c_str()) : nullptr;
		return n && ARV_IS_GC_FEATURE_NODE(n) ? ARV_GC_FEATURE_NODE(n) : nullptr;
	}
	std::string where() const { return format_ipv4(info.ip); }
	// Takes over the error and frees it through take_message, then throws with EIO.
	[[noreturn]] void fail(const std::string &what, GError *e) const
	{
		throw Error("camera " + where() + ": " + what + ": " + take_message(e), EIO);
	}
};

// Opens the camera and takes control of it. An IP address is used directly, while other ids go
// through discovery and must match exactly one camera. The route comes next, because the device is
// opened from the local address that faces the camera.
Camera::Camera(const std::string &id, const std::string &iface) : p_(std::make_unique<Impl>())
{
	auto &c = p_->info;
	if (auto ip = parse_ipv4(id)) {
		c.ip = *ip;
		c.id = id;
	} else {
		// By Aravis id, serial or MAC: ask discovery.
		std::vector<CameraInfo> matches;
		arv_update_device_list();
		unsigned n = arv_get_n_devices();
		for (unsigned i = 0; i < n; i++) {
			auto str = [](const char *s) { return std::string(s ? s : ""); };
			if (str(arv_get_device_protocol(i)) != "GigEVision")
				continue;
			// Aravis id and serial number must match exactly; the MAC address is compared without
			// regard to case.
			if (id != str(arv_get_device_id(i)) && id != str(arv_get_device_serial_nbr(i)) &&
			    g_ascii_strcasecmp(id.c_str(), str(arv_get_device_physical_id(i)).c_str()) != 0)
				continue;
			auto found = parse_ipv4(str(arv_get_device_address(i)));
			if (!found)
				continue;
			CameraInfo m;
			m.id = str(arv_get_device_id(i));
			m.ip = *found;
			matches.push_back(m);
		}
		if (matches.empty())
			throw Error("no camera \"" + id + "\" found" +
					    (iface.empty() ? "" : " on " + iface) +
					    " (zqgev cameras lists the cameras it finds)",
				    ENODEV);
		// Two devices may share a serial number, so an ambiguous id is refused rather than settled
		// by discovery order.
		if (matches.size() > 1)
			throw Error("\"" + id + "\" names " + std::to_string(matches.size()) +
					    " cameras: give its IP address",
				    EINVAL);
		c.ip = matches[0].ip;
		c.id = matches[0].id;
	}
	c.route = route_to(c.ip, iface);

	GError *e = nullptr;
	auto local = inet(c.route.local_ip), cam = inet(c.ip);
	p_->dev = arv_gv_device_new(local.get(), cam.get(), &e);
	if (!p_->dev)
		throw Error("no GigE Vision camera answers at " + format_ipv4(c.ip) + " (from " +
				    format_ipv4(c.route.local_ip) +
				    (c.route.iface.empty() ? "" : " on " + c.route.iface) +
				    "): " + take_message(e),
			    ENODEV);
	if (!arv_gv_device_is_controller(ARV_GV_DEVICE(p_->dev))) {
		// A constructor that throws does not run its own destructor, so release would not be
		// reached and the reference has to be dropped here.
		g_object_unref(p_->dev);
		p_->dev = nullptr;
		throw Error("camera " + format_ipv4(c.ip) +
				    " is controlled by another application: it must let go first",
			    EBUSY);
	}
	arv_device_set_range_check_policy(p_->dev, ARV_RANGE_CHECK_POLICY_ENABLE);
	arv_device_set_access_check_policy(p_->dev, ARV_ACCESS_CHECK_POLICY_ENABLE);
	// The handler id is kept because release must disconnect it before the flag it points to goes
	// away.
	p_->lost_handler =
		g_signal_connect(p_->dev, "control-lost", G_CALLBACK(on_control_lost), &p_->lost);
	c.vendor = feature_text(p_->dev, "DeviceVendorName");
	c.model = feature_text(p_->dev, "DeviceModelName");
	c.serial = feature_text(p_->dev, "DeviceSerialNumber");
	// Falls back to a second feature name for cameras that give no DeviceSerialNumber.
	if (c.serial.empty())
		c.serial = feature_text(p_->dev, "DeviceID");
	p_->extended = feature_text(p_->dev, "GevGVSPExtendedIDMode") == "On";
	StreamChannel sc;
	// A failure here is tolerated: the camera stays open and its stream channel is not marked as
	// known.
	if (read_stream_channel(p_->dev, sc)) {
		c.stream_known = true;
		c.stream_ip = sc.ip;
		c.stream_port = sc.port;
		c.packet_size = sc.packet_size;
	}
}

Camera::~Camera() { release(); }

const CameraInfo &Camera::info() const { return p_->info; }

std::string Camera::describe() const
{
	const auto &c = p_->info;
	std::string s = format_ipv4(c.ip);
	// Separators appear only between parts that exist, so a camera with just a model gives
	// "Model", and one without identity gives the bare address.
	std::string what = c.vendor + (c.vendor.empty() || c.model.empty() ? "" : " ") + c.model;
	if (!c.serial.empty())
		what += (what.empty() ? "" : ", ") + std::string("serial ") + c.serial;
	return what.empty() ? s : s + " (" + what + ")";
}

bool Camera::has(const std::string &feature) const { return p_->node(feature) != nullptr; }

// The order of names is the order of preference; an empty result means the camera has none of
// them.
std::string Camera::first_of(std::initializer_list<const char *> names) const
{
	for (const char *n : names)
		if (has(n))
			return n;
	return {};
}

// Returns 0 when the rate is not known: no such feature, a rate control that is switched off, or a
// value that is not a positive finite number. A feature that exists but cannot be read still
// throws.
double Camera::frame_rate() const
{
	std::string rate = first_of({"AcquisitionFrameRate", "AcquisitionFrameRateAbs"});
	if (rate.empty() || (has("AcquisitionFrameRateEnable") &&
			     get("AcquisitionFrameRateEnable") != "true"))
		return 0;
	double v = std::strtod(get(rate).c_str(), nullptr);
	return std::isfinite(v) && v > 0 ? v : 0;
}

std::string Camera::get(const std::string &feature) const
{
	ArvGcFeatureNode *n = p_->node(feature);
	if (!n)
		throw Error("camera " + p_->where() + " has no feature " + feature, ENOENT);
	GError *e = nullptr;
	const char *v = arv_gc_feature_node_get_value_as_string(n, &e);
	if (e)
		p_->fail("cannot read " + feature, e);
	return v ? v : "";
}

int64_t Camera::get_integer(const std::string &feature) const
{
	// Tested first so that a missing feature is reported as ENOENT, apart from a failed read,
	// which gives EIO.
	if (!p_->node(feature))
		throw Error("camera " + p_->where() + " has no feature " + feature, ENOENT);
	GError *e = nullptr;
	gint64 v = arv_device_get_integer_feature_value(p_->dev, feature.c_str(), &e);
	if (e)
		p_->fail("cannot read " + feature, e);
	return v;
}

// Checks name, access and the form of the value without writing to the camera. Numeric limits are
// left to set, which reads them at the moment of writing.
void Camera::check_settable(const std::string &feature, const std::string &value) const
{
	ArvGcFeatureNode *n = p_->node(feature);
	if (!n)
		throw Error("camera " + p_->where() + " has no feature " + feature, ENOENT);
	auto bad = [&](const std::string &why) {
		throw Error("camera " + p_->where() + ": " + feature + "=" + value + ": " + why,
			    EINVAL);
	};
	// A command takes no value, so whatever text came with it is ignored.
	if (ARV_IS_GC_COMMAND(n))
		return;
	if (arv_gc_feature_node_get_actual_access_mode(n) == ARV_GC_ACCESS_MODE_RO)
		bad(feature + " is read-only");
	if (ARV_IS_GC_ENUMERATION(n)) {
		guint count = 0;
		GError *e = nullptr;
		const char **v = arv_gc_enumeration_dup_available_string_values(
			ARV_GC_ENUMERATION(n), &count, &e);
		if (e)
			p_->fail("cannot read the values of " + feature, e);
		bool ok = false;
		std::string all;
		for (guint i = 0; i < count; i++) {
			ok = ok || value == v[i];
			all += (i ? ", " : "") + std::string(v[i]);
		}
		// Only the array belongs to the caller; its strings stay with the node, so they are not
		// freed one by one.
		g_free(v);
		if (!ok)
			bad("not one of " + all);
	} else if (ARV_IS_GC_BOOLEAN(n)) {
		bool b;
		if (!parse_bool(value, b))
			bad("not true or false");
	} else if (ARV_IS_GC_INTEGER(n)) {
		int64_t v;
		if (!parse_integer(value, v))
			bad("not an integer");
	} else if (ARV_IS_GC_FLOAT(n)) {
		double v;
		if (!parse_float(value, v))
			bad("not a number");
	}
}

// Returns the value read back after the write, which may differ from the one asked for if the
// camera adjusts it; a command gives "executed". Errors separate the causes: EINVAL for a
// malformed value, ERANGE for one outside the limits, EIO when the camera refuses.
std::string Camera::set(const std::string &feature, const std::string &value)
{
	check_settable(feature, value);
	ArvGcFeatureNode *n = p_->node(feature);
	auto bad = [&](const std::string &why) {
		throw Error("camera " + p_->where() + ": " + feature + "=" + value + ": " + why,
			    ERANGE);
	};
	GError *e = nullptr;
	if (ARV_IS_GC_COMMAND(n)) {
		arv_gc_command_execute(ARV_GC_COMMAND(n), &e);
		if (e)
			p_->fail("cannot execute " + feature, e);
		return "executed";
	}
	if (ARV_IS_GC_ENUMERATION(n)) {
		arv_gc_enumeration_set_string_value(ARV_GC_ENUMERATION(n), value.c_str(), &e);
	} else if (ARV_IS_GC_BOOLEAN(n)) {
		bool b = false;
		// The result needs no test, here or for the numbers below, because check_settable has
		// already parsed the same text.
		parse_bool(value, b);
		arv_gc_boolean_set_value(ARV_GC_BOOLEAN(n), b, &e);
	} else if (ARV_IS_GC_INTEGER(n)) {
		int64_t v = 0;
		parse_integer(value, v);
		gint64 lo = arv_gc_integer_get_min(ARV_GC_INTEGER(n), nullptr);
		gint64 hi = arv_gc_integer_get_max(ARV_GC_INTEGER(n), nullptr);
		gint64 inc = arv_gc_integer_get_inc(ARV_GC_INTEGER(n), nullptr);
		if (v < lo || v > hi)
			bad("out of range " + std::to_string(lo) + " to " + std::to_string(hi));
		// Steps count from the minimum, not from zero: with a minimum of 16 and a step of 4, 20
		// passes and 18 fails, as (18 - 16) % 4 = 2. The range test above keeps the difference
		// from being negative.
		if (inc > 1 && (v - lo) % inc != 0)
			bad("not a step of " + std::to_string(inc) + " from " + std::to_string(lo));
		arv_gc_integer_set_value(ARV_GC_INTEGER(n), v, &e);
	} else if (ARV_IS_GC_FLOAT(n)) {
		double v = 0;
		parse_float(value, v);
		double lo = arv_gc_float_get_min(ARV_GC_FLOAT(n), nullptr);
		double hi = arv_gc_float_get_max(ARV_GC_FLOAT(n), nullptr);
		if (v < lo || v > hi)
			bad("out of range " + number(lo) + " to " + number(hi));
		arv_gc_float_set_value(ARV_GC_FLOAT(n), v, &e);
	} else {
		// Other kinds of node, such as strings, take the text as it is.
		arv_gc_feature_node_set_value_from_string(n, value.c_str(), &e);
	}
	if (e)
		p_->fail("cannot set " + feature + " to " + value, e);
	return get(feature);
}

Camera::Geometry Camera::geometry() const
{
	Geometry g;
	g.width = static_cast<uint32_t>(get_integer("Width"));
	g.height = static_cast<uint32_t>(get_integer("Height"));
	g.pixel_format = static_cast<uint32_t>(get_integer("PixelFormat"));
	g.payload_size = static_cast<uint64_t>(get_integer("PayloadSize"));
	return g;
}

// Asks the camera each time; the copy in info may be older than the last change.
uint32_t Camera::packet_size() const
{
	GError *e = nullptr;
	guint v = arv_gv_device_get_packet_size(ARV_GV_DEVICE(p_->dev), &e);
	if (e)
		p_->fail("cannot read the packet size (GevSCPSPacketSize)", e);
	return v;
}

uint32_t Camera::set_packet_size(uint32_t bytes)
{
	const auto &r = p_->info.route;
	// An MTU of 0 means unknown, and the test is then left out.
	if (r.mtu && bytes > r.mtu)
		throw Error("packet size " + std::to_string(bytes) +
				    " does not fit the path MTU of " + std::to_string(r.mtu) +
				    " bytes to " + p_->where() +
				    (r.iface.empty() ? "" : " on " + r.iface) +
				    ": the camera's packet size counts the IP datagram, at most the MTU",
			    EMSGSIZE);
	// Equality is refused too: a packet as long as its headers would carry no data.
	if (bytes <= stream_header_bytes(p_->extended))
		throw Error("packet size " + std::to_string(bytes) + " leaves no room for data: " +
				    "the camera's packet size counts the " +
				    std::to_string(stream_header_bytes(p_->extended)) +
				    " bytes of IP, UDP and stream headers",
			    EINVAL);
	set("GevSCPSPacketSize", std::to_string(bytes));
	return packet_size();
}

// True means that a datagram of exactly the probe's size reached this host. False covers a camera
// without the feature, one that refuses the command and one whose packets do not arrive.
bool Camera::sends_test_packets()
{
	// Without the feature Aravis does not negotiate.  With it, Aravis's
	// search cannot tell a camera whose test packets never come from a path
	// that carries no size: it keeps the old size and reports it as found.
	// So one test packet first, of 576 bytes (what every IPv4 path
	// carries), to a socket of our own; the camera's packet size and
	// destination are put back afterwards.
	if (!has("GevSCPSFireTestPacket"))
		return false;
	const auto &r = p_->info.route;
	int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	if (fd < 0)
		throw Error(std::string("cannot open a socket for test packets: ") + std::strerror(errno),
			    errno);
	struct Closer {
		int fd;
		~Closer() { ::close(fd); }
	} closer{fd};
	sockaddr_in a{};
	a.sin_family = AF_INET;
	a.sin_addr.s_addr = r.local_ip;
	socklen_t len = sizeof a;
	// Binding to port 0 lets the kernel choose, and getsockname then tells which port the camera
	// must be pointed at.
	if (::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
	    ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0)
		throw Error("cannot bind a socket for test packets to " + format_ipv4(r.local_ip) +
				    ": " + std::strerror(errno),
			    errno);
	uint32_t old_size = packet_size();
	uint32_t old_ip = stream_destination();
	unsigned old_port = stream_port();
	int64_t lo = 0, hi = 0;
	GError *e = nullptr;
	arv_device_get_integer_feature_bounds(p_->dev, "ArvGevSCPSPacketSize", &lo, &hi, &e);
	if (e) {
		g_error_free(e);
		// Unknown bounds become 0, which the clamping below reads as no limit.
		lo = hi = 0;
	}
	uint32_t probe = 576;
	if (lo > 0 && probe < lo)
		probe = static_cast<uint32_t>(lo);
	if (hi > 0 && probe > hi)
		probe = static_cast<uint32_t>(hi);
	bool got = false;
	try {
		// Reads the setting back and throws if the camera did not take it, so no test packet is
		// fired towards another destination.
		set_stream_destination(r.local_ip, ntohs(a.sin_port));
		arv_device_set_integer_feature_value(p_->dev, "ArvGevSCPSPacketSize", probe, &e);
		if (e)
			p_->fail("cannot set the packet size (GevSCPSPacketSize)", e);
		std::vector<uint8_t> buf(65536);
		for (int attempt = 0; attempt < 3 && !got; attempt++) {
			arv_device_execute_command(p_->dev, "ArvGevSCPSFireTestPacket", &e);
			if (e) { // the camera refuses the command: no test packets
				g_error_free(e);
				e = nullptr;
				break;
			}
			pollfd pf{fd, POLLIN, 0};
			// The camera's size counts the IP and UDP headers, which recv does not deliver: with
			// 28 header bytes, a probe of 576 arrives as 548. Datagrams of other lengths are read
			// and dropped until 200 ms pass in silence.
			while (!got && ::poll(&pf, 1, 200) > 0)
				got = ::recv(fd, buf.data(), buf.size(), 0) == ssize_t(probe - kIpUdpHeaderBytes);
		}
	} catch (...) {
		// Any error of this write is ignored so that the original exception reaches the caller.
		arv_device_set_integer_feature_value(p_->dev, "ArvGevSCPSPacketSize", old_size, nullptr);
		throw;
	}
	arv_device_set_integer_feature_value(p_->dev, "ArvGevSCPSPacketSize", old_size, &e);
	if (e)
		p_->fail("cannot set the packet size back (GevSCPSPacketSize)", e);
	// Comes after the size is restored, because it reads the whole channel back into info; the
	// other way round, info would keep the probe's size.
	set_stream_destination(old_ip, old_port);
	return got;
}

uint32_t Camera::auto_packet_size()
{
	GError *e = nullptr;
	guint v = arv_gv_device_auto_packet_size(ARV_GV_DEVICE(p_->dev), &e);
	if (e)
		p_->fail("packet size negotiation", e);
	uint32_t now = packet_size();
	const auto &r = p_->info.route;
	// Caps a negotiated size that exceeds the route's MTU, rounded down to a multiple of 4: an MTU
	// of 1502 gives 1500.
	if (r.mtu && now > r.mtu)
		set_packet_size(r.mtu - r.mtu % 4);
	(void)v;
	return packet_size();
}

bool Camera::extended_ids() const { return p_->extended; }

// Writes address and port, then reads the channel back and compares, since a camera may accept a
// write and keep its old value. The cached info is updated only after both match. The address
// comes in network order and is converted for the register.
void Camera::set_stream_destination(uint32_t ip, unsigned port)
{
	GError *e = nullptr;
	arv_device_set_integer_feature_value(p_->dev, "ArvGevSCDA", ntohl(ip), &e);
	if (e)
		p_->fail("cannot set the stream destination (GevSCDA)", e);
	arv_device_set_integer_feature_value(p_->dev, "ArvGevSCPHostPort", port, &e);
	if (e)
		p_->fail("cannot set the stream port (GevSCPHostPort)", e);
	StreamChannel sc;
	std::string why;
	if (!read_stream_channel(p_->dev, sc, &why))
		throw Error("camera " + p_->where() + ": cannot read the stream channel back: " + why,
			    EIO);
	if (sc.ip != ip || sc.port != port)
		throw Error("camera " + p_->where() + " kept its stream destination at " +
				    format_ipv4(sc.ip) + ":" + std::to_string(sc.port) + ", not " +
				    format_ipv4(ip) + ":" + std::to_string(port),
			    EIO);
	p_->info.stream_known = true;
	p_->info.stream_ip = sc.ip;
	p_->info.stream_port = sc.port;
	p_->info.packet_size = sc.packet_size;
}

// Read from the camera and not from info, so that sends_test_packets puts back what was really
// set.
uint32_t Camera::stream_destination() const
{
	StreamChannel sc;
	std::string why;
	if (!read_stream_channel(p_->dev, sc, &why))
		throw Error("camera " + p_->where() + ": cannot read the stream channel: " + why, EIO);
	return sc.ip;
}

unsigned Camera::stream_port() const
{
	StreamChannel sc;
	std::string why;
	if (!read_stream_channel(p_->dev, sc, &why))
		throw Error("camera " + p_->where() + ": cannot read the stream channel: " + why, EIO);
	return sc.port;
}

void Camera::configure(GrabConfig &g) const
{
	Geometry geo = geometry();
	g.camera_ip(p_->info.ip).packet_size(data_bytes()).payload_size(geo.payload_size);
	uint32_t bpp = bytes_per_pixel(geo.pixel_format);
	// Widened before multiplying, as width times height times pixel size can exceed 32 bits.
	uint64_t image = uint64_t(geo.width) * geo.height * bpp;
	// Compares the bare image with the payload. At 1920 x 1080 and one byte per pixel the image is
	// 2073600 bytes: an equal payload is a plain image, and a larger one has chunk data behind it.
	// A pixel size of 0 or an image larger than the payload leaves the geometry to the leaders.
	if (bpp && image == geo.payload_size)
		g.geometry(geo.width, geo.height, geo.pixel_format);
	else if (bpp && image < geo.payload_size)
		g.geometry(geo.width, geo.height, geo.pixel_format).chunk_data(true);
	else
		g.auto_geometry(); // packed or compressed: the leaders tell
}

void Camera::start_acquisition()
{
	GError *e = nullptr;
	arv_device_execute_command(p_->dev, "AcquisitionStart", &e);
	if (e)
		p_->fail("AcquisitionStart", e);
	// Set only after the camera accepted the command; release uses it to decide whether a stop is
	// still owed.
	p_->acquiring = true;
}

// Does nothing on a released camera. If the command fails the flag stays set, so release tries
// once more.
void Camera::stop_acquisition()
{
	if (!p_->dev)
		return;
	GError *e = nullptr;
	arv_device_execute_command(p_->dev, "AcquisitionStop", &e);
	if (e)
		p_->fail("AcquisitionStop", e);
	p_->acquiring = false;
}

bool Camera::acquiring() const { return p_->acquiring; }

bool Camera::lost() const { return p_->lost; }

// Asks the camera itself instead of waiting for the signal. A failed read and a cleared privilege
// both mark the camera as lost, and nothing in this class resets that mark: a new Camera has to be
// opened.
bool Camera::probe()
{
	if (!p_->dev || p_->lost)
		return false;
	guint32 v = 0;
	GError *e = nullptr;
	if (!arv_device_read_register(p_->dev, kRegCcp, &v, &e)) {
		if (e)
			g_error_free(e);
		p_->lost = true;
		return false;
	}
	if (!(v & (kCcpControl | kCcpExclusive))) {
		p_->lost = true; // the camera dropped our control (heartbeat time-out)
		return false;
	}
	return true;
}

// Gives the camera back, and may be called repeatedly because the device pointer is cleared. It
// reports no errors, since the destructor calls it and must not throw.
void Camera::release()
{
	if (!p_ || !p_->dev)
		return;
	if (p_->lost) {
		// Finalising the device waits for a camera that no longer
		// answers: Aravis stops its heartbeat thread and asks the camera
		// to take back control, retrying for some seconds.  A thread of
		// its own does that, so that the caller goes on at once and a
		// long-running program keeps no device, socket and heartbeat
		// thread for each camera it lost.  Nothing else holds the device
		// (Aravis's own threads end in the finalising), and no signal of
		// it reaches this object any more.
		g_signal_handler_disconnect(p_->dev, p_->lost_handler);
		// The thread gets a copy of the pointer and nothing of this object, which may be destroyed
		// before the thread ends.
		ArvDevice *dev = p_->dev;
		p_->dev = nullptr;
		try {
			std::thread([dev] { g_object_unref(dev); }).detach();
		} catch (const std::system_error &) {
			// No thread to spare: the process keeps the device.
		}
		return;
	}
	// Stopping needs control, so it comes before control is given up.
	if (p_->acquiring) {
		GError *e = nullptr;
		arv_device_execute_command(p_->dev, "AcquisitionStop", &e);
		if (e)
			g_error_free(e);
		p_->acquiring = false;
	}
	// Disconnected before the device goes, so that no late signal writes to a flag that is about
	// to be destroyed.
	g_signal_handler_disconnect(p_->dev, p_->lost_handler);
	GError *e = nullptr;
	// Giving up control explicitly lets another application take the camera at once, without
	// waiting for the heartbeat to time out.
	arv_gv_device_leave_control(ARV_GV_DEVICE(p_->dev), &e);
	if (e)
		g_error_free(e);
	g_object_unref(p_->dev);
	p_->dev = nullptr;
}

} // namespace zqgev
