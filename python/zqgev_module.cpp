// The Python module zqgev: grabs on zqgevmodule's back ends, frames as numpy
// arrays that the module's read fills directly.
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

// Owned reference made once at import and kept for the life of the process, as raise() needs it
// from then on. The module attribute holds a reference of its own.
PyObject *g_error = nullptr; // zqgev.Error(OSError)
PyObject *g_timeout = nullptr; // zqgev.Timeout(Error, TimeoutError)

[[noreturn]] void raise(PyObject *type, int code, const std::string &what)
{
	py::object args = py::make_tuple(code, what);
	PyErr_SetObject(type, args.ptr());
	throw py::error_already_set();
}

// numpy's shape of a frame: (H, W), or (H, W, 3) for three bytes a pixel.
struct Layout {
	std::vector<py::ssize_t> shape;
	bool wide = false; // 16-bit samples
};

// Rows come first, as numpy wants them. 640 x 480 gives shape (480, 640) at one or two bytes a
// pixel and (480, 640, 3) at three. Two bytes select uint16 samples; any other count is held as
// uint8.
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

// The array's memory is not cleared here, so whoever fills it must cover every byte; read() zeroes
// what a short block leaves.
py::array new_array(const Layout &l)
{
	if (l.wide)
		return py::array_t<uint16_t>(l.shape);
	return py::array_t<uint8_t>(l.shape);
}

// Holds a Python reference through array, so it must be created, copied and destroyed with the GIL
// held.
struct PyFrame {
	py::array array;
	uint64_t block_id = 0;
	std::string status;
	uint64_t timestamp = 0;
	uint32_t missing_packets = 0;
	// Bytes delivered, which can be fewer than array.nbytes; the array keeps its full shape either
	// way.
	size_t size = 0;
	bool complete() const { return status == "ok"; }
};

// Lock order matters here: the abort check in read() takes the GIL while m_ is held, so a thread
// must let go of the GIL before it waits for m_. Waiting with the GIL held would deadlock against
// a read in progress. close(), statistics() and the destructor all release it first.
class Grab {
public:
	explicit Grab(const zqgev::SessionSettings &s)
	{
		// The release lives inside the try block, so unwinding has taken the GIL back by the time
		// the handler calls raise().
		try {
			py::gil_scoped_release nogil;
			source_ = std::make_unique<zqgev::Session>(s);
		} catch (const zqgev::Error &e) {
			raise(g_error, e.code(), e.what());
		}
		layout_ = layout_of(source_->width(), source_->height(), source_->pixel_format());
		// Copied out of the session so that buffers, pool and resend_threshold still answer after
		// close(), when source_ is gone.
		buffers_ = source_->buffers();
		pool_ = source_->pool();
		resend_threshold_ = source_->resend_threshold();
	}

	~Grab()
	{
		// A collected Grab may still have a session to shut down; letting go of the GIL keeps
		// other Python threads running meanwhile. After an earlier close() there is nothing left
		// to release.
		py::gil_scoped_release nogil;
		shut();
	}

	void close()
	{
		py::gil_scoped_release nogil;
		shut();
	}

	// Reads the atomic flag without m_, so it answers at once even while another thread waits in
	// read().
	bool closed() const { return closing_; }

