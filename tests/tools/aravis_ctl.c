/*
 * Two helpers of aravis_e2e.sh.
 *
 *   aravis_ctl control CAMERA_IP HOST_IP PORT WIDTH HEIGHT FPS PACKET_SIZE
 *     Drives Aravis's fake camera through libaravis (no Aravis stream): sets
 *     the region, Mono8, the frame rate, the packet size and the stream
 *     destination, starts the acquisition, prints "started" and keeps the
 *     device (hence its heartbeat) alive until SIGTERM/SIGINT, then stops.
 *
 *   aravis_ctl check DIR COUNT WIDTH HEIGHT FIRST_BLOCK_ID
 *     Checks DIR/frame-000001.png .. frame-COUNT.png: frame k must be block
 *     FIRST_BLOCK_ID + k - 1 (16-bit ids, 0 skipped after 65535) and carry
 *     the fake camera's ramp p(x, y) = (x + y + block id) mod 255.
 *     FIRST_BLOCK_ID "any": the first frame's pixel (0, 0) gives the id
 *     modulo 255 (65535 is 0 modulo 255, so the skipped 0 does not show).
 *
 *   aravis_ctl state CAMERA_IP HOST_IP
 *     Prints what the camera holds: "control free" (or "control taken" when
 *     another application has it), "acquisition N" (AcquisitionStatus, or
 *     the fake camera's acquisition register), "width W", "height H",
 *     "packet size P" (GevSCPSPacketSize).  Taking control to look
 *     gives it back on exit.
 */
#include <arpa/inet.h>
#include <arv.h>
#include <png.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "aravis_setup.h"

static volatile sig_atomic_t stop_requested;

static void on_signal(int sig)
{
	(void)sig;
	stop_requested = 1;
}

static int failed(const char *what, GError *e)
{
	fprintf(stderr, "aravis_ctl: %s: %s\n", what, e ? e->message : "failed");
	if (e)
		g_error_free(e);
	return 1;
}

static int control(char **a)
{
	const char *cam_ip = a[0], *host_ip = a[1];
	long port = atol(a[2]), width = atol(a[3]), height = atol(a[4]);
	double fps = atof(a[5]);
	long packet_size = atol(a[6]);
	GError *e = NULL;
	struct sigaction sa;

	memset(&sa, 0, sizeof sa);
	sa.sa_handler = on_signal;
	sigaction(SIGTERM, &sa, NULL);
	sigaction(SIGINT, &sa, NULL);

	GInetAddress *cam = g_inet_address_new_from_string(cam_ip);
	GInetAddress *host = g_inet_address_new_from_string(host_ip);
	if (!cam || !host) {
		fprintf(stderr, "aravis_ctl: bad address\n");
		return 2;
	}
	ArvDevice *dev = arv_gv_device_new(host, cam, &e);
	if (!dev)
		return failed("open the camera", e);

	const char *what = zqt_arv_set_mono8(dev, width, height, fps, &e);
	if (what)
		return failed(what, e);
	/* Registers, not features: libaravis would otherwise want a stream
	 * object of its own to pick the destination. */
	guint32 dest = 0;
	if (inet_pton(AF_INET, host_ip, &dest) != 1) {
		fprintf(stderr, "aravis_ctl: bad host address\n");
		return 2;
	}
	if (!arv_device_write_register(dev, 0x0D04, (guint32)packet_size, &e))
		return failed("GevSCPSPacketSize", e);
	if (!arv_device_write_register(dev, 0x0D18, g_ntohl(dest), &e))
		return failed("GevSCDA", e);
	if (!arv_device_write_register(dev, 0x0D00, (guint32)port, &e))
		return failed("GevSCPHostPort", e);
	arv_device_execute_command(dev, "AcquisitionStart", &e);
	if (e)
		return failed("AcquisitionStart", e);
	printf("started\n");
	fflush(stdout);

	while (!stop_requested)
		pause();

	arv_device_execute_command(dev, "AcquisitionStop", &e);
	int rc = e ? failed("AcquisitionStop", e) : 0;
	g_object_unref(dev);
	g_object_unref(cam);
	g_object_unref(host);
	return rc;
}

