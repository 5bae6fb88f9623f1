#include "camsim_cmd.h"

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
	// Blocks made ahead in parallel: one thread makes some 300 MB/s of
	// camsim's pattern.
	cam.set_prefetch(std::min(4u, std::max(1u, std::thread::hardware_concurrency())));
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

} // namespace zqgev::tools
