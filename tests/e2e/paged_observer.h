// SPDX-License-Identifier: GPL-2.0
/* The observer hook of the paged-packet tests (paged_observer.c). */
#ifndef E2E_PAGED_OBSERVER_H
#define E2E_PAGED_OBSERVER_H

#ifdef __cplusplus
extern "C" {
#endif

#define E2E_SEEN_MAX 256

/* One packet as the hook after the module's saw it. */
struct e2e_seen {
	unsigned int len;
	unsigned int data_len; /* bytes outside the linear area */
	unsigned int nr_frags;
};

/* In the initial namespace, right after the module's hook; 0 or -errno. */
int e2e_observer_register(void);
void e2e_observer_unregister(void);
/* The packets seen since the last call, oldest first. */
unsigned int e2e_observer_take(struct e2e_seen *out, unsigned int max);

#ifdef __cplusplus
}
#endif

#endif
