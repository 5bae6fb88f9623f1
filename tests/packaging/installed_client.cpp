// A program of a user of the installed libzqgev: built against the install
// prefix alone (pkg-config), it must link and call the library.
#include <zqgev/accounting.h>
#include <zqgev/zqgev.h>

#include <cstdio>
#include <cstring>

int main(int argc, char **argv)
{
	int bad = 0;
	auto pf = zqgev::parse_pixel_format("Mono16");
	if (!pf || *pf != zqgev::pixel::mono16 || zqgev::bytes_per_pixel(*pf) != 2) {
		std::printf("FAIL: parse_pixel_format(Mono16)\n");
		bad++;
	}
	zqgev::GrabConfig cfg;
	cfg.slot(3).camera_ip("10.0.0.2").host_ip("10.0.0.1").stream_port(50010).control_port(50011)
		.geometry(640, 480, zqgev::pixel::mono8).payload_size(640 * 480).packet_size(1400);
	GrabCommand cmd{};
	if (!cfg.valid()) {
		for (const auto &p : cfg.problems())
			std::printf("FAIL: settings: %s\n", p.c_str());
		bad++;
	} else {
		cmd = cfg.command();
		if (cmd.cam_nr != 3 || cmd.width != 640 || cmd.height != 480 || cmd.payload_size != 640 * 480) {
			std::printf("FAIL: command: slot %u, %ux%u\n", unsigned(cmd.cam_nr),
				    unsigned(cmd.width), unsigned(cmd.height));
			bad++;
		}
	}
	// The accounting every receiver shares (zqgev/accounting.h): block 7
	// follows block 5, so one block was lost and the run is not good.
	zqgev::Accounting acc(2);
	zqgev::Frame f;
	f.outcome = zqgev::Outcome::ok;
	f.info.block_id = 5;
	acc.add(f);
	f.info.block_id = 7;
	acc.add(f);
	if (acc.complete() != 2 || acc.lost_blocks() != 1 || acc.ok() || acc.exit_status() != 1) {
		std::printf("FAIL: accounting: %llu complete, %llu lost, %s\n",
			    (unsigned long long)acc.complete(), (unsigned long long)acc.lost_blocks(),
			    acc.verdict().c_str());
		bad++;
	}
	// A node that is not there: the library's error, not a crash.
	const char *node = argc > 1 ? argv[1] : "/nonexistent/zqgev0";
	try {
		zqgev::Device dev(zqgev::open_device_node(node));
		std::printf("FAIL: %s opened\n", node);
		bad++;
	} catch (const zqgev::Error &e) {
		if (!std::strstr(e.what(), node)) {
			std::printf("FAIL: the error does not name the node: %s\n", e.what());
			bad++;
		}
	}
	std::printf(bad ? "installed libzqgev: %d failures\n" : "installed libzqgev: ok\n", bad);
	return bad ? 1 : 0;
}
