// zqgev: the command line of zqgevmodule.
#include <CLI/CLI.hpp>

#include <iostream>

#include "camsim_cmd.h"
#include "grab.h"
#include "nodes.h"
#include "zqgev/zqgev.h"
#ifndef ZQGEV_CLI_SLIM
#include "demo.h"
#include "export_cmd.h"
#endif
// camsim as a GVCP device needs no Aravis, but the slim build takes it only
// beside camera control (the VM's camera build: slim and camera control).
#if !defined(ZQGEV_CLI_SLIM) || defined(ZQGEV_WITH_CAMERA)
#define ZQGEV_GVCP_DEVICE 1
#include "camsim_device.h"
#endif
#ifdef ZQGEV_WITH_CAMERA
#define ZQGEV_CAMERAS 1
#include "camera_grab.h"
#include "cameras.h"
#endif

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
		app->add_option("--fps", s.fps, "frame rate (0.1 to 100000)")
			->check(CLI::Range(0.1, 100000.0))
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
				  << "\": use " << zqgev::pixel_format_names()
				  << " or a GenICam code such as 0x01080001\n";
			return false;
		}
		if (auto why = zqgev::pixel_format_problem(*pf); !why.empty()) {
			std::cerr << cmd << ": " << why << "\n";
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
#if defined(ZQGEV_CLI_SLIM) && defined(ZQGEV_CAMERAS)
	app.footer("This build has only camsim, cameras, grab --device and nodes, and saves no "
		   "frames.");
#elif defined(ZQGEV_CLI_SLIM)
	app.footer("This build has only camsim, grab --device and nodes, and saves no frames.");
#endif
	app.require_subcommand(1);

#ifndef ZQGEV_CLI_SLIM
	// ---- demo
	DemoOptions demo;
	demo.rig.impairments.loss = 0.01;
	demo.rig.impairments.reorder = 0.01;
	StreamArgs demo_stream;
	bool no_resend = false, no_progress = false, no_save = false;
	unsigned threshold = zqgev::kToolsResendThreshold;
	CLI::App *d = app.add_subcommand(
		"demo", "The module over hostkernel and camsim on a virtual device, in this "
			"process: grab, check every byte, summarise");
	d->add_option("--frames", demo.frames, "frames to grab")
		->check(CLI::Range(uint64_t(1), uint64_t(10000000)))
		->capture_default_str();
	demo_stream.add(d, demo.rig.stream);
	add_impairments(d, demo.rig.impairments);
	d->add_flag("--no-resend", no_resend, "grab with resend requests off");
	d->add_option("--resend-threshold", threshold, kResendThresholdHelp)
		->check(CLI::Range(0u, 255u))
		->capture_default_str();
	d->add_option("--allow-loss", demo.allow_loss,
		      "losses (frames not delivered complete, lost blocks) tolerated before the "
		      "demo fails")
		->capture_default_str();
	d->add_option("--resend-retries", demo.rig.resend_retries,
		      "times a requested packet that did not come is asked for again")
		->check(CLI::Range(0u, 255u))
		->capture_default_str();
	demo.rig.buffers = 0;
	d->add_option("--buffers", demo.rig.buffers,
		      "image buffers of the slot (0: from the frame size and camsim's rate)")
		->check(CLI::Range(0u, 1024u))
		->capture_default_str();
	d->add_option("--cameras", demo.rig.cameras, "cameras, each in a slot of its own")
		->check(CLI::Range(1u, 50u))
		->capture_default_str();
	d->add_option("--slot", demo.rig.slot, "camera slot (of the first camera)")
		->check(CLI::Range(0u, 49u))
		->capture_default_str();
	d->add_option("--out", demo.out_dir, "directory for the frame files")->capture_default_str();
	auto *d_all = d->add_flag("--save-all", demo.save_all,
				  "save every frame, not only the first and last");
	d->add_flag("--no-save", no_save, "save no frames")->excludes(d_all);
	d->add_flag("--no-progress", no_progress, "no progress bar");
	d->callback([&] {
		if (!demo_stream.apply(demo.rig.stream, "zqgev demo"))
			throw CLI::RuntimeError(2);
		demo.rig.resend = !no_resend;
		demo.rig.resend_threshold = threshold;
		demo.progress = !no_progress;
		demo.save = !no_save;
		throw CLI::RuntimeError(run_demo(demo, std::cout, std::cerr));
	});
#endif

	// ---- camsim
	CamsimOptions cs;
	StreamArgs cs_stream;
	CLI::App *c = app.add_subcommand(
		"camsim", "The camera simulator on a real interface: streams over UDP and "
			  "answers resend commands on the GVCP port");
	c->add_option("--host-ip", cs.host_ip,
		      "stream destination (receiver or multicast group; not with --gvcp-device)");
	c->add_option("--port", cs.host_port, "stream destination port")
		->check(CLI::Range(1u, 65535u))
		->capture_default_str();
	c->add_option("--camera-ip", cs.camera_ip, "local address to stream from and listen on");
	c->add_option("--source-port", cs.source_port, "stream source port (0: any)")
		->check(CLI::Range(0u, 65535u));
	c->add_option("--gvcp-port", cs.gvcp_port, "port of the resend commands (0: any free port)")
		->check(CLI::Range(0u, 65535u))
		->capture_default_str();
	c->add_option("--interface", cs.interface, "bind the sockets to this interface");
	c->add_option("--frames", cs.frames, "blocks to send (0: until interrupted)")
		->capture_default_str();
	cs_stream.add(c, cs.stream);
	add_impairments(c, cs.impairments);
	bool cs_no_progress = false;
	c->add_option("--batch", cs.batch,
		      "packets handed to the system per call (sendmmsg), for high rates; resend "
		      "commands are answered between batches")
		->check(CLI::Range(1u, 64u))
		->capture_default_str();
	c->add_option("--prefetch", cs.prefetch,
		      "blocks made ahead, each in a thread of its own, for rates one thread cannot "
		      "generate (0: none)")
		->check(CLI::Range(0u, 16u))
		->capture_default_str();
	c->add_flag("--no-progress", cs_no_progress, "no progress bar");
#ifdef ZQGEV_GVCP_DEVICE
	bool cs_device = false;
	c->add_flag("--gvcp-device", cs_device,
		    "be a GigE Vision device: answer discovery and register access on the GVCP "
		    "port, stream while a controller (zqgev grab --camera, Aravis) has "
		    "acquisition started, to the destination it set");
#endif
	c->callback([&] {
		if (!cs_stream.apply(cs.stream, "zqgev camsim"))
			throw CLI::RuntimeError(2);
		cs.progress = !cs_no_progress;
#ifdef ZQGEV_GVCP_DEVICE
		if (cs_device)
			throw CLI::RuntimeError(run_camsim_device(cs, std::cout, std::cerr));
#endif
		if (cs.host_ip.empty()) {
			std::cerr << "zqgev camsim: give the stream destination with --host-ip\n";
			throw CLI::RuntimeError(2);
		}
		throw CLI::RuntimeError(run_camsim(cs, std::cout, std::cerr));
	});

	// ---- grab
	GrabOptions go;
	bool go_no_resend = false, go_no_progress = false, go_no_save = false;
	unsigned go_threshold = zqgev::kToolsResendThreshold;
	uint32_t go_budget = 0;
	CLI::App *gr = app.add_subcommand(
		"grab", "Grab frames through the kernel module (--device) or through the module "
			"in user space on a real interface (--iface)");
	auto *dev_opt = gr->add_option("--device", go.device, "device node of the kernel module, e.g. /dev/zqgev0");
#ifdef ZQGEV_CLI_SLIM
	dev_opt->required();
#else
	auto *if_opt = gr->add_option("--iface", go.iface,
				      "network interface (module over hostkernel; needs CAP_NET_RAW)");
	dev_opt->excludes(if_opt);
#endif
	gr->add_option("--slot", go.slot, "camera slot")->check(CLI::Range(0u, 49u))->capture_default_str();
	gr->add_option("--camera-ip", go.camera_ip, "the camera's address (a camera set up by someone else)");
	gr->add_option("--host-ip", go.host_ip,
		       "stream destination: this host or a multicast group (--iface: the interface's)");
	gr->add_option("--port", go.port, "stream port on this host")->capture_default_str();
	gr->add_option("--control-port", go.control_port, "source port of resend requests")
		->capture_default_str();
	gr->add_option("--width", go.width, "image width (with --height and --pixel-format)");
	gr->add_option("--height", go.height, "image height");
	gr->add_option("--pixel-format", go.pixel_format, "Mono8, Mono16, RGB8, BayerRG8, ... or a code");
	gr->add_option("--padding-x", go.padding_x, "padding bytes after every line");
	gr->add_option("--padding-y", go.padding_y, "padding bytes after the image");
	gr->add_option("--payload-size", go.payload_size, "bytes per block (default: from the geometry)");
	gr->add_flag("--chunk-data", go.chunk_data, "the payload carries chunk data after the image");
	auto *ps_opt = gr->add_option("--packet-size", go.packet_size,
				      "data bytes per stream packet (with --camera: the camera's "
				      "packet size, the IP datagram, 36 bytes more)")
			       ->capture_default_str();
	gr->add_option("--extra-packets", go.extra_packets, "packets per block beyond payload / packet size");
	gr->add_option("--frames", go.frames, "frames to grab (0: until interrupted)")->capture_default_str();
	gr->add_option("--allow-loss", go.allow_loss,
		       "losses (frames not delivered complete, lost blocks) tolerated before the "
		       "grab fails")
		->capture_default_str();
	gr->add_flag("--no-resend", go_no_resend, "no resend requests");
	gr->add_option("--resend-threshold", go_threshold, kResendThresholdHelp)
		->check(CLI::Range(0u, 255u))
		->capture_default_str();
	auto *gbu = gr->add_option("--resend-budget", go_budget, "packets that may be requested per block");
	gr->add_option("--resend-retries", go.resend_retries,
		       "times a requested packet that did not come is asked for again")
		->check(CLI::Range(0u, 255u))
		->capture_default_str();
	gr->add_option("--buffers", go.buffers,
		       "image buffers of the slot (0: from the frame size and rate, see "
		       "--pool-fps, --pool-ms, --pool-limit)")
		->check(CLI::Range(0u, 1024u))
		->capture_default_str();
	gr->add_option("--pool-fps", go.fps,
		       "the frame rate the pool is sized for (0: with --camera the camera's "
		       "frame rate, else a 3 GB/s source)")
		->check(CLI::Range(0.0, 1e7))
		->capture_default_str();
	gr->add_option("--pool-ms", go.pool_ms, "milliseconds of frames the pool holds")
		->check(CLI::Range(0.001, 1e6))
		->capture_default_str();
	gr->add_option("--pool-limit", go.pool_limit_mib, "MiB the pool may take at most")
		->check(CLI::Range(uint64_t(1), uint64_t(4096)))
		->capture_default_str();
	gr->add_option("--timeout-ms", go.timeout_ms, "read time-out")->capture_default_str();
	gr->add_option("--stall", go.stall_seconds, "give up after this many seconds without a frame")
		->capture_default_str();
	gr->add_flag("--verify-camsim", go.verify_camsim,
		     "check every frame byte for byte against camsim's pattern for its block id");
#ifdef ZQGEV_CLI_SLIM
	go_no_save = true; // no libpng in this build
#else
	gr->add_option("--out", go.out_dir, "directory for the frame files")->capture_default_str();
	auto *g_all = gr->add_flag("--save-all", go.save_all,
				   "save every frame, not only the first and last");
	gr->add_flag("--no-save", go_no_save, "save no frames")->excludes(g_all);
#endif
	gr->add_flag("--no-progress", go_no_progress, "no progress bar");
#ifdef ZQGEV_CAMERAS
	CameraGrabOptions gc;
	std::vector<std::string> gc_set;
	double gc_fps = 0, gc_exposure = 0, gc_gain = 0;
	auto *cam_opt = gr->add_option("--camera", gc.id,
				       "take control of this camera (IP address, Aravis id, serial or "
				       "MAC address) and set it up from its features");
	cam_opt->excludes("--camera-ip");
	gr->add_option("--set", gc_set, "with --camera: set a feature, Name=Value (repeatable)");
	auto *fps_opt = gr->add_option("--fps", gc_fps, "with --camera: AcquisitionFrameRate");
	auto *exp_opt = gr->add_option("--exposure", gc_exposure, "with --camera: exposure time (us)");
	auto *gain_opt = gr->add_option("--gain", gc_gain, "with --camera: gain");
	gr->add_flag("--auto-packet-size", gc.auto_packet_size,
		     "with --camera: the largest packet size that reaches this host, by the "
		     "camera's test packets");
#else
	(void)ps_opt;
#endif
	gr->callback([&] {
		go.resend = !go_no_resend;
		go.resend_threshold = go_threshold;
		if (*gbu)
			go.resend_budget = go_budget;
		go.save = !go_no_save;
		go.progress = !go_no_progress;
#ifdef ZQGEV_CAMERAS
		if (*cam_opt) {
			// Typed geometry is set on the camera and read back.
			if (go.width)
				gc.settings.push_back({"Width", std::to_string(go.width)});
			if (go.height)
				gc.settings.push_back({"Height", std::to_string(go.height)});
			if (!go.pixel_format.empty())
				gc.settings.push_back({"PixelFormat", go.pixel_format});
			go.width = go.height = 0;
			go.pixel_format.clear();
			for (const auto &text : gc_set) {
				std::pair<std::string, std::string> kv;
				if (!parse_setting(text, kv)) {
					std::cerr << "zqgev grab: --set " << text << ": give Name=Value\n";
					throw CLI::RuntimeError(2);
				}
				gc.settings.push_back(kv);
			}
			if (*fps_opt) {
				gc.fps = gc_fps;
				if (go.fps == 0) // the pool follows the rate set
					go.fps = gc_fps;
			}
			if (*exp_opt)
				gc.exposure = gc_exposure;
			if (*gain_opt)
				gc.gain = gc_gain;
			if (*ps_opt)
				gc.packet_size = go.packet_size;
			throw CLI::RuntimeError(run_camera_grab(go, gc, std::cout, std::cerr));
		}
		if (!gc_set.empty() || *fps_opt || *exp_opt || *gain_opt || gc.auto_packet_size) {
			std::cerr << "zqgev grab: --set, --fps, --exposure, --gain and "
				     "--auto-packet-size need --camera\n";
			throw CLI::RuntimeError(2);
		}
#endif
		throw CLI::RuntimeError(run_grab(go, std::cout, std::cerr));
	});

	// ---- nodes
	NodesOptions no;
	CLI::App *nd = app.add_subcommand(
		"nodes", "Make the kernel module's device nodes /dev/zqgev0..49 (major 120, "
			 "minor = slot, group video, mode 0660), or remove them");
	nd->add_flag("--remove", no.remove, "remove the nodes instead (those of major 120 only)");
	nd->add_option("--group", no.group, "group of the nodes (name or number)")
		->capture_default_str();
	nd->add_option("--dir", no.dir, "directory of the nodes")->capture_default_str();
	nd->callback([&] { throw CLI::RuntimeError(run_nodes(no, std::cout, std::cerr)); });

#ifdef ZQGEV_CAMERAS
	// ---- cameras
	CamerasOptions co;
	CLI::App *cl = app.add_subcommand(
		"cameras", "List the GigE Vision cameras that answer discovery: address, "
			   "interface, stream destination, packet size");
	cl->add_option("--iface", co.iface, "only the cameras reached through this interface");
	cl->add_flag("--json", co.json, "a JSON array, for scripts");
	cl->callback([&] { throw CLI::RuntimeError(run_cameras(co, std::cout, std::cerr)); });
#endif

#ifndef ZQGEV_CLI_SLIM
	add_export_command(app);
#endif

	// Counts and sizes are never negative: CLI11 would wrap "-1" into the
	// largest unsigned value.
	CLI::Validator not_negative(
		[](std::string &v) -> std::string {
			if (v.find_first_not_of(" \t") != std::string::npos &&
			    v[v.find_first_not_of(" \t")] == '-')
				return v + " is negative: give a number of 0 or more";
			return {};
		},
		"");
	for (CLI::App *sub : app.get_subcommands({}))
		for (CLI::Option *opt : sub->get_options())
			if (opt->get_type_name().rfind("UINT", 0) == 0)
				opt->check(not_negative);

	try {
		app.parse(argc, argv);
	} catch (const CLI::RuntimeError &e) {
		return e.get_exit_code();
	} catch (const CLI::ParseError &e) {
		return app.exit(e);
	} catch (const std::bad_alloc &) {
		std::cerr << "zqgev: out of memory\n";
		return 1;
	} catch (const std::exception &e) {
		std::cerr << "zqgev: " << e.what() << "\n";
		return 1;
	}
	return 0;
}
