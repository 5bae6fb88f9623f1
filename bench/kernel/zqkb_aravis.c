/*
 * Aravis's own receiver for the real-kernel bench: ArvStream in packet-socket
 * or UDP-socket mode.  The camera (camsim --gvcp-device) gets its region,
 * Mono8 and packet size through libaravis and the stream its destination, as
 * Aravis sets them; the acquisition is never started, since the bench's own
 * source sends the stream.  Prints "ready port N" once the stream waits on
 * port N, and at SIGINT or SIGTERM
 *   frames complete N failed M underruns U
 *
 *   zqkb-aravis CAMERA_IP HOST_IP packet|udp WIDTH HEIGHT PACKET_SIZE BUFFERS
 */
#include <arv.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "aravis_setup.h"

static volatile sig_atomic_t stop;

static void on_signal(int sig)
{
	(void)sig;
	stop = 1;
}

static int failed(const char *what, GError *e)
{
	fprintf(stderr, "zqkb-aravis: %s: %s\n", what, e ? e->message : "failed");
	if (e)
		g_error_free(e);
	return 1;
}

int main(int argc, char **argv)
{
	if (argc != 8) {
		fprintf(stderr, "usage: zqkb-aravis CAMERA_IP HOST_IP packet|udp WIDTH HEIGHT "
				"PACKET_SIZE BUFFERS\n");
		return 2;
	}
	const char *mode = argv[3];
	long width = atol(argv[4]), height = atol(argv[5]);
	long packet_size = atol(argv[6]), buffers = atol(argv[7]);
	GError *e = NULL;
	GInetAddress *cam = g_inet_address_new_from_string(argv[1]);
	GInetAddress *host = g_inet_address_new_from_string(argv[2]);
	if (!cam || !host) {
		fprintf(stderr, "zqkb-aravis: bad address\n");
		return 2;
	}
	ArvDevice *dev = NULL;
	/* The camera may still be starting. */
	for (int i = 0; i < 40 && !dev; i++) {
		g_clear_error(&e);
		dev = arv_gv_device_new(host, cam, &e);
		if (!dev)
			g_usleep(250000);
	}
	if (!dev)
		return failed("open the camera", e);
	arv_gv_device_set_stream_options(ARV_GV_DEVICE(dev),
					 strcmp(mode, "udp") == 0 ?
						 ARV_GV_STREAM_OPTION_PACKET_SOCKET_DISABLED :
						 ARV_GV_STREAM_OPTION_NONE);
	/* No test packets: the camera never streams. */
	arv_gv_device_set_packet_size_adjustment(ARV_GV_DEVICE(dev),
						 ARV_GV_PACKET_SIZE_ADJUSTMENT_NEVER);
	const char *what = zqt_arv_set_mono8(dev, width, height, 100, &e);
	if (what)
		return failed(what, e);
	arv_gv_device_set_packet_size(ARV_GV_DEVICE(dev), (gint)packet_size, &e);
	if (e)
		return failed("packet size", e);
	gint64 payload = arv_device_get_integer_feature_value(dev, "PayloadSize", &e);
	if (e)
		return failed("PayloadSize", e);
	ArvStream *stream = arv_device_create_stream(dev, NULL, NULL, &e);
	if (!stream)
		return failed("create the stream", e);
	g_object_set(stream, "packet-resend", ARV_GV_STREAM_PACKET_RESEND_NEVER, NULL);
	for (long i = 0; i < buffers; i++)
		arv_stream_push_buffer(stream, arv_buffer_new((size_t)payload, NULL));
	signal(SIGINT, on_signal);
	signal(SIGTERM, on_signal);
	printf("ready port %u\n", (unsigned)arv_gv_stream_get_port(ARV_GV_STREAM(stream)));
	fflush(stdout);

	guint64 complete = 0, bad = 0;
	while (!stop) {
		ArvBuffer *b = arv_stream_timeout_pop_buffer(stream, 100000);
		if (!b)
			continue;
		ArvBufferStatus st = arv_buffer_get_status(b);
		if (st == ARV_BUFFER_STATUS_SUCCESS) {
			complete++;
		} else {
			/* The first failure says what kind they are. */
			if (bad++ == 0)
				printf("first failed frame: status %d\n", (int)st);
		}
		arv_stream_push_buffer(stream, b);
	}
	guint64 completed = 0, failures = 0, underruns = 0;
	arv_stream_get_statistics(stream, &completed, &failures, &underruns);
	printf("frames complete %llu failed %llu underruns %llu\n", (unsigned long long)complete,
	       (unsigned long long)bad, (unsigned long long)underruns);
	fflush(stdout);
	g_object_unref(stream);
	g_object_unref(dev);
	g_object_unref(cam);
	g_object_unref(host);
	return 0;
}
