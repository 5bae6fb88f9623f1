// zqgevsrc: a GStreamer live source of zqgevmodule's frames, on a device
// node, on a network interface (the module in user space) or on the
// in-process simulator.  Each frame is read straight into the memory of
// the buffer that goes downstream.
#include <gst/base/gstpushsrc.h>
#include <gst/gst.h>
#include <gst/video/video.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cmath>
#include <memory>
#include <mutex>
#include <string>

#include "gvsp/pixel.h"
#include "zqgev/session.h"

GST_DEBUG_CATEGORY_STATIC(zqgevsrc_debug);
// The GST_*_OBJECT logging macros below use this category, so plugin_init has to set it up before
// an element is made.
#define GST_CAT_DEFAULT zqgevsrc_debug

namespace {

using zqgev::Outcome;

constexpr guint64 kDefaultTimestampFrequency = 1000000000; // GigE Vision's usual 1 GHz
// A mapped timestamp further than this from the arrival time re-anchors the
// mapping (a camera clock reset, or the wrong frequency).
constexpr GstClockTime kMaxDrift = GST_SECOND;

// GObject reserves property id 0, hence the PROP_0 placeholder. A new property needs an entry
// here, a case in set_property and get_property, and an install call in class_init.
enum {
	PROP_0,
	PROP_DEVICE,
	PROP_IFACE,
	PROP_SIMULATE,
	PROP_CAMERA,
	PROP_SLOT,
	PROP_CAMERA_IP,
	PROP_HOST_IP,
	PROP_PORT,
	PROP_WIDTH,
	PROP_HEIGHT,
	PROP_PIXEL_FORMAT,
	PROP_PACKET_SIZE,
	PROP_RESEND,
	PROP_RESEND_THRESHOLD,
	PROP_RESEND_RETRIES,
	PROP_BUFFERS,
	PROP_POOL_FPS,
	PROP_POOL_MS,
	PROP_POOL_LIMIT,
	PROP_TIMEOUT,
	PROP_DROP_INCOMPLETE,
	PROP_TIMESTAMP_FREQUENCY,
	PROP_SIMULATE_FPS,
	PROP_SIMULATE_LOSS,
	PROP_SIMULATE_SEED,
	PROP_STATS,
};

// What the streaming thread counts, beside the session's accounting of the
// frames read (a copy taken after each read); read under the object lock.
struct Counts {
	zqgev::Accounting frames;
	// A frame that next_frame reads without a stop, timeout or error adds one to exactly one of
	// these two.
	guint64 pushed = 0, dropped = 0;
	// Copies of the module's running totals, not sums made here. next_frame compares the old
	// lost_blocks with the new total to see whether blocks went missing since the last frame.
	guint64 lost_blocks = 0, lost_packets = 0, block_count = 0;
	double frame_rate = 0;
};

} // namespace

// GObject allocates this struct as plain memory, so parent must stay the first member for the
// pointer casts to hold. The members with C++ constructors are built in gst_zqgev_src_init and
// destroyed in finalize; a new one needs a line in both.
struct GstZqgevSrc {
	GstPushSrc parent;

	// Properties (object lock).
	zqgev::SessionSettings settings;
	// Copied into the session settings by start; next_frame uses it again for the text of the
	// timeout error.
	guint timeout_ms;
	gboolean drop_incomplete;
	guint64 timestamp_frequency;

	// Running state: set in start, used by the streaming thread, dropped in
	// stop.
	std::unique_ptr<zqgev::Session> source;
	// Null outside start and stop. negotiate replaces it while get_caps may be reading it from
	// another thread, so the swap happens under the object lock.
	GstCaps *caps;
	GstVideoInfo vinfo;
	gboolean raw; // video/x-raw (strides through GstVideoMeta)
	GstBufferPool *pool;
	std::atomic<bool> flushing;
	// A numerator of 0 means the rate is unknown. Durations are then left unset, the latency
	// answer is a guess, and negotiate tries to measure the rate.
	gint fps_n, fps_d;
	// Block id and timestamp mapping.
	guint64 last_id, offset;
	// The anchor pairs one camera timestamp (anchor_ts) with the running time at which its frame
	// arrived (anchor_rt). Later timestamps are placed by their distance from it.
	gboolean have_anchor;
	guint64 anchor_ts;
	GstClockTime anchor_rt, last_pts;
	// Set when the next buffer sent does not follow on from the one before: at the start of a run
	// and after a dropped frame.
	gboolean discont;
	Counts counts;
	// Frames read before the caps went out (while the frame rate was
	// measured), and how the reading ended.
	GQueue pending;
	// A result other than GST_FLOW_OK that ended the measuring in negotiate. create hands it on
	// once, after the held frames have gone out.
	GstFlowReturn pending_flow;
	// Keeps the measuring to one attempt per start, however often the base class negotiates.
	gboolean primed;
};

// As in the instance struct, the parent class must come first.
struct GstZqgevSrcClass {
	GstPushSrcClass parent_class;
};

// Generates gst_zqgev_src_get_type and gst_zqgev_src_parent_class, and expects the init and
// class_init functions defined further down under exactly these names.
G_DEFINE_TYPE(GstZqgevSrc, gst_zqgev_src, GST_TYPE_PUSH_SRC)

#define GST_ZQGEV_SRC(obj) (reinterpret_cast<GstZqgevSrc *>(obj))

static GstStaticPadTemplate src_template = GST_STATIC_PAD_TEMPLATE(
	"src", GST_PAD_SRC, GST_PAD_ALWAYS,
	GST_STATIC_CAPS("video/x-raw, format = (string) { GRAY8, GRAY16_LE, RGB, BGR }, "
			"width = " GST_VIDEO_SIZE_RANGE ", height = " GST_VIDEO_SIZE_RANGE
			", framerate = " GST_VIDEO_FPS_RANGE "; "
			"video/x-bayer, format = (string) { rggb, grbg, gbrg, bggr }, "
			"width = " GST_VIDEO_SIZE_RANGE ", height = " GST_VIDEO_SIZE_RANGE
			", framerate = " GST_VIDEO_FPS_RANGE));

