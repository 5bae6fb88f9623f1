// zqgev grab --camera: the camera set up and controlled through Aravis for
// the whole grab, the slot configured from the camera's features.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "grab.h"

namespace zqgev::tools {

struct CameraGrabOptions {
	std::string id; // IP address, Aravis id, serial or MAC
	// Set on the camera in this order and read back: --width, --height,
	// --pixel-format, each --set, then --fps, --exposure, --gain.
	std::vector<std::pair<std::string, std::string>> settings;
	std::optional<double> fps, exposure, gain;
	// The camera's packet size (IP datagram bytes); unset: keep the camera's.
	std::optional<uint32_t> packet_size;
	bool auto_packet_size = false;
};

// Parses "Name=Value"; false when it is not of that form.
bool parse_setting(const std::string &text, std::pair<std::string, std::string> &out);

// Takes control of the camera, sets it up, runs the grab (o's geometry,
// payload, packet size and addresses come from the camera), and stops
// acquisition and releases control at the end, on Ctrl-C and on every
// error.  Exit codes as run_grab's; 2 also for an unknown camera, feature
// or value.
int run_camera_grab(GrabOptions o, const CameraGrabOptions &c, std::ostream &out,
		    std::ostream &err);

} // namespace zqgev::tools