	// The next frame; None once the grab is closed.
	std::optional<PyFrame> read()
	{
		// A read begun after close() raises EPIPE, while a read that close() overtakes returns
		// None.
		if (closing_)
			raise(g_error, EPIPE, "the grab is closed");
		PyFrame f;
		f.array = new_array(layout_);
		// The pointer and size are taken while the GIL is held. The session can then write without
		// it, as no Python code has seen this array yet.
		void *dst = f.array.mutable_data();
		size_t capacity = static_cast<size_t>(f.array.nbytes());
		zqgev::Session::Read r;
		bool interrupted = false;
		std::string failure;
		int failure_code = 0;
		{
			// Declared before the lock guard, so on the way out m_ is unlocked first and the GIL
			// is retaken after that. The swapped order would wait for the GIL with m_ still held.
			py::gil_scoped_release nogil;
			std::lock_guard<std::mutex> g(m_);
			// close() may have run between the first test of closing_ and the moment m_ was
			// obtained.
			if (!source_)
				return std::nullopt;
			// Between short reads: a close from another thread, or a
			// signal for Python (^C) ends the wait.
			auto abort = [this, &interrupted] {
				// Tested before the GIL is requested, so a closing grab ends its wait without
				// queueing for the interpreter.
				if (closing_)
					return true;
				py::gil_scoped_acquire gil;
				// A nonzero result means a signal handler raised, and its exception stays set on
				// this thread until it is thrown below. Python runs handlers only in the main
				// thread, so a read on another thread is ended by close() and not by ^C.
				if (PyErr_CheckSignals() != 0)
					interrupted = true;
				return interrupted;
			};
			try {
				r = source_->read(dst, capacity, abort);
			} catch (const zqgev::Error &e) {
				// Only noted here, because building a Python exception needs the GIL, which this
				// scope has given up. A code of 0 becomes EIO so that e.errno always names an
				// error.
				failure = e.what();
				failure_code = e.code() ? e.code() : EIO;
			}
		}
		// The GIL is held again here; error_already_set picks up the exception that the signal
		// handler left, such as KeyboardInterrupt.
		if (interrupted)
			throw py::error_already_set();
		if (!failure.empty())
			raise(g_error, failure_code, failure);
		switch (r.outcome) {
		case Outcome::stopped:
			// A stop that close() asked for is a normal end and gives None; without the flag the
			// stream ended by itself, which the caller must hear about.
			if (closing_)
				return std::nullopt;
			raise(g_error, EPIPE,
			      "the grab of slot " + std::to_string(source_->slot()) + " on " +
				      source_->where() + " stopped");
		case Outcome::timeout:
			raise(g_timeout, ETIMEDOUT,
			      "no frame within " + std::to_string(timeout_ms_) + " ms on " +
				      source_->where());
		case Outcome::error:
			raise(g_error, r.error,
			      "reading a frame on " + source_->where() +
				      " failed: " + std::strerror(r.error));
		// The remaining outcomes all yield a frame, damaged ones included; the caller tells them
		// apart by status or complete.
		default:
			break;
		}
		// The array came uninitialised, so without this the tail would show stale memory. With a
		// capacity of 307200 bytes and a block of 300000, the last 7200 are zeroed.
		if (r.size < capacity) // a shorter block: the rest is no image data
			std::memset(static_cast<uint8_t *>(dst) + r.size, 0, capacity - r.size);
		f.block_id = r.info.block_id;
		f.status = zqgev::outcome_name(r.outcome);
		f.timestamp = r.info.timestamp;
		f.missing_packets = r.info.missing_packets;
		f.size = r.size;
		return f;
	}

