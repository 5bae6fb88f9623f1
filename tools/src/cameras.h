// zqgev cameras: the GigE Vision cameras that Aravis discovers, with the
// interface that reaches each one and its stream channel.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "zqgev/camera.h"

namespace zqgev::tools {

struct CamerasOptions {
	std::string iface; // empty: all interfaces
	bool json = false;
};

// 0, also when no camera answered; 2 on bad settings.
int run_cameras(const CamerasOptions &o, std::ostream &out, std::ostream &err);

// The listing as a table or as a JSON array of objects.
void print_cameras(std::ostream &out, const std::vector<CameraInfo> &cams);
void print_cameras_json(std::ostream &out, const std::vector<CameraInfo> &cams);

} // namespace zqgev::tools
