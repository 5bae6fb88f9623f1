// camsim's control channel: the GVCP commands a controller sends, the
// bootstrap registers, camsim's own registers and its GenICam description.
#include "camsim/gvcp_device.h"

#include <arpa/inet.h>

#include <cmath>
#include <cstdio>
#include <cstring>

#include "wire.h"

namespace camsim {

namespace {

using namespace gvcp;

constexpr uint8_t kKey = 0x42;
constexpr uint8_t kAckRequired = 0x01;
constexpr uint32_t kCcpExclusive = 0x1, kCcpControl = 0x2;
constexpr uint32_t kHeaderBytes = 36; // IPv4 + UDP + GVSP: the camera's packet size counts them
constexpr uint32_t kMaxSide = 8192;
// Limits for the packet size register, headers included. Less kHeaderBytes they leave 64 to 8964
// bytes of data, and 8964 is also the most StreamConfig::problems() accepts.
constexpr uint32_t kMinPacket = 100, kMaxPacket = 9000;

// Bootstrap strings: address, size.
struct Field {
	// Covers addresses from address up to, but not including, address + size. The last field ends
	// at 0x600, which is the size of the scratch buffer in read_memory(); a field placed higher
	// needs a larger buffer.
	uint32_t address, size;
};
constexpr Field kVendor{0x0048, 32}, kModel{0x0068, 32}, kVersion{0x0088, 32},
	kInfo{0x00A8, 48}, kSerial{0x00D8, 16}, kUserName{0x00E8, 16}, kUrl{0x0200, 512},
	kUrl2{0x0400, 512};

// The formats a controller may select. They must stay in step with the PixelFormat entries of the
// XML description, or a client is offered a value that the register refuses.
bool known_format(uint32_t pf)
{
	return pf == pixel::mono8 || pf == pixel::mono16 || pf == pixel::rgb8 ||
	       pf == pixel::bayer_rg8;
}

// Bits 16 to 23 of a pixel format code hold the bits per pixel. RGB8 is 0x02180014: 0x18 is 24
// bits, so 3 bytes.
uint32_t bytes_per_pixel(uint32_t pf) { return ((pf >> 16) & 0xFF) / 8; }

// Builds the description that clients read through read_memory(). Addresses, access modes and
// limits in the text must agree with read_register() and write_register(). The masked registers
// count bit 0 as the most significant, so MSB 16 to LSB 31 is the low half of the word. The frame
// rate converter multiplies by 1000, so 25 Hz is written as 25000.
std::string genicam_xml(const DeviceIdentity &id)
{
	// The stream channel registers are the bootstrap ones; camsim's own
	// start at 0x10000.
	return R"(<?xml version="1.0" encoding="utf-8"?>
<RegisterDescription ModelName=")" +
	       id.model + R"(" VendorName=")" + id.vendor +
	       R"(" ToolTip="camsim, the GigE Vision camera simulator of zqgevmodule"
  StandardNameSpace="None" SchemaMajorVersion="1" SchemaMinorVersion="1" SchemaSubMinorVersion="0"
  MajorVersion="1" MinorVersion="0" SubMinorVersion="0"
  ProductGuid="6b6a1d2e-1f1e-4c5e-9a51-7a5c0c0d0001" VersionGuid="6b6a1d2e-1f1e-4c5e-9a51-7a5c0c0d0002"
  xmlns="http://www.genicam.org/GenApi/Version_1_1">
  <Category Name="Root" NameSpace="Standard">
    <pFeature>DeviceControl</pFeature>
    <pFeature>ImageFormatControl</pFeature>
    <pFeature>AcquisitionControl</pFeature>
    <pFeature>TransportLayerControl</pFeature>
  </Category>
  <Category Name="DeviceControl" NameSpace="Standard">
    <pFeature>DeviceVendorName</pFeature>
    <pFeature>DeviceModelName</pFeature>
    <pFeature>DeviceVersion</pFeature>
    <pFeature>DeviceSerialNumber</pFeature>
  </Category>
  <Category Name="ImageFormatControl" NameSpace="Standard">
    <pFeature>Width</pFeature>
    <pFeature>Height</pFeature>
    <pFeature>PixelFormat</pFeature>
    <pFeature>PayloadSize</pFeature>
  </Category>
  <Category Name="AcquisitionControl" NameSpace="Standard">
    <pFeature>AcquisitionMode</pFeature>
    <pFeature>AcquisitionStart</pFeature>
    <pFeature>AcquisitionStop</pFeature>
    <pFeature>AcquisitionFrameRate</pFeature>
    <pFeature>AcquisitionStatus</pFeature>
  </Category>
  <Category Name="TransportLayerControl" NameSpace="Standard">
    <pFeature>GevSCPHostPort</pFeature>
    <pFeature>GevSCDA</pFeature>
    <pFeature>GevSCPSPacketSize</pFeature>
    <pFeature>GevSCPSFireTestPacket</pFeature>
    <pFeature>GevSCPSDoNotFragment</pFeature>
    <pFeature>GevSCPD</pFeature>
    <pFeature>GevTimestampTickFrequency</pFeature>
    <pFeature>GevHeartbeatTimeout</pFeature>
  </Category>

  <StringReg Name="DeviceVendorName" NameSpace="Standard">
    <Address>0x48</Address><Length>32</Length><AccessMode>RO</AccessMode><pPort>Device</pPort>
  </StringReg>
  <StringReg Name="DeviceModelName" NameSpace="Standard">
    <Address>0x68</Address><Length>32</Length><AccessMode>RO</AccessMode><pPort>Device</pPort>
  </StringReg>
  <StringReg Name="DeviceVersion" NameSpace="Standard">
    <Address>0x88</Address><Length>32</Length><AccessMode>RO</AccessMode><pPort>Device</pPort>
  </StringReg>
  <StringReg Name="DeviceSerialNumber" NameSpace="Standard">
    <Address>0xD8</Address><Length>16</Length><AccessMode>RO</AccessMode><pPort>Device</pPort>
  </StringReg>

  <Integer Name="Width" NameSpace="Standard">
    <pValue>WidthReg</pValue><Min>1</Min><Max>8192</Max><Inc>1</Inc>
  </Integer>
  <IntReg Name="WidthReg">
    <Address>0x10000</Address><Length>4</Length><AccessMode>RW</AccessMode>
    <pPort>Device</pPort><Cachable>NoCache</Cachable><Sign>Unsigned</Sign><Endianess>BigEndian</Endianess>
  </IntReg>
  <Integer Name="Height" NameSpace="Standard">
    <pValue>HeightReg</pValue><Min>1</Min><Max>8192</Max><Inc>1</Inc>
  </Integer>
  <IntReg Name="HeightReg">
    <Address>0x10004</Address><Length>4</Length><AccessMode>RW</AccessMode>
    <pPort>Device</pPort><Cachable>NoCache</Cachable><Sign>Unsigned</Sign><Endianess>BigEndian</Endianess>
  </IntReg>
  <Enumeration Name="PixelFormat" NameSpace="Standard">
    <EnumEntry Name="Mono8" NameSpace="Standard"><Value>17301505</Value></EnumEntry>
    <EnumEntry Name="Mono16" NameSpace="Standard"><Value>17825799</Value></EnumEntry>
    <EnumEntry Name="BayerRG8" NameSpace="Standard"><Value>17301513</Value></EnumEntry>
    <EnumEntry Name="RGB8" NameSpace="Standard"><Value>35127316</Value></EnumEntry>
    <pValue>PixelFormatReg</pValue>
  </Enumeration>
  <IntReg Name="PixelFormatReg">
    <Address>0x10008</Address><Length>4</Length><AccessMode>RW</AccessMode>
    <pPort>Device</pPort><Cachable>NoCache</Cachable><Sign>Unsigned</Sign><Endianess>BigEndian</Endianess>
  </IntReg>
  <Integer Name="PayloadSize" NameSpace="Standard">
    <pValue>PayloadSizeReg</pValue>
  </Integer>
  <IntReg Name="PayloadSizeReg">
    <Address>0x1000C</Address><Length>4</Length><AccessMode>RO</AccessMode>
    <pPort>Device</pPort><Cachable>NoCache</Cachable><Sign>Unsigned</Sign><Endianess>BigEndian</Endianess>
  </IntReg>

  <Enumeration Name="AcquisitionMode" NameSpace="Standard">
    <EnumEntry Name="Continuous" NameSpace="Standard"><Value>0</Value></EnumEntry>
    <pValue>AcquisitionModeReg</pValue>
  </Enumeration>
  <IntReg Name="AcquisitionModeReg">
    <Address>0x1001C</Address><Length>4</Length><AccessMode>RW</AccessMode>
    <pPort>Device</pPort><Sign>Unsigned</Sign><Endianess>BigEndian</Endianess>
  </IntReg>
  <Command Name="AcquisitionStart" NameSpace="Standard">
    <pValue>AcquisitionStartReg</pValue><CommandValue>1</CommandValue>
  </Command>
  <IntReg Name="AcquisitionStartReg">
    <Address>0x10014</Address><Length>4</Length><AccessMode>WO</AccessMode>
    <pPort>Device</pPort><Cachable>NoCache</Cachable><Sign>Unsigned</Sign><Endianess>BigEndian</Endianess>
  </IntReg>
  <Command Name="AcquisitionStop" NameSpace="Standard">
    <pValue>AcquisitionStopReg</pValue><CommandValue>1</CommandValue>
  </Command>
  <IntReg Name="AcquisitionStopReg">
    <Address>0x10018</Address><Length>4</Length><AccessMode>WO</AccessMode>
    <pPort>Device</pPort><Cachable>NoCache</Cachable><Sign>Unsigned</Sign><Endianess>BigEndian</Endianess>
  </IntReg>
  <Float Name="AcquisitionFrameRate" NameSpace="Standard">
    <pValue>AcquisitionFrameRateConverter</pValue><Min>0.1</Min><Max>10000</Max><Unit>Hz</Unit>
  </Float>
  <Converter Name="AcquisitionFrameRateConverter">
    <FormulaTo>FROM * 1000</FormulaTo><FormulaFrom>TO / 1000</FormulaFrom>
    <pValue>AcquisitionFrameRateReg</pValue>
  </Converter>
  <IntReg Name="AcquisitionFrameRateReg">
    <Address>0x10010</Address><Length>4</Length><AccessMode>RW</AccessMode>
    <pPort>Device</pPort><Cachable>NoCache</Cachable><Sign>Unsigned</Sign><Endianess>BigEndian</Endianess>
  </IntReg>
  <Boolean Name="AcquisitionStatus" NameSpace="Standard">
    <pValue>AcquisitionStatusReg</pValue><OnValue>1</OnValue><OffValue>0</OffValue>
  </Boolean>
  <IntReg Name="AcquisitionStatusReg">
    <Address>0x10020</Address><Length>4</Length><AccessMode>RO</AccessMode>
    <pPort>Device</pPort><Cachable>NoCache</Cachable><Sign>Unsigned</Sign><Endianess>BigEndian</Endianess>
  </IntReg>

  <Integer Name="TLParamsLocked" NameSpace="Standard">
    <Visibility>Invisible</Visibility><Value>0</Value><Min>0</Min><Max>1</Max>
  </Integer>
  <Integer Name="GevSCPHostPort" NameSpace="Standard">
    <pValue>GevSCPHostPortReg</pValue><Min>0</Min><Max>65535</Max>
  </Integer>
  <MaskedIntReg Name="GevSCPHostPortReg">
    <Address>0x0D00</Address><Length>4</Length><AccessMode>RW</AccessMode><pPort>Device</pPort>
    <Cachable>NoCache</Cachable><LSB>31</LSB><MSB>16</MSB><Sign>Unsigned</Sign><Endianess>BigEndian</Endianess>
  </MaskedIntReg>
  <Integer Name="GevSCDA" NameSpace="Standard">
    <pValue>GevSCDAReg</pValue>
  </Integer>
  <IntReg Name="GevSCDAReg">
    <Address>0x0D18</Address><Length>4</Length><AccessMode>RW</AccessMode><pPort>Device</pPort>
    <Cachable>NoCache</Cachable><Sign>Unsigned</Sign><Endianess>BigEndian</Endianess>
  </IntReg>
  <Integer Name="GevSCPSPacketSize" NameSpace="Standard">
    <pValue>GevSCPSPacketSizeReg</pValue><Min>100</Min><Max>9000</Max><Inc>4</Inc>
  </Integer>
  <MaskedIntReg Name="GevSCPSPacketSizeReg">
    <Address>0x0D04</Address><Length>4</Length><AccessMode>RW</AccessMode><pPort>Device</pPort>
    <Cachable>NoCache</Cachable><LSB>31</LSB><MSB>16</MSB><Sign>Unsigned</Sign><Endianess>BigEndian</Endianess>
  </MaskedIntReg>
  <Command Name="GevSCPSFireTestPacket" NameSpace="Standard">
    <pValue>GevSCPSFireTestPacketReg</pValue><CommandValue>1</CommandValue>
  </Command>
  <MaskedIntReg Name="GevSCPSFireTestPacketReg">
    <Address>0x0D04</Address><Length>4</Length><AccessMode>RW</AccessMode><pPort>Device</pPort>
    <Cachable>NoCache</Cachable><Bit>0</Bit><Endianess>BigEndian</Endianess>
  </MaskedIntReg>
  <Boolean Name="GevSCPSDoNotFragment" NameSpace="Standard">
    <pValue>GevSCPSDoNotFragmentReg</pValue>
  </Boolean>
  <MaskedIntReg Name="GevSCPSDoNotFragmentReg">
    <Address>0x0D04</Address><Length>4</Length><AccessMode>RW</AccessMode><pPort>Device</pPort>
    <Cachable>NoCache</Cachable><Bit>1</Bit><Endianess>BigEndian</Endianess>
  </MaskedIntReg>
  <Integer Name="GevSCPD" NameSpace="Standard">
    <pValue>GevSCPDReg</pValue><Min>0</Min><Max>4294967295</Max><Unit>ticks</Unit>
  </Integer>
  <IntReg Name="GevSCPDReg">
    <Address>0x0D08</Address><Length>4</Length><AccessMode>RW</AccessMode><pPort>Device</pPort>
    <Cachable>NoCache</Cachable><Sign>Unsigned</Sign><Endianess>BigEndian</Endianess>
  </IntReg>
  <Integer Name="GevTimestampTickFrequency" NameSpace="Standard">
    <Value>1000000000</Value><Unit>Hz</Unit>
  </Integer>
  <Integer Name="GevHeartbeatTimeout" NameSpace="Standard">
    <pValue>GevHeartbeatTimeoutReg</pValue><Min>500</Min><Max>60000</Max><Unit>ms</Unit>
  </Integer>
  <IntReg Name="GevHeartbeatTimeoutReg">
    <Address>0x0938</Address><Length>4</Length><AccessMode>RW</AccessMode><pPort>Device</pPort>
    <Cachable>NoCache</Cachable><Sign>Unsigned</Sign><Endianess>BigEndian</Endianess>
  </IntReg>

  <Port Name="Device" NameSpace="Standard"/>
</RegisterDescription>
)";
}

// The reply is an 8-byte header of status, code, payload length and request id, all big-endian,
// followed by the payload. The length field has 16 bits, so a payload must stay below 65536 bytes.
Bytes ack(uint16_t status, uint16_t code, uint16_t ack_id, const Bytes &payload = {})
{
	Bytes a(8 + payload.size());
	wire::be16(&a[0], status);
	wire::be16(&a[2], code);
	wire::be16(&a[4], static_cast<uint16_t>(payload.size()));
	wire::be16(&a[6], ack_id);
	// An empty vector may have a null data pointer, which must not be given to memcpy.
	if (!payload.empty())
		std::memcpy(a.data() + 8, payload.data(), payload.size());
	return a;
}

void put_string(Bytes &b, size_t at, const std::string &s, size_t size)
{
	// Copies at most size - 1 bytes and writes no terminator, so the buffer must already be zeroed
	// and reach to at + size. A 40-character vendor in a 32-byte field keeps its first 31
	// characters.
	std::memcpy(&b[at], s.data(), std::min(s.size(), size - 1));
}

} // namespace