namespace {

// The caps of a pixel format, or nullptr for one that has none.
GstCaps *caps_for(guint32 pf, guint width, guint height, gint fps_n, gint fps_d,
		  gboolean *raw)
{
	const char *bayer = nullptr;
	GstVideoFormat f = GST_VIDEO_FORMAT_UNKNOWN;
	// A format added here must also be listed in src_template, or the caps built from it fall
	// outside what the pad may offer.
	switch (pf) {
	case zqgev::pixel::mono8:
		f = GST_VIDEO_FORMAT_GRAY8;
		break;
	// All three go out as 16-bit little-endian samples without scaling. A 10-bit sample stays
	// within 0 to 1023, so it fills just the low part of the GRAY16_LE range.
	case zqgev::pixel::mono10:
	case zqgev::pixel::mono12:
	case zqgev::pixel::mono16:
		f = GST_VIDEO_FORMAT_GRAY16_LE;
		break;
	case zqgev::pixel::rgb8:
		f = GST_VIDEO_FORMAT_RGB;
		break;
	case zqgev::pixel::bgr8:
		f = GST_VIDEO_FORMAT_BGR;
		break;
	case zqgev::pixel::bayer_rg8:
		bayer = "rggb";
		break;
	case zqgev::pixel::bayer_gr8:
		bayer = "grbg";
		break;
	case gvsp::pixel::bayer_gb8:
		bayer = "gbrg";
		break;
	case gvsp::pixel::bayer_bg8:
		bayer = "bggr";
		break;
	default:
		// The raw flag is left unwritten here; start gives up on a null result before using it.
		return nullptr;
	}
	*raw = bayer == nullptr;
	if (bayer)
		return gst_caps_new_simple("video/x-bayer", "format", G_TYPE_STRING, bayer,
					   "width", G_TYPE_INT, width, "height", G_TYPE_INT,
					   height, "framerate", GST_TYPE_FRACTION, fps_n,
					   fps_d, nullptr);
	return gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING,
				   gst_video_format_to_string(f), "width", G_TYPE_INT, width,
				   "height", G_TYPE_INT, height, "framerate", GST_TYPE_FRACTION,
				   fps_n, fps_d, nullptr);
}

// Posts the failure as the element's error: the library's sentence as the
// message, the errno in the debug text.
void post_error(GstZqgevSrc *self, const zqgev::Error &e, const char *doing)
{
	GQuark domain = GST_RESOURCE_ERROR;
	gint code = GST_RESOURCE_ERROR_FAILED;
	switch (e.code()) {
	case ENOENT:
	case ENODEV:
	case ENXIO:
		code = GST_RESOURCE_ERROR_NOT_FOUND;
		break;
	case EACCES:
	case EPERM:
		code = GST_RESOURCE_ERROR_NOT_AUTHORIZED;
		break;
	case EINVAL:
		code = GST_RESOURCE_ERROR_SETTINGS;
		break;
	case EBUSY:
		code = GST_RESOURCE_ERROR_BUSY;
		break;
	case ENOMEM:
		code = GST_RESOURCE_ERROR_NO_SPACE_LEFT;
		break;
	default:
		// The first letter of the caller's word picks the code: "read" gives READ, "start" gives
		// OPEN_READ. A new word that begins with r would count as a read failure.
		code = doing[0] == 'r' ? GST_RESOURCE_ERROR_READ : GST_RESOURCE_ERROR_OPEN_READ;
		break;
	}
	gchar *dbg = g_strdup_printf("%s: errno %d", doing, e.code());
	// The call takes ownership of both strings, which is why the message is duplicated and dbg is
	// not freed here.
	gst_element_message_full(GST_ELEMENT(self), GST_MESSAGE_ERROR, domain, code,
				 g_strdup(e.what()), dbg, __FILE__, GST_FUNCTION, __LINE__);
}

// Opens the session, derives the caps from what it reports, then sets up the buffer pool. The base
// class does not call stop after a failed start, so each failing branch releases what was made
// before it.
gboolean start(GstBaseSrc *bsrc)
{
	GstZqgevSrc *self = GST_ZQGEV_SRC(bsrc);
	GST_OBJECT_LOCK(self);
	// The settings are copied so that the session can be opened without holding the object lock. A
	// property set after this point reaches the session at the next start.
	zqgev::SessionSettings s = self->settings;
	s.timeout_ms = self->timeout_ms;
	s.pixels_only = true; // frames become video buffers
	GST_OBJECT_UNLOCK(self);
	try {
		self->source = std::make_unique<zqgev::Session>(s);
	} catch (const zqgev::Error &e) {
		post_error(self, e, "start");
		return FALSE;
	}
	zqgev::Session &so = *self->source;
	// 0/1 is GStreamer's way of writing an unknown or variable frame rate. It stays in the caps
	// unless the simulator gives its rate here or negotiate measures one.
	self->fps_n = 0;
	self->fps_d = 1;
	if (so.simulated_fps() > 0)
		gst_util_double_to_fraction(so.simulated_fps(), &self->fps_n, &self->fps_d);
	self->caps = caps_for(so.pixel_format(), so.width(), so.height(), self->fps_n,
			      self->fps_d, &self->raw);
	if (!self->caps) {
		GST_ELEMENT_ERROR(self, RESOURCE, SETTINGS,
				  ("pixel format %s has no caps here (Mono8, Mono10, Mono12, "
				   "Mono16, RGB8, BGR8 and the 8-bit Bayer formats do)",
				   zqgev::pixel_format_name(so.pixel_format()).c_str()),
				  (nullptr));
		self->source.reset();
		return FALSE;
	}
	// vinfo is filled for raw caps alone; next_frame looks at it behind the same flag.
	if (self->raw)
		gst_video_info_from_caps(&self->vinfo, self->caps);
	self->pool = gst_buffer_pool_new();
	GstStructure *config = gst_buffer_pool_get_config(self->pool);
	// The size is that of the packed frame, not the padded size GStreamer would compute from the
	// caps. The pool begins with 2 buffers, and a maximum of 0 means no limit, so acquiring does
	// not wait for downstream to give buffers back.
	gst_buffer_pool_config_set_params(config, self->caps,
					  static_cast<guint>(so.frame_bytes()), 2, 0);
	// gst_buffer_pool_set_config takes ownership of config, so neither outcome frees it here.
	if (!gst_buffer_pool_set_config(self->pool, config) ||
	    !gst_buffer_pool_set_active(self->pool, TRUE)) {
		GST_ELEMENT_ERROR(self, RESOURCE, NO_SPACE_LEFT,
				  ("cannot set up buffers of %zu bytes", so.frame_bytes()),
				  (nullptr));
		gst_object_unref(self->pool);
		self->pool = nullptr;
		gst_caps_unref(self->caps);
		self->caps = nullptr;
		self->source.reset();
		return FALSE;
	}
	// From here on the per-run state is reset, since the same element can be stopped and started
	// again. Anything that next_frame or negotiate carries from frame to frame belongs in this
	// list.
	self->flushing = false;
	self->primed = FALSE;
	self->pending_flow = GST_FLOW_OK;
	self->last_id = 0;
	self->offset = 0;
	self->have_anchor = FALSE;
	self->last_pts = GST_CLOCK_TIME_NONE;
	self->discont = TRUE;
	// The stats property can be read from an application thread while the element starts, hence
	// the lock.
	GST_OBJECT_LOCK(self);
	self->counts = Counts{};
	GST_OBJECT_UNLOCK(self);
	GST_INFO_OBJECT(self, "grabbing slot %u on %s: %" GST_PTR_FORMAT, so.slot(),
			so.where().c_str(), self->caps);
	GST_INFO_OBJECT(self, "pool %s, resend threshold %u", so.pool().c_str(),
			so.resend_threshold());
	return TRUE;
}

