// The Python module zqgev: grabs on zqgevmodule's back ends, frames as numpy
// arrays over the module's lent blocks (read-only, given back when the array
// goes), or arrays of their own that the module's read fills directly.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "camsim/camsim.h"
#include "zqgev/session.h"

namespace py = pybind11;
using zqgev::Outcome;

namespace {

PyObject *g_error = nullptr; // zqgev.Error(OSError)
PyObject *g_timeout = nullptr; // zqgev.Timeout(Error, TimeoutError)

// Raised as zqgev.Timeout; every other zqgev::Error as zqgev.Error.  The
// one translator (registered with the module) turns both into the Python
// exception with errno and the library's sentence.
struct Timeout : zqgev::Error {
	using zqgev::Error::Error;
};

void translate(std::exception_ptr p)
{
	auto set = [](PyObject *type, const zqgev::Error &e) {
		py::object args = py::make_tuple(e.code(), e.what());
		PyErr_SetObject(type, args.ptr());
	};
	try {
		if (p)
			std::rethrow_exception(p);
	} catch (const Timeout &e) {
		set(g_timeout, e);
	} catch (const zqgev::Error &e) {
		set(g_error, e);
	}
}

// numpy's shape of a frame: (H, W), or (H, W, 3) for three bytes a pixel.
struct Layout {
	std::vector<py::ssize_t> shape;
	bool wide = false; // 16-bit samples
};

Layout layout_of(uint32_t width, uint32_t height, uint32_t pixel_format)
{
	Layout l;
	uint32_t bpp = zqgev::bytes_per_pixel(pixel_format);
	l.shape = {static_cast<py::ssize_t>(height), static_cast<py::ssize_t>(width)};
	if (bpp == 3)
		l.shape.push_back(3);
	l.wide = bpp == 2;
	return l;
}

py::array new_array(const Layout &l)
{
	if (l.wide)
		return py::array_t<uint16_t>(l.shape);
	return py::array_t<uint8_t>(l.shape);
}

struct PyFrame {
	py::array array;
	uint64_t block_id = 0;
	std::string status;
	uint64_t timestamp = 0;
	uint32_t missing_packets = 0;
	size_t size = 0;
	bool lent = false;
	bool complete() const { return status == "ok"; }
};

// One grab.  What describes it is copied at the start and never changes;
// the source itself is reached only under m_, as close() on another thread
// resets it.
class Grab {
public:
	explicit Grab(const zqgev::SessionSettings &s)
	{
		{
			py::gil_scoped_release nogil;
			source_ = std::make_unique<zqgev::Session>(s);
		}
		width_ = source_->width();
		height_ = source_->height();
		pixel_format_ = source_->pixel_format();
		slot_ = source_->slot();
		where_ = source_->where();
		layout_ = layout_of(width_, height_, pixel_format_);
		buffers_ = source_->buffers();
		pool_ = source_->pool();
		resend_threshold_ = source_->resend_threshold();
	}

	~Grab()
	{
		py::gil_scoped_release nogil;
		shut();
	}

	void close()
	{
		py::gil_scoped_release nogil;
		shut();
	}

	bool closed() const { return closing_; }

	// A read-only array over a lent frame whose block holds the whole image
	// (padded lines as a row stride); none when it must be copied.
	std::optional<py::array> lent_array(zqgev::Session::Lent &l)
	{
		uint32_t bpp = zqgev::bytes_per_pixel(pixel_format_);
		size_t line = size_t(width_) * bpp;
		const uint8_t *data = nullptr;
		size_t stride = line;
		if (l->contiguous() && l->size() == line * height_) {
			data = l->data();
		} else if (!l->contiguous() && l->lines() == height_ && l->line_bytes() == line) {
			data = l->data_start();
			stride = l->stride();
		}
		if (!data)
			return std::nullopt;
		std::vector<py::ssize_t> strides = {static_cast<py::ssize_t>(stride),
						    static_cast<py::ssize_t>(bpp)};
		if (bpp == 3)
			strides = {static_cast<py::ssize_t>(stride), 3, 1};
		py::capsule owner(new zqgev::Session::Lent(std::move(l)), [](void *p) {
			delete static_cast<zqgev::Session::Lent *>(p);
		});
		py::array a = layout_.wide
				      ? py::array(py::dtype::of<uint16_t>(), layout_.shape, strides,
						  data, owner)
				      : py::array(py::dtype::of<uint8_t>(), layout_.shape, strides,
						  data, owner);
		a.attr("flags").attr("writeable") = false;
		return a;
	}