// The initial configuration becomes register values: the frame rate in thousandths of a hertz,
// rounded (29.97 becomes 29970), and the packet size with headers added (1464 becomes 1500).
// stream() converts both back.
GvcpDevice::GvcpDevice(const StreamConfig &initial, const DeviceIdentity &id, uint32_t ip,
		       uint32_t mask)
	: id_(id), ip_(ip), mask_(mask), base_(initial), xml_(genicam_xml(id)),
	  width_(initial.width), height_(initial.height), pixel_format_(initial.pixel_format),
	  frame_rate_mhz_(static_cast<uint32_t>(std::lround(initial.fps * 1000))),
	  scps_(initial.packet_size + kHeaderBytes)
{
	// PayloadSize is the image: no padding, image payloads only.
	base_.payload = Payload::image;
	base_.padding_x = base_.padding_y = 0;
	char url[128];
	// Gives the address and length of the description in hexadecimal. The length is that of the
	// text itself, without the zero bytes that read_memory() allows after it.
	std::snprintf(url, sizeof url, "Local:camsim.xml;%x;%zx", xml_address, xml_.size());
	url_ = url;
}

uint32_t GvcpDevice::payload_size() const
{
	// Calculated from the current registers, so it follows each write to width, height or format.
	// The largest values write_register() accepts give 8192 * 8192 * 3 = 201326592, well within 32
	// bits.
	return width_ * height_ * bytes_per_pixel(pixel_format_);
}