// Undoes start, and copes with parts that were never set up: a null source, pool or caps is
// skipped. The base class has ended the streaming thread by then, so the running state can be
// taken apart without a lock, apart from the caps, which get_caps may still read.
gboolean stop(GstBaseSrc *bsrc)
{
	GstZqgevSrc *self = GST_ZQGEV_SRC(bsrc);
	// Frames held by negotiate that create did not collect. They go back to the pool before it is
	// deactivated below.
	while (!g_queue_is_empty(&self->pending))
		gst_buffer_unref(static_cast<GstBuffer *>(g_queue_pop_head(&self->pending)));
	if (self->source) {
		// A failure to stop is just logged, because the session is dropped next either way.
		try {
			self->source->stop();
		} catch (const zqgev::Error &e) {
			GST_DEBUG_OBJECT(self, "stop: %s", e.what());
		}
		self->source.reset();
	}
	if (self->pool) {
		gst_buffer_pool_set_active(self->pool, FALSE);
		gst_object_unref(self->pool);
		self->pool = nullptr;
	}
	GST_OBJECT_LOCK(self);
	// The pointer is taken out under the lock and released after it, so get_caps sees either valid
	// caps or null.
	GstCaps *caps = self->caps;
	self->caps = nullptr;
	GST_OBJECT_UNLOCK(self);
	if (caps)
		gst_caps_unref(caps);
	return TRUE;
}

// Before start the answer is the pad template; while running it is the one format the session
// delivers. The caller owns the returned reference.
GstCaps *get_caps(GstBaseSrc *bsrc, GstCaps *filter)
{
	GstZqgevSrc *self = GST_ZQGEV_SRC(bsrc);
	GST_OBJECT_LOCK(self);
	// The reference is taken inside the lock, so the caps survive a swap in negotiate or a release
	// in stop.
	GstCaps *caps = self->caps ? gst_caps_ref(self->caps) : nullptr;
	GST_OBJECT_UNLOCK(self);
	if (!caps)
		caps = gst_pad_get_pad_template_caps(GST_BASE_SRC_PAD(bsrc));
	if (filter) {
		// With the filter as the first argument, the result keeps the filter's order of
		// preference.
		GstCaps *c = gst_caps_intersect_full(filter, caps, GST_CAPS_INTERSECT_FIRST);
		gst_caps_unref(caps);
		caps = c;
	}
	return caps;
}

// Called from another thread to get the streaming thread out of a wait. The flag is atomic because
// the callback given to the session's read, the stopped case in next_frame and the loop in
// negotiate all look at it without a lock.
gboolean unlock(GstBaseSrc *bsrc)
{
	GST_ZQGEV_SRC(bsrc)->flushing = true;
	return TRUE;
}

gboolean unlock_stop(GstBaseSrc *bsrc)
{
	GST_ZQGEV_SRC(bsrc)->flushing = false;
	return TRUE;
}

gboolean query(GstBaseSrc *bsrc, GstQuery *q)
{
	GstZqgevSrc *self = GST_ZQGEV_SRC(bsrc);
	// Without a session there is no rate to go by, so the query falls through to the base class,
	// as do all other query types.
	if (GST_QUERY_TYPE(q) == GST_QUERY_LATENCY && self->source) {
		// A frame is stamped when it has arrived: one frame time late
		// (a guess of 50 ms while the rate is unknown).
		GstClockTime min = self->fps_n > 0
					   ? gst_util_uint64_scale_int(GST_SECOND, self->fps_d,
								       self->fps_n)
					   : 50 * GST_MSECOND;
		// At 25/1 the minimum is 40 ms. The maximum of GST_CLOCK_TIME_NONE sets no upper bound.
		gst_query_set_latency(q, TRUE, min, GST_CLOCK_TIME_NONE);
		return TRUE;
	}
	return GST_BASE_SRC_CLASS(gst_zqgev_src_parent_class)->query(bsrc, q);
}

// Block ids wrap (16-bit ids from 0xFFFF to 1); offsets count on.
guint64 advance_offset(GstZqgevSrc *self, guint64 id)
{
	// The first frame's offset is its block id, so numbering need not begin at 0.
	if (self->last_id == 0) {
		self->offset = id;
	} else {
		// A gap in the ids leaves the same gap in the offsets: 12 after 10 steps by 2. Over a
		// 16-bit wrap, 1 after 0xFFFE gives 1 + 65535 - 65534 = 2, for the blocks 0xFFFF and 1, as
		// id 0 is not used. If ids too wide for 16 bits go backwards, the distance is unknown and
		// the step is 1.
		guint64 step = id > self->last_id ? id - self->last_id
			       : self->last_id <= 0xFFFF && id <= 0xFFFF
				       ? id + 0xFFFF - self->last_id
				       : 1;
		self->offset += step;
	}
	self->last_id = id;
	return self->offset;
}

// Camera ticks mapped onto the running time: anchored at the first frame's
// arrival, re-anchored when the mapping drifts off the arrival time.
GstClockTime frame_time(GstZqgevSrc *self, guint64 ts)
{
	// gst_element_get_clock and gst_element_get_base_time take the object lock themselves, and it
	// is not recursive, so both are called before the lock below.
	GstClock *clock = gst_element_get_clock(GST_ELEMENT(self));
	if (!clock)
		return GST_CLOCK_TIME_NONE;
	GstClockTime now = gst_clock_get_time(clock);
	gst_object_unref(clock);
	GstClockTime base = gst_element_get_base_time(GST_ELEMENT(self));
	// These are unsigned, so a base time ahead of the clock has to be caught or the difference
	// would wrap to a huge value.
	GstClockTime arrival = now > base ? now - base : 0;
	GST_OBJECT_LOCK(self);
	guint64 freq = self->timestamp_frequency;
	GST_OBJECT_UNLOCK(self);
	// What the source knows (camsim's clock, the camera's tick frequency)
	// goes before the property.
	if (self->source->timestamp_frequency())
		freq = self->source->timestamp_frequency();
	// The arrival time stands when there is no frequency or the frame carries a timestamp of 0.
	GstClockTime t = arrival;
	if (freq && ts) {
		// The subtraction below needs ts at or above the anchor. A smaller timestamp skips the
		// mapping and keeps the arrival time.
		if (self->have_anchor && ts >= self->anchor_ts) {
			// With a 1 GHz clock, an anchor of 5000000000 ticks and a timestamp of 5040000000, the
			// frame lands 40 ms after anchor_rt. Mapping by camera ticks keeps jitter in the
			// arrival out of the timestamps.
			t = self->anchor_rt +
			    gst_util_uint64_scale(ts - self->anchor_ts, GST_SECOND, freq);
			// Both comparisons add kMaxDrift instead of subtracting it, since during the first
			// second of running time a subtraction would wrap below zero.
			if (t + kMaxDrift < arrival || t > arrival + kMaxDrift) {
				GST_DEBUG_OBJECT(self, "timestamp mapping re-anchored");
				self->have_anchor = FALSE;
			}
		}
		// Reached by the first usable frame and again right after the drift check has cleared the
		// anchor, so the same frame that revealed the drift becomes the new anchor.
		if (!self->have_anchor) {
			self->have_anchor = TRUE;
			self->anchor_ts = ts;
			self->anchor_rt = arrival;
			t = arrival;
		}
	}
	// Never back in time, whatever the camera's clock did.
	if (GST_CLOCK_TIME_IS_VALID(self->last_pts) && t <= self->last_pts)
		t = self->last_pts + 1;
	// Stored after the correction above, so successive frames differ by at least 1 ns. Dropped
	// frames pass through here too and move it on.
	self->last_pts = t;
	return t;
}

