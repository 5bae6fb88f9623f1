#include "grab.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <ostream>
#include <span>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "camsim/camsim.h"
#include "interrupt.h"
#include "leader_probe.h"
#include "progress.h"
#include "report.h"
#ifndef ZQGEV_CLI_SLIM
#include "packet_socket.h"
#include "zqgev/in_process.h"
#endif

namespace zqgev::tools {

StreamGroup::StreamGroup(uint32_t group, uint32_t cam_ip)
{
	if ((ntohl(group) >> 28) != 0xE)
		return;
	const std::string g = format_ipv4(group);
	int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	if (fd < 0)
		throw Error("cannot create a socket to join multicast group " + g + ": " +
				    std::strerror(errno),
			    errno);
	auto fail = [&](const std::string &what) {
		int e = errno;
		::close(fd);
		throw Error(what + ": " + std::strerror(e), e);
	};
	// The route to the camera tells the interface: this host's address on
	// it, then its name and index.
	sockaddr_in to{};
	to.sin_family = AF_INET;
	to.sin_addr.s_addr = cam_ip;
	to.sin_port = htons(kGvcpPort);
	if (::connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0)
		fail("cannot join multicast group " + g + ": no route to the camera " +
		     format_ipv4(cam_ip));
	sockaddr_in me{};
	socklen_t len = sizeof me;
	if (::getsockname(fd, reinterpret_cast<sockaddr *>(&me), &len) != 0)
		fail("cannot join multicast group " + g + ": no local address towards " +
		     format_ipv4(cam_ip));
	ifaddrs *list = nullptr;
	if (::getifaddrs(&list) == 0) {
		for (ifaddrs *a = list; a; a = a->ifa_next)
			if (a->ifa_addr && a->ifa_addr->sa_family == AF_INET &&
			    reinterpret_cast<sockaddr_in *>(a->ifa_addr)->sin_addr.s_addr ==
				    me.sin_addr.s_addr) {
				iface_ = a->ifa_name;
				break;
			}
		::freeifaddrs(list);
	}
	// Only the membership is wanted of this socket: unconnected again, it
	// holds no port that matters and reads nothing.
	sockaddr unspec{};
	unspec.sa_family = AF_UNSPEC;
	::connect(fd, &unspec, sizeof unspec);
	ip_mreqn m{};
	m.imr_multiaddr.s_addr = group;
	m.imr_address = me.sin_addr;
	m.imr_ifindex = iface_.empty() ? 0 : static_cast<int>(::if_nametoindex(iface_.c_str()));
	if (::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) != 0)
		fail("cannot join multicast group " + g +
		     (iface_.empty() ? "" : " on " + iface_));
	fd_ = fd;
}

