"""The zqgev module in a real interpreter, on the in-process simulator."""
import errno
import gc
import os
import signal
import subprocess
import threading
import time
import tracemalloc

import numpy as np
import pytest

import zqgev


def small(**kw):
    """A quick simulated grab: small frames at a high rate."""
    s = dict(simulate=True, width=64, height=48, fps=200, buffers=64)
    s.update(kw)
    return zqgev.Grab(**s)


def check_ids(ids, st):
    """Block ids rise; those skipped are blocks the module counted lost (a
    busy machine may not read in time)."""
    assert ids == sorted(set(ids)) and ids[0] == 1, ids
    assert ids[-1] - len(ids) <= st["lost_blocks"], (ids, st)


@pytest.mark.parametrize("fmt,shape,dtype", [
    ("Mono8", (48, 64), np.uint8),
    ("Mono16", (48, 64), np.uint16),
    ("RGB8", (48, 64, 3), np.uint8),
])
def test_frames_equal_camsim_pattern(fmt, shape, dtype):
    with small(pixel_format=fmt) as g:
        ids = []
        for f in g.frames(20):
            assert f.complete and f.status == "ok"
            assert f.array.shape == shape and f.array.dtype == dtype
            assert f.size == f.array.nbytes
            np.testing.assert_array_equal(f.array, zqgev.camsim_frame(f.block_id, 64, 48, fmt))
            ids.append(f.block_id)
        st = g.statistics()
        assert set(st) == {"frames", "complete", "incomplete", "invalid", "errors", "timeouts",
                           "block_count", "lost_blocks", "lost_packets", "device_dropped_blocks",
                           "frame_count", "frame_time_ms", "frame_rate"}
        check_ids(ids, st)
        assert st["frames"] == st["complete"] == 20
        assert st["block_count"] >= 20


def test_pattern_with_loss_and_resend():
    with small(width=320, height=240, loss=0.02, resend=True) as g:
        for f in g.frames(20):
            assert f.complete, f
            np.testing.assert_array_equal(f.array, zqgev.camsim_frame(f.block_id, 320, 240))
        assert g.statistics()["incomplete"] == 0


def test_camera_timestamps_and_padding():
    # Line padding is dropped by the module's read; the array holds the image.
    with small(padding_x=3, padding_y=5) as g:
        f1, f2 = g.read(), g.read()
        assert f2.block_id > f1.block_id and f2.timestamp > f1.timestamp
        # The simulator's ticks, as the docstring says.
        assert f2.timestamp - f1.timestamp == (f2.block_id - f1.block_id) * 1000003
        np.testing.assert_array_equal(f2.array, zqgev.camsim_frame(f2.block_id, 64, 48))


def test_incomplete_frames_reported():
    with small(width=320, height=240, loss=0.05, resend=False, seed=4) as g:
        frames = list(g.frames(20))
        bad = [f for f in frames if not f.complete]
        assert bad, "5 % loss without resend and every frame complete"
        for f in bad:
            assert f.status == "incomplete" and f.missing_packets > 0
        for f in frames:
            if f.complete:
                np.testing.assert_array_equal(f.array, zqgev.camsim_frame(f.block_id, 320, 240))
        st = g.statistics()
        assert st["incomplete"] == len(bad)
        assert st["complete"] == len(frames) - len(bad)
        assert st["lost_packets"] >= sum(f.missing_packets for f in bad)