// A frame that did not go downstream, or blocks that never arrived: an
// element message and a QoS message with the counts.
void report_loss(GstZqgevSrc *self, const char *what, guint64 block_id, guint missing,
		 GstClockTime ts)
{
	// The counts are copied and the lock released before posting, because posting a message on the
	// element takes the object lock as well.
	GST_OBJECT_LOCK(self);
	Counts c = self->counts;
	GST_OBJECT_UNLOCK(self);
	GstStructure *st = gst_structure_new(
		"zqgevsrc-frame-lost", "reason", G_TYPE_STRING, what, "block-id", G_TYPE_UINT64,
		block_id, "missing-packets", G_TYPE_UINT, missing, "incomplete", G_TYPE_UINT64,
		c.frames.incomplete(), "invalid", G_TYPE_UINT64, c.frames.invalid(), "dropped", G_TYPE_UINT64,
		c.dropped, "lost-blocks", G_TYPE_UINT64, c.lost_blocks, "lost-packets",
		G_TYPE_UINT64, c.lost_packets, nullptr);
	// The bus message takes over the structure, and posting takes over the message; neither is
	// released here.
	gst_element_post_message(GST_ELEMENT(self),
				 gst_message_new_element(GST_OBJECT(self), st));
	GstMessage *qos = gst_message_new_qos(GST_OBJECT(self), TRUE, ts, ts, ts,
					      GST_CLOCK_TIME_NONE);
	// Lost blocks count as dropped for QoS. With 97 pushed, 2 dropped and 1 lost block, the
	// message says 97 processed and 3 dropped.
	gst_message_set_qos_stats(qos, GST_FORMAT_BUFFERS, c.pushed,
				  c.dropped + c.lost_blocks);
	gst_element_post_message(GST_ELEMENT(self), qos);
	GST_DEBUG_OBJECT(self, "%s: block %" G_GUINT64_FORMAT ", %u packets missing", what,
			 block_id, missing);
}

// Reads frames until one goes downstream: stamped, numbered, counted.
GstFlowReturn next_frame(GstZqgevSrc *self, GstBuffer **out)
{
	zqgev::Session &so = *self->source;
	for (;;) {
		GstBuffer *buf = nullptr;
		GstFlowReturn fr = gst_buffer_pool_acquire_buffer(self->pool, &buf, nullptr);
		if (fr != GST_FLOW_OK)
			return fr;
		GstMapInfo map;
		if (!gst_buffer_map(buf, &map, GST_MAP_WRITE)) {
			gst_buffer_unref(buf);
			GST_ELEMENT_ERROR(self, RESOURCE, FAILED, ("cannot map a buffer"), (nullptr));
			return GST_FLOW_ERROR;
		}
		zqgev::Session::Read r;
		try {
			// The session writes directly into the mapped buffer, so no copy is made. The callback
			// lets unlock end a wait for a frame.
			r = so.read(map.data, map.size, [self] { return self->flushing.load(); });
		} catch (const zqgev::Error &e) {
			gst_buffer_unmap(buf, &map);
			gst_buffer_unref(buf);
			post_error(self, e, "read");
			return GST_FLOW_ERROR;
		}
		// Unmapped ahead of the outcome check, so every branch below just has to release the
		// buffer.
		gst_buffer_unmap(buf, &map);

		switch (r.outcome) {
		case Outcome::stopped:
			gst_buffer_unref(buf);
			// A stop during a flush is normal and posts no error. Without the flag the grab ended
			// by itself, which is fatal for the element.
			if (self->flushing)
				return GST_FLOW_FLUSHING;
			GST_ELEMENT_ERROR(self, RESOURCE, READ,
					  ("the grab of slot %u on %s stopped", so.slot(),
					   so.where().c_str()),
					  (nullptr));
			return GST_FLOW_ERROR;
		// The timeout is the one start copied into the session settings. It ends the stream
		// instead of being retried.
		case Outcome::timeout:
			gst_buffer_unref(buf);
			GST_ELEMENT_ERROR(self, RESOURCE, READ,
					  ("no frame from the camera for %u ms on %s (is the camera "
					   "gone?)",
					   self->timeout_ms, so.where().c_str()),
					  (nullptr));
			return GST_FLOW_ERROR;
		case Outcome::error:
			gst_buffer_unref(buf);
			// The errno of the read is wrapped in an Error so that post_error can map it to a
			// GStreamer code like a thrown one.
			post_error(self,
				   zqgev::Error("reading a frame of slot " + std::to_string(so.slot()) +
							" on " + so.where() + " failed: " +
							g_strerror(r.error),
						r.error),
				   "read");
			return GST_FLOW_ERROR;
		// What remains are outcomes with a block to account for: ok, incomplete and any other that
		// is dropped below.
		default:
			break;
		}

		zqgev::Statistics st{};
		// The frame has already been read, so a failing statistics call is logged and does not
		// hold it back.
		try {
			st = so.statistics();
		} catch (const zqgev::Error &e) {
			GST_DEBUG_OBJECT(self, "statistics: %s", e.what());
		}
		// Offset and time advance for dropped frames as well. If block 11 is dropped between 10
		// and 12, the offsets sent are 10 and 12, and downstream can see the hole.
		guint64 offset = advance_offset(self, r.info.block_id);
		GstClockTime pts = frame_time(self, r.info.timestamp);
		// drop-incomplete decides about incomplete frames alone; an outcome that is neither ok nor
		// incomplete is dropped whatever the property says.
		bool push = r.outcome == Outcome::ok ||
			    (r.outcome == Outcome::incomplete && !self->drop_incomplete);
		GST_OBJECT_LOCK(self);
		Counts &c = self->counts;
		// lost_blocks is a running total, so 5 before and 7 now means 2 new losses. The comparison
		// keeps a total that went down from wrapping the unsigned difference.
		guint64 newly_lost = st.lost_blocks > c.lost_blocks ? st.lost_blocks - c.lost_blocks : 0;
		c.lost_blocks = st.lost_blocks;
		c.lost_packets = st.lost_packets;
		c.block_count = st.block_count;
		c.frame_rate = st.frame_rate();
		c.frames = so.accounting();
		if (push)
			c.pushed++;
		else
			c.dropped++;
		GST_OBJECT_UNLOCK(self);

		// The lock must be released by now, since report_loss takes it again. The block id is that
		// of the frame just read, with which the loss was noticed, not that of a lost block.
		if (newly_lost)
			report_loss(self, "lost", r.info.block_id, 0, pts);
		// An incomplete frame is reported even when it is going to be pushed.
		if (r.outcome != Outcome::ok)
			report_loss(self, zqgev::outcome_name(r.outcome), r.info.block_id,
				    r.info.missing_packets, pts);
		// Releasing the buffer returns it to the pool, and the next round acquires one again. The
		// flag marks the next frame that does go out.
		if (!push) {
			gst_buffer_unref(buf);
			self->discont = TRUE;
			continue;
		}
		// Pool buffers are reused, so the bytes beyond a short frame could still hold an earlier
		// image. For 300000 bytes in a 307200-byte buffer, the last 7200 are zeroed.
		if (r.size < map.size)
			gst_buffer_memset(buf, r.size, 0, map.size - r.size);
		if (r.outcome == Outcome::incomplete)
			GST_BUFFER_FLAG_SET(buf, GST_BUFFER_FLAG_CORRUPTED);
		if (self->discont || newly_lost) {
			GST_BUFFER_FLAG_SET(buf, GST_BUFFER_FLAG_DISCONT);
			self->discont = FALSE;
		}
		GST_BUFFER_PTS(buf) = pts;
		GST_BUFFER_DTS(buf) = GST_CLOCK_TIME_NONE;
		// At 25/1 this is 40 ms. While the rate is unknown it stays unset, and create fills it in
		// for held frames once negotiate has a rate.
		GST_BUFFER_DURATION(buf) =
			self->fps_n > 0
				? gst_util_uint64_scale_int(GST_SECOND, self->fps_d, self->fps_n)
				: GST_CLOCK_TIME_NONE;
		GST_BUFFER_OFFSET(buf) = offset;
		GST_BUFFER_OFFSET_END(buf) = offset + 1;
		if (self->raw) {
			// Lines come packed: say so where GStreamer would pad them.
			gsize stride = GST_VIDEO_INFO_COMP_PSTRIDE(&self->vinfo, 0) *
				       static_cast<gsize>(so.width());
			// GStreamer rounds the lines of these formats up to a multiple of 4 bytes. GRAY8 at
			// width 640 matches and needs no meta; at width 642 it would expect 644 bytes a line
			// where 642 arrive, and without the meta the image would come out skewed. The formats
			// have one plane, so one stride and an offset of 0 are enough.
			if (static_cast<gsize>(GST_VIDEO_INFO_PLANE_STRIDE(&self->vinfo, 0)) != stride) {
				gsize offsets[GST_VIDEO_MAX_PLANES] = {0};
				gint strides[GST_VIDEO_MAX_PLANES] = {static_cast<gint>(stride)};
				gst_buffer_add_video_meta_full(
					buf, GST_VIDEO_FRAME_FLAG_NONE,
					GST_VIDEO_INFO_FORMAT(&self->vinfo), so.width(), so.height(),
					1, offsets, strides);
			}
		}
		GST_LOG_OBJECT(self,
			       "block %" G_GUINT64_FORMAT " (%s, %zu bytes), offset %" G_GUINT64_FORMAT
			       ", pts %" GST_TIME_FORMAT,
			       static_cast<guint64>(r.info.block_id), zqgev::outcome_name(r.outcome),
			       r.size, offset, GST_TIME_ARGS(pts));
		*out = buf;
		return GST_FLOW_OK;
	}
}