// Returns the value in host order, and nothing if the address is not a register. Reading needs no
// control of the device, so there is no sender to check. write_register() also calls this to tell
// a read-only register from an unknown one.
std::optional<uint32_t> GvcpDevice::read_register(uint32_t a) const
{
	switch (a) {
	case 0x0000:
		return 0x00010002; // GigE Vision 1.2
	case 0x0004:
		return 0x80000000; // big-endian, transmitter
	case 0x0008:
		// The MAC address is split over two registers: the first two bytes in the low half of this
		// one, the other four in the next.
		return uint32_t(id_.mac[0]) << 8 | id_.mac[1];
	case 0x000C:
		return uint32_t(id_.mac[2]) << 24 | uint32_t(id_.mac[3]) << 16 |
		       uint32_t(id_.mac[4]) << 8 | id_.mac[5];
	case 0x0010:
		return 0x00000007; // persistent IP, DHCP, LLA
	case 0x0014:
		return 0x00000006;
	case 0x0024:
		// ip_ and mask_ are held in network order, while registers are returned in host order and
		// made big-endian when sent.
		return ntohl(ip_);
	case 0x0034:
		return ntohl(mask_);
	case 0x0044:
		return 0;
	case 0x0600:
		return 1; // network interfaces
	case 0x0900:
		return 0; // message channels
	case 0x0904:
		return 1; // stream channels
	case 0x0934:
		// user-defined name, serial number; packet resend, write memory,
		// concatenation
		return 0xC0000007;
	case reg_heartbeat:
		return heartbeat_ms_;
	case 0x093C:
		return 0;
	case 0x0940:
		return static_cast<uint32_t>(tick_frequency); // timestamps in ns
	case reg_ccp:
		return ccp_;
	case reg_scp:
		return scp_;
	case reg_scps: // fire-test-packet (bit 31) reads back as 0
		return scps_ | (do_not_fragment_ ? gvcp::scps_do_not_fragment : 0);
	case reg_scpd:
		return scpd_;
	case reg_scda:
		return scda_;
	case 0x0D1C:
		return source_port_;
	case reg_width:
		return width_;
	case reg_height:
		return height_;
	case reg_pixel_format:
		return pixel_format_;
	case reg_payload:
		return payload_size();
	case reg_frame_rate:
		return frame_rate_mhz_;
	// Start and stop act only when written and hold no value; the state is read from reg_status.
	case reg_start:
	case reg_stop:
		return 0;
	case reg_mode:
		return 0;
	case reg_status:
		return acquiring_ ? 1 : 0;
	default:
		// The rest of the bootstrap block reads as zero.
		if (a < 0x10000 && a % 4 == 0)
			return 0;
		// Reached for unaligned addresses and for unlisted ones from 0x10000 up. So 0x0700 reads
		// as 0, but 0x0701 is refused.
		return std::nullopt;
	}
}