@pytest.mark.parametrize("kw,code,text", [
    ({}, errno.EINVAL, "give exactly one of device, iface and simulate"),
    ({"simulate": True, "device": "/dev/null"}, errno.EINVAL, "give exactly one"),
    ({"simulate": True, "slot": 50}, errno.EINVAL, "slot 50 does not exist"),
    ({"simulate": True, "pixel_format": "Foo"}, errno.EINVAL, 'unknown pixel format "Foo"'),
    ({"simulate": True, "loss": 2.0}, errno.EINVAL, "loss must be a probability"),
    ({"simulate": True, "buffers": 1025}, errno.EINVAL, "buffer count 1025 is absurd"),
    ({"simulate": True, "pool_ms": 0}, errno.EINVAL, "pool time"),
    ({"simulate": True, "pool_fps": -1}, errno.EINVAL, "pool fps"),
    ({"simulate": True, "pool_limit": 0}, errno.EINVAL, "pool limit 0 MiB"),
    ({"simulate": True, "resend_threshold": 300}, errno.EINVAL, "above 255"),
    ({"simulate": True, "resend_retries": 256}, errno.EINVAL, "resend retries 256 is above 255"),
    ({"simulate": True, "camera_ip": "10.0.0.2"}, errno.EINVAL, "simulate takes no camera"),
    ({"simulate": True, "camera": "10.0.0.2"}, errno.EINVAL, "simulate takes no camera"),
    ({"simulate": True, "packet_size": 0}, errno.EINVAL, "packet size 0"),
    ({"simulate": True, "packet_size": 9000}, errno.EINVAL, "packet size 9000 must be 1 to"),
    ({"device": "/dev/null", "camera_ip": "10.0.0.2", "host_ip": "10.0.0.1"},
     errno.EINVAL, "give the image's width and height"),
    ({"device": "/dev/null", "camera_ip": "1.2.3.999", "host_ip": "10.0.0.1",
      "width": 64, "height": 48}, errno.EINVAL, '"1.2.3.999" is not an IPv4 address'),
    ({"device": "/dev/null", "camera_ip": "10.0.0.2", "host_ip": "10.0.0.1",
      "width": 64, "height": 48}, errno.ENOTTY, "not a zqgevmodule device"),
    ({"device": "/nonexistent/zqgev0", "camera_ip": "10.0.0.2", "host_ip": "10.0.0.1",
      "width": 64, "height": 48}, errno.ENOENT, "cannot open /nonexistent/zqgev0"),
    ({"iface": "nosuchif0", "camera_ip": "10.0.0.2", "width": 64, "height": 48},
     errno.ENODEV, 'no network interface "nosuchif0"'),
])
def test_bad_settings_raise(kw, code, text):
    with pytest.raises(zqgev.Error) as e:
        zqgev.Grab(**kw)
    assert e.value.errno == code
    assert text in e.value.strerror


# The zqgev CLI of the same build (ctest passes it).
ZQGEV = os.environ.get("ZQGEV")


@pytest.mark.skipif(not ZQGEV, reason="ZQGEV (the zqgev CLI) not given")
@pytest.mark.parametrize("kw,args", [
    ({}, []),
    ({"width": 64, "height": 48, "fps": 2000}, ["--width", "64", "--height", "48", "--fps", "2000"]),
    ({"width": 1920, "height": 1080, "pixel_format": "Mono16", "fps": 400},
     ["--width", "1920", "--height", "1080", "--pixel-format", "Mono16", "--fps", "400"]),
])
def test_defaults_are_the_clis(kw, args):
    """Pool and resend threshold as zqgev demo chooses them for the same stream."""
    out = subprocess.run([ZQGEV, "demo", "--frames", "1", "--no-save", "--no-progress", *args],
                         capture_output=True, text=True, timeout=60).stdout
    with zqgev.Grab(simulate=True, **kw) as g:
        assert f"zqgev demo: pool {g.pool}\n" in out, (g.pool, out)
        assert f", resend threshold {g.resend_threshold}," in out, (g.resend_threshold, out)
        assert g.resend_threshold == 4 and g.buffers >= 16


@pytest.mark.parametrize("kw,buffers,pool", [
    ({"buffers": 5}, 5, "5 buffers (given)"),
    ({"pool_ms": 1000}, 30, "30 buffers (8.8 MiB): 1000 ms of frames at 30 fps, limit 256 MiB"),
    ({"pool_fps": 1000}, 50, "50 buffers (14.6 MiB): 50 ms of frames at 1000 fps, limit 256 MiB"),
    ({"width": 1920, "height": 1080, "fps": 1000, "pool_limit": 64}, 32,
     "32 buffers (63.3 MiB): 50 ms of frames at 1000 fps, limit 64 MiB (reached)"),
])
def test_pool_settings_override(kw, buffers, pool):
    with zqgev.Grab(simulate=True, **kw) as g:
        assert (g.buffers, g.pool) == (buffers, pool)
        assert g.read().complete


