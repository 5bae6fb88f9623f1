#include "grab.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <csignal>
#include <filesystem>
#include <ostream>

#include <cstdlib>
#include <cstring>

#include "camsim/camsim.h"
#include "progress.h"
#include "report.h"
#ifndef ZQGEV_CLI_SLIM
#include "packet_socket.h"
#include "zqgev/in_process.h"
#endif

namespace zqgev::tools {

namespace {

std::atomic<bool> g_interrupted{false};

void on_signal(int) { g_interrupted = true; }

} // namespace

int run_grab(const GrabOptions &o, std::ostream &out, std::ostream &err, const GrabHooks &hooks)
{
	const char *me = "zqgev grab";
#ifdef ZQGEV_CLI_SLIM
	if (o.device.empty() || !o.iface.empty()) {
		err << me << ": give --device NODE (this build has no --iface)\n";
		return 2;
	}
	if (o.save) {
		err << me << ": this build saves no frames: give --no-save\n";
		return 2;
	}
#else
	if (o.device.empty() == o.iface.empty()) {
		err << me << ": give exactly one of --device NODE and --iface IF\n";
		return 2;
	}

	std::optional<InterfaceInfo> iface;
	if (!o.iface.empty()) {
		try {
			iface = interface_info(o.iface);
		} catch (const Error &e) {
			err << me << ": " << e.what() << "\n";
			return 2;
		}
	}
#endif

	GrabConfig g;
	g.slot(o.slot)
		.stream_port(o.port)
		.control_port(o.control_port)
		.packet_size(o.packet_size)
		.extra_packets(o.extra_packets)
		.chunk_data(o.chunk_data)
		.resend(o.resend)
		.resend_retries(o.resend_retries)
		.buffer_count(o.buffers)
		.read_timeout_ms(o.timeout_ms);
	if (o.camera_ip.empty()) {
		err << me << ": give the camera's address with --camera-ip\n";
		return 2;
	}
	g.camera_ip(o.camera_ip);
	if (!o.host_ip.empty())
		g.host_ip(o.host_ip);
#ifndef ZQGEV_CLI_SLIM
	else if (iface && iface->ipv4)
		g.host_ip(iface->ipv4);
#endif
	bool geometry = o.width || o.height || !o.pixel_format.empty();
	uint64_t payload = o.payload_size;
	if (geometry) {
		auto pf = parse_pixel_format(o.pixel_format.empty() ? "Mono8" : o.pixel_format);
		if (!pf) {
			err << me << ": unknown pixel format \"" << o.pixel_format << "\"\n";
			return 2;
		}
		g.geometry(o.width, o.height, *pf).padding(o.padding_x, o.padding_y);
		if (!payload)
			payload = uint64_t(o.height) * (uint64_t(o.width) * bytes_per_pixel(*pf) +
							o.padding_x) +
				  o.padding_y;
	} else {
		g.auto_geometry().padding(o.padding_x, o.padding_y);
		if (!payload) {
			err << me << ": give the geometry (--width, --height, --pixel-format) "
			       "or --payload-size\n";
			return 2;
		}
	}
	g.payload_size(payload);
	// The bytes camsim's generator makes for each block id, from the same
	// geometry, so a frame can be compared with what was sent.
	std::optional<camsim::Generator> pattern;
	if (o.verify_camsim) {
		if (!geometry || o.chunk_data) {
			err << me << ": --verify-camsim needs the geometry (--width, --height, "
			       "--pixel-format) of an image stream without chunk data\n";
			return 2;
		}
		camsim::StreamConfig s;
		s.width = o.width;
		s.height = o.height;
		s.pixel_format = *parse_pixel_format(o.pixel_format.empty() ? "Mono8" : o.pixel_format);
		s.padding_x = static_cast<uint16_t>(o.padding_x);
		s.padding_y = static_cast<uint16_t>(o.padding_y);
		s.packet_size = o.packet_size;
		if (s.payload_size() != payload || o.padding_x > 0xFFFF || o.padding_y > 0xFFFF) {
			err << me << ": --verify-camsim: camsim sends " << s.payload_size()
			    << " bytes per block with this geometry, not " << payload << "\n";
			return 2;
		}
		pattern.emplace(s);
	}
	if (o.resend_threshold)
		g.resend_threshold(*o.resend_threshold);
	if (o.resend_budget)
		g.resend_budget(*o.resend_budget);
	if (auto p = g.problems(); !p.empty()) {
		for (const auto &x : p)
			err << me << ": " << x << "\n";
		return 2;
	}
	if (o.save) {
		std::error_code ec;
		std::filesystem::create_directories(o.out_dir, ec);
		if (ec) {
			err << me << ": cannot create " << o.out_dir << ": " << ec.message() << "\n";
			return 1;
		}
	}

#ifndef ZQGEV_CLI_SLIM
	std::unique_ptr<PacketBridge> bridge;
#endif
	std::unique_ptr<Device> dev;
	GrabCommand cmd = g.command();
	try {
#ifndef ZQGEV_CLI_SLIM
		if (iface) {
			bridge = std::make_unique<PacketBridge>(*iface, cmd.cam_ip, cmd.host_ip,
								cmd.cam_port);
			dev = std::make_unique<Device>(open_in_process(o.slot));
		} else
#endif
		{
			dev = std::make_unique<Device>(open_device_node(o.device));
			struct stat sb {};
			if (::stat(o.device.c_str(), &sb) == 0 && S_ISCHR(sb.st_mode) &&
			    minor(sb.st_rdev) != o.slot)
				err << me << ": note: " << o.device << " has minor "
				    << minor(sb.st_rdev) << ", so closing it stops slot "
				    << minor(sb.st_rdev) << ", not slot " << o.slot
				    << "; a node with minor " << o.slot
				    << " stops this grab if zqgev dies\n";
		}
		dev->start(g);
	} catch (const Error &e) {
		err << me << ": " << e.what() << "\n";
		return 1;
	}
#ifndef ZQGEV_CLI_SLIM
	if (bridge)
		bridge->start();
	std::string where = iface ? "the in-process module on " + iface->name : o.device;
#else
	const std::string &where = o.device;
#endif
	out << me << ": slot " << o.slot << " on " << where << ", camera "
	    << format_ipv4(cmd.cam_ip) << " to " << format_ipv4(cmd.host_ip) << ":" << o.port
	    << ", payload " << payload << " bytes, packet size " << o.packet_size << ", resend "
	    << (o.resend ? "on" : "off") << "\n"
	    << std::flush;

	g_interrupted = false;
	struct sigaction sa {}, old_int{}, old_term{};
	sa.sa_handler = on_signal; // no SA_RESTART: a waiting read returns
	sigaction(SIGINT, &sa, &old_int);
	sigaction(SIGTERM, &sa, &old_term);

	Tally t;
	Frame f, last;
	// Straight into the frame's own buffer (one copy from the module),
	// reused from frame to frame; ZQGEV_BENCH_BASELINE=1 reads as before,
	// for benchmarks that compare the two.
	const char *baseline = std::getenv("ZQGEV_BENCH_BASELINE");
	const bool read_copy = baseline && *baseline && std::strcmp(baseline, "0") != 0;
	auto read_next = [&](Frame &fr) {
		if (read_copy) {
			dev->read_frame(o.slot, fr);
			return;
		}
		fr.data.resize(cmd.payload_size);
		FrameInfo fi = dev->read_into(o.slot, fr.data.data(), fr.data.size());
		fr.outcome = fi.outcome;
		fr.error = fi.error;
		fr.info = fi.info;
		fr.data.resize(fi.size);
	};
	uint64_t saved = 0;
	[[maybe_unused]] uint64_t last_index = 0; // for saving the last frame
	bool stalled = false, failed = false;
	uint64_t differing = 0;
	Progress bar(o.frames, o.progress);
	auto last_frame_at = std::chrono::steady_clock::now();
	if (hooks.started) {
		try {
			hooks.started();
		} catch (const Error &e) {
			err << me << ": " << e.what() << "\n";
			failed = true;
		}
	}
	try {
		while (!failed && (o.frames == 0 || t.frames < o.frames) && !g_interrupted) {
			if (hooks.check) {
				std::string m = hooks.check(std::chrono::steady_clock::now() - last_frame_at);
				if (!m.empty()) {
					err << me << ": " << m << "\n";
					failed = true;
					break;
				}
			}
			read_next(f);
			if (f.outcome == Outcome::timeout || f.outcome == Outcome::stopped) {
				t.add(f);
				if (std::chrono::steady_clock::now() - last_frame_at >
				    std::chrono::seconds(o.stall_seconds)) {
					stalled = true;
					break;
				}
				continue;
			}
			if (f.outcome == Outcome::error && f.error == EINTR)
				break;
			last_frame_at = std::chrono::steady_clock::now();
			t.add(f);
			if (pattern) {
				camsim::Bytes want = pattern->expected_read(f.info.block_id);
				if (f.data.size() != want.size() ||
				    std::memcmp(f.data.data(), want.data(), want.size()) != 0) {
					if (differing++ < 5)
						err << me << ": frame " << t.frames << " (block "
						    << f.info.block_id << ") differs from camsim's pattern\n";
				}
			}
#ifndef ZQGEV_CLI_SLIM
			if (o.save && (o.save_all || t.frames == 1) && !f.data.empty()) {
				save_frame(o.out_dir, t.frames, f);
				saved++;
			}
			last_index = t.frames;
#endif
			std::swap(last, f);
			bar.update(t.frames, std::to_string(t.incomplete + t.invalid + t.errors) +
						     " not complete");
		}
#ifndef ZQGEV_CLI_SLIM
		if (o.save && !o.save_all && last_index > 1 && !last.data.empty()) {
			save_frame(o.out_dir, last_index, last);
			saved++;
		}
#endif
	} catch (const Error &e) {
		bar.finish();
		err << me << ": " << e.what() << "\n";
		failed = true;
	}
	bar.finish();
	if (hooks.stopping)
		hooks.stopping();
	sigaction(SIGINT, &old_int, nullptr);
	sigaction(SIGTERM, &old_term, nullptr);

	Statistics st{};
	try {
		st = dev->statistics(o.slot);
		dev->stop(o.slot);
	} catch (const Error &e) {
		err << me << ": " << e.what() << "\n";
		failed = true;
	}
#ifndef ZQGEV_CLI_SLIM
	if (bridge)
		bridge->stop();
#endif

	auto n = [](uint64_t v) { return std::to_string(v); };
	Rows rows = {
		{"Frames read", n(t.frames) + (o.frames ? " of " + n(o.frames) : "")},
		{"Frames complete", n(t.complete)},
		{"Frames incomplete", n(t.incomplete)},
		{"Frames invalid", n(t.invalid)},
		{"Read errors", n(t.errors)},
		{"Read time-outs", n(t.timeouts)},
		{"", ""},
		{"Blocks accounted", n(st.block_count)},
		{"Lost blocks", n(st.lost_blocks)},
		{"Lost packets", n(st.lost_packets)},
		{"Blocks the camera reported dropped", n(st.device_dropped_blocks)},
		{"Packets requested (block information)", n(t.requested)},
		{"Resent packets received", n(t.resent)},
		{"Late packets", n(t.late)},
		{"Frame rate (statistics)", fixed(st.frame_rate(), 2) + " fps"},
		{"Frame time (statistics window)",
		 n(st.frame_time_ms) + " ms for " + n(st.frame_count) + " frames"},
	};
	if (pattern)
		rows.push_back({"Frames unlike camsim's pattern", n(differing)});
#ifndef ZQGEV_CLI_SLIM
	if (bridge) {
		rows.push_back({"", ""});
		rows.push_back({"Frames taken from " + iface->name, n(bridge->frames_in())});
		rows.push_back({"Resend frames sent on " + iface->name, n(bridge->frames_out())});
	}
#endif
	out << "\n";
	print_table(out, "Summary", rows);
	if (o.save)
		out << saved << " frame file" << (saved == 1 ? "" : "s") << " in " << o.out_dir
		    << "\n";
	if (stalled)
		out << "FAILED: no frame for " << o.stall_seconds << " s\n";
	if (differing)
		out << "FAILED: " << differing << " frame" << (differing == 1 ? "" : "s")
		    << " unlike camsim's pattern\n";
	bool ok = !failed && !stalled && !differing && t.frames > 0 && t.complete == t.frames &&
		  (o.frames == 0 || t.frames == o.frames);
	return ok ? 0 : 1;
}

} // namespace zqgev::tools