	// The next frame; None once the grab is closed.
	std::optional<PyFrame> read()
	{
		if (closing_)
			throw zqgev::Error("the grab is closed", EPIPE);
		bool copy = copy_;
		std::optional<PyFrame> f;
		if (!copy)
			f = read_lent(copy);
		return copy ? read_copy() : std::move(f);
	}

	// Unset where this frame is copied instead: copy=True, a back end that
	// cannot lend, or half the slot's buffers held by arrays already, so
	// that the module keeps room for the frames arriving meanwhile.
	std::optional<PyFrame> read_lent(bool &copy)
	{
		zqgev::Session::Lent l;
		bool interrupted = false;
		{
			py::gil_scoped_release nogil;
			std::lock_guard<std::mutex> g(m_);
			if (!source_)
				return std::nullopt;
			if (!source_->can_lend() ||
			    source_->lent_out() >= std::max(1u, buffers_ / 2)) {
				copy = true;
				return std::nullopt;
			}
			auto abort = [this, &interrupted] {
				if (closing_)
					return true;
				py::gil_scoped_acquire gil;
				if (PyErr_CheckSignals() != 0)
					interrupted = true;
				return interrupted;
			};
			try {
				l = source_->borrow(abort);
			} catch (const zqgev::Error &e) {
				throw zqgev::Error(e.what(), e.code() ? e.code() : EIO);
			}
		}
		if (interrupted)
			throw py::error_already_set();
		check_outcome(l->outcome, l->error);
		if (l->outcome == Outcome::stopped)
			return std::nullopt; // closed meanwhile
		PyFrame f;
		f.block_id = l->info.block_id;
		f.status = zqgev::outcome_name(l->outcome);
		f.timestamp = l->info.timestamp;
		f.missing_packets = l->info.missing_packets;
		f.size = l->frame_info().size;
		if (l->lent()) {
			if (auto a = lent_array(l)) {
				f.array = std::move(*a);
				f.lent = true;
				return f;
			}
		}
		// Invalid, or fewer bytes than an image: an array of its own.
		f.array = new_array(layout_);
		auto *dst = static_cast<uint8_t *>(f.array.mutable_data());
		size_t capacity = static_cast<size_t>(f.array.nbytes());
		size_t n = l->lent() ? l->copy_to(dst, capacity) : 0;
		l.reset();
		std::memset(dst + n, 0, capacity - n);
		f.size = n;
		return f;
	}

	// Raises for what is no frame; returns for ok, incomplete, invalid.
	void check_outcome(Outcome o, int error)
	{
		switch (o) {
		case Outcome::stopped:
			if (closing_)
				return;
			throw zqgev::Error("the grab of slot " + std::to_string(slot_) + " on " +
						   where_ + " stopped",
					   EPIPE);
		case Outcome::timeout:
			throw Timeout("no frame within " + std::to_string(timeout_ms_) + " ms on " +
					      where_,
				      ETIMEDOUT);
		case Outcome::error:
			throw zqgev::Error("reading a frame on " + where_ +
						   " failed: " + std::strerror(error),
					   error);
		default:
			break;
		}
	}

