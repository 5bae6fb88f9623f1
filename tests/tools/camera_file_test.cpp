// The camera file of a multi-camera grab: common settings and sections,
// the camera's own over the common ones, and every mistake named with its
// line.
#include <gtest/gtest.h>

#include "camera_file.h"
#include "multi_grab.h"
#include "zqgev/zqgev.h"

namespace {

using zqgev::tools::CameraFileRules;
using zqgev::tools::parse_camera_file;

// The accepted keys, the keys that may repeat within a section, and the key a camera must have.
// The rows below lean on this: fps given twice is refused while set may repeat, and the
// unknown-key message lists the keys in this order.
const CameraFileRules kRules{{"camera", "fps", "packet-size", "set", "slot"}, {"set"}, "camera"};

TEST(CameraFile, CommonSettingsThenEachCamerasOwn)
{
	// One text holds the accepted spellings: blanks before and inside the brackets, a key with
	// leading dashes, no blanks around the equals sign, and comments after # or ;.
	auto cams = parse_camera_file(R"(# a rig of two
fps = 30
packet-size = 1500   # jumbo frames off

[left]
camera = 10.0.0.2
set = ExposureTime=5000
set = Gain=2
--slot = 3

  [ right ]
camera=CAMSIM02 ; the spare
fps = 25
set = DeviceUserID=a#b
)",
				      "rig.ini", kRules);
	ASSERT_EQ(cams.size(), 2u);
	EXPECT_EQ(cams[0].name, "left");
	EXPECT_EQ(cams[0].value("camera"), "10.0.0.2");
	EXPECT_EQ(cams[0].value("fps"), "30");
	EXPECT_EQ(cams[0].value("packet-size"), "1500");
	EXPECT_EQ(cams[0].value("slot"), "3");
	// value() gives a single string, so a repeated key has to be gathered from settings. Only the
	// first equals sign splits a line: set = Gain=2 is stored as the value Gain=2.
	std::vector<std::string> sets;
	for (const auto &s : cams[0].settings)
		if (s.key == "set")
			sets.push_back(s.value);
	EXPECT_EQ(sets, (std::vector<std::string>{"ExposureTime=5000", "Gain=2"})) << "in order";
	EXPECT_EQ(cams[1].name, "right");
	EXPECT_EQ(cams[1].value("camera"), "CAMSIM02");
	EXPECT_EQ(cams[1].value("fps"), "25") << "its own over the common";
	// A # right behind another character belongs to the value, unlike the one after blanks on the
	// packet-size line.
	EXPECT_EQ(cams[1].value("set"), "DeviceUserID=a#b");
	EXPECT_FALSE(cams[1].has("slot"));
	EXPECT_EQ(cams[1].settings.front().key, "fps") << "the common ones come first";

	auto with_all = parse_camera_file("[all]\nfps=5\n[a]\ncamera=x\n", "f", kRules);
	EXPECT_EQ(with_all[0].value("fps"), "5");
}

TEST(CameraFile, MistakesAreNamedWithTheirLine)
{
	struct Row {
		const char *text;
		const char *says;
	} rows[] = {
		{"[a]\ncamera = x\nexposur = 5\n", "rig.ini:3: unknown key exposur (known: camera, fps"},
		{"[a]\ncamera = x\njust words\n", "rig.ini:3: expected key = value or [camera]"},
		{"[a]\ncamera = x\nfps = 1\nfps = 2\n", "rig.ini:4: fps is given twice for a (line 3)"},
		{"[a]\ncamera = x\n[a]\ncamera = y\n", "rig.ini:3: camera a is named twice (line 1)"},
		{"fps = 3\n[a]\nfps = 4\n", "rig.ini:2: camera a has no camera = ..."},
		{"fps = 3\n", "rig.ini: no cameras"},
		{"[a\n", "rig.ini:1: a section is [name]"},
		{"[a]\ncamera=x\n[all]\n", "rig.ini:3: [all] comes before the cameras"},
		{"[]\n", "rig.ini:1: a section needs a name"},
	};
	for (const Row &r : rows) {
		try {
			parse_camera_file(r.text, "rig.ini", kRules);
			ADD_FAILURE() << "accepted:\n" << r.text;
		} catch (const zqgev::Error &e) {
			// rfind with position 0 can match only at the start, so says is a prefix and the
			// message may go on after it.
			EXPECT_EQ(std::string(e.what()).rfind(r.says, 0), 0u) << e.what();
		}
	}
}

} // namespace

