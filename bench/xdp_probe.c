/*
 * The receive mechanism of a user-space receiver alone, for
 * bench/xdp_probe.sh: an AF_PACKET TPACKET_V3 ring (what zqgev grab
 * --iface uses) or an AF_XDP socket in copy mode, each handing every
 * stream packet to the same per-packet work: its GVSP header read and,
 * with "copy", its payload copied into a pool of 32 blocks of 1 MiB (the
 * one copy the module makes).  So the difference in CPU between the two
 * runs is the mechanism's.
 *
 *   xdp_probe ring|xdp IFACE SECONDS copy|touch [BPF_OBJECT]
 *
 * Prints "started" once receiving, then "packets N bytes B" at the end.
 */
#include <arpa/inet.h>
#include <errno.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <xdp/libxdp.h>
#include <xdp/xsk.h>

/* Receives frames from one network interface for a set number of seconds by one of two kernel
   mechanisms and counts what arrives. main maps the destination pool and picks the receive loop;
   both loops end in packet(), so the work per frame is the same on either path. The totals and the
   pool position are plain file-level statics, since one thread does all the work. Each loop
   borrows frame memory from the kernel and must hand it back after packet() returns, or reception
   runs dry. */
#define POOL_BLOCKS 32
#define BLOCK_BYTES (1u << 20)
#define GVSP_OFFSET (14 + 20 + 8) /* Ethernet, IPv4 without options, UDP */

static uint8_t *pool;
static size_t pool_off;
static int do_copy;
/* sum only keeps the header read from being optimised away; main prints its lowest bit. */
static uint64_t packets, bytes, sum;

static double now(void)
{
	struct timespec t;

	clock_gettime(CLOCK_MONOTONIC, &t);
	return t.tv_sec + t.tv_nsec / 1e9;
}

/* len counts from the Ethernet header. The headers take 42 + 8 = 50 bytes, so frames of 50 bytes
   or fewer are not counted, and one of 51 copies a single byte. */
static void packet(const uint8_t *frame, uint32_t len)
{
	if (len <= GVSP_OFFSET + 8)
		return;
	packets++;
	bytes += len;
	sum += frame[GVSP_OFFSET + 4]; /* the GVSP format byte */
	if (do_copy) {
		uint32_t n = len - GVSP_OFFSET - 8;

		/* Payloads are packed end to end and never split. With 1400-byte payloads, 23967 fit in
		   the 32 MiB (33553800 bytes); the next would pass the end, so it goes to offset 0 over
		   the oldest data. */
		if (pool_off + n > (size_t)POOL_BLOCKS * BLOCK_BYTES)
			pool_off = 0;
		memcpy(pool + pool_off, frame + GVSP_OFFSET + 8, n);
		pool_off += n;
	}
}

