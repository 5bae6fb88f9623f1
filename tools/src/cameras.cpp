#include "cameras.h"

#include <iostream>

#include "command.h"

#include <net/if.h>

#include <algorithm>
#include <cstdio>
#include <ostream>

namespace zqgev::tools {

namespace {

std::string json_string(const std::string &s)
{
	std::string r = "\"";
	for (unsigned char c : s) {
		if (c == '"' || c == '\\') {
			r += '\\';
			r += static_cast<char>(c);
		} else if (c < 0x20) {
			char b[8];
			std::snprintf(b, sizeof b, "\\u%04x", c);
			r += b;
		} else {
			r += static_cast<char>(c);
		}
	}
	return r + "\"";
}

std::string stream_text(const CameraInfo &c)
{
	if (!c.stream_known)
		return "?";
	if (!c.stream_ip)
		return "not set";
	return format_ipv4(c.stream_ip) + ":" + std::to_string(c.stream_port);
}

std::string vendor_model(const CameraInfo &c)
{
	return c.vendor + (c.vendor.empty() || c.model.empty() ? "" : " ") + c.model;
}

} // namespace

void print_cameras(std::ostream &out, const std::vector<CameraInfo> &cams)
{
	std::vector<std::vector<std::string>> rows = {
		{"ID", "Vendor/model", "Serial", "IP address", "Interface", "Stream to",
		 "Packet size", "Control"}};
	for (const auto &c : cams)
		rows.push_back({c.id, vendor_model(c), c.serial, format_ipv4(c.ip),
				c.route.iface.empty() ? "?" : c.route.iface, stream_text(c),
				c.stream_known ? std::to_string(c.packet_size) : "?",
				c.controlled_elsewhere ? "in use" : "free"});
	std::vector<size_t> w(rows[0].size(), 0);
	for (const auto &r : rows)
		for (size_t i = 0; i < r.size(); i++)
			w[i] = std::max(w[i], r[i].size());
	for (const auto &r : rows) {
		std::string line;
		for (size_t i = 0; i < r.size(); i++) {
			line += r[i];
			if (i + 1 < r.size())
				line += std::string(w[i] - r[i].size() + 2, ' ');
		}
		out << line << "\n";
	}
}

void print_cameras_json(std::ostream &out, const std::vector<CameraInfo> &cams)
{
	out << "[";
	for (size_t i = 0; i < cams.size(); i++) {
		const auto &c = cams[i];
		out << (i ? ",\n " : "\n ") << "{\"id\": " << json_string(c.id)
		    << ", \"vendor\": " << json_string(c.vendor)
		    << ", \"model\": " << json_string(c.model)
		    << ", \"serial\": " << json_string(c.serial)
		    << ", \"mac\": " << json_string(c.mac)
		    << ", \"ip\": " << json_string(format_ipv4(c.ip))
		    << ", \"interface\": " << json_string(c.route.iface)
		    << ", \"local_ip\": " << json_string(c.route.local_ip ? format_ipv4(c.route.local_ip) : "")
		    << ", \"mtu\": " << c.route.mtu;
		if (c.stream_known)
			out << ", \"stream_destination\": " << json_string(format_ipv4(c.stream_ip))
			    << ", \"stream_port\": " << c.stream_port
			    << ", \"packet_size\": " << c.packet_size;
		else
			out << ", \"stream_destination\": null, \"stream_port\": null, "
			       "\"packet_size\": null";
		out << ", \"controlled_elsewhere\": " << (c.controlled_elsewhere ? "true" : "false")
		    << "}";
	}
	out << (cams.empty() ? "]\n" : "\n]\n");
}

int run_cameras(const CamerasOptions &o, std::ostream &out, std::ostream &err)
{
	if (!o.iface.empty() && ::if_nametoindex(o.iface.c_str()) == 0) {
		err << "zqgev cameras: no network interface \"" << o.iface << "\"\n";
		return 2;
	}
	std::vector<CameraInfo> cams;
	try {
		cams = discover_cameras(o.iface);
	} catch (const Error &e) {
		err << "zqgev cameras: " << e.what() << "\n";
		return 1;
	}
	if (o.json) {
		print_cameras_json(out, cams);
	} else if (cams.empty()) {
		out << "no GigE Vision camera answered" << (o.iface.empty() ? "" : " on " + o.iface)
		    << "\n";
	} else {
		print_cameras(out, cams);
	}
	return 0;
}

void add_cameras_command(CLI::App &app, Runner &run)
{
	auto co = std::make_shared<CamerasOptions>();
	CLI::App *cl = app.add_subcommand(
		"cameras", "List the GigE Vision cameras that answer discovery: address, "
			   "interface, stream destination, packet size");
	cl->footer("Exit status: 0 the list was printed (also when no camera answered); 1 "
		   "discovery failed; 2 bad options.");
	cl->add_option("--iface", co->iface, "only the cameras reached through this interface");
	cl->add_flag("--json", co->json, "a JSON array, for scripts");
	cl->callback([co, &run] { run = [co] { return run_cameras(*co, std::cout, std::cerr); }; });
}

} // namespace zqgev::tools