namespace {

// A file's cameras as grab runs them: the common settings under each
// camera's own, slots, ports and device nodes of their own where none is
// given, and values checked with their line.
TEST(CameraFile, EachCameraGetsItsSettingsSlotPortAndNode)
{
	zqgev::SessionSettings common;
	common.device = "/dev/zqgev0";
	common.slot = 4;
	common.camera.features = {{"Gamma", "1"}};
	const std::string text = "fps = 30\nset = Gain=1\n[a]\ncamera = 10.0.0.2\n"
				 "[b]\ncamera = 10.0.0.3\nslot = 9\nport = 60000\nfps = 12.5\n"
				 "set = ExposureTime=100\n[c]\ncamera-ip = 10.0.0.4\nwidth = 320\n";
	std::vector<zqgev::tools::MultiCamera> cams;
	// assign_defaults must tell a slot or port given in the file from one copied out of common,
	// which the value alone does not show. Both vectors run parallel to cams.
	std::vector<bool> slots, ports;
	for (const auto &fc : parse_camera_file(text, "rig.ini", zqgev::tools::camera_file_rules())) {
		cams.push_back(zqgev::tools::camera_from_file(fc, common, "rig.ini"));
		slots.push_back(fc.has("slot"));
		ports.push_back(fc.has("port"));
	}
	// Defaults go by position in the whole list, so this runs after the loop. Camera c, at index
	// 2, gets slot 4 + 2 = 6 although slot 5 is unused, and its ports move up by 2 * 2 = 4.
	zqgev::tools::assign_defaults(cams, common, slots, ports);
	ASSERT_EQ(cams.size(), 3u);
	EXPECT_EQ(cams[0].name, "a");
	EXPECT_EQ(cams[0].session.camera.id, "10.0.0.2");
	EXPECT_EQ(cams[0].session.slot, 4u);
	EXPECT_EQ(cams[0].session.device, "/dev/zqgev4") << "the node of its slot";
	EXPECT_EQ(cams[0].session.port, zqgev::kDefaultStreamPort);
	EXPECT_EQ(cams[0].session.camera.fps, 30.0);
	using F = std::vector<std::pair<std::string, std::string>>;
	// Features add up rather than replace: those of common first, then the file's common lines,
	// then the camera's own.
	EXPECT_EQ(cams[0].session.camera.features, (F{{"Gamma", "1"}, {"Gain", "1"}}));
	EXPECT_EQ(cams[1].session.slot, 9u);
	EXPECT_EQ(cams[1].session.device, "/dev/zqgev9");
	EXPECT_EQ(cams[1].session.port, 60000u);
	EXPECT_EQ(cams[1].session.camera.fps, 12.5);
	EXPECT_EQ(cams[1].session.camera.features,
		  (F{{"Gamma", "1"}, {"Gain", "1"}, {"ExposureTime", "100"}}));
	EXPECT_EQ(cams[2].session.camera.id, "");
	EXPECT_EQ(cams[2].session.camera_ip, "10.0.0.4");
	EXPECT_EQ(cams[2].session.slot, 6u);
	EXPECT_EQ(cams[2].session.port, zqgev::kDefaultStreamPort + 4);
	EXPECT_EQ(cams[2].session.control_port, zqgev::kDefaultControlPort + 4);
	EXPECT_EQ(cams[2].session.width, 320u);

	struct Bad {
		const char *text, *says;
	} rows[] = {
		{"[a]\ncamera = x\nslot = 50\n", "rig.ini:3: slot = 50: give a whole number from 0 to 49"},
		{"[a]\ncamera = x\nfps = fast\n", "rig.ini:3: fps = fast: give a number above 0"},
		{"[a]\ncamera = x\nset = Gain\n", "rig.ini:3: set = Gain: give Name=Value"},
		{"[a]\ncamera = x\npixel-format = Mono7\n", "rig.ini:3: pixel-format = Mono7: give one of"},
		{"[a]\nfps = 3\n", "rig.ini:1: camera a has neither camera = ..."},
	};
	for (const Bad &b : rows) {
		try {
			for (const auto &fc :
			     parse_camera_file(b.text, "rig.ini", zqgev::tools::camera_file_rules()))
				zqgev::tools::camera_from_file(fc, common, "rig.ini");
			ADD_FAILURE() << "accepted: " << b.text;
		} catch (const zqgev::Error &e) {
			EXPECT_EQ(std::string(e.what()).rfind(b.says, 0), 0u) << e.what();
		}
	}
}

// Suffixes are decimal, and g counts as G: 2.5g is 2.5 * 1e9. A refusal tests false; it covers
// zero, negatives, an unknown suffix and a number as large as 1e20.
TEST(LinkRate, TakesSuffixesAndRefusesNonsense)
{
	EXPECT_EQ(zqgev::tools::parse_link_rate("1G"), 1e9);
	EXPECT_EQ(zqgev::tools::parse_link_rate("2.5g"), 2.5e9);
	EXPECT_EQ(zqgev::tools::parse_link_rate("300M"), 300e6);
	EXPECT_EQ(zqgev::tools::parse_link_rate("64k"), 64e3);
	EXPECT_EQ(zqgev::tools::parse_link_rate("125000000"), 125e6);
	for (const char *bad : {"", "G", "-1G", "0", "fast", "1T", "1e20"})
		EXPECT_FALSE(zqgev::tools::parse_link_rate(bad)) << bad;
}

} // namespace
