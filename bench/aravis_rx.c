/*
 * The comparison receiver of the end-to-end bench: Aravis's own stream
 * (ArvStream), in packet-socket or UDP-socket mode, receiving a camera for
 * a fixed time.  It sets the camera up through libaravis as aravis_ctl does
 * (region, Mono8, frame rate, packet size), lets ArvStream pick the stream
 * destination, and prints one line:
 *   frames complete N failed M underruns U
 *
 *   aravis_rx CAMERA_IP HOST_IP packet|udp WIDTH HEIGHT FPS PACKET_SIZE
 *             SECONDS BUFFERS
 */
#include <arv.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "aravis_setup.h"

static int failed(const char *what, GError *e)
{
	fprintf(stderr, "aravis_rx: %s: %s\n", what, e ? e->message : "failed");
	if (e)
		g_error_free(e);
	return 1;
}

int main(int argc, char **argv)
{
	if (argc != 10) {
		fprintf(stderr, "usage: aravis_rx CAMERA_IP HOST_IP packet|udp WIDTH HEIGHT "
				"FPS PACKET_SIZE SECONDS BUFFERS\n");
		return 2;
	}
	const char *cam_ip = argv[1], *host_ip = argv[2], *mode = argv[3];
	long width = atol(argv[4]), height = atol(argv[5]);
	double fps = atof(argv[6]);
	long packet_size = atol(argv[7]);
	double seconds = atof(argv[8]);
	long buffers = atol(argv[9]);
	GError *e = NULL;

	GInetAddress *cam = g_inet_address_new_from_string(cam_ip);
	GInetAddress *host = g_inet_address_new_from_string(host_ip);
	if (!cam || !host) {
		fprintf(stderr, "aravis_rx: bad address\n");
		return 2;
	}
	ArvDevice *dev = NULL;
	/* The camera may still be starting. */
	for (int i = 0; i < 20 && !dev; i++) {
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
	const char *what = zqt_arv_set_mono8(dev, width, height, fps, &e);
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
	/* The fake camera ignores resend requests. */
	g_object_set(stream, "packet-resend", ARV_GV_STREAM_PACKET_RESEND_NEVER, NULL);
	for (long i = 0; i < buffers; i++)
		arv_stream_push_buffer(stream, arv_buffer_new((size_t)payload, NULL));

	arv_device_execute_command(dev, "AcquisitionStart", &e);
	if (e)
		return failed("AcquisitionStart", e);
	printf("started\n");
	fflush(stdout);

	guint64 complete = 0, bad = 0;
	gint64 end = g_get_monotonic_time() + (gint64)(seconds * 1e6);
	while (g_get_monotonic_time() < end) {
		ArvBuffer *b = arv_stream_timeout_pop_buffer(stream, 100000);
		if (!b)
			continue;
		if (arv_buffer_get_status(b) == ARV_BUFFER_STATUS_SUCCESS)
			complete++;
		else
			bad++;
		arv_stream_push_buffer(stream, b);
	}
	arv_device_execute_command(dev, "AcquisitionStop", &e);
	g_clear_error(&e);
	guint64 completed = 0, failures = 0, underruns = 0;
	arv_stream_get_statistics(stream, &completed, &failures, &underruns);
	printf("frames complete %llu failed %llu underruns %llu\n",
	       (unsigned long long)complete, (unsigned long long)bad,
	       (unsigned long long)underruns);
	g_object_unref(stream);
	g_object_unref(dev);
	g_object_unref(cam);
	g_object_unref(host);
	return 0;
}
