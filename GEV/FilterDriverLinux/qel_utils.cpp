// SPDX-License-Identifier: GPL-2.0
/*
 * Buffers, queues and statistics: the locked FIFO of image buffers, each
 * slot's buffer pool with its clean and ready queues, and the frame-rate
 * window.  Reaches the platform only through the OS layer.
 */
#include "qel_os.h"
#include "qel_gev.h"
#include "qel_utils.h"
#include "qel_filter.h"

namespace
{

/* 2^32 ticks are added when the clock has been set back. */
constexpr uint64_t CLOCK_BACK_TICKS = 0x100000000ull;

/* Holds an OsSpin for the rest of the scope. */
class SpinGuard
{
      public:
	explicit SpinGuard(OsSpin &s) : spin_(s)
	{
		OsLockSpin(&spin_);
	}
	~SpinGuard()
	{
		OsUnlockSpin(&spin_);
	}
	SpinGuard(const SpinGuard &) = delete;
	SpinGuard &operator=(const SpinGuard &) = delete;

      private:
	OsSpin &spin_;
};

/* Takes the first element off d; the caller holds d->lock. */
ImageBuffer *unlink_front(ImageDeque &d)
{
	ImageBuffer *e = d.head;

	if (e) {
		d.element_count--;
		d.head = e->link;
		e->link = nullptr;
		if (!d.head)
			d.rear = nullptr;
	}
	return e;
}

ImageBuffer *locked_pop_front(ImageDeque &d)
{
	SpinGuard guard(d.lock);

	return unlink_front(d);
}

/* Forgets every element without touching their links. */
void locked_reset(ImageDeque &d)
{
	SpinGuard guard(d.lock);

	d.head = nullptr;
	d.rear = nullptr;
	d.element_count = 0;
}

TimeStats *slot_time_stats(uint8_t cam_nr)
{
	FilterParameter *f = filter_parameter[cam_nr];

	return f ? &f->time_stats : nullptr;
}

} // namespace

/* Image deque. */

void deque_init(ImageDeque *d)
{
	if (!d)
		return;
	OsInitSpin(&d->lock);
	OsInitSignal(&d->event);
	d->head = nullptr;
	d->rear = nullptr;
	d->element_count = 0;
}

void deque_push_back(ImageDeque *d, ImageBuffer *e)
{
	if (!d || !e)
		return;
	/* Not in any list yet, so no lock is needed for its own link. */
	e->link = nullptr;
	{
		SpinGuard guard(d->lock);

		if (d->rear)
			d->rear->link = e;
		else
			d->head = e;
		d->rear = e;
		d->element_count++;
	}
	/* Outside the lock: the wait queue has a lock of its own. */
	OsNotifySignal(&d->event);
}

ImageBuffer *deque_pop_front(ImageDeque *d)
{
	if (!d)
		return nullptr;
	return locked_pop_front(*d);
}

void deque_cancel(ImageDeque *d)
{
	if (!d)
		return;
	OsNotifySignal(&d->event);
}

uint32_t deque_size(ImageDeque *d)
{
	if (!d)
		return 0;
	SpinGuard guard(d->lock);

	return d->element_count;
}

uint64_t deque_flush(ImageDeque *d, uint16_t *indices, uint64_t capacity)
{
	uint64_t n = 0;

	if (!d)
		return 0;
	SpinGuard guard(d->lock);

	if (indices) {
		for (ImageBuffer *e = d->head; e; e = e->link) {
			if (n < capacity)
				indices[n] = e->pool_index;
			n++;
		}
	}
	d->head = nullptr;
	d->rear = nullptr;
	d->element_count = 0;
	return n;
}

void deque_close(ImageDeque *d)
{
	if (!d)
		return;
	/* Only at unload: nobody else can reach the list any more. */
	while (d->element_count != 0 && d->head) {
		SpinGuard guard(d->lock);

		unlink_front(*d);
	}
	d->head = nullptr;
	d->rear = nullptr;
	d->element_count = 0;
	OsCloseSpin(&d->lock);
	OsCloseSignal(&d->event);
}

/* Queues and buffer pool. */

void InitImageQueue(QueueParameter *q)
{
	if (!q)
		return;
	deque_init(&q->clean_queue);
	deque_init(&q->ready_queue);
}

void CloseImageQueue(QueueParameter *q)
{
	if (!q)
		return;
	deque_close(&q->clean_queue);
	deque_close(&q->ready_queue);
}