// Serves the frames held by negotiate first, then the result that ended the measuring, then new
// frames. Changing that order would send frames out of sequence or lose those already read.
GstFlowReturn create(GstPushSrc *psrc, GstBuffer **out)
{
	GstZqgevSrc *self = GST_ZQGEV_SRC(psrc);
	if (!g_queue_is_empty(&self->pending)) {
		auto *buf = static_cast<GstBuffer *>(g_queue_pop_head(&self->pending));
		// Held frames were read before the rate was known, so they carry no duration yet.
		if (self->fps_n > 0 && !GST_BUFFER_DURATION_IS_VALID(buf))
			GST_BUFFER_DURATION(buf) =
				gst_util_uint64_scale_int(GST_SECOND, self->fps_d, self->fps_n);
		*out = buf;
		return GST_FLOW_OK;
	}
	if (self->pending_flow != GST_FLOW_OK) {
		GstFlowReturn fr = self->pending_flow;
		// Cleared so that it is returned once; after a flush, for example, the following call
		// reads frames again.
		self->pending_flow = GST_FLOW_OK;
		return fr;
	}
	return next_frame(self, out);
}

// The frame rate of a stream that does not announce it, from the module's
// statistics: the first frames are held (at most a second) until the
// statistics window spans 250 ms, then the caps say the rate.
gboolean negotiate(GstBaseSrc *bsrc)
{
	GstZqgevSrc *self = GST_ZQGEV_SRC(bsrc);
	// Skipped when the rate is known already, as with the simulator.
	if (self->source && !self->primed && self->fps_n == 0) {
		self->primed = TRUE;
		// From the first frame on: the camera may start later.
		std::chrono::steady_clock::time_point until{};
		double rate = 0;
		// An empty queue keeps the loop going whatever the time, so the one-second limit starts
		// with the first frame. The cap of 64 bounds the memory that a fast stream can hold here,
		// and a flush ends the loop between frames.
		while (!self->flushing && g_queue_get_length(&self->pending) < 64 &&
		       (g_queue_is_empty(&self->pending) ||
			std::chrono::steady_clock::now() < until)) {
			GstBuffer *buf = nullptr;
			GstFlowReturn fr = next_frame(self, &buf);
			if (fr != GST_FLOW_OK) {
				// Negotiation still goes on, so that frames already held can be sent with caps
				// before the failure is returned.
				self->pending_flow = fr; // create returns it
				break;
			}
			if (g_queue_is_empty(&self->pending))
				until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
			// The frames read for measuring are kept, in order, so none is missing from the start
			// of the stream.
			g_queue_push_tail(&self->pending, buf);
			zqgev::Statistics st{};
			try {
				st = self->source->statistics();
			} catch (const zqgev::Error &) {
				break;
			}
			if (st.frame_count >= 3 && st.frame_time_ms >= 250) {
				rate = st.frame_rate();
				break;
			}
			// A slow stream may not reach the condition above within the second, so a rate from
			// two or more frames is kept as a fallback.
			if (st.frame_count >= 2 && st.frame_time_ms > 0)
				rate = st.frame_rate(); // the best so far
		}
		// With no estimate the caps keep their 0/1 rate and the stream starts all the same.
		if (rate > 0) {
			// Rounding to two decimals takes out measuring noise: 24.9973 becomes 25.00 and so
			// 25/1.
			gst_util_double_to_fraction(std::round(rate * 100) / 100, &self->fps_n,
						    &self->fps_d);
			// get_caps may have given out references to the current caps, and shared caps must not
			// be modified, so a copy is changed and swapped in.
			GstCaps *caps = gst_caps_copy(self->caps);
			gst_caps_set_simple(caps, "framerate", GST_TYPE_FRACTION, self->fps_n,
					    self->fps_d, nullptr);
			GST_OBJECT_LOCK(self);
			std::swap(caps, self->caps);
			GST_OBJECT_UNLOCK(self);
			// After the swap this is the old caps, released outside the lock.
			gst_caps_unref(caps);
			GST_INFO_OBJECT(self, "frame rate %d/%d from the statistics", self->fps_n,
					self->fps_d);
		}
	}
	// The base class asks for the caps through get_caps, so the measured rate has to be in place,
	// and the object lock free, before this call.
	return GST_BASE_SRC_CLASS(gst_zqgev_src_parent_class)->negotiate(bsrc);
}

