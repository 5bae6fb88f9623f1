// zqgev grab with several cameras: every camera a session of its own, in
// its own slot of one module (a node each with --device, one interface with
// --iface), read in a thread of its own; one progress line, a summary per
// camera and a total, and a verdict that names each camera that failed.
// Before the cameras start, the bandwidth plan of the cameras that share a
// link sets each one's GevSCPD.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "camera_file.h"
#include "image_writer.h"
#include "zqgev/bandwidth.h"
#include "zqgev/session.h"

namespace zqgev::tools {

struct MultiCamera {
	std::string name; // for people: the file's section, else the camera's id
	SessionSettings session; // complete: back end, slot, ports, camera control
};

struct MultiGrab {
	std::vector<MultiCamera> cameras;
	// Frames: saved by writer threads into out_dir/<camera name>/.
	std::string out_dir = "zqgev-out";
	bool save = true, save_all = false, progress = true;
	ImageFormat save_format = ImageFormat::png;
	// Every frame of every camera into this recording (empty: none).
	std::string record_dir;
	bool allow_record_drops = false;
	uint64_t allow_loss = 0; // per camera
	// A camera that fails ends every camera's grab (else only its own).
	bool stop_all = false;
	// The bandwidth plan: on by default with several controlled cameras.
	bool plan = true;
	std::optional<double> link_rate; // bit/s; else the interface's speed
	double link_margin = kDefaultLinkMargin;
	bool oversubscribe = false; // grab even when the plan does not fit
	// --serve [ADDR:]PORT: the live view (empty: none); with it, record_dir
	// is where the page's recordings go, and nothing records until the
	// page starts a recording.
	std::string serve;
	double preview_fps = 10;
};

// The file keys of a camera file and what each sets (see docs/multicam.md).
const CameraFileRules &camera_file_rules();
// Settings of one camera from its file section over `common` (the command
// line's); camera i of n.  Throws zqgev::Error for a value that does not
// parse, with the file's line.
MultiCamera camera_from_file(const FileCamera &c, const SessionSettings &common,
			     const std::string &file);
// Slot, ports and (with --device) node of camera i where none was given:
// slot base + i, ports base + 2i, the node of that slot beside the given one.
void assign_defaults(std::vector<MultiCamera> &cams, const SessionSettings &common,
		     const std::vector<bool> &slot_given, const std::vector<bool> &port_given);

// "1G", "2.5G", "300M", "100000k", or bits per second; nullopt when not.
std::optional<double> parse_link_rate(const std::string &text);
// The speed Linux reports for an interface, bit/s; nullopt when unknown.
std::optional<double> interface_speed(const std::string &iface);

// Exit codes as run_grab's: 0 every camera's frames delivered complete
// (within allow_loss); 1 some camera failed; 2 bad settings or a plan that
// does not fit; 130 a signal ended it first.
int run_multi_grab(MultiGrab g, std::ostream &out, std::ostream &err);

} // namespace zqgev::tools