def test_resend_threshold_override():
    with small(resend_threshold=0) as g:
        assert g.resend_threshold == 0
        assert g.read() is not None


@pytest.mark.parametrize("kw", [{"simulate": True, "width": "wide"},
                                {"simulate": True, "no_such_setting": 1},
                                {"simulate": True, "slot": -1}])
def test_settings_of_the_wrong_type_raise(kw):
    with pytest.raises(TypeError):
        zqgev.Grab(**kw)


def test_timeout_raises():
    with small(fps=1, timeout_ms=100) as g:
        g.read()  # the first block comes at once
        with pytest.raises(zqgev.Timeout) as e:
            g.read()
        assert isinstance(e.value, TimeoutError) and e.value.errno == errno.ETIMEDOUT
        assert g.statistics()["timeouts"] == 1


def counts():
    return (len(os.listdir("/proc/self/fd")), len(os.listdir("/proc/self/task")))


def test_many_grabs_leak_nothing():
    def one():
        with small() as g:
            for f in g.frames(3):
                assert f.complete
            g.statistics()
        g = small()  # closed by the garbage collector, not by with
        g.read()
        del g

    one()  # the first grab loads the module and makes what lives on
    gc.collect()
    before = counts()
    tracemalloc.start()
    start = tracemalloc.take_snapshot()
    for _ in range(30):
        one()
    gc.collect()
    end = tracemalloc.take_snapshot()
    tracemalloc.stop()
    grown = sum(s.size_diff for s in end.compare_to(start, "filename"))
    assert grown < 32 * 1024, f"{grown} bytes more after 30 grabs"
    assert counts() == before, "file descriptors or threads left behind"


def test_two_grabs_on_two_slots_from_two_threads():
    results = {}

    def run(slot, fmt):
        try:
            with small(slot=slot, pixel_format=fmt, seed=slot) as g:
                ids = []
                for f in g.frames(30):
                    assert f.complete
                    np.testing.assert_array_equal(
                        f.array, zqgev.camsim_frame(f.block_id, 64, 48, fmt))
                    ids.append(f.block_id)
                results[slot] = (ids, g.statistics())
        except BaseException as e:  # reported below
            results[slot] = e

    threads = [threading.Thread(target=run, args=(3, "Mono8")),
               threading.Thread(target=run, args=(11, "RGB8"))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for slot in (3, 11):
        r = results[slot]
        assert not isinstance(r, BaseException), f"slot {slot}: {r!r}"
        ids, st = r
        check_ids(ids, st)
        assert st["complete"] == 30


def test_gil_released_while_waiting():
    # Two frames a second: a read waits about half a second in the module.
    # Another Python thread notes the time as it runs; with the GIL held it
    # could run only at the edges of the wait, never in its middle.
    seen = []
    stop = False

    def run():
        n = 0
        while not stop:
            n += 1
            if n % 1000 == 0:
                seen.append(time.monotonic())

    with zqgev.Grab(simulate=True, width=64, height=48, fps=2, timeout_ms=5000) as g:
        g.read()
        t = threading.Thread(target=run)
        t.start()
        time.sleep(0.05)
        t0 = time.monotonic()
        f = g.read()
        t1 = time.monotonic()
        stop = True
        t.join()
    assert f.complete
    assert t1 - t0 > 0.3, "the read did not wait"
    middle = [x for x in seen if t0 + 0.1 < x < t1 - 0.1]
    assert middle, "no other thread ran while a read waited"


def test_close_from_another_thread_ends_a_waiting_read():
    g = zqgev.Grab(simulate=True, width=64, height=48, fps=0.2, timeout_ms=30000)
    got = []
    g.read()
    t = threading.Thread(target=lambda: got.append(list(g.frames())))
    t.start()
    time.sleep(0.3)
    g.close()
    t.join(5)
    assert not t.is_alive(), "the read did not end on close"
    assert got == [[]]
    assert g.closed
    with pytest.raises(zqgev.Error):
        g.read()


def test_interrupt_ends_a_waiting_read():
    with zqgev.Grab(simulate=True, width=64, height=48, fps=0.2, timeout_ms=30000) as g:
        g.read()
        threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGINT)).start()
        t0 = time.monotonic()
        with pytest.raises(KeyboardInterrupt):
            g.read()
        assert time.monotonic() - t0 < 5


