#include "camsim_cmd.h"

#include <iostream>

#include "command.h"
#include "stream_args.h"
// camsim as a GVCP device needs no Aravis, but the slim build takes it only
// beside camera control (the VM's camera build: slim and camera control).
#if !defined(ZQGEV_CLI_SLIM) || defined(ZQGEV_WITH_CAMERA)
#define ZQGEV_GVCP_DEVICE 1
#include "camsim_device.h"
#endif

#include <csignal>
#include <ostream>
#include <algorithm>
#include <thread>

#include "camsim/udp_transport.h"
#include "interrupt.h"
#include "progress.h"
#include "report.h"

namespace zqgev::tools {

int run_camsim(const CamsimOptions &o, std::ostream &out, std::ostream &err)
{
	camsim::UdpEndpoints ep;
	auto host = parse_ipv4(o.host_ip);
	if (!host) {
		err << "zqgev camsim: host address \"" << o.host_ip << "\" is not an IPv4 address\n";
		return 2;
	}
	ep.host_ip = *host;
	if (!o.camera_ip.empty()) {
		auto cam = parse_ipv4(o.camera_ip);
		if (!cam) {
			err << "zqgev camsim: camera address \"" << o.camera_ip
			    << "\" is not an IPv4 address\n";
			return 2;
		}
		ep.cam_ip = *cam;
	}
	ep.host_stream_port = static_cast<uint16_t>(o.host_port);
	ep.cam_stream_port = static_cast<uint16_t>(o.source_port);
	ep.gvcp_port = static_cast<uint16_t>(o.gvcp_port);
	ep.device = o.interface;
	ep.batch = o.batch;
	for (const auto &p : o.impairments.problems()) {
		err << "zqgev camsim: " << p << "\n";
		return 2;
	}

	std::unique_ptr<camsim::UdpTransport> net;
	try {
		net = std::make_unique<camsim::UdpTransport>(ep);
	} catch (const std::exception &e) {
		err << "zqgev camsim: " << e.what();
		if (o.gvcp_port && o.gvcp_port < 1024)
			err << " (ports below 1024 need root or CAP_NET_BIND_SERVICE)";
		err << "\n";
		return 1;
	}
	camsim::Camera cam(o.stream, o.impairments, *net);
	cam.set_prefetch(o.prefetch);
	const camsim::StreamConfig &s = o.stream;
	out << "zqgev camsim: " << camsim::payload_name(s.payload) << " blocks of "
	    << s.payload_size() << " bytes (" << s.width << " x " << s.height << " "
	    << pixel_format_name(s.pixel_format) << "), packet size " << s.packet_size << ", "
	    << fixed(s.fps, 1) << " fps to " << o.host_ip << ":" << o.host_port
	    << "; resend commands on port " << net->gvcp_port() << "\n"
	    << "receiver settings: payload size " << s.payload_size() << ", packet size "
	    << s.packet_size << ", extra packets " << s.extra_packets() << "\n"
	    << std::flush;

	bool interrupted = false;
	std::string failure;
	{
		StopOnSignal stop;
		std::atomic<bool> done{false};
		std::thread t([&] {
			try {
				cam.stream(o.frames, &StopOnSignal::flag());
			} catch (const std::bad_alloc &) {
				failure = "out of memory for a block of " +
					  std::to_string(s.payload_size()) + " bytes";
			} catch (const std::exception &e) {
				failure = e.what();
			}
			done = true;
		});
		Progress bar(o.frames, o.progress);
		while (!done) {
			std::this_thread::sleep_for(std::chrono::milliseconds(100));
			camsim::Counters c = cam.counters();
			bar.update(c.blocks, std::to_string(c.resend_commands) + " resend commands");
		}
		t.join();
		bar.finish();
		interrupted = StopOnSignal::requested();
	}

	camsim::Counters c = cam.counters();
	auto n = [](uint64_t v) { return std::to_string(v); };
	Rows rows;
	add_camsim_rows(rows, c, "");
	rows.push_back({"Commands from other hosts (ignored)", n(net->foreign_commands())});
	rows.push_back({"Send errors", n(net->send_errors())});
	out << "\n";
	print_table(out, "camsim", rows);
	if (!failure.empty()) {
		out << "FAILED: " << failure << "\n";
		return 1;
	}
	bool short_of = o.frames && c.blocks < o.frames;
	if (interrupted)
		out << "INTERRUPTED: after " << c.blocks << " block" << (c.blocks == 1 ? "" : "s")
		    << (o.frames ? " of " + n(o.frames) : std::string()) << "\n";
	return interrupted && short_of ? 130 : 0;
}

void add_camsim_command(CLI::App &app, Runner &run)
{
	auto cs = std::make_shared<CamsimOptions>();
	struct Flags {
		StreamArgs stream;
		bool no_progress = false, device = false;
	};
	auto f = std::make_shared<Flags>();
	CLI::App *c = app.add_subcommand(
		"camsim", "The camera simulator on a real interface: streams over UDP and "
			  "answers resend commands on the GVCP port");
	c->footer("Exit status: 0 every block asked for was sent (--frames 0: until a signal); 1 "
		  "a failure; 2 bad options; 130 a signal ended it before the blocks asked for "
		  "were sent.");
	c->add_option("--host-ip", cs->host_ip,
		      "stream destination (receiver or multicast group; not with --gvcp-device)");
	c->add_option("--port", cs->host_port, "stream destination port")
		->check(CLI::Range(1u, 65535u))
		->capture_default_str();
	c->add_option("--camera-ip", cs->camera_ip, "local address to stream from and listen on");
	c->add_option("--source-port", cs->source_port, "stream source port (0: any)")
		->check(CLI::Range(0u, 65535u));
	c->add_option("--gvcp-port", cs->gvcp_port, "port of the resend commands (0: any free port)")
		->check(CLI::Range(0u, 65535u))
		->capture_default_str();
	c->add_option("--interface", cs->interface, "bind the sockets to this interface");
	c->add_option("--frames", cs->frames, "blocks to send (0: until interrupted)")
		->capture_default_str();
	f->stream.add(c, cs->stream);
	add_impairments(c, cs->impairments);
	c->add_option("--batch", cs->batch,
		      "packets handed to the system per call (sendmmsg), for high rates; resend "
		      "commands are answered between batches")
		->check(CLI::Range(1u, 64u))
		->capture_default_str();
	c->add_option("--prefetch", cs->prefetch,
		      "blocks made ahead, each in a thread of its own, for rates one thread cannot "
		      "generate (0: none)")
		->check(CLI::Range(0u, 16u))
		->capture_default_str();
	c->add_flag("--no-progress", f->no_progress, "no progress line");
#ifdef ZQGEV_GVCP_DEVICE
	c->add_flag("--gvcp-device", f->device,
		    "be a GigE Vision device: answer discovery and register access on the GVCP "
		    "port, stream while a controller (zqgev grab --camera, Aravis) has "
		    "acquisition started, to the destination it set");
#endif
	c->callback([cs, f, &run] {
		f->stream.apply(cs->stream);
		cs->progress = !f->no_progress;
#ifdef ZQGEV_GVCP_DEVICE
		if (f->device) {
			run = [cs] { return run_camsim_device(*cs, std::cout, std::cerr); };
			return;
		}
#endif
		if (cs->host_ip.empty())
			throw OptionError{"give the stream destination with --host-ip"};
		run = [cs] { return run_camsim(*cs, std::cout, std::cerr); };
	});
}

} // namespace zqgev::tools