// A null string is stored as empty; get_property turns it back into null, so an unset property
// reads as it was.
void set_string(std::string &to, const GValue *v)
{
	const gchar *s = g_value_get_string(v);
	to = s ? s : "";
}

// Values are stored without a range check. Those in the settings wait for the next start, while
// drop_incomplete and timestamp_frequency are looked up for each frame.
void set_property(GObject *obj, guint id, const GValue *v, GParamSpec *pspec)
{
	GstZqgevSrc *self = GST_ZQGEV_SRC(obj);
	GST_OBJECT_LOCK(self);
	zqgev::SessionSettings &s = self->settings;
	switch (id) {
	case PROP_DEVICE:
		set_string(s.device, v);
		break;
	case PROP_IFACE:
		set_string(s.iface, v);
		break;
	case PROP_SIMULATE:
		s.simulate = g_value_get_boolean(v);
		break;
	case PROP_CAMERA:
		set_string(s.camera.id, v);
		break;
	case PROP_SLOT:
		s.slot = g_value_get_uint(v);
		break;
	case PROP_CAMERA_IP:
		set_string(s.camera_ip, v);
		break;
	case PROP_HOST_IP:
		set_string(s.host_ip, v);
		break;
	case PROP_PORT:
		s.port = g_value_get_uint(v);
		break;
	case PROP_WIDTH:
		s.width = g_value_get_uint(v);
		break;
	case PROP_HEIGHT:
		s.height = g_value_get_uint(v);
		break;
	case PROP_PIXEL_FORMAT:
		set_string(s.pixel_format, v);
		break;
	case PROP_PACKET_SIZE:
		s.packet_size = g_value_get_uint(v);
		break;
	case PROP_RESEND:
		s.resend = g_value_get_boolean(v);
		break;
	case PROP_RESEND_THRESHOLD:
		s.resend_threshold = g_value_get_uint(v);
		break;
	case PROP_RESEND_RETRIES:
		s.resend_retries = g_value_get_uint(v);
		break;
	case PROP_BUFFERS:
		s.buffers = g_value_get_uint(v);
		break;
	case PROP_POOL_FPS:
		s.pool_fps = g_value_get_double(v);
		break;
	case PROP_POOL_MS:
		s.pool_ms = g_value_get_double(v);
		break;
	case PROP_POOL_LIMIT:
		s.pool_limit_mib = g_value_get_uint64(v);
		break;
	case PROP_TIMEOUT:
		self->timeout_ms = g_value_get_uint(v);
		break;
	case PROP_DROP_INCOMPLETE:
		self->drop_incomplete = g_value_get_boolean(v);
		break;
	case PROP_TIMESTAMP_FREQUENCY:
		self->timestamp_frequency = g_value_get_uint64(v);
		break;
	case PROP_SIMULATE_FPS:
		s.sim_stream.fps = g_value_get_double(v);
		break;
	case PROP_SIMULATE_LOSS:
		s.sim_impairments.loss = g_value_get_double(v);
		break;
	case PROP_SIMULATE_SEED:
		s.sim_impairments.seed = g_value_get_uint64(v);
		break;
	default:
		G_OBJECT_WARN_INVALID_PROPERTY_ID(obj, id, pspec);
		break;
	}
	GST_OBJECT_UNLOCK(self);
}

// Works on a copy taken under the lock, so the numbers belong to one moment. The caller owns the
// structure.
GstStructure *stats_structure(GstZqgevSrc *self)
{
	GST_OBJECT_LOCK(self);
	Counts c = self->counts;
	GST_OBJECT_UNLOCK(self);
	return gst_structure_new(
		"zqgevsrc-stats", "pushed", G_TYPE_UINT64, c.pushed, "complete", G_TYPE_UINT64,
		c.frames.complete(), "incomplete", G_TYPE_UINT64, c.frames.incomplete(), "invalid",
		G_TYPE_UINT64, c.frames.invalid(), "dropped", G_TYPE_UINT64, c.dropped, "block-count",
		G_TYPE_UINT64, c.block_count, "lost-blocks", G_TYPE_UINT64, c.lost_blocks,
		"lost-packets", G_TYPE_UINT64, c.lost_packets, "frame-rate", G_TYPE_DOUBLE,
		c.frame_rate, nullptr);
}