uint32_t InitImageBuffer(uint8_t cam_nr, uint32_t payload_size,
			 uint32_t packet_size, uint8_t fill)
{
	GrabParameter *g = grab_parameter[cam_nr];
	uint32_t remainder;
	uint32_t last_packet_size;
	uint16_t n;

	if (!g)
		return 1;
	/*
	 * Read the count once: a command may store a new buffer_count at any
	 * time, and the array, the loop and the later release must all agree.
	 */
	n = __atomic_load_n(&g->buffer_count, __ATOMIC_RELAXED);
	if (n == 0)
		return 0;

	g->buffers = static_cast<ImageBuffer *>(
		OsMalloc(static_cast<uint64_t>(n) * sizeof(ImageBuffer)));
	if (!g->buffers)
		return 1;
	OsMemSet(g->buffers, 0, static_cast<uint32_t>(n * sizeof(ImageBuffer)));
	g->pool_buffer_count = n;

	remainder = packet_size ? payload_size % packet_size : payload_size;
	last_packet_size = remainder ? remainder : packet_size;

	for (uint16_t i = 0; i < n; i++) {
		ImageBuffer &b = g->buffers[i];

		b.pool_index = i;
		b.packet_size = packet_size;
		b.last_packet_size = last_packet_size;
		if (g->payload_area)
			b.payload = g->payload_area + i * g->payload_stride;
		else
			b.payload = static_cast<uint8_t *>(
				OsMalloc(g->payload_size));
		if (!b.payload)
			return 1;
		b.packet_map =
			static_cast<uint8_t *>(OsMalloc(g->packets_per_block));
		if (!b.packet_map)
			return 1;
		b.pixel_format = g->pixel_format;
		b.size_x = g->width;
		b.size_y = g->height;
	}

	if (fill) {
		QueueParameter *q = queue_parameter[cam_nr];

		for (uint16_t i = 0; q && i < n; i++)
			deque_push_back(&q->clean_queue, &g->buffers[i]);
	}
	return 0;
}

void CloseImageBuffer(uint8_t cam_nr)
{
	GrabParameter *g = grab_parameter[cam_nr];
	QueueParameter *q;

	if (!g || !g->buffers)
		return;
	/* The pool's own count, not buffer_count, which may have changed. */
	for (uint16_t i = 0; i < g->pool_buffer_count; i++) {
		ImageBuffer &b = g->buffers[i];

		if (!g->payload_area)
			OsFree(b.payload);
		OsFree(b.packet_map);
		b.payload = nullptr;
		b.packet_map = nullptr;
	}
	OsFree(g->buffers);
	g->buffers = nullptr;
	g->pool_buffer_count = 0;

	q = queue_parameter[cam_nr];
	if (!q)
		return;
	locked_reset(q->clean_queue);
	locked_reset(q->ready_queue);
}

ImageBuffer *get_clean_buffer(GrabParameter *g)
{
	if (!g || !g->queue)
		return nullptr;
	return locked_pop_front(g->queue->clean_queue);
}

/* Frame-rate window. */

void InitTimeStats(uint8_t cam_nr)
{
	TimeStats *t = slot_time_stats(cam_nr);

	if (!t)
		return;
	OsInitSpin(&t->lock);
}

void ResetTimeStats(uint8_t cam_nr, uint64_t tick, uint32_t frequency)
{
	TimeStats *t = slot_time_stats(cam_nr);

	if (!t)
		return;
	/*
	 * The next block opens the window, so the tick is not needed.  No
	 * set_fps can run now, but a statistics query can: it must not see
	 * a half-reset window.
	 */
	SpinGuard guard(t->lock);

	t->window_start_tick = 0;
	t->tick_frequency = frequency;
	t->frames_in_window = 0;
	t->elapsed_ticks = 0;
	t->last_window_frames = 0;
	t->last_window_ticks = 0;
}

void CloseTimeStats(uint8_t cam_nr)
{
	TimeStats *t = slot_time_stats(cam_nr);

	if (!t)
		return;
	OsCloseSpin(&t->lock);
}

void GetTimeStats(uint8_t cam_nr, uint32_t *frames, uint64_t *milliseconds)
{
	TimeStats *t = slot_time_stats(cam_nr);
	uint64_t divisor;
	uint32_t f;
	uint64_t ms;

	if (!t)
		return;
	{
		SpinGuard guard(t->lock);

		divisor = t->tick_frequency ? t->tick_frequency : 1;
		if (t->last_window_frames != 0 && t->last_window_ticks != 0) {
			f = t->last_window_frames;
			ms = t->last_window_ticks * 1000 / divisor;
		} else {
			/* No window closed yet: the open one, to its latest
			 * block. */
			f = t->frames_in_window;
			ms = t->elapsed_ticks * 1000 / divisor;
		}
	}
	if (frames)
		*frames = f;
	if (milliseconds)
		*milliseconds = ms;
}

void set_fps(GrabParameter *g)
{
	TimeStats *t;
	uint32_t frames;
	uint64_t elapsed;

	if (!g || !g->time_stats)
		return;
	t = g->time_stats;
	/* Only this slot's packet path writes the two stamps. */
	if (t->window_start_tick == 0) {
		t->window_start_tick = OsGetTickCount();
		return;
	}
	t->now_tick = OsGetTickCount();

	SpinGuard guard(t->lock);

	frames = t->frames_in_window + 1;
	t->frames_in_window = frames;
	if (t->now_tick >= t->window_start_tick)
		elapsed = t->now_tick - t->window_start_tick;
	else
		elapsed = t->now_tick + CLOCK_BACK_TICKS - t->window_start_tick;
	t->elapsed_ticks = elapsed;
	if (elapsed >= static_cast<uint64_t>(t->tick_frequency)) {
		/* This block ends the window and opens the next one. */
		t->window_start_tick = t->now_tick;
		t->frames_in_window = 0;
		t->last_window_frames = frames;
		t->last_window_ticks = elapsed;
	}
}