StreamGroup::~StreamGroup()
{
	if (fd_ >= 0)
		::close(fd_); // the membership ends with the socket
}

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
			err << me << ": unknown pixel format \"" << o.pixel_format << "\": use "
			    << pixel_format_names() << " or a GenICam code such as 0x01080001\n";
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
	PoolPlan pool = plan_pool(payload, o.fps, o.pool_ms / 1000.0, o.pool_limit_mib << 20);
	g.buffer_count(o.buffers ? o.buffers : pool.buffers);
	// The bytes camsim's generator makes for each block id, from the same
	// geometry, so a frame can be compared with what was sent.
	std::optional<camsim::Verifier> pattern;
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

	// Outlives dev: the group is left after the slot stopped.
	std::unique_ptr<StreamGroup> group;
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
			// A multicast stream: joined for the whole grab (PacketBridge
			// joins it for --iface).
			group = std::make_unique<StreamGroup>(cmd.host_ip, cmd.cam_ip);
			if (group->joined())
				out << me << ": joined multicast group " << format_ipv4(cmd.host_ip)
				    << " on " << (group->iface().empty() ? "?" : group->iface())
				    << "\n"
				    << std::flush;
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
	    << (o.resend ? "on" : "off") << "\n";
	if (o.buffers)
		out << me << ": pool " << o.buffers << " buffers (--buffers)\n";
	else
		out << me << ": pool " << pool.describe() << "\n";
	out << std::flush;

	Accounting acc(o.frames);
	if (geometry)
		acc.expect(std::to_string(o.width) + " x " + std::to_string(o.height) + " " +
			   pixel_format_name(g.command().pixel_format) +
			   ((o.padding_x || o.padding_y) ? " with padding " +
							  std::to_string(o.padding_x) + "/" +
							  std::to_string(o.padding_y)
						       : "") +
			   ", " + std::to_string(payload) + " payload bytes");
	Frame f, last;
	// The in-process module lends each block where it assembled it (no copy
	// after the module's own); a node's frames are read straight into the
	// frame's own buffer, reused from frame to frame.  For benchmarks that
	// compare: ZQGEV_BENCH_BASELINE=1 reads through the library's bounce
	// buffer (before one-copy reading), =2 reads into the frame's buffer.
	const char *baseline = std::getenv("ZQGEV_BENCH_BASELINE");
	const int base = baseline && *baseline ? std::atoi(baseline) : 0;
	const bool read_copy = base == 1;
	const bool lend = !read_copy && base != 2 && dev->can_borrow();
	// The frame's bytes: in f.data, or in the block lent (cur), gathered
	// into f.data only where its lines are apart (padding).
	BorrowedFrame cur;
	std::span<const uint8_t> bytes;
	auto read_next = [&](Frame &fr) {
		if (lend) {
			cur = dev->borrow(o.slot);
			fr.outcome = cur.outcome;
			fr.error = cur.error;
			fr.info = cur.info;
			fr.data.clear();
			if (cur.lent() && !cur.contiguous()) {
				fr.data.resize(cur.frame_info().size);
				fr.data.resize(cur.copy_to(fr.data.data(), fr.data.size()));
			}
			bytes = cur.contiguous() ? std::span<const uint8_t>(cur.data(), cur.size())
						 : std::span<const uint8_t>(fr.data);
			return;
		}
		if (read_copy) {
			dev->read_frame(o.slot, fr);
		} else {
			fr.data.resize(cmd.payload_size);
			FrameInfo fi = dev->read_into(o.slot, fr.data.data(), fr.data.size());
			fr.outcome = fi.outcome;
			fr.error = fi.error;
			fr.info = fi.info;
			fr.data.resize(fi.size);
		}
		bytes = fr.data;
	};
	uint64_t saved = 0, invalid_told = 0, mismatch_told = 0;
	std::string sent; // what the camera's leaders say, once frames are invalid
	[[maybe_unused]] uint64_t last_index = 0; // for saving the last frame
	{
		// The last frame's block, kept lent for saving at the end; given
		// back (as cur is) when this scope ends, before the stop.
		BorrowedFrame last_lent;
		[[maybe_unused]] std::span<const uint8_t> last_bytes;
		struct GiveBack {
			BorrowedFrame &a, &b;
			~GiveBack()
			{
				a = BorrowedFrame();
				b = BorrowedFrame();
			}
		} give_back{cur, last_lent};
		StopOnSignal stop;
		Progress bar(o.frames, o.progress);
		auto last_frame_at = std::chrono::steady_clock::now();
		bool failed = false;
		if (hooks.started) {
			try {
				hooks.started();
			} catch (const Error &e) {
				err << me << ": " << e.what() << "\n";
				acc.fail(e.what());
				failed = true;
			}
		}
		try {
			while (!failed && (o.frames == 0 || acc.delivered() < o.frames)) {
				if (StopOnSignal::requested()) {
					acc.interrupted();
					break;
				}
				if (hooks.check) {
					std::string h = hooks.check(std::chrono::steady_clock::now() -
								    last_frame_at);
					if (!h.empty()) {
						bar.clear();
						err << me << ": " << h << "\n";
						acc.fail(h);
						break;
					}
				}
				read_next(f);
				if (f.outcome == Outcome::timeout || f.outcome == Outcome::stopped) {
					acc.add(f);
					if (std::chrono::steady_clock::now() - last_frame_at >
					    std::chrono::seconds(o.stall_seconds)) {
						acc.fail("no frame for " + std::to_string(o.stall_seconds) +
							 " s after " + std::to_string(acc.delivered()) +
							 " frames");
						break;
					}
					continue;
				}
				if (f.outcome == Outcome::error && f.error == EINTR)
					continue; // a signal: the loop's test ends the run
				last_frame_at = std::chrono::steady_clock::now();
				if (f.outcome == Outcome::invalid && geometry && sent.empty()) {
					// The block information holds the grab's geometry;
					// the camera's own is in its next leader.
					std::string why;
					auto l = probe_leader(cmd.cam_ip, static_cast<uint16_t>(o.port),
							      2000, why);
					sent = l ? *l + " (its leader)"
						 : "a geometry not shown (" + why + ")";
					acc.camera_sends(sent);
				}
				acc.add(f);
				if (f.outcome == Outcome::invalid && invalid_told++ < 5) {
					bar.clear();
					err << me << ": frame " << acc.delivered() << " (block "
					    << f.info.block_id << ") invalid: the camera sent "
					    << (sent.empty() ? describe_block(f.info)
							     : sent + ", " +
								       std::to_string(f.info.bytes_received) +
								       " payload bytes received");
					if (geometry)
						err << "; the grab expects " << o.width << " x "
						    << o.height << " "
						    << pixel_format_name(g.command().pixel_format)
						    << ", " << payload << " payload bytes";
					err << "\n";
				}
				if (pattern && f.outcome == Outcome::ok) {
					if (auto d = pattern->check(f.info.block_id, bytes)) {
						acc.add_mismatch(f, "unlike camsim's pattern: " + *d);
						if (mismatch_told++ < 5) {
							bar.clear();
							err << me << ": frame " << acc.delivered()
							    << " (block " << f.info.block_id
							    << ") differs from camsim's pattern: " << *d
							    << "\n";
						}
					}
				}
#ifndef ZQGEV_CLI_SLIM
				if (o.save && (o.save_all || acc.delivered() == 1) && !bytes.empty()) {
					save_frame(o.out_dir, acc.delivered(), f.info, bytes);
					saved++;
				}
				last_index = acc.delivered();
				if (lend && o.save && !o.save_all)
					last_lent = std::move(cur);
#endif
				std::swap(last, f);
#ifndef ZQGEV_CLI_SLIM
				// Where the last frame's bytes are: its lent block, or the
				// buffer that has just become last's.
				last_bytes = lend && last_lent.contiguous()
						     ? std::span<const uint8_t>(last_lent.data(),
										last_lent.size())
						     : std::span<const uint8_t>(last.data);
#endif
				bar.update(acc.delivered(),
					   std::to_string(acc.losses()) + " not complete");
			}
#ifndef ZQGEV_CLI_SLIM
			if (o.save && !o.save_all && last_index > 1 && !last_bytes.empty()) {
				save_frame(o.out_dir, last_index, last.info, last_bytes);
				saved++;
			}
#endif
		} catch (const std::exception &e) {
			bar.finish();
			err << me << ": " << e.what() << "\n";
			acc.fail(e.what());
		}
		bar.finish();
		if (hooks.stopping)
			hooks.stopping();
		if (StopOnSignal::requested())
			acc.interrupted();
	}

	Statistics st{};
	try {
		st = dev->statistics(o.slot);
		dev->stop(o.slot);
	} catch (const Error &e) {
		err << me << ": " << e.what() << "\n";
		acc.fail(e.what());
	}
#ifndef ZQGEV_CLI_SLIM
	if (bridge)
		bridge->stop();
#endif

	auto n = [](uint64_t v) { return std::to_string(v); };
	Rows rows;
	add_frame_rows(rows, acc);
	if (pattern)
		rows.push_back({"Frames unlike camsim's pattern", n(acc.mismatched())});
	rows.push_back({"", ""});
	add_statistics_rows(rows, st);
#ifndef ZQGEV_CLI_SLIM
	if (bridge) {
		rows.push_back({"", ""});
		rows.push_back({"Packets taken from " + iface->name, n(bridge->frames_in())});
		rows.push_back({"Resend commands sent on " + iface->name, n(bridge->frames_out())});
	}
#endif
	out << "\n";
	print_table(out, "Summary", rows);
	if (o.save)
		out << saved << " frame file" << (saved == 1 ? "" : "s") << " in " << o.out_dir
		    << "\n";
	print_verdict(out, acc, o.allow_loss);
	return acc.exit_status(o.allow_loss);
}

} // namespace zqgev::tools
