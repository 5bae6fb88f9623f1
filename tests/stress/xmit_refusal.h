// A hook ahead of the module's that runs a callback for the next packet
// only (one-shot), before the module sees that packet.  Register it before
// the module is loaded, so that it comes first among equal priorities.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*xr_callback)(void);

int xr_register(void);
void xr_unregister(void);
void xr_arm(xr_callback cb);

#ifdef __cplusplus
}
#endif