void get_property(GObject *obj, guint id, GValue *v, GParamSpec *pspec)
{
	GstZqgevSrc *self = GST_ZQGEV_SRC(obj);
	// Handled before the lock is taken, as stats_structure locks for itself. The value takes over
	// the structure, so nothing is freed here.
	if (id == PROP_STATS) {
		g_value_take_boxed(v, stats_structure(self));
		return;
	}
	GST_OBJECT_LOCK(self);
	const zqgev::SessionSettings &s = self->settings;
	// Gives back null for an empty string, matching the null defaults of the string properties.
	auto str = [](const std::string &x) { return x.empty() ? nullptr : x.c_str(); };
	switch (id) {
	case PROP_DEVICE:
		g_value_set_string(v, str(s.device));
		break;
	case PROP_IFACE:
		g_value_set_string(v, str(s.iface));
		break;
	case PROP_SIMULATE:
		g_value_set_boolean(v, s.simulate);
		break;
	case PROP_CAMERA:
		g_value_set_string(v, str(s.camera.id));
		break;
	case PROP_SLOT:
		g_value_set_uint(v, s.slot);
		break;
	case PROP_CAMERA_IP:
		g_value_set_string(v, str(s.camera_ip));
		break;
	case PROP_HOST_IP:
		g_value_set_string(v, str(s.host_ip));
		break;
	case PROP_PORT:
		g_value_set_uint(v, s.port);
		break;
	case PROP_WIDTH:
		g_value_set_uint(v, s.width);
		break;
	case PROP_HEIGHT:
		g_value_set_uint(v, s.height);
		break;
	case PROP_PIXEL_FORMAT:
		g_value_set_string(v, str(s.pixel_format));
		break;
	case PROP_PACKET_SIZE:
		g_value_set_uint(v, s.packet_size);
		break;
	case PROP_RESEND:
		g_value_set_boolean(v, s.resend);
		break;
	case PROP_RESEND_THRESHOLD:
		g_value_set_uint(v, s.resend_threshold);
		break;
	case PROP_RESEND_RETRIES:
		g_value_set_uint(v, s.resend_retries);
		break;
	case PROP_BUFFERS:
		g_value_set_uint(v, s.buffers);
		break;
	case PROP_POOL_FPS:
		g_value_set_double(v, s.pool_fps);
		break;
	case PROP_POOL_MS:
		g_value_set_double(v, s.pool_ms);
		break;
	case PROP_POOL_LIMIT:
		g_value_set_uint64(v, s.pool_limit_mib);
		break;
	case PROP_TIMEOUT:
		g_value_set_uint(v, self->timeout_ms);
		break;
	case PROP_DROP_INCOMPLETE:
		g_value_set_boolean(v, self->drop_incomplete);
		break;
	case PROP_TIMESTAMP_FREQUENCY:
		g_value_set_uint64(v, self->timestamp_frequency);
		break;
	case PROP_SIMULATE_FPS:
		g_value_set_double(v, s.sim_stream.fps);
		break;
	case PROP_SIMULATE_LOSS:
		g_value_set_double(v, s.sim_impairments.loss);
		break;
	case PROP_SIMULATE_SEED:
		g_value_set_uint64(v, s.sim_impairments.seed);
		break;
	default:
		G_OBJECT_WARN_INVALID_PROPERTY_ID(obj, id, pspec);
		break;
	}
	GST_OBJECT_UNLOCK(self);
}

// GObject frees the instance as plain memory and runs no C++ destructors, so they are called by
// hand. This must come before the parent's finalize, after which the object is no longer to be
// touched.
void finalize(GObject *obj)
{
	GstZqgevSrc *self = GST_ZQGEV_SRC(obj);
	self->source.reset();
	self->settings.~SessionSettings();
	self->source.~unique_ptr();
	self->flushing.~atomic();
	self->counts.~Counts();
	G_OBJECT_CLASS(gst_zqgev_src_parent_class)->finalize(obj);
}

} // namespace

static void gst_zqgev_src_init(GstZqgevSrc *self)
{
	// GObject zero-fills the instance; the C++ members are built in place.
	new (&self->settings) zqgev::SessionSettings();
	new (&self->source) std::unique_ptr<zqgev::Session>();
	new (&self->flushing) std::atomic<bool>(false);
	new (&self->counts) Counts();
	// The queue is part of the instance, so it is initialised in place and not allocated.
	g_queue_init(&self->pending);
	// These three repeat the defaults given in class_init. The properties are not construct
	// properties, so GObject does not apply those defaults itself, and the two places have to be
	// changed together.
	self->timeout_ms = 10000;
	self->drop_incomplete = TRUE;
	self->timestamp_frequency = kDefaultTimestampFrequency;
	// A live source produces no frames in PAUSED, so create runs once the element is playing and
	// has a clock.
	gst_base_src_set_live(GST_BASE_SRC(self), TRUE);
	// Buffers carry running time from frame_time, so the segment has to be in time format.
	gst_base_src_set_format(GST_BASE_SRC(self), GST_FORMAT_TIME);
}