	std::optional<PyFrame> read_copy()
	{
		PyFrame f;
		f.array = new_array(layout_);
		void *dst = f.array.mutable_data();
		size_t capacity = static_cast<size_t>(f.array.nbytes());
		zqgev::Session::Read r;
		bool interrupted = false;
		{
			py::gil_scoped_release nogil;
			std::lock_guard<std::mutex> g(m_);
			if (!source_)
				return std::nullopt;
			// Between short reads: a close from another thread, or a
			// signal for Python (^C) ends the wait.
			auto abort = [this, &interrupted] {
				if (closing_)
					return true;
				py::gil_scoped_acquire gil;
				if (PyErr_CheckSignals() != 0)
					interrupted = true;
				return interrupted;
			};
			try {
				r = source_->read(dst, capacity, abort);
			} catch (const zqgev::Error &e) {
				throw zqgev::Error(e.what(), e.code() ? e.code() : EIO);
			}
		}
		if (interrupted)
			throw py::error_already_set();
		switch (r.outcome) {
		case Outcome::stopped:
			if (closing_)
				return std::nullopt;
			throw zqgev::Error("the grab of slot " + std::to_string(slot_) + " on " +
						   where_ + " stopped",
					   EPIPE);
		case Outcome::timeout:
			throw Timeout("no frame within " + std::to_string(timeout_ms_) + " ms on " +
					      where_,
				      ETIMEDOUT);
		case Outcome::error:
			throw zqgev::Error("reading a frame on " + where_ +
						   " failed: " + std::strerror(r.error),
					   r.error);
		default:
			break;
		}
		if (r.size < capacity) // a shorter block: the rest is no image data
			std::memset(static_cast<uint8_t *>(dst) + r.size, 0, capacity - r.size);
		f.block_id = r.info.block_id;
		f.status = zqgev::outcome_name(r.outcome);
		f.timestamp = r.info.timestamp;
		f.missing_packets = r.info.missing_packets;
		f.size = r.size;
		return f;
	}

	py::dict statistics()
	{
		zqgev::Statistics st;
		zqgev::Accounting t;
		{
			py::gil_scoped_release nogil;
			std::lock_guard<std::mutex> g(m_);
			if (!source_)
				throw zqgev::Error("the grab is closed", EPIPE);
			st = source_->statistics();
			t = source_->accounting();
		}
		py::dict d;
		d["frames"] = t.delivered();
		d["complete"] = t.complete();
		d["incomplete"] = t.incomplete();
		d["invalid"] = t.invalid();
		d["errors"] = t.read_errors();
		d["timeouts"] = t.timeouts();
		d["block_count"] = st.block_count;
		d["lost_blocks"] = st.lost_blocks;
		d["lost_packets"] = st.lost_packets;
		d["frame_count"] = st.frame_count;
		d["frame_time_ms"] = st.frame_time_ms;
		d["frame_rate"] = st.frame_rate();
		d["device_dropped_blocks"] = st.device_dropped_blocks;
		return d;
	}

	uint32_t width() const { return width_; }
	uint32_t height() const { return height_; }
	std::string pixel_format() const { return zqgev::pixel_format_name(pixel_format_); }
	unsigned slot() const { return slot_; }
	std::string where() const { return closing_ ? "closed" : where_; }

	void set_timeout(uint64_t ms) { timeout_ms_ = ms; }
	void set_copy(bool c) { copy_ = c; }
	bool copies() const { return copy_; }
	// Arrays of this grab over lent blocks still alive.
	unsigned lent()
	{
		py::gil_scoped_release nogil;
		std::lock_guard<std::mutex> g(m_);
		return source_ ? source_->lent_out() : 0;
	}
	unsigned buffers() const { return buffers_; }
	const std::string &pool() const { return pool_; }
	unsigned resend_threshold() const { return resend_threshold_; }

private:

	// Stops the grab and releases its back end; waits for a read in
	// progress, which the flag ends within one short read.
	void shut()
	{
		closing_ = true;
		std::lock_guard<std::mutex> g(m_);
		source_.reset();
	}

	std::mutex m_;
	std::unique_ptr<zqgev::Session> source_; // under m_
	std::atomic<bool> closing_{false};
	uint32_t width_ = 0, height_ = 0, pixel_format_ = 0;
	unsigned slot_ = 0;
	std::string where_;
	Layout layout_;
	uint64_t timeout_ms_ = 1000;
	bool copy_ = false;
	unsigned buffers_ = 0, resend_threshold_ = 0;
	std::string pool_;
};

// for frame in grab.frames(n): n frames (None: until the grab is closed).
struct FrameIterator {
	py::object grab; // keeps the Grab alive
	std::optional<uint64_t> left;
};

} // namespace

