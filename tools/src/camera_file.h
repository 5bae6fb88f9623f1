// The cameras of a multi-camera grab from a file, INI style: settings for
// every camera before the first section (or in [all]), then one section a
// camera, named as the camera is to be called in the output:
//
//   # every camera
//   packet-size = 1500
//   fps = 30
//
//   [left]
//   camera = 10.0.0.2        # address, serial, MAC or Aravis id
//   set = ExposureTime=5000  # repeatable: GenICam features in order
//
//   [right]
//   camera = CAMSIM02
//   fps = 25                 # this camera's own, over the common one
//
// Keys are grab's long option names without "--".  Blank lines and lines
// starting with # or ; are skipped; so is " #..." at the end of a value.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zqgev::tools {

struct FileSetting {
	std::string key, value;
	unsigned line = 0;
};

struct FileCamera {
	std::string name; // the section's
	unsigned line = 0;
	std::vector<FileSetting> settings; // the common ones first, then its own
	// The value of key (the last one given), or empty.
	std::string value(std::string_view key) const;
	bool has(std::string_view key) const;
};

struct CameraFileRules {
	std::vector<std::string> keys; // the keys a file may use
	std::vector<std::string> repeatable; // may be given more than once
	std::string required = "camera"; // every section must give it
};

// Parses a camera file's text; `file` names it in messages.  Throws
// zqgev::Error with "FILE:LINE: what is wrong" for an unknown key, a line
// that is neither, a key given twice in one section (unless repeatable),
// two sections of one name, a section without the required key, or no
// section at all.
std::vector<FileCamera> parse_camera_file(std::string_view text, const std::string &file,
					  const CameraFileRules &rules);
// Reads and parses the file.  Throws zqgev::Error when it cannot be read.
std::vector<FileCamera> read_camera_file(const std::string &path, const CameraFileRules &rules);

} // namespace zqgev::tools