static void gst_zqgev_src_class_init(GstZqgevSrcClass *klass)
{
	GObjectClass *gobject = G_OBJECT_CLASS(klass);
	GstElementClass *element = GST_ELEMENT_CLASS(klass);
	GstBaseSrcClass *base = GST_BASE_SRC_CLASS(klass);
	GstPushSrcClass *push = GST_PUSH_SRC_CLASS(klass);

	gobject->set_property = set_property;
	gobject->get_property = get_property;
	gobject->finalize = finalize;
	// GST_PARAM_MUTABLE_READY documents that a property is meant to be changed in READY or below;
	// GObject does not enforce it, so the setter still locks.
	const auto rw = static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS |
						 GST_PARAM_MUTABLE_READY);
	// A default-built settings object supplies many of the defaults below. gst_zqgev_src_init
	// builds its settings the same way, so the advertised defaults and the real ones agree.
	zqgev::SessionSettings d;
	g_object_class_install_property(
		gobject, PROP_DEVICE,
		g_param_spec_string("device", "Device",
				    "Device node of the kernel module (e.g. /dev/zqgev0)",
				    nullptr, rw));
	g_object_class_install_property(
		gobject, PROP_IFACE,
		g_param_spec_string("iface", "Interface",
				    "Network interface: the module runs in user space on it "
				    "(needs CAP_NET_RAW)",
				    nullptr, rw));
	g_object_class_install_property(
		gobject, PROP_SIMULATE,
		g_param_spec_boolean("simulate", "Simulate",
				     "The module and the camera simulator in this process "
				     "(no camera needed)",
				     FALSE, rw));
	g_object_class_install_property(
		gobject, PROP_CAMERA,
		g_param_spec_string("camera", "Camera",
				    "A camera to control through Aravis (address, id, serial or "
				    "MAC), with device or iface: it is set up (width, height, "
				    "pixel-format, packet-size when given; its stream to this "
				    "host) and acquires while the element plays",
				    nullptr, rw));
	// The limits are wider than the range in the description, here and for several properties
	// below. A value outside that range therefore reaches the session settings instead of being
	// refused by GObject with a warning.
	g_object_class_install_property(
		gobject, PROP_SLOT,
		g_param_spec_uint("slot", "Slot", "Camera slot of the module (0 to 49)", 0,
				  G_MAXUINT, 0, rw));
	g_object_class_install_property(
		gobject, PROP_CAMERA_IP,
		g_param_spec_string("camera-ip", "Camera IP", "The camera's IPv4 address",
				    nullptr, rw));
	g_object_class_install_property(
		gobject, PROP_HOST_IP,
		g_param_spec_string("host-ip", "Host IP",
				    "Stream destination address (default: the interface's)",
				    nullptr, rw));
	g_object_class_install_property(
		gobject, PROP_PORT,
		g_param_spec_uint("port", "Port", "Stream port on this host (1 to 65535)", 0,
				  G_MAXUINT, d.port, rw));
	g_object_class_install_property(
		gobject, PROP_WIDTH,
		g_param_spec_uint("width", "Width",
				  "Image width in pixels (0: 640 with simulate, the camera's "
				  "with camera)",
				  0, G_MAXINT, 0, rw));
	g_object_class_install_property(
		gobject, PROP_HEIGHT,
		g_param_spec_uint("height", "Height",
				  "Image height in lines (0: 480 with simulate, the camera's "
				  "with camera)",
				  0, G_MAXINT, 0, rw));
	g_object_class_install_property(
		gobject, PROP_PIXEL_FORMAT,
		g_param_spec_string("pixel-format", "Pixel format",
				    "Mono8, Mono10, Mono12, Mono16, RGB8, BGR8, BayerRG8, "
				    "BayerGR8, BayerGB8, BayerBG8 or a code (null: Mono8, the "
				    "camera's with camera)",
				    nullptr, rw));
	g_object_class_install_property(
		gobject, PROP_PACKET_SIZE,
		g_param_spec_uint("packet-size", "Packet size",
				  "Data bytes per stream packet (0: 1400); with camera, as in "
				  "zqgev grab --camera, the camera's packet size "
				  "(GevSCPSPacketSize), the IP datagram: 36 bytes more than the "
				  "data, 48 with extended ids (0: the camera's)",
				  0, G_MAXUINT, 0, rw));
	g_object_class_install_property(
		gobject, PROP_RESEND,
		g_param_spec_boolean("resend", "Resend", "Ask the camera for lost packets", TRUE,
				     rw));
	g_object_class_install_property(
		gobject, PROP_RESEND_THRESHOLD,
		g_param_spec_uint("resend-threshold", "Resend threshold",
				  "Packet ids a packet may run ahead before its gap is "
				  "requested, at most 255 (the default is zqgev grab's, one above "
				  "camsim's reorder depth of 3; 0, the module's own, asks for "
				  "every gap at once, late packets included)",
				  0, G_MAXUINT, d.resend_threshold, rw));
	g_object_class_install_property(
		gobject, PROP_RESEND_RETRIES,
		g_param_spec_uint("resend-retries", "Resend retries",
				  "How many more times a requested packet that did not come is "
				  "asked for (at most 255)",
				  0, G_MAXUINT, d.resend_retries, rw));
	g_object_class_install_property(
		gobject, PROP_BUFFERS,
		g_param_spec_uint("buffers", "Buffers",
				  "Image buffers of the slot, at most 1024 (0: sized as zqgev grab "
				  "sizes them, pool-ms of frames at pool-fps within pool-limit)",
				  0, G_MAXUINT, d.buffers, rw));
	g_object_class_install_property(
		gobject, PROP_POOL_FPS,
		g_param_spec_double("pool-fps", "Pool frame rate",
				    "The frame rate the pool is sized for with buffers=0 (0: "
				    "simulate-fps with simulate, the camera's with camera, else a "
				    "3 GB/s source)",
				    -G_MAXDOUBLE, G_MAXDOUBLE, d.pool_fps, rw));
	g_object_class_install_property(
		gobject, PROP_POOL_MS,
		g_param_spec_double("pool-ms", "Pool time",
				    "Milliseconds of frames the pool holds with buffers=0 (0.001 "
				    "to 1000000)",
				    -G_MAXDOUBLE, G_MAXDOUBLE, d.pool_ms, rw));
	g_object_class_install_property(
		gobject, PROP_POOL_LIMIT,
		g_param_spec_uint64("pool-limit", "Pool limit",
				    "MiB the pool may take at most with buffers=0 (1 to 4096)", 0,
				    G_MAXUINT64,
				    d.pool_limit_mib, rw));
	g_object_class_install_property(
		gobject, PROP_TIMEOUT,
		g_param_spec_uint("timeout", "Timeout",
				  "Milliseconds without a frame before the element fails "
				  "(the camera is gone)",
				  1, G_MAXUINT, 10000, rw));
	g_object_class_install_property(
		gobject, PROP_DROP_INCOMPLETE,
		g_param_spec_boolean("drop-incomplete", "Drop incomplete",
				     "Drop frames with missing packets (else they go out "
				     "flagged corrupted)",
				     TRUE, rw));
	g_object_class_install_property(
		gobject, PROP_TIMESTAMP_FREQUENCY,
		g_param_spec_uint64("timestamp-frequency", "Timestamp frequency",
				    "Ticks per second of the camera's block timestamps where "
				    "the camera does not say (0: stamp frames with their "
				    "arrival time)",
				    0, G_MAXUINT64, kDefaultTimestampFrequency, rw));
	g_object_class_install_property(
		gobject, PROP_SIMULATE_FPS,
		g_param_spec_double("simulate-fps", "Simulated frame rate",
				    "Frame rate of the simulated camera", 0, G_MAXDOUBLE, d.sim_stream.fps, rw));
	g_object_class_install_property(
		gobject, PROP_SIMULATE_LOSS,
		g_param_spec_double("simulate-loss", "Simulated loss",
				    "Probability that the simulated camera loses a packet (0 "
				    "to 1)",
				    -G_MAXDOUBLE, G_MAXDOUBLE, d.sim_impairments.loss, rw));
	g_object_class_install_property(
		gobject, PROP_SIMULATE_SEED,
		g_param_spec_uint64("simulate-seed", "Simulated seed",
				    "Seed of the simulated losses", 0, G_MAXUINT64, d.sim_impairments.seed, rw));
	// Read-only: each read builds a new structure from the current counts.
	g_object_class_install_property(
		gobject, PROP_STATS,
		g_param_spec_boxed("stats", "Statistics",
				   "Frames pushed, complete, incomplete, invalid and dropped; "
				   "the module's block count, lost blocks and packets and frame "
				   "rate",
				   GST_TYPE_STRUCTURE,
				   static_cast<GParamFlags>(G_PARAM_READABLE |
							    G_PARAM_STATIC_STRINGS)));

	gst_element_class_set_static_metadata(
		element, "zqgevmodule camera source", "Source/Video",
		"Frames of a GigE Vision camera received by zqgevmodule", "zqgevmodule");
	// The caps that caps_for builds have to fit this template; get_caps also answers with it while
	// the element is not started.
	gst_element_class_add_static_pad_template(element, &src_template);

	// query and negotiate pass on to the parent class for what they do not handle; the base class
	// keeps its own versions of the methods not set here.
	base->start = start;
	base->stop = stop;
	base->get_caps = get_caps;
	base->unlock = unlock;
	base->unlock_stop = unlock_stop;
	base->query = query;
	base->negotiate = negotiate;
	push->create = create;
}

static gboolean plugin_init(GstPlugin *plugin)
{
	GST_DEBUG_CATEGORY_INIT(zqgevsrc_debug, "zqgevsrc", 0, "zqgevmodule camera source");
	// GST_RANK_NONE keeps automatic element selection from picking this source; a pipeline has to
	// name it.
	return gst_element_register(plugin, "zqgevsrc", GST_RANK_NONE, gst_zqgev_src_get_type());
}

// GST_PLUGIN_DEFINE uses PACKAGE in the plugin description, so it must be defined before the
// macro.
#define PACKAGE "zqgevmodule"
GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, zqgev,
		  "Frames of GigE Vision cameras received by zqgevmodule", plugin_init,
		  ZQGEV_VERSION, "GPL", "zqgevmodule", "zqgevmodule")