PYBIND11_MODULE(zqgev, m)
{
	m.doc() = "Frames of GigE Vision cameras received by zqgevmodule: through a device "
		  "node of the kernel module, through the module in user space on a network "
		  "interface, or from the in-process simulator (simulate=True).";
	m.attr("__version__") = ZQGEV_VERSION;

	py::object oserror = py::reinterpret_borrow<py::object>(PyExc_OSError);
	g_error = PyErr_NewExceptionWithDoc(
		"zqgev.Error",
		"A failure of the library or a command the module refused: errno and the "
		"library's sentence (e.errno, e.strerror).",
		PyExc_OSError, nullptr);
	py::tuple bases = py::make_tuple(py::handle(g_error),
					 py::handle(PyExc_TimeoutError));
	g_timeout = PyErr_NewExceptionWithDoc("zqgev.Timeout",
					      "No frame came within the grab's time-out.",
					      bases.ptr(), nullptr);
	m.attr("Error") = py::handle(g_error);
	m.attr("Timeout") = py::handle(g_timeout);
	py::register_exception_translator(translate);

	py::class_<PyFrame>(m, "Frame", "One block read from the module.")
		.def_readonly("array", &PyFrame::array,
			      "A numpy array, (H, W) or (H, W, 3) for three bytes a pixel, "
			      "uint8 or uint16 (Mono10 and Mono12 in the low bits): read-only "
			      "over the module's lent block (lent), else an array of its own "
			      "(copy=True, or while half the slot's buffers are held by "
			      "arrays) that the module's read filled: the first size bytes are the "
			      "block's, the rest zero.  In an incomplete frame the bytes of "
			      "the missing packets are what the module's buffer held before; "
			      "an invalid frame is all zero.")
		.def_readonly("block_id", &PyFrame::block_id,
			      "The camera's block id: 1 to 65535 (then 1 again) with standard "
			      "ids, 64 bits with extended ids.")
		.def_readonly("status", &PyFrame::status,
			      "\"ok\" (every packet came), \"incomplete\" (packets missing) or "
			      "\"invalid\" (not the geometry, pixel format or payload the grab "
			      "expects).")
		.def_readonly("timestamp", &PyFrame::timestamp,
			      "The camera's block timestamp, in its ticks "
			      "(GevTimestampTickFrequency a second; the simulator's block b is "
			      "stamped b x 1000003 ticks at 1000003 x fps ticks a second).")
		.def_readonly("missing_packets", &PyFrame::missing_packets,
			      "Packets of the block that never came (0 when complete).")
		.def_readonly("size", &PyFrame::size,
			      "Bytes the module delivered into the array (0 for an invalid "
			      "frame).")
		.def_readonly("lent", &PyFrame::lent,
			      "True when array lies in the module's block itself (read-only; "
			      "the block goes back to the module when the array and every "
			      "view of it are gone; array.copy() is a copy of its own).")
		.def_property_readonly("complete", &PyFrame::complete, "status == \"ok\".")
		.def("__repr__", [](const PyFrame &f) {
			return "<zqgev.Frame block " + std::to_string(f.block_id) + " " + f.status +
			       ">";
		});

	py::class_<FrameIterator>(m, "FrameIterator")
		.def("__iter__", [](py::object self) { return self; })
		.def("__next__", [](FrameIterator &it) -> PyFrame {
			if (it.left && *it.left == 0)
				throw py::stop_iteration();
			std::optional<PyFrame> f = it.grab.cast<Grab &>().read();
			if (!f)
				throw py::stop_iteration();
			if (it.left)
				--*it.left;
			return std::move(*f);
		});

	const zqgev::SessionSettings d;
	py::class_<Grab>(m, "Grab",
			 "A grab on one camera slot: exactly one of device=, iface= and "
			 "simulate=True; camera= (with device= or iface=) controls the "
			 "camera through Aravis.  Settings have the names and defaults of "
			 "zqgev grab's options:\n"
			 "packet_size: data bytes per stream packet (None: 1400); with camera= "
			 "the camera's packet size (GevSCPSPacketSize), the IP datagram, 36 "
			 "bytes more than the data (48 with extended ids), as grab --camera "
			 "--packet-size (None: the camera's).\n"
			 "resend_threshold: packet ids a packet may run ahead before its gap is "
			 "requested (4, one above camsim's reorder depth of 3; 0, the module's "
			 "own, asks for every gap at once).\n"
			 "buffers: image buffers of the slot (0: sized as grab sizes them, "
			 "pool_ms milliseconds of frames at pool_fps, within pool_limit MiB; a "
			 "pool_fps of 0 stands for fps with simulate=True, the camera's rate "
			 "with camera=, else a 3 GB/s source).  The grab's buffers, pool and "
			 "resend_threshold attributes say what it got.\n"
			 "Units: timeout_ms and pool_ms milliseconds, pool_limit MiB, "
			 "packet_size bytes, fps and pool_fps frames a second, loss and "
			 "reorder probabilities (0 to 1).  Raises zqgev.Error (errno EINVAL "
			 "for settings refused) when the grab cannot start.")
		.def(py::init([](const std::optional<std::string> &device,
				 const std::optional<std::string> &iface, bool simulate,
				 const std::optional<std::string> &camera, unsigned slot, const std::optional<std::string> &camera_ip,
				 const std::optional<std::string> &host_ip, unsigned port,
				 unsigned control_port, uint32_t width, uint32_t height,
				 const std::optional<std::string> &pixel_format,
				 uint32_t padding_x, uint32_t padding_y,
				 std::optional<uint32_t> packet_size, bool resend,
				 unsigned resend_threshold,
				 std::optional<uint32_t> resend_budget, unsigned resend_retries,
				 unsigned buffers, double pool_fps, double pool_ms,
				 uint64_t pool_limit, uint64_t timeout_ms, double fps, double loss, double reorder,
				 uint64_t seed, bool copy) {
			     zqgev::SessionSettings s;
			     s.device = device.value_or("");
			     s.iface = iface.value_or("");
			     s.simulate = simulate;
			     s.camera.id = camera.value_or("");
			     s.slot = slot;
			     s.camera_ip = camera_ip.value_or("");
			     s.host_ip = host_ip.value_or("");
			     s.port = port;
			     s.control_port = control_port;
			     s.width = width;
			     s.height = height;
			     s.pixel_format = pixel_format.value_or("");
			     s.padding_x = padding_x;
			     s.padding_y = padding_y;
			     if (packet_size && *packet_size == 0)
				     throw zqgev::Error(
					     "packet size 0: a stream packet carries at least one byte",
					     EINVAL);
			     s.packet_size = packet_size.value_or(0);
			     s.resend = resend;
			     s.resend_threshold = resend_threshold;
			     s.resend_budget = resend_budget;
			     s.resend_retries = resend_retries;
			     s.buffers = buffers;
			     s.pool_fps = pool_fps;
			     s.pool_ms = pool_ms;
			     s.pool_limit_mib = pool_limit;
			     s.timeout_ms = timeout_ms;
			     s.sim_stream.fps = fps;
			     s.sim_impairments.loss = loss;
			     s.sim_impairments.reorder = reorder;
			     s.sim_impairments.seed = seed;
			     s.pixels_only = true; // frames become numpy arrays
			     auto g = std::make_unique<Grab>(s);
			     g->set_timeout(timeout_ms);
			     g->set_copy(copy);
			     return g;
		     }),
		     py::kw_only(), py::arg("device") = py::none(), py::arg("iface") = py::none(),
		     py::arg("simulate") = false, py::arg("camera") = py::none(),
		     py::arg("slot") = 0,
		     py::arg("camera_ip") = py::none(), py::arg("host_ip") = py::none(),
		     py::arg("port") = d.port, py::arg("control_port") = d.control_port,
		     py::arg("width") = 0, py::arg("height") = 0,
		     py::arg("pixel_format") = py::none(), py::arg("padding_x") = 0,
		     py::arg("padding_y") = 0, py::arg("packet_size") = py::none(),
		     py::arg("resend") = true, py::arg("resend_threshold") = d.resend_threshold,
		     py::arg("resend_budget") = py::none(),
		     py::arg("resend_retries") = d.resend_retries, py::arg("buffers") = d.buffers,
		     py::arg("pool_fps") = d.pool_fps, py::arg("pool_ms") = d.pool_ms,
		     py::arg("pool_limit") = d.pool_limit_mib, py::arg("timeout_ms") = d.timeout_ms, py::arg("fps") = d.sim_stream.fps,
		     py::arg("loss") = d.sim_impairments.loss,
		     py::arg("reorder") = d.sim_impairments.reorder,
		     py::arg("seed") = d.sim_impairments.seed, py::arg("copy") = false)
		.def("__enter__", [](py::object self) { return self; })
		.def("__exit__",
		     [](Grab &g, py::handle, py::handle, py::handle) {
			     g.close();
			     return false;
		     })
		.def("close", &Grab::close,
		     "Stops the grab and releases the back end; a read waiting on another "
		     "thread returns None.  Closing again does nothing.")
		.def_property_readonly("closed", &Grab::closed, "True once close() was called.")
		.def("read", &Grab::read,
		     "The next frame.  Waits up to timeout_ms milliseconds without holding "
		     "the GIL.  Returns None when close() on another thread ends the wait.  "
		     "Raises zqgev.Timeout when no frame came in time, zqgev.Error (errno "
		     "EPIPE) on a closed grab or one whose slot stopped, zqgev.Error with "
		     "the back end's errno when the read failed, KeyboardInterrupt on ^C.")
		.def(
			"frames",
			[](py::object self, std::optional<uint64_t> n) {
				return FrameIterator{self, n};
			},
			py::arg("n") = py::none(),
			"Iterates over the next n frames (all of them with None) as read() "
			"reads them; ends early when close() on another thread ends a wait, "
			"raises as read() does.")
		.def("statistics", &Grab::statistics,
		     "A dict.  The reads of this grab: frames (every read that returned a "
		     "block or failed), complete, incomplete, invalid, errors (reads that "
		     "failed), timeouts (reads that found no frame in time).  The module's "
		     "counts for the slot since the start: block_count (blocks accounted "
		     "for, delivered plus lost), lost_blocks (never delivered), "
		     "lost_packets (missing from delivered blocks plus those of lost "
		     "blocks), device_dropped_blocks (blocks the camera reported dropped; "
		     "extended ids only), and its frame-rate window: frame_count frames "
		     "in frame_time_ms milliseconds, frame_rate frames a second over it "
		     "(0.0 while it is empty).  Raises zqgev.Error (EPIPE) on a closed "
		     "grab.")
		.def_property_readonly("width", &Grab::width, "Width of the frames in pixels.")
		.def_property_readonly("height", &Grab::height, "Height of the frames in lines.")
		.def_property_readonly("pixel_format", &Grab::pixel_format,
				       "Pixel format of the frames, by name (\"Mono8\", ...).")
		.def_property_readonly("slot", &Grab::slot, "The module's camera slot, 0 to 49.")
		.def_property_readonly("copy", &Grab::copies,
				       "True when every frame is copied into an array of its own "
				       "(copy=True).")
		.def_property_readonly("lent", &Grab::lent,
				       "Frames whose arrays still hold one of the module's "
				       "blocks (0 once closed).")
		.def_property_readonly("buffers", &Grab::buffers, "The slot's image buffers.")
		.def_property_readonly("pool", &Grab::pool,
				       "How the buffer count was chosen, as grab prints it.")
		.def_property_readonly("resend_threshold", &Grab::resend_threshold,
				       "Packet ids a packet may run ahead before its gap is "
				       "requested.")
		.def("__repr__", [](const Grab &g) {
			return "<zqgev.Grab slot " + std::to_string(g.slot()) + " on " + g.where() +
			       ">";
		});

	m.def(
		"camsim_frame",
		[](uint64_t block_id, uint32_t width, uint32_t height,
		   const std::string &pixel_format) {
			auto pf = zqgev::parse_pixel_format(pixel_format);
			if (!pf)
				throw zqgev::Error("unknown pixel format \"" + pixel_format + "\"",
						   EINVAL);
			camsim::StreamConfig c;
			c.width = width;
			c.height = height;
			c.pixel_format = *pf;
			if (auto p = c.problems(); !p.empty())
				throw zqgev::Error("camsim settings refused: " + p.front(), EINVAL);
			camsim::Bytes b = camsim::Generator(c).expected_read(block_id);
			py::array a = new_array(layout_of(width, height, *pf));
			std::memcpy(a.mutable_data(), b.data(),
				    std::min(b.size(), static_cast<size_t>(a.nbytes())));
			return a;
		},
		py::arg("block_id"), py::arg("width") = 640, py::arg("height") = 480,
		py::arg("pixel_format") = "Mono8",
		"The frame that the simulator (camsim) sends for this block id.");
}
