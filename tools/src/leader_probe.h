// What a camera's leaders say, seen on the wire: when the module marks
// frames invalid, the block information carries the grab's geometry, not
// the leader's; a packet socket shows the next leader as the camera sent
// it (before the module takes it, in the kernel and in user space alike).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace zqgev::tools {

// The next GVSP leader from cam_ip (network order) to stream_port (host
// order), described ("640 x 480 Mono8", "payload type 0x0006, 1234 bytes"),
// waiting up to wait_ms; an empty optional with `why` set when none came or
// the socket could not be opened (CAP_NET_RAW).
std::optional<std::string> probe_leader(uint32_t cam_ip, uint16_t stream_port,
					unsigned wait_ms, std::string &why);

} // namespace zqgev::tools