std::optional<Bytes> GvcpDevice::read_memory(uint32_t address, uint32_t count) const
{
	// The sum is formed in 64 bits so that an address near the top of the range cannot wrap to a
	// small end and pass the check below.
	uint64_t end = uint64_t(address) + count;
	if (address >= xml_address) {
		// The text is treated as if padded with zeros to a multiple of 4, since clients must read
		// whole words. A text of 1001 bytes can be read up to 1004, the last three bytes being 0;
		// a read beyond that fails as a whole.
		if (end > xml_address + ((xml_.size() + 3) & ~size_t(3)))
			return std::nullopt;
		Bytes b(count, 0);
		size_t from = address - xml_address;
		if (from < xml_.size())
			std::memcpy(b.data(), xml_.data() + from, std::min<size_t>(count, xml_.size() - from));
		return b;
	}
	Bytes b(count, 0);
	// Indexed directly by register address. Being zeroed, it also supplies the terminators and
	// padding of the strings.
	Bytes strings(0x600, 0);
	put_string(strings, kVendor.address, id_.vendor, kVendor.size);
	put_string(strings, kModel.address, id_.model, kModel.size);
	put_string(strings, kVersion.address, id_.version, kVersion.size);
	put_string(strings, kInfo.address, "camsim", kInfo.size);
	put_string(strings, kSerial.address, id_.serial, kSerial.size);
	put_string(strings, kUserName.address, id_.user_name, kUserName.size);
	put_string(strings, kUrl.address, url_, kUrl.size);
	put_string(strings, kUrl2.address, url_, kUrl2.size);
	// The loop header does not advance i: a string byte moves it by one, a register by the bytes
	// taken from its word. A read may therefore cross from strings into registers and back.
	for (uint32_t i = 0; i < count;) {
		uint32_t a = address + i;
		bool is_string = false;
		for (Field f : {kVendor, kModel, kVersion, kInfo, kSerial, kUserName, kUrl, kUrl2})
			is_string = is_string || (a >= f.address && a < f.address + f.size);
		if (is_string) {
			b[i] = strings[a];
			i++;
			continue;
		}
		// Starts inside a word when the address is unaligned: for 0x0A02 the word is 0x0A00 and
		// copying begins at its third byte. One unreadable register makes the entire read fail.
		uint32_t word = a & ~3u;
		auto v = read_register(word);
		if (!v)
			return std::nullopt;
		uint8_t w[4];
		wire::be32(w, *v);
		for (uint32_t k = a - word; k < 4 && i < count; k++, i++)
			b[i] = w[k];
	}
	return b;
}