static int state(char **a)
{
	GError *e = NULL;
	GInetAddress *cam = g_inet_address_new_from_string(a[0]);
	GInetAddress *host = g_inet_address_new_from_string(a[1]);
	if (!cam || !host) {
		fprintf(stderr, "aravis_ctl: bad address\n");
		return 2;
	}
	ArvDevice *dev = arv_gv_device_new(host, cam, &e);
	if (!dev)
		return failed("open the camera", e);
	printf("control %s\n", arv_gv_device_is_controller(ARV_GV_DEVICE(dev)) ? "free" : "taken");
	/* camsim has AcquisitionStatus; the fake camera only its register. */
	gint64 acq;
	if (arv_device_get_feature(dev, "AcquisitionStatus"))
		acq = arv_device_get_boolean_feature_value(dev, "AcquisitionStatus", &e);
	else
		acq = arv_device_get_integer_feature_value(dev, "AcquisitionCommandRegister", &e);
	if (e)
		return failed("acquisition state", e);
	printf("acquisition %lld\n", (long long)acq);
	gint64 w = arv_device_get_integer_feature_value(dev, "Width", &e);
	gint64 h = e ? 0 : arv_device_get_integer_feature_value(dev, "Height", &e);
	if (e)
		return failed("Width, Height", e);
	printf("width %lld\nheight %lld\n", (long long)w, (long long)h);
	gint64 ps = arv_device_get_integer_feature_value(dev, "GevSCPSPacketSize", &e);
	if (e)
		return failed("GevSCPSPacketSize", e);
	printf("packet size %lld\n", (long long)ps);
	g_object_unref(dev);
	g_object_unref(cam);
	g_object_unref(host);
	return 0;
}

/* Reads an 8-bit grey PNG; NULL with a message otherwise. */
static unsigned char *read_grey_png(const char *path, unsigned *w, unsigned *h)
{
	png_image img;
	memset(&img, 0, sizeof img);
	img.version = PNG_IMAGE_VERSION;
	if (!png_image_begin_read_from_file(&img, path)) {
		fprintf(stderr, "aravis_ctl: %s: %s\n", path, img.message);
		return NULL;
	}
	if (img.format != PNG_FORMAT_GRAY) {
		fprintf(stderr, "aravis_ctl: %s: not 8-bit grey\n", path);
		png_image_free(&img);
		return NULL;
	}
	unsigned char *buf = malloc(PNG_IMAGE_SIZE(img));
	if (!buf || !png_image_finish_read(&img, NULL, buf, 0, NULL)) {
		fprintf(stderr, "aravis_ctl: %s: %s\n", path, img.message);
		free(buf);
		return NULL;
	}
	*w = img.width;
	*h = img.height;
	return buf;
}

static int check(char **a)
{
	const char *dir = a[0];
	long count = atol(a[1]);
	unsigned width = (unsigned)atol(a[2]), height = (unsigned)atol(a[3]);
	int any_id = strcmp(a[4], "any") == 0;
	unsigned id = (unsigned)atol(a[4]);
	int bad = 0;
	unsigned wrapped_at = 0;

	for (long k = 1; k <= count; k++) {
		char path[4096];
		unsigned w = 0, h = 0;
		snprintf(path, sizeof path, "%s/frame-%06ld.png", dir, k);
		unsigned char *p = read_grey_png(path, &w, &h);
		if (!p)
			return 1;
		if (w != width || h != height) {
			fprintf(stderr, "aravis_ctl: %s: %ux%u, not %ux%u\n", path, w, h, width,
				height);
			free(p);
			return 1;
		}
		if (k == 1 && any_id)
			id = p[0];
		unsigned wrong = 0;
		for (unsigned y = 0; y < h; y++)
			for (unsigned x = 0; x < w; x++)
				if (p[(size_t)y * w + x] != (x + y + id) % 255) {
					if (!wrong)
						fprintf(stderr,
							"aravis_ctl: frame %ld (block %u): pixel "
							"(%u, %u) is %u, not %u\n",
							k, id, x, y, p[(size_t)y * w + x],
							(x + y + id) % 255);
					wrong++;
				}
		free(p);
		if (wrong) {
			fprintf(stderr, "aravis_ctl: frame %ld: %u pixels wrong\n", k, wrong);
			bad++;
		}
		if (k == 1 || k == count || id == 65535 || id == 1)
			printf("frame %ld: block %u %s\n", k, id, wrong ? "WRONG" : "ok");
		/* 16-bit ids: 0 is not a valid block id, so 65535 is followed by 1. */
		if (id == 65535) {
			id = 1;
			wrapped_at = (unsigned)k;
		} else {
			id++;
		}
	}
	if (wrapped_at)
		printf("block ids wrapped after frame %u\n", wrapped_at);
	printf("%ld frames checked, %d wrong\n", count, bad);
	return bad ? 1 : 0;
}

int main(int argc, char **argv)
{
	if (argc == 9 && strcmp(argv[1], "control") == 0)
		return control(argv + 2);
	if (argc == 7 && strcmp(argv[1], "check") == 0)
		return check(argv + 2);
	if (argc == 4 && strcmp(argv[1], "state") == 0)
		return state(argv + 2);
	fprintf(stderr,
		"usage: aravis_ctl control CAMERA_IP HOST_IP PORT WIDTH HEIGHT FPS PACKET_SIZE\n"
		"       aravis_ctl check DIR COUNT WIDTH HEIGHT FIRST_BLOCK_ID|any\n"
		"       aravis_ctl state CAMERA_IP HOST_IP\n");
	return 2;
}
