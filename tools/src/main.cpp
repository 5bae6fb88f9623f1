// zqgev: the command line of zqgevmodule.
#include <CLI/CLI.hpp>

#include <iostream>

#include "demo.h"

namespace {

using namespace zqgev::tools;

// Stream options that camsim and the demo share.
struct StreamArgs {
	std::string payload = "image";
	std::string pixel_format = "Mono8";
	bool extended = false;

	void add(CLI::App *app, camsim::StreamConfig &s)
	{
		app->add_option("--payload", payload,
				"image, chunk (image with chunk data), raw, jpeg, multipart, gendc")
			->check(CLI::IsMember({"image", "chunk", "raw", "jpeg", "multipart", "gendc"}))
			->capture_default_str();
		app->add_option("--width", s.width, "image width in pixels")
			->check(CLI::Range(1u, 65535u))
			->capture_default_str();
		app->add_option("--height", s.height, "image height in lines")
			->check(CLI::Range(1u, 65535u))
			->capture_default_str();
		app->add_option("--pixel-format", pixel_format,
				"Mono8, Mono16, RGB8, BayerRG8, ... or a code such as 0x01080001")
			->capture_default_str();
		app->add_option("--padding-x", s.padding_x, "padding bytes after every line")
			->capture_default_str();
		app->add_option("--padding-y", s.padding_y, "padding bytes after the image")
			->capture_default_str();
		app->add_option("--packet-size", s.packet_size, "data bytes per stream packet")
			->check(CLI::Range(1u, 8964u))
			->capture_default_str();
		app->add_option("--fps", s.fps, "frame rate")
			->check(CLI::Range(0.01, 100000.0))
			->capture_default_str();
		app->add_flag("--extended-ids", extended,
			      "64-bit block ids and 32-bit packet ids (extended header)");
		app->add_option("--chunk-size", s.chunk_size, "chunk payload: chunk data bytes")
			->capture_default_str();
		app->add_option("--raw-size", s.raw_size, "raw payload: bytes per block (0: image size)")
			->capture_default_str();
		app->add_option("--parts", s.parts, "multipart payload: parts per block")
			->check(CLI::Range(1u, 8u))
			->capture_default_str();
	}

	// Fills what the options carried as text; false with a message.
	bool apply(camsim::StreamConfig &s, const char *cmd) const
	{
		auto pf = zqgev::parse_pixel_format(pixel_format);
		if (!pf) {
			std::cerr << cmd << ": unknown pixel format \"" << pixel_format
				  << "\": use Mono8, Mono16, RGB8, BayerRG8 or a number\n";
			return false;
		}
		s.pixel_format = *pf;
		s.payload = *camsim::parse_payload(payload);
		s.extended_ids = extended;
		if (auto p = s.problems(); !p.empty()) {
			for (const auto &x : p)
				std::cerr << cmd << ": " << x << "\n";
			return false;
		}
		return true;
	}
};

void add_impairments(CLI::App *app, camsim::Impairments &im)
{
	auto prob = CLI::Range(0.0, 1.0);
	app->add_option("--loss", im.loss, "probability that a data packet is lost")
		->check(prob)
		->capture_default_str();
	app->add_option("--reorder", im.reorder, "probability that a packet comes late")
		->check(prob)
		->capture_default_str();
	app->add_option("--reorder-depth", im.reorder_depth, "how many places a late packet slips")
		->check(CLI::Range(1u, 1000u))
		->capture_default_str();
	app->add_option("--duplicate", im.duplicate, "probability that a packet is sent twice")
		->check(prob)
		->capture_default_str();
	app->add_option("--leader-loss", im.leader_loss, "probability that a leader is lost")
		->check(prob)
		->capture_default_str();
	app->add_option("--trailer-loss", im.trailer_loss, "probability that a trailer is lost")
		->check(prob)
		->capture_default_str();
	app->add_option("--resend-loss", im.resend_loss,
			"probability that a retransmitted packet is lost")
		->check(prob)
		->capture_default_str();
	app->add_option("--seed", im.seed, "seed of the impairments")->capture_default_str();
}

} // namespace

int main(int argc, char **argv)
{
	CLI::App app{"zqgev: GigE Vision streams through zqgevmodule"};
	app.require_subcommand(1);

	// ---- demo
	DemoOptions demo;
	demo.rig.impairments.loss = 0.01;
	demo.rig.impairments.reorder = 0.01;
	StreamArgs demo_stream;
	bool no_resend = false, no_progress = false, no_save = false;
	unsigned threshold = 0;
	CLI::App *d = app.add_subcommand(
		"demo", "The module over hostkernel and camsim on a virtual device, in this "
			"process: grab, check every byte, summarise");
	d->add_option("--frames", demo.frames, "frames to grab")
		->check(CLI::Range(uint64_t(1), uint64_t(10000000)))
		->capture_default_str();
	demo_stream.add(d, demo.rig.stream);
	add_impairments(d, demo.rig.impairments);
	d->add_flag("--no-resend", no_resend, "grab with resend requests off");
	auto *th = d->add_option("--resend-threshold", threshold,
				 "packet ids a packet may run ahead before a gap is requested")
			   ->check(CLI::Range(0u, 255u));
	d->add_option("--buffers", demo.rig.buffers, "image buffers of the slot")
		->check(CLI::Range(1u, 1024u))
		->capture_default_str();
	d->add_option("--slot", demo.rig.slot, "camera slot")
		->check(CLI::Range(0u, 49u))
		->capture_default_str();
	d->add_option("--out", demo.out_dir, "directory for the frame files")->capture_default_str();
	d->add_flag("--save-all", demo.save_all, "save every frame, not only the first and last");
	d->add_flag("--no-save", no_save, "save no frames");
	d->add_flag("--no-progress", no_progress, "no progress bar");
	d->callback([&] {
		if (!demo_stream.apply(demo.rig.stream, "zqgev demo"))
			throw CLI::RuntimeError(2);
		demo.rig.resend = !no_resend;
		if (*th)
			demo.rig.resend_threshold = threshold;
		demo.progress = !no_progress;
		demo.save = !no_save;
		throw CLI::RuntimeError(run_demo(demo, std::cout, std::cerr));
	});

	try {
		app.parse(argc, argv);
	} catch (const CLI::RuntimeError &e) {
		return e.get_exit_code();
	} catch (const CLI::ParseError &e) {
		return app.exit(e);
	}
	return 0;
}