static int run_ring(const char *ifname, double seconds)
{
	const unsigned block = 1u << 22, nblocks = 32, frame = 2048;
	struct tpacket_req3 req = {0};
	struct sockaddr_ll ll = {0};
	int v = TPACKET_V3, fd;
	uint8_t *ring;
	unsigned cur = 0;
	double end;

	fd = socket(AF_PACKET, SOCK_RAW, htons(ETH_P_ALL));
	/* The version has to be set before the ring is requested, because it decides how the kernel
	   reads req. */
	if (fd < 0 || setsockopt(fd, SOL_PACKET, PACKET_VERSION, &v, sizeof(v)) < 0) {
		perror("packet socket");
		return 1;
	}
	req.tp_block_size = block;
	req.tp_block_nr = nblocks;
	req.tp_frame_size = frame;
	/* The kernel rejects a count that disagrees with the block layout: 4 MiB / 2048 = 2048 frames
	   per block, times 32 blocks = 65536. */
	req.tp_frame_nr = block / frame * nblocks;
	/* After 2 ms a partly filled block is handed over too, so slow traffic does not wait for 4 MiB
	   to gather. */
	req.tp_retire_blk_tov = 2;
	if (setsockopt(fd, SOL_PACKET, PACKET_RX_RING, &req, sizeof(req)) < 0) {
		perror("PACKET_RX_RING");
		return 1;
	}
	ring = mmap(NULL, (size_t)block * nblocks, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	if (ring == MAP_FAILED) {
		perror("mmap ring");
		return 1;
	}
	ll.sll_family = AF_PACKET;
	ll.sll_protocol = htons(ETH_P_ALL);
	ll.sll_ifindex = (int)if_nametoindex(ifname);
	if (bind(fd, (struct sockaddr *)&ll, sizeof(ll)) < 0) {
		perror("bind");
		return 1;
	}
	printf("started\n");
	fflush(stdout);
	end = now() + seconds;
	while (now() < end) {
		struct tpacket_block_desc *bd = (void *)(ring + (size_t)cur * block);
		struct tpacket3_hdr *h;
		uint32_t i;

		/* The acquire load keeps the reads of the block's contents after the check that the kernel
		   has given it up. */
		if (!(__atomic_load_n(&bd->hdr.bh1.block_status, __ATOMIC_ACQUIRE) & TP_STATUS_USER)) {
			struct pollfd p = {fd, POLLIN | POLLERR, 0};

			/* The 20 ms limit lets the loop see its deadline on a silent interface. */
			poll(&p, 1, 20);
			continue;
		}
		h = (void *)((uint8_t *)bd + bd->hdr.bh1.offset_to_first_pkt);
		for (i = 0; i < bd->hdr.bh1.num_pkts; i++) {
			packet((uint8_t *)h + h->tp_mac, h->tp_snaplen);
			h = (void *)((uint8_t *)h + h->tp_next_offset);
		}
		/* Nothing in the block may be read after this store, as the kernel may refill it at once. */
		__atomic_store_n(&bd->hdr.bh1.block_status, TP_STATUS_KERNEL, __ATOMIC_RELEASE);
		cur = (cur + 1) % nblocks;
	}
	return 0;
}

static int run_xdp(const char *ifname, double seconds, const char *object)
{
	const uint32_t nframes = 8192, fsize = XSK_UMEM__DEFAULT_FRAME_SIZE;
	struct xsk_umem_config ucfg = {
		.fill_size = 4096, .comp_size = 2048, .frame_size = fsize,
		.frame_headroom = 0, .flags = 0,
	};
	/* The program from the object file is attached below, so libxdp must not load its default one. */
	struct xsk_socket_config scfg = {
		.rx_size = 4096, .tx_size = 2048,
		.libxdp_flags = XSK_LIBXDP_FLAGS__INHIBIT_PROG_LOAD,
		.bind_flags = XDP_COPY,
	};
	struct xsk_ring_prod fq;
	struct xsk_ring_cons cq, rx;
	struct xsk_ring_prod tx;
	struct xsk_umem *umem;
	struct xsk_socket *xsk;
	struct xdp_program *prog;
	enum xdp_attach_mode mode = XDP_MODE_NATIVE;
	int ifindex = (int)if_nametoindex(ifname), map_fd, fd, err, rc = 0;
	uint32_t idx = 0, i, key = 0;
	uint8_t *area;
	double end;

	prog = xdp_program__open_file(object, "xdp", NULL);
	err = libxdp_get_error(prog);
	if (err) {
		fprintf(stderr, "cannot open %s: %s\n", object, strerror(-err));
		return 1;
	}
	err = xdp_program__attach(prog, ifindex, mode, 0);
	if (err) {
		/* mode keeps the value last tried, because the detach at the end must name the same one. */
		mode = XDP_MODE_SKB;
		err = xdp_program__attach(prog, ifindex, mode, 0);
	}
	if (err) {
		fprintf(stderr, "cannot attach the XDP program: %s\n", strerror(-err));
		return 1;
	}
	fprintf(stderr, "xdp mode %s\n", mode == XDP_MODE_NATIVE ? "native" : "generic (skb)");
	map_fd = bpf_object__find_map_fd_by_name(xdp_program__bpf_obj(prog), "xsks_map");
	area = mmap(NULL, (size_t)nframes * fsize, PROT_READ | PROT_WRITE,
		    MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
	if (map_fd < 0 || area == MAP_FAILED) {
		fprintf(stderr, "no map or no UMEM\n");
		rc = 1;
		goto detach;
	}
	err = xsk_umem__create(&umem, area, (uint64_t)nframes * fsize, &fq, &cq, &ucfg);
	if (!err)
		err = xsk_socket__create(&xsk, ifname, 0, umem, &rx, &tx, &scfg);
	if (err) {
		fprintf(stderr, "cannot create the AF_XDP socket: %s\n", strerror(-err));
		rc = 1;
		goto detach;
	}
	fd = xsk_socket__fd(xsk);
	/* Key 0 matches the queue number the socket was created on. */
	if (bpf_map_update_elem(map_fd, &key, &fd, 0)) {
		perror("xsks_map");
		rc = 1;
		goto detach;
	}
	if (xsk_ring_prod__reserve(&fq, ucfg.fill_size, &idx) != ucfg.fill_size) {
		fprintf(stderr, "cannot fill\n");
		rc = 1;
		goto detach;
	}
	/* The kernel can only receive into frames it has been given, so the fill ring is stocked
	   first; entry 3 is offset 12288. */
	for (i = 0; i < ucfg.fill_size; i++)
		*xsk_ring_prod__fill_addr(&fq, idx + i) = (uint64_t)i * fsize;
	xsk_ring_prod__submit(&fq, ucfg.fill_size);

	printf("started\n");
	fflush(stdout);
	end = now() + seconds;
	while (now() < end) {
		uint32_t n = xsk_ring_cons__peek(&rx, 64, &idx), fidx;

		if (!n) {
			struct pollfd p = {fd, POLLIN, 0};

			poll(&p, 1, 20);
			continue;
		}
		for (i = 0; i < n; i++) {
			const struct xdp_desc *d = xsk_ring_cons__rx_desc(&rx, idx + i);

			packet(xsk_umem__get_data(area, d->addr), d->len);
		}
		/* The reservation yields all n slots or none, so this spins until the whole batch fits. */
		while (xsk_ring_prod__reserve(&fq, n, &fidx) != n)
			;
		/* A descriptor's address points at the packet data, past the frame's start. Clearing the
		   low 12 bits gives the frame back: 12544 becomes 12288. The receive slots are released
		   only afterwards, since this loop still reads them. */
		for (i = 0; i < n; i++) {
			const struct xdp_desc *d = xsk_ring_cons__rx_desc(&rx, idx + i);

			*xsk_ring_prod__fill_addr(&fq, fidx + i) = d->addr & ~(uint64_t)(fsize - 1);
		}
		xsk_ring_prod__submit(&fq, n);
		xsk_ring_cons__release(&rx, n);
	}
	xsk_socket__delete(xsk);
	xsk_umem__delete(umem);
detach:
	/* Early failures land here as well, because an attached program would otherwise stay on the
	   interface after exit. */
	xdp_program__detach(prog, ifindex, mode, 0);
	xdp_program__close(prog);
	return rc;
}

int main(int argc, char **argv)
{
	int rc;

	if (argc < 5) {
		fprintf(stderr, "usage: xdp_probe ring|xdp IFACE SECONDS copy|touch [BPF_OBJECT]\n");
		return 2;
	}
	do_copy = strcmp(argv[4], "copy") == 0;
	/* Populating the pages up front keeps page faults out of the measured run. */
	pool = mmap(NULL, (size_t)POOL_BLOCKS * BLOCK_BYTES, PROT_READ | PROT_WRITE,
		    MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
	if (pool == MAP_FAILED)
		return 1;
	if (strcmp(argv[1], "xdp") == 0)
		rc = argc > 5 ? run_xdp(argv[2], atof(argv[3]), argv[5]) : 2;
	else
		rc = run_ring(argv[2], atof(argv[3]));
	printf("packets %llu bytes %llu (%llu)\n", (unsigned long long)packets,
	       (unsigned long long)bytes, (unsigned long long)(sum & 1));
	return rc;
}