bool GvcpDevice::may_write(uint32_t from_ip, uint16_t from_port) const
{
	// A controller address of 0 means that nobody has control, and then any sender may write.
	// Otherwise both address and port must match, so a second program on the controlling host is
	// refused.
	return !controller_ip_ || (from_ip == controller_ip_ && from_port == controller_port_);
}

// Ends a control session, both when the controller gives up control and when its heartbeat runs
// out. Image settings, the destination address and the heartbeat timeout keep their values for the
// next controller.
void GvcpDevice::release()
{
	controller_ip_ = 0;
	controller_port_ = 0;
	ccp_ = 0;
	acquiring_ = false;
	scp_ = 0; // the stream channel closes with the control session
}

// Checks run in a fixed order: alignment, control register, right to write, then the register's
// own rules. A refused value leaves the register unchanged. The multi-register commands in
// handle() call this once per register.
uint16_t GvcpDevice::write_register(uint32_t a, uint32_t v, uint32_t from_ip, uint16_t from_port)
{
	if (a % 4)
		return status_bad_alignment;
	if (a == reg_ccp) {
		if (controller_ip_ && !(from_ip == controller_ip_ && from_port == controller_port_))
			return status_access_denied;
		// Either control bit takes or renews control, and the current controller may switch
		// between the two modes this way. Other bits are dropped. Writing neither bit releases
		// control, and has no effect when nobody holds it.
		if (v & (kCcpExclusive | kCcpControl)) {
			controller_ip_ = from_ip;
			controller_port_ = from_port;
			ccp_ = v & (kCcpExclusive | kCcpControl);
		} else if (controller_ip_) {
			release();
		}
		return status_success;
	}
	if (!may_write(from_ip, from_port))
		return status_access_denied;
	// While acquiring, the registers that determine block and packet layout (width, height,
	// format, packet size) are refused. Frame rate, packet delay and destination stay writable.
	bool locked = acquiring_;
	switch (a) {
	case reg_heartbeat:
		if (v < 500 || v > 60000)
			return status_invalid_parameter;
		heartbeat_ms_ = v;
		return status_success;
	case reg_scp:
		// Port 0 closes the stream: stream() then reports that it is not acquiring, although
		// acquiring_ keeps its value.
		scp_ = v & 0xFFFF;
		return status_success;
	case reg_scps: {
		uint32_t ps = v & 0xFFFF;
		if (locked)
			return status_access_denied;
		if (ps < kMinPacket || ps > kMaxPacket)
			return status_invalid_parameter;
		// Only the size is kept here. The do-not-fragment flag has its own member and
		// read_register() joins them again, so stream() can subtract the headers from scps_
		// directly.
		scps_ = ps;
		do_not_fragment_ = (v & gvcp::scps_do_not_fragment) != 0;
		// One test packet of this size to the stream destination, for a
		// receiver that probes the path (packet size negotiation).
		if ((v & gvcp::scps_fire_test_packet) && scda_ && scp_)
			test_packet_ = TestPacket{htonl(scda_), static_cast<uint16_t>(scp_), ps};
		return status_success;
	}
	case reg_scpd: // applies to the running stream too, as on a camera
		scpd_ = v;
		return status_success;
	case reg_scda:
		scda_ = v;
		return status_success;
	case 0x0944: // timestamp control: latch or reset, nothing kept
		return status_success;
	case reg_width:
	case reg_height:
		if (locked)
			return status_access_denied;
		if (v < 1 || v > kMaxSide)
			return status_invalid_parameter;
		(a == reg_width ? width_ : height_) = v;
		return status_success;
	case reg_pixel_format:
		if (locked)
			return status_access_denied;
		if (!known_format(v))
			return status_invalid_parameter;
		pixel_format_ = v;
		return status_success;
	case reg_frame_rate:
		// In thousandths of a hertz, so 0.1 to 10000 Hz, the same limits as in the XML
		// description.
		if (v < 100 || v > 10000000)
			return status_invalid_parameter;
		frame_rate_mhz_ = v;
		return status_success;
	case reg_mode:
		return v == 0 ? status_success : status_invalid_parameter;
	case reg_start:
		// Only a start from the stopped state raises the generation. A repeated start during
		// acquisition succeeds and changes nothing.
		if (v && !acquiring_) {
			acquiring_ = true;
			generation_++;
		}
		return status_success;
	case reg_stop:
		// Writing 0 is accepted without stopping.
		if (v)
			acquiring_ = false;
		return status_success;
	default:
		// An address that can be read but has no case above is reported as write-protected, any
		// other as invalid.
		return read_register(a) ? status_write_protect : status_invalid_address;
	}
}