	// Shares m_ with read(), which keeps it for its whole wait, so a call made during a read on
	// another thread returns only after that read does.
	py::dict statistics()
	{
		zqgev::Statistics st;
		zqgev::Accounting t;
		{
			py::gil_scoped_release nogil;
			std::lock_guard<std::mutex> g(m_);
			if (!source_)
				raise_closed();
			try {
				st = source_->statistics();
			} catch (const zqgev::Error &e) {
				// This handler still runs inside the GIL-free scope, so the GIL is taken back
				// before the exception is built.
				py::gil_scoped_acquire gil;
				raise(g_error, e.code(), e.what());
			}
			t = source_->accounting();
		}
		// Python objects are built only now, with the GIL held, from the copies taken under the
		// lock. The keys up to timeouts come from the session's own accounting, the others from
		// the slot's statistics.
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

	uint32_t width() const { return width_or_zero(&zqgev::Session::width); }
	uint32_t height() const { return width_or_zero(&zqgev::Session::height); }
	std::string pixel_format() const
	{
		return zqgev::pixel_format_name(width_or_zero(&zqgev::Session::pixel_format));
	}
	unsigned slot() const { return slot_or_zero(); }
	std::string where() const { return source_ ? source_->where() : "closed"; }

	// Changes only the number in the time-out message; the wait itself follows the timeout_ms that
	// the session was given in its settings.
	void set_timeout(uint64_t ms) { timeout_ms_ = ms; }
	unsigned buffers() const { return buffers_; }
	const std::string &pool() const { return pool_; }
	unsigned resend_threshold() const { return resend_threshold_; }

private:
	// For callers that have released the GIL; raise() alone would touch Python objects without it.
	[[noreturn]] void raise_closed()
	{
		py::gil_scoped_acquire gil;
		raise(g_error, EPIPE, "the grab is closed");
	}
	// The member pointer lets the three getters share one test for a closed grab, which reports 0.
	uint32_t width_or_zero(uint32_t (zqgev::Session::*f)() const) const
	{
		return source_ ? (source_.get()->*f)() : 0;
	}
	unsigned slot_or_zero() const { return source_ ? source_->slot() : 0; }

	// Stops the grab and releases its back end; waits for a read in
	// progress, which the flag ends within one short read.
	void shut()
	{
		// The flag must be set before the lock is requested: a read in progress holds m_ and gives
		// it up early only because its abort check sees the flag. A second call finds source_
		// empty and does nothing.
		closing_ = true;
		std::lock_guard<std::mutex> g(m_);
		source_.reset();
	}

	std::mutex m_;
	// Null once shut() has run; replaced and used for reading under m_.
	std::unique_ptr<zqgev::Session> source_;
	// Goes from false to true once and is never reset, so a closed grab cannot be reopened.
	std::atomic<bool> closing_{false};
	Layout layout_;
	uint64_t timeout_ms_ = 1000;
	unsigned buffers_ = 0, resend_threshold_ = 0;
	std::string pool_;
};

// for frame in grab.frames(n): n frames (None: until the grab is closed).
struct FrameIterator {
	py::object grab; // keeps the Grab alive
	// Frames still to deliver; empty means no limit.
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
	// With both bases, a time-out is caught by "except zqgev.Error" as well as by "except
	// TimeoutError". g_error has to exist before this tuple is built.
	g_timeout = PyErr_NewExceptionWithDoc("zqgev.Timeout",
					      "No frame came within the grab's time-out.",
					      bases.ptr(), nullptr);
	m.attr("Error") = py::handle(g_error);
	m.attr("Timeout") = py::handle(g_timeout);

	py::class_<PyFrame>(m, "Frame", "One block read from the module.")
		.def_readonly("array", &PyFrame::array,
			      "numpy array (H, W) or (H, W, 3), uint8 or uint16, holding the "
			      "frame as the module wrote it")
		.def_readonly("block_id", &PyFrame::block_id)
		.def_readonly("status", &PyFrame::status, "\"ok\", \"incomplete\" or \"invalid\"")
		.def_readonly("timestamp", &PyFrame::timestamp, "the camera's block timestamp")
		.def_readonly("missing_packets", &PyFrame::missing_packets)
		.def_readonly("size", &PyFrame::size, "bytes the module delivered")
		.def_property_readonly("complete", &PyFrame::complete)
		.def("__repr__", [](const PyFrame &f) {
			return "<zqgev.Frame block " + std::to_string(f.block_id) + " " + f.status +
			       ">";
		});

	py::class_<FrameIterator>(m, "FrameIterator")
		.def("__iter__", [](py::object self) { return self; })
		.def("__next__", [](FrameIterator &it) -> PyFrame {
			// Tested before reading, so frames(0) touches no stream and the loop ends after n
			// frames without waiting for another.
			if (it.left && *it.left == 0)
				throw py::stop_iteration();
			std::optional<PyFrame> f = it.grab.cast<Grab &>().read();
			if (!f)
				throw py::stop_iteration();
			// Counted only after a frame arrived: when read() raises, for example on a time-out,
			// the count stays and a later next() still owes that frame.
			if (it.left)
				--*it.left;
			return std::move(*f);
		});

