#include "camsim_device.h"

#include <atomic>
#include <csignal>
#include <mutex>
#include <thread>
#include <algorithm>
#include <ostream>

#include "camsim/gvcp_device.h"
#include "report.h"

namespace zqgev::tools {

namespace {

std::atomic<bool> g_stop{false};
void on_signal(int) { g_stop = true; }

} // namespace

int run_camsim_device(const CamsimOptions &o, std::ostream &out, std::ostream &err)
{
	const char *me = "zqgev camsim";
	if (o.camera_ip.empty()) {
		err << me << ": --gvcp-device needs the device's address: give --camera-ip\n";
		return 2;
	}
	auto ip = parse_ipv4(o.camera_ip);
	if (!ip) {
		err << me << ": camera address \"" << o.camera_ip << "\" is not an IPv4 address\n";
		return 2;
	}
	if (o.stream.payload != camsim::Payload::image || o.stream.padding_x ||
	    o.stream.padding_y || o.stream.extended_ids) {
		err << me << ": --gvcp-device streams plain images: no --payload, --padding-x, "
		       "--padding-y or --extended-ids\n";
		return 2;
	}
	if (!o.host_ip.empty()) {
		err << me << ": with --gvcp-device the controller sets the destination: give no "
		       "--host-ip\n";
		return 2;
	}
	for (const auto &p : o.impairments.problems()) {
		err << me << ": " << p << "\n";
		return 2;
	}
	camsim::ServerOptions so;
	so.stream = o.stream;
	so.impairments = o.impairments;
	so.ip = *ip;
	so.interface = o.interface;
	so.gvcp_port = static_cast<uint16_t>(o.gvcp_port);
	so.prefetch = o.prefetch;
	so.batch = o.batch;
	if (!o.serial.empty()) {
		// The MAC's last three bytes from the serial: devices of other
		// serials report other addresses.
		so.identity.serial = o.serial;
		uint32_t h = 2166136261u;
		for (unsigned char ch : o.serial)
			h = (h ^ ch) * 16777619u;
		so.identity.mac[3] = static_cast<uint8_t>(h >> 16);
		so.identity.mac[4] = static_cast<uint8_t>(h >> 8);
		so.identity.mac[5] = static_cast<uint8_t>(h);
	}

	g_stop = false;
	struct sigaction sa {}, old_int{}, old_term{};
	sa.sa_handler = on_signal;
	sigaction(SIGINT, &sa, &old_int);
	sigaction(SIGTERM, &sa, &old_term);
	out << me << ": GigE Vision device " << so.identity.vendor << " " << so.identity.model
	    << " (serial " << so.identity.serial << ") at " << o.camera_ip << ", GVCP port "
	    << so.gvcp_port << (o.interface.empty() ? "" : " on " + o.interface)
	    << "; waiting for a controller\n"
	    << std::flush;
	std::mutex m;
	camsim::ServerCounters c;
	int rc = 0;
	try {
		c = camsim::serve(so, g_stop, [&](const std::string &line) {
			std::lock_guard<std::mutex> l(m);
			out << me << ": " << line << "\n" << std::flush;
		});
	} catch (const std::exception &e) {
		err << me << ": " << e.what() << "\n";
		rc = 1;
	}
	sigaction(SIGINT, &old_int, nullptr);
	sigaction(SIGTERM, &old_term, nullptr);
	if (rc)
		return rc;
	auto n = [](uint64_t v) { return std::to_string(v); };
	out << "\n";
	print_table(out, "camsim device",
		    {{"GVCP commands", n(c.commands)},
		     {"Discovery requests", n(c.discoveries)},
		     {"Acquisitions", n(c.acquisitions)},
		     {"Heartbeat time-outs", n(c.heartbeat_expiries)},
		     {"Blocks sent", n(c.stream.blocks)},
		     {"Packets sent", n(c.stream.packets_sent)},
		     {"Resend commands", n(c.stream.resend_commands)},
		     {"Packets resent", n(c.stream.packets_resent)}});
	return 0;
}

} // namespace zqgev::tools