Bytes GvcpDevice::discovery_payload() const
{
	// A fixed layout of 248 bytes in which everything not set below stays zero. The string fields
	// follow each other without gaps from 72, and the last ends at 232 + 16 = 248.
	Bytes p(248, 0);
	wire::be16(&p[0], 1); // version 1.2
	wire::be16(&p[2], 2);
	// The registers read here and below all have a case of their own in read_register(), so the
	// result can be dereferenced without a test. Removing one of those cases would break
	// discovery.
	wire::be32(&p[4], *read_register(0x0004));
	// The first two MAC bytes go to offsets 10 and 11, directly before the other four at 12.
	wire::be16(&p[10], static_cast<uint16_t>(*read_register(0x0008)));
	wire::be32(&p[12], *read_register(0x000C));
	wire::be32(&p[16], *read_register(0x0010));
	wire::be32(&p[20], *read_register(0x0014));
	wire::be32(&p[36], ntohl(ip_));
	wire::be32(&p[52], ntohl(mask_));
	put_string(p, 72, id_.vendor, 32);
	put_string(p, 104, id_.model, 32);
	put_string(p, 136, id_.version, 32);
	put_string(p, 168, "camsim", 48);
	put_string(p, 216, id_.serial, 16);
	put_string(p, 232, id_.user_name, 16);
	return p;
}

