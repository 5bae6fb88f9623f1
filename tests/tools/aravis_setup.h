/* The stream settings that the Aravis test and bench programs give a camera
 * through libaravis before its acquisition starts. */
#ifndef ZQT_ARAVIS_SETUP_H
#define ZQT_ARAVIS_SETUP_H

#include <arv.h>

/* Width, Height, PixelFormat Mono8 and AcquisitionFrameRate, in this
 * order; NULL, or the feature that failed with *e set. */
static inline const char *zqt_arv_set_mono8(ArvDevice *dev, long width, long height,
					    double fps, GError **e)
{
	arv_device_set_integer_feature_value(dev, "Width", width, e);
	if (*e)
		return "Width";
	arv_device_set_integer_feature_value(dev, "Height", height, e);
	if (*e)
		return "Height";
	arv_device_set_string_feature_value(dev, "PixelFormat", "Mono8", e);
	if (*e)
		return "PixelFormat";
	arv_device_set_float_feature_value(dev, "AcquisitionFrameRate", fps, e);
	if (*e)
		return "AcquisitionFrameRate";
	return NULL;
}

#endif
