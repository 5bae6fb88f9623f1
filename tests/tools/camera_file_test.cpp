// The camera file of a multi-camera grab: common settings and sections,
// the camera's own over the common ones, and every mistake named with its
// line.
#include <gtest/gtest.h>

#include "camera_file.h"
#include "zqgev/zqgev.h"

namespace {

using zqgev::tools::CameraFileRules;
using zqgev::tools::parse_camera_file;

const CameraFileRules kRules{{"camera", "fps", "packet-size", "set", "slot"}, {"set"}, "camera"};

TEST(CameraFile, CommonSettingsThenEachCamerasOwn)
{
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
	std::vector<std::string> sets;
	for (const auto &s : cams[0].settings)
		if (s.key == "set")
			sets.push_back(s.value);
	EXPECT_EQ(sets, (std::vector<std::string>{"ExposureTime=5000", "Gain=2"})) << "in order";
	EXPECT_EQ(cams[1].name, "right");
	EXPECT_EQ(cams[1].value("camera"), "CAMSIM02");
	EXPECT_EQ(cams[1].value("fps"), "25") << "its own over the common";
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
			EXPECT_EQ(std::string(e.what()).rfind(r.says, 0), 0u) << e.what();
		}
	}
}

} // namespace