	// Supplies the keyword defaults below, so they follow SessionSettings instead of being
	// repeated here.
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
			 "resend_threshold attributes say what it got.")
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
				 uint64_t seed) {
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
			     // None turns into 0 further down, so an explicit 0 has to be refused first or it
			     // would pass for "not given".
			     if (packet_size && *packet_size == 0)
				     raise(g_error, EINVAL,
					   "packet size 0: a stream packet carries at least one byte");
			     s.packet_size = packet_size.value_or(0);
			     s.resend = resend;
			     s.resend_threshold = resend_threshold;
			     // Handed on as an optional, so a budget of 0 stays distinct from none given.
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
			     // The constructor opens the session, so a refused setting or a missing back end
			     // surfaces here as zqgev.Error and Python gets no Grab object.
			     auto g = std::make_unique<Grab>(s);
			     g->set_timeout(timeout_ms);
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
		     py::arg("seed") = d.sim_impairments.seed)
		.def("__enter__", [](py::object self) { return self; })
		.def("__exit__",
		     [](Grab &g, py::handle, py::handle, py::handle) {
			     g.close();
			     // False lets an exception from the with block carry on after the grab is closed.
			     return false;
		     })
		.def("close", &Grab::close, "Stops the grab and releases the back end.")
		.def_property_readonly("closed", &Grab::closed)
		.def("read", &Grab::read,
		     "The next frame (waits up to timeout_ms without holding the GIL); "
		     "None once the grab is closed.  Raises zqgev.Timeout when none came.")
		.def(
			"frames",
			[](py::object self, std::optional<uint64_t> n) {
				return FrameIterator{self, n};
			},
			py::arg("n") = py::none(),
			"Iterates over the next n frames (all of them with None).")
		.def("statistics", &Grab::statistics,
		     "Frames read by outcome, and the module's statistics of the slot.")
		.def_property_readonly("width", &Grab::width)
		.def_property_readonly("height", &Grab::height)
		.def_property_readonly("pixel_format", &Grab::pixel_format)
		.def_property_readonly("slot", &Grab::slot)
		.def_property_readonly("buffers", &Grab::buffers, "the slot's image buffers")
		.def_property_readonly("pool", &Grab::pool,
				       "how the buffer count was chosen, as grab prints it")
		.def_property_readonly("resend_threshold", &Grab::resend_threshold)
		.def("__repr__", [](const Grab &g) {
			// Still works on a closed grab, which prints as "slot 0 on closed".
			return "<zqgev.Grab slot " + std::to_string(g.slot()) + " on " + g.where() +
			       ">";
		});

	m.def(
		"camsim_frame",
		[](uint64_t block_id, uint32_t width, uint32_t height,
		   const std::string &pixel_format) {
			auto pf = zqgev::parse_pixel_format(pixel_format);
			if (!pf)
				raise(g_error, EINVAL,
				      "unknown pixel format \"" + pixel_format + "\"");
			camsim::StreamConfig c;
			c.width = width;
			c.height = height;
			c.pixel_format = *pf;
			// The settings are checked before a generator is built from them; only the first
			// problem is reported.
			if (auto p = c.problems(); !p.empty())
				raise(g_error, EINVAL, "camsim settings refused: " + p.front());
			camsim::Bytes b = camsim::Generator(c).expected_read(block_id);
			// Same layout rules as Grab::read(), so shape and sample type match a received frame
			// of this size and format and the two can be compared element by element.
			py::array a = new_array(layout_of(width, height, *pf));
			std::memcpy(a.mutable_data(), b.data(),
				    std::min(b.size(), static_cast<size_t>(a.nbytes())));
			return a;
		},
		py::arg("block_id"), py::arg("width") = 640, py::arg("height") = 480,
		py::arg("pixel_format") = "Mono8",
		"The frame that the simulator (camsim) sends for this block id.");
}