def test_close_on_another_thread_while_reads_and_attributes_go_on():
    # One thread reads (nearly every read times out at once: a block in 2 s)
    # and looks at the grab's attributes; another closes the grab under it.
    # Every call either answers or raises zqgev.Error: none reaches the
    # closed source.
    for i in range(400):
        g = zqgev.Grab(simulate=True, width=64, height=48, fps=0.5, timeout_ms=1)
        running = threading.Event()
        failures = []

        def use():
            running.set()
            while True:
                try:
                    assert (g.width, g.height, g.pixel_format, g.slot) == (64, 48, "Mono8", 0)
                    repr(g)
                    if g.read() is None:
                        return
                except zqgev.Timeout:
                    pass
                except zqgev.Error as e:
                    if e.errno != errno.EPIPE:
                        failures.append(e)
                    return
                except BaseException as e:  # reported below
                    failures.append(e)
                    return

        t = threading.Thread(target=use)
        t.start()
        running.wait()
        time.sleep(0.001 * (i % 5))
        g.close()
        t.join(10)
        assert not t.is_alive(), "the reader did not end on close"
        assert not failures, failures
        assert g.closed and "closed" in repr(g)


def test_lent_arrays_are_read_only_and_outlive_later_reads():
    with small(buffers=8) as g:
        held = [g.read() for _ in range(3)]
        for f in held:
            assert f.lent and not f.array.flags.writeable
            with pytest.raises(ValueError):
                f.array[0, 0] = 1
        assert g.lent == 3
        for f in g.frames(40):  # released one by one as the loop goes on
            np.testing.assert_array_equal(f.array, zqgev.camsim_frame(f.block_id, 64, 48))
        for f in held:
            np.testing.assert_array_equal(f.array, zqgev.camsim_frame(f.block_id, 64, 48))
        c = held[0].array.copy()
        assert c.flags.writeable and c.base is None
        c[0, 0] ^= 0xFF
        assert c[0, 0] != held[0].array[0, 0]
        del held, f
        gc.collect()
        assert g.lent == 0


def test_released_arrays_give_their_blocks_back():
    """Many more frames than buffers, each dropped: every one lent."""
    with small(buffers=4) as g:
        for f in g.frames(200):
            assert f.lent, f
        assert g.statistics()["complete"] == 200


def test_arrays_held_beyond_half_the_pool_are_copies():
    with small(buffers=8) as g:
        held = [g.read() for _ in range(10)]
        assert [f.lent for f in held] == [True] * 4 + [False] * 6
        assert all(f.array.flags.writeable for f in held[4:])
        for f in held:
            np.testing.assert_array_equal(f.array, zqgev.camsim_frame(f.block_id, 64, 48))
        held = held[1:]
        gc.collect()
        assert g.read().lent


def test_copy_true_gives_arrays_of_their_own():
    with small(copy=True) as g:
        assert g.copy
        for f in g.frames(10):
            assert not f.lent and f.array.flags.writeable
            np.testing.assert_array_equal(f.array, zqgev.camsim_frame(f.block_id, 64, 48))


def test_close_with_lent_arrays_alive():
    g = small(slot=11)
    held = [g.read() for _ in range(3)]
    views = [f.array[::2] for f in held]
    ids = [f.block_id for f in held]
    g.close()
    for f, v in zip(held, views):
        np.testing.assert_array_equal(f.array, zqgev.camsim_frame(f.block_id, 64, 48))
        np.testing.assert_array_equal(v, zqgev.camsim_frame(f.block_id, 64, 48)[::2])
    del held, f
    gc.collect()
    # The views alone keep their blocks; a new grab on the slot starts.
    with small(slot=11) as g2:
        assert g2.read().lent
    for i, v in zip(ids, views):
        np.testing.assert_array_equal(v, zqgev.camsim_frame(i, 64, 48)[::2])
    del views
    gc.collect()
