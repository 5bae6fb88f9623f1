// zqgevsrc in an application: frames pulled from an appsink carry block ids
// as offsets and the camera's timestamps mapped onto the running time; the
// stats property counts them; READY stops the grab (slot and buffers
// released, so PLAYING again starts a new one on the same slot) and NULL
// ends it.  Each round stops with a frame still queued in the appsink, as
// an application stops while frames are on their way.
#include <gst/app/gstappsink.h>
#include <gst/gst.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace {

int failures = 0;

// Samples the appsink has queued (counted as they come in) and pulled.
std::mutex queued_mutex;
std::condition_variable queued_cond;
guint64 queued = 0;
guint64 pulled = 0;

GstFlowReturn on_new_sample(GstAppSink *, gpointer)
{
	{
		std::lock_guard<std::mutex> g(queued_mutex);
		queued++;
	}
	queued_cond.notify_all();
	return GST_FLOW_OK;
}

// Waits until the sink holds a sample not pulled yet.
bool wait_unpulled(std::chrono::seconds limit)
{
	std::unique_lock<std::mutex> l(queued_mutex);
	return queued_cond.wait_for(l, limit, [] { return queued > pulled; });
}

void check(bool ok, const char *what)
{
	if (!ok) {
		std::printf("FAILED: %s\n", what);
		failures++;
	}
}

bool set_state(GstElement *p, GstState s)
{
	if (gst_element_set_state(p, s) == GST_STATE_CHANGE_FAILURE)
		return false;
	return gst_element_get_state(p, nullptr, nullptr, 10 * GST_SECOND) !=
	       GST_STATE_CHANGE_FAILURE;
}

// Pulls n frames; checks sizes, offsets and timestamps (camsim's clock runs
// with the frame rate, so blocks are a frame time apart).
void pull(GstElement *sink, int n, guint64 *last_offset)
{
	GstClockTime last_pts = GST_CLOCK_TIME_NONE;
	for (int i = 0; i < n; i++) {
		GstSample *s = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 5 * GST_SECOND);
		check(s != nullptr, "a frame within 5 s");
		if (!s)
			return;
		pulled++;
		GstBuffer *b = gst_sample_get_buffer(s);
		check(gst_buffer_get_size(b) == 64 * 48, "a frame of 64 x 48 bytes");
		guint64 off = GST_BUFFER_OFFSET(b);
		GstClockTime pts = GST_BUFFER_PTS(b);
		check(GST_CLOCK_TIME_IS_VALID(pts), "a timestamp");
		check(GST_BUFFER_DURATION(b) == 20 * GST_MSECOND, "a duration of 20 ms");
		if (i > 0) {
			// A block a busy machine did not take in time leaves a gap
			// in the offsets, and a frame time more between the stamps.
			check(off > *last_offset, "offsets rising by block id");
			GstClockTimeDiff d = GST_CLOCK_DIFF(last_pts, pts);
			GstClockTimeDiff want =
				static_cast<GstClockTimeDiff>(off - *last_offset) * 20 * GST_MSECOND;
			if (d < want - GST_MSECOND || d > want + GST_MSECOND) {
				std::printf("frame %d: %" G_GINT64_FORMAT " ns after the last\n", i, d);
				check(false, "timestamps a frame time apart for each block");
			}
		}
		*last_offset = off;
		last_pts = pts;
		gst_sample_unref(s);
	}
}

// READY leaves the appsink's queue as it is: what it still holds is the
// tail of the grab that ended, pulled here so that the next round sees
// only frames of its own grab.
void drain(GstElement *sink, guint64 last_offset)
{
	while (GstSample *s = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 0)) {
		pulled++;
		guint64 off = GST_BUFFER_OFFSET(gst_sample_get_buffer(s));
		check(off > last_offset, "frames left in the sink continue the round's offsets");
		last_offset = off;
		gst_sample_unref(s);
	}
}

guint64 stat(GstElement *src, const char *field)
{
	GstStructure *st = nullptr;
	g_object_get(src, "stats", &st, nullptr);
	guint64 v = 0;
	if (!st || !gst_structure_get_uint64(st, field, &v))
		check(false, "a stats structure with the field");
	if (st)
		gst_structure_free(st);
	return v;
}

} // namespace

int main(int argc, char **argv)
{
	gst_init(&argc, &argv);
	GError *err = nullptr;
	GstElement *p = gst_parse_launch(
		"zqgevsrc name=src simulate=true width=64 height=48 simulate-fps=50 slot=7 ! "
		"appsink name=sink sync=false max-buffers=100",
		&err);
	if (!p) {
		std::printf("FAILED: %s\n", err ? err->message : "no pipeline");
		return 1;
	}
	GstElement *src = gst_bin_get_by_name(GST_BIN(p), "src");
	GstElement *sink = gst_bin_get_by_name(GST_BIN(p), "sink");
	GstAppSinkCallbacks callbacks{};
	callbacks.new_sample = on_new_sample;
	gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, nullptr, nullptr);

	for (int round = 0; round < 3; round++) {
		check(set_state(p, GST_STATE_PLAYING), "PLAYING");
		guint64 off = 0;
		pull(sink, 10, &off);
		check(off >= 10, "block ids from 1 on");
		check(stat(src, "pushed") >= 10, "stats: 10 frames pushed");
		check(stat(src, "complete") >= 10, "stats: 10 frames complete");
		check(stat(src, "block-count") >= 10, "stats: the module's block count");
		check(wait_unpulled(std::chrono::seconds(5)), "a frame more queued within 5 s");
		// READY stops the slot; the next PLAYING starts it again.
		check(set_state(p, GST_STATE_READY), "READY");
		drain(sink, off);
	}
	check(set_state(p, GST_STATE_NULL), "NULL");
	gst_object_unref(src);
	gst_object_unref(sink);
	gst_object_unref(p);
	gst_deinit();
	if (failures)
		return 1;
	std::printf("OK: three rounds of 10 frames on slot 7, stopped in between\n");
	return 0;
}