// Carries out one command datagram and returns the reply, or nothing when no reply is to be sent.
// Each case sets the reply code, status and payload, and the header is added once at the end.
// Malformed datagrams are dropped without an answer; a well-formed command with bad arguments gets
// an error status.
std::optional<Bytes> GvcpDevice::handle(std::span<const uint8_t> c, uint32_t from_ip,
					uint16_t from_port, Clock::time_point now)
{
	if (c.size() < 8 || c[0] != kKey)
		return std::nullopt;
	uint16_t code = wire::get16(&c[2]);
	uint16_t len = wire::get16(&c[4]);
	uint16_t req_id = wire::get16(&c[6]);
	bool want_ack = c[1] & kAckRequired;
	if (code == packetresend_cmd)
		return std::nullopt;
	if (size_t(8) + len > c.size())
		return std::nullopt; // cut short: not a command
	// Limits the body to the declared length, so extra bytes at the end of the datagram are
	// ignored.
	std::span<const uint8_t> body = c.subspan(8, len);
	if (controller_ip_ && from_ip == controller_ip_ && from_port == controller_port_)
		last_seen_ = now; // every command of the controller is a heartbeat
	Bytes out;
	uint16_t status = status_success, reply = 0;
	switch (code) {
	case discovery_cmd:
		reply = discovery_ack;
		out = discovery_payload();
		// Discovery is answered even if the request does not ask for an acknowledge.
		want_ack = true;
		break;
	case readreg_cmd:
		reply = readreg_ack;
		if (len % 4 || len == 0) {
			status = status_invalid_parameter;
			break;
		}
		for (size_t i = 0; i < len; i += 4) {
			// Stops at the first bad address. The values read up to then stay in the reply,
			// alongside the error status.
			auto v = read_register(wire::get32(&body[i]));
			if (!v) {
				status = status_invalid_address;
				break;
			}
			out.resize(out.size() + 4);
			wire::be32(&out[out.size() - 4], *v);
		}
		break;
	case writereg_cmd: {
		reply = writereg_ack;
		// Counts the registers written before a failure; those writes are not undone. If the
		// second of three pairs is refused, the reply has that pair's status and a count of 1, and
		// the third is not tried.
		uint16_t done = 0;
		if (len % 8 || len == 0) {
			status = status_invalid_parameter;
		} else {
			for (size_t i = 0; i < len; i += 8) {
				status = write_register(wire::get32(&body[i]), wire::get32(&body[i + 4]),
							from_ip, from_port);
				if (status != status_success)
					break;
				done++;
			}
		}
		out.assign(4, 0);
		wire::be16(&out[2], done);
		break;
	}
	case readmem_cmd: {
		reply = readmem_ack;
		if (len < 8) {
			status = status_invalid_parameter;
			break;
		}
		uint32_t address = wire::get32(&body[0]);
		uint16_t count = wire::get16(&body[6]);
		// The address is echoed even when the request is refused. Misalignment takes precedence: a
		// count of 6 is a bad alignment, while 540 is aligned but over the limit and so an invalid
		// parameter.
		if (count == 0 || count > 536 || count % 4 || address % 4) {
			status = count % 4 || address % 4 ? status_bad_alignment
							  : status_invalid_parameter;
			out.resize(4);
			wire::be32(&out[0], address);
			break;
		}
		auto m = read_memory(address, count);
		out.resize(4);
		wire::be32(&out[0], address);
		if (!m)
			status = status_invalid_address;
		else
			out.insert(out.end(), m->begin(), m->end());
		break;
	}
	case writemem_cmd: {
		reply = writemem_ack;
		uint16_t done = 0;
		// The body is an address followed by at least one 4-byte word.
		if (len < 8 || (len - 4) % 4) {
			status = status_invalid_parameter;
		} else {
			uint32_t address = wire::get32(&body[0]);
			for (size_t i = 4; i < len; i += 4) {
				// Memory writes go through the register rules word by word, so strings and the
				// description cannot be changed this way. Here the count is in bytes: of two words
				// with the second refused, the reply reports 4.
				status = write_register(address + uint32_t(i - 4), wire::get32(&body[i]),
							from_ip, from_port);
				if (status != status_success)
					break;
				done = static_cast<uint16_t>(done + 4);
			}
		}
		out.assign(4, 0);
		wire::be16(&out[2], done);
		break;
	}
	default:
		// An unknown command is answered with its own code plus 1.
		reply = static_cast<uint16_t>(code + 1);
		status = status_not_implemented;
		break;
	}
	// Without this second update a command that has just taken control would leave last_seen_ at
	// an old time, and the next expire() could end the new session at once.
	if (controller_ip_ && from_ip == controller_ip_ && from_port == controller_port_)
		last_seen_ = now; // also when this command took control
	// Tested only after the command has run, so a command that wants no acknowledge still takes
	// effect.
	if (!want_ack)
		return std::nullopt;
	return ack(status, reply, req_id, out);
}

