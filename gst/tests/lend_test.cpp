// zqgevsrc lends the module's blocks: buffers an application holds past the
// next reads keep camsim's bytes, also past the element's stop (NULL);
// holding more than the slot can spare makes the element copy, not stall;
// the slot is free for the next grab once the last buffer is released; and
// copy=true copies every frame.
#include <gst/app/gstappsink.h>
#include <gst/gst.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "camsim/camsim.h"

namespace {

int failures = 0;

void check(bool ok, const char *what)
{
	if (!ok) {
		std::printf("FAILED: %s\n", what);
		failures++;
	}
}

constexpr int kWidth = 64, kHeight = 48;

const camsim::Generator &pattern()
{
	static camsim::Generator g([] {
		camsim::StreamConfig c;
		c.width = kWidth;
		c.height = kHeight;
		return c;
	}());
	return g;
}

// The buffer's bytes are camsim's frame for its block id (the offset).
bool is_pattern(GstSample *s)
{
	GstBuffer *b = gst_sample_get_buffer(s);
	camsim::Bytes want = pattern().expected_read(GST_BUFFER_OFFSET(b));
	GstMapInfo map;
	if (!gst_buffer_map(b, &map, GST_MAP_READ))
		return false;
	bool same = map.size == want.size() && std::memcmp(map.data, want.data(), map.size) == 0;
	gst_buffer_unmap(b, &map);
	return same;
}

bool lent(GstSample *s)
{
	return GST_MEMORY_IS_READONLY(gst_buffer_peek_memory(gst_sample_get_buffer(s), 0));
}

bool set_state(GstElement *p, GstState s)
{
	if (gst_element_set_state(p, s) == GST_STATE_CHANGE_FAILURE)
		return false;
	return gst_element_get_state(p, nullptr, nullptr, 10 * GST_SECOND) !=
	       GST_STATE_CHANGE_FAILURE;
}

GstSample *pull(GstElement *sink)
{
	GstSample *s = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 5 * GST_SECOND);
	check(s != nullptr, "a frame within 5 s");
	return s;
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

GstElement *pipeline(const char *extra, GstElement **src, GstElement **sink)
{
	gchar *text = g_strdup_printf(
		"zqgevsrc name=src simulate=true width=%d height=%d simulate-fps=200 slot=9 "
		"buffers=8 %s ! appsink name=sink sync=false max-buffers=1000",
		kWidth, kHeight, extra);
	GError *err = nullptr;
	GstElement *p = gst_parse_launch(text, &err);
	g_free(text);
	if (!p) {
		std::printf("FAILED: %s\n", err ? err->message : "no pipeline");
		return nullptr;
	}
	*src = gst_bin_get_by_name(GST_BIN(p), "src");
	*sink = gst_bin_get_by_name(GST_BIN(p), "sink");
	return p;
}

void release(std::vector<GstSample *> &held)
{
	for (GstSample *s : held)
		gst_sample_unref(s);
	held.clear();
}

void lending()
{
	GstElement *src = nullptr, *sink = nullptr;
	GstElement *p = pipeline("", &src, &sink);
	if (!p)
		return;
	check(set_state(p, GST_STATE_PLAYING), "PLAYING");
	// Ten held: the first four are the module's blocks (half of the
	// slot's eight), the rest copies while those are out.
	std::vector<GstSample *> held;
	for (int i = 0; i < 10; i++)
		if (GstSample *s = pull(sink))
			held.push_back(s);
	int n_lent = 0;
	for (GstSample *s : held)
		n_lent += lent(s);
	check(held.size() == 10 && n_lent == 4, "four of ten frames held are lent, six copied");
	// The stream goes on with the four out, then lends again as they come
	// back.
	for (int i = 0; i < 30; i++) {
		GstSample *s = pull(sink);
		if (!s)
			break;
		check(is_pattern(s), "a frame read on is camsim's");
		gst_sample_unref(s);
	}
	for (GstSample *s : held)
		check(is_pattern(s), "a frame held past 30 reads is still camsim's");
	gst_sample_unref(held.front());
	held.erase(held.begin());
	bool lent_again = false;
	for (int i = 0; i < 10 && !lent_again; i++) {
		GstSample *s = pull(sink);
		if (!s)
			break;
		lent_again = lent(s);
		gst_sample_unref(s);
	}
	check(lent_again, "a block given back lets the element lend again");
	check(stat(src, "lent") >= 5, "stats: frames lent counted");

	// NULL with frames held: their bytes stay, and the slot is free again
	// once the last goes.
	check(set_state(p, GST_STATE_NULL), "NULL with frames held");
	for (GstSample *s : held)
		check(is_pattern(s), "a frame held past NULL is still camsim's");
	release(held);
	check(set_state(p, GST_STATE_PLAYING), "PLAYING again on the same slot");
	if (GstSample *s = pull(sink)) {
		check(lent(s) && is_pattern(s), "the next grab lends camsim's frames");
		gst_sample_unref(s);
	}
	// Frames still queued in the sink when the pipeline goes.
	check(set_state(p, GST_STATE_NULL), "NULL");
	gst_object_unref(src);
	gst_object_unref(sink);
	gst_object_unref(p);
}

void copying()
{
	GstElement *src = nullptr, *sink = nullptr;
	GstElement *p = pipeline("copy=true", &src, &sink);
	if (!p)
		return;
	check(set_state(p, GST_STATE_PLAYING), "PLAYING with copy=true");
	for (int i = 0; i < 10; i++) {
		GstSample *s = pull(sink);
		if (!s)
			break;
		check(!lent(s) && is_pattern(s), "copy=true: writable copies of camsim's frames");
		gst_sample_unref(s);
	}
	check(stat(src, "pushed") >= 10 && stat(src, "lent") == 0, "stats: nothing lent");
	check(set_state(p, GST_STATE_NULL), "NULL");
	gst_object_unref(src);
	gst_object_unref(sink);
	gst_object_unref(p);
}

} // namespace

int main(int argc, char **argv)
{
	gst_init(&argc, &argv);
	lending();
	copying();
	gst_deinit();
	if (failures)
		return 1;
	std::printf("OK: lent frames held past reads and NULL, copies beyond half the pool\n");
	return 0;
}
