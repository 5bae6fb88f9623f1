#include "view_cmd.h"

#include <atomic>
#include <chrono>
#include <ostream>
#include <span>
#include <thread>

#include "interrupt.h"
#include "progress.h"
#include "report.h"

namespace zqgev::tools {

namespace {

struct Reader {
	Accounting acc;
	std::atomic<bool> finished{false};
};

void read_camera(InProcessRig &rig, unsigned cam, const ViewCmdOptions &o, view::CameraFeed &feed,
		 std::atomic<uint64_t> &done, Reader &r)
{
	const unsigned slot = rig.slot(cam);
	const std::string who = rig.cameras() > 1 ? "camera " + std::to_string(cam) + " " : "";
	Frame f;
	uint64_t bytes_total = 0;
	auto last_frame_at = std::chrono::steady_clock::now();
	BorrowedFrame cur;
	try {
		while (o.frames == 0 || r.acc.delivered() < o.frames) {
			if (StopOnSignal::requested()) {
				r.acc.interrupted();
				break;
			}
			if (!rig.camera_failure(cam).empty()) {
				r.acc.fail(who + rig.camera_failure(cam));
				break;
			}
			cur = rig.device(cam).borrow(slot);
			f.outcome = cur.outcome;
			f.error = cur.error;
			f.info = cur.info;
			f.data.clear();
			if (!cur.contiguous()) {
				f.data.resize(cur.frame_info().size);
				f.data.resize(cur.copy_to(f.data.data(), f.data.size()));
			}
			std::span<const uint8_t> bytes =
				cur.contiguous() ? std::span<const uint8_t>(cur.data(), cur.size())
						 : std::span<const uint8_t>(f.data);
			r.acc.add(f);
			if (f.outcome == Outcome::timeout || f.outcome == Outcome::stopped) {
				feed.counts(r.acc, bytes_total);
				if (std::chrono::steady_clock::now() - last_frame_at >
				    std::chrono::seconds(o.stall_seconds)) {
					r.acc.fail(who + "no frame for " + std::to_string(o.stall_seconds) +
						   " s after " + std::to_string(r.acc.delivered()) +
						   " frames");
					break;
				}
				continue;
			}
			last_frame_at = std::chrono::steady_clock::now();
			bytes_total += bytes.size();
			done++;
			feed.frame(r.acc, bytes_total,
				   {f.info.size_x, f.info.size_y, f.info.pixel_format},
				   f.info.block_id, bytes);
		}
	} catch (const std::exception &e) {
		r.acc.fail(who + e.what());
	}
	cur = BorrowedFrame();
	rig.stop_camera(cam);
	feed.ended(r.acc.first_failure().empty() ? (r.acc.was_interrupted() ? "interrupted"
									   : "done")
						 : r.acc.first_failure(),
		   !r.acc.first_failure().empty());
	r.finished = true;
}

} // namespace

int run_view(const ViewCmdOptions &o, std::ostream &out, std::ostream &err)
{
	const char *me = "zqgev view";
	RigOptions rig_options = o.rig;
	if (!rig_options.buffers)
		rig_options.buffers = plan_pool(o.rig.stream.payload_size(), o.rig.stream.fps).buffers;
	std::unique_ptr<InProcessRig> rig;
	try {
		rig = std::make_unique<InProcessRig>(rig_options);
	} catch (const Error &e) {
		err << me << ": " << e.what() << "\n";
		return e.code() == EINVAL ? 2 : 1;
	}
	view::ViewServer server(o.view);
	const camsim::StreamConfig &s = o.rig.stream;
	std::vector<view::CameraFeed *> feeds;
	for (unsigned i = 0; i < rig->cameras(); i++) {
		view::CameraInfo c;
		c.name = "camsim (built-in)";
		c.address = "slot " + std::to_string(rig->slot(i)) + ", in this process";
		c.width = s.width;
		c.height = s.height;
		c.pixel_format = pixel_format_name(s.pixel_format);
		c.payload_size = s.payload_size();
		c.packet_size = s.packet_size;
		c.fps = s.fps;
		c.has_fps = true;
		feeds.push_back(&server.add_camera(c));
	}
	if (!view::is_loopback(o.view.address.host))
		err << me << ": " << view::open_warning(o.view.address) << "\n";
	try {
		server.start();
	} catch (const Error &e) {
		err << me << ": " << e.what() << "\n";
		return 1;
	}
	out << me << ": serving " << server.url() << "\n" << std::flush;

	const unsigned cams = rig->cameras();
	std::vector<Reader> readers(cams);
	StopOnSignal stop;
	{
		rig->start_camera();
		std::atomic<uint64_t> done{0};
		std::vector<std::thread> threads;
		for (unsigned i = 0; i < cams; i++) {
			readers[i].acc = Accounting(o.frames);
			threads.emplace_back(
				[&, i] { read_camera(*rig, i, o, *feeds[i], done, readers[i]); });
		}
		Progress bar(o.frames * cams, o.progress);
		for (;;) {
			bool all = true;
			for (unsigned i = 0; i < cams; i++)
				all = all && readers[i].finished.load();
			bar.update(done.load());
			if (all)
				break;
			std::this_thread::sleep_for(std::chrono::milliseconds(50));
		}
		for (auto &t : threads)
			t.join();
		bar.finish();
	}
	rig->stop_camera();
	Accounting sum;
	for (const Reader &r : readers)
		sum.merge(r.acc);
	Rows rows;
	add_frame_rows(rows, sum);
	out << "\n";
	print_table(out, "Summary", rows);
	print_verdict(out, sum, o.allow_loss);
	// A grab that ended by itself (its frames, a lost camera) leaves the
	// page up, so that the user sees how it ended.
	if (!StopOnSignal::requested()) {
		out << me << ": the grab has ended; the view stays on " << server.url()
		    << " until Ctrl-C\n"
		    << std::flush;
		while (!StopOnSignal::requested())
			std::this_thread::sleep_for(std::chrono::milliseconds(100));
	}
	server.stop();
	return sum.exit_status(o.allow_loss);
}

GrabView::GrabView(const view::ViewOptions &o, view::CameraInfo camera)
	: server_(std::make_unique<view::ViewServer>(o))
{
	feed_ = &server_->add_camera(std::move(camera));
}

bool GrabView::start(const char *me, std::ostream &out, std::ostream &err)
{
	const view::ServeAddress &a = server_->options().address;
	if (!view::is_loopback(a.host))
		err << me << ": " << view::open_warning(a) << "\n";
	try {
		server_->start();
	} catch (const Error &e) {
		err << me << ": " << e.what() << "\n";
		return false;
	}
	out << me << ": serving " << server_->url() << "\n" << std::flush;
	return true;
}

void GrabView::frame(const Accounting &a, const Frame &f, std::span<const uint8_t> bytes)
{
	acc_ = &a;
	if (f.outcome == Outcome::timeout || f.outcome == Outcome::stopped ||
	    f.outcome == Outcome::error) {
		feed_->counts(a, bytes_);
		return;
	}
	if (f.outcome == Outcome::invalid)
		bytes = {};
	bytes_ += bytes.size();
	feed_->frame(a, bytes_, {f.info.size_x, f.info.size_y, f.info.pixel_format},
		     f.info.block_id, bytes);
}

void GrabView::ended(const Accounting &a)
{
	const bool failed = !a.first_failure().empty();
	feed_->ended(failed ? a.first_failure() : a.was_interrupted() ? "interrupted" : "done",
		     failed);
}

} // namespace zqgev::tools