// Ends the session of a controller that has been silent for longer than the heartbeat timeout;
// silence of exactly that length is still allowed. handle() does not check this itself, so
// expire() must be called regularly. It returns true only on the call that ends the session.
bool GvcpDevice::expire(Clock::time_point now)
{
	if (!controller_ip_ || now - last_seen_ <= std::chrono::milliseconds(heartbeat_ms_))
		return false;
	release();
	return true;
}

// Hands over the pending test packet once and clears it. There is a single slot, so a request made
// before the last one was taken replaces it.
std::optional<GvcpDevice::TestPacket> GvcpDevice::take_test_packet()
{
	auto t = test_packet_;
	test_packet_.reset();
	return t;
}

// A snapshot of the registers as a stream configuration. Changes in generation let a caller tell a
// new acquisition from the one it already knew.
GvcpDevice::Stream GvcpDevice::stream() const
{
	Stream s;
	// Needs a start as well as a destination address and port. A start written first takes effect
	// here once both are set.
	s.acquiring = acquiring_ && scda_ && scp_;
	s.dest_ip = htonl(scda_);
	s.dest_port = static_cast<uint16_t>(scp_);
	s.config = base_;
	s.config.width = width_;
	s.config.height = height_;
	s.config.pixel_format = pixel_format_;
	// Back from the register's packet size, headers included, to the data bytes per packet: 1500
	// becomes 1464.
	s.config.packet_size = scps_ - kHeaderBytes;
	s.config.fps = frame_rate_mhz_ / 1000.0;
	s.generation = generation_;
	s.do_not_fragment = do_not_fragment_;
	s.packet_delay = scpd_;
	return s;
}

} // namespace camsim
