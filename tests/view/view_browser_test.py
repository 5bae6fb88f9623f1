#!/usr/bin/python3
"""The live view as a user sees it: zqgev serving, headless Chromium on its
page.  Checks that the page shows the camera's picture (the JPEG it shows,
decoded and compared with camsim's pattern for its block), that the plots
move, that a camera killed mid-stream shows as lost while the others go
on, that a recording started and stopped from the page reads back with
zqgev export and holds camsim's pattern, and that Ctrl-C ends the grab and
the server; saves screenshots.  Exit 77 when Chromium, chromedriver or
selenium is missing.

  view_browser_test.py --zqgev BIN --check view_frame_check --out DIR
      [--kill-pid PID [--kill-camera I]] [--width W --height H --pixel-format F]
      [--geometry WxH ...] [--record DIR --record-check recording_check] -- ARGS...

--geometry, once a camera in the page's order, tells each camera's size
(its pattern is camsim's for that size); without it one camera of
--width x --height.
"""
import argparse
import base64
import json
import os
import queue
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request


def skip(why):
    print("skipped: " + why)
    sys.exit(77)


def fail(why):
    print("FAILED: " + why)
    sys.exit(1)


def wait_for(what, test, timeout):
    end = time.monotonic() + timeout
    while True:
        v = test()
        if v:
            return v
        if time.monotonic() > end:
            fail("waited %.0f s for %s" % (timeout, what))
        time.sleep(0.1)


def browser(chromium, chromedriver, profile):
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    o = webdriver.ChromeOptions()
    o.binary_location = chromium
    for a in ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
              "--disable-background-networking", "--disable-component-update",
              "--disable-sync", "--user-data-dir=" + profile, "--window-size=1100,1100"]:
        o.add_argument(a)
    if os.geteuid() == 0:
        o.add_argument("--no-sandbox")
    return webdriver.Chrome(service=Service(executable_path=chromedriver), options=o)


def delivered(url, n):
    with urllib.request.urlopen(url + "api/stats") as r:
        return json.load(r)["cameras"][n]["counts"]["delivered"]


def record_status(url):
    with urllib.request.urlopen(url + "api/record") as r:
        return json.load(r)


def record_from_page(a, d, js, url, cameras, geometry):
    """Start a recording with the page's button, let it take frames, stop it
    with the other; the page shows what was recorded, zqgev export lists
    every frame, and the bytes are camsim's."""
    from selenium.webdriver.common.by import By

    wait_for("the start button", lambda: js(
        "return !document.getElementById('record-start').disabled;"), 10)
    d.find_element(By.ID, "record-start").click()
    st = wait_for("the recording to take frames", lambda: (
        lambda r: r if r["recording"] and r["frames"] >= 20 * cameras else None)(
        record_status(url)), 30)
    wait_for("the page to show the recording", lambda: js(
        "return document.getElementById('record-state').dataset.recording;") == "yes", 10)
    d.find_element(By.ID, "record-stop").click()
    text = wait_for("the page to show the recording stopped", lambda: js(
        "const s = document.getElementById('record-state');"
        "return s.dataset.recording === 'no' && s.textContent.startsWith('recorded')"
        " ? s.textContent : null;"), 10)
    st = record_status(url)
    where = st["where"]
    if os.path.dirname(where) != os.path.abspath(a.record).rstrip("/") and \
            os.path.dirname(where) != a.record.rstrip("/"):
        fail("recorded to %s, not under %s" % (where, a.record))
    for want in ["%d frames" % st["frames"], "%.1f MB" % (st["bytes"] / 1e6),
                 "%d dropped for the disk" % st["dropped"]]:
        if want not in text:
            fail("the page shows \"%s\", without \"%s\"" % (text, want))
    if st["dropped"] or st["error"]:
        fail("the recording dropped %d frames (%s)" % (st["dropped"], st["error"]))
    r = subprocess.run([a.zqgev, "export", where, "--index", "json"], capture_output=True,
                       text=True)
    if r.returncode != 0:
        fail("zqgev export %s: exit %d: %s" % (where, r.returncode, r.stderr))
    index = json.loads(r.stdout)
    frames = index["frames"] if isinstance(index, dict) else index
    if len(frames) != st["frames"]:
        fail("zqgev export lists %d frames, the page said %d" % (len(frames), st["frames"]))
    if a.record_check:
        w, h = geometry
        r = subprocess.run([a.record_check, where, w, h, str(cameras), "20"],
                           capture_output=True, text=True)
        print(r.stdout.strip())
        if r.returncode != 0:
            fail("the recording is not camsim's frames")
    return "%s, %s" % (where, text)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--zqgev", required=True)
    p.add_argument("--check", required=True, help="view_frame_check")
    p.add_argument("--out", required=True, help="directory for the screenshots")
    p.add_argument("--name", default="view", help="screenshot file name prefix")
    p.add_argument("--chromium", default=os.environ.get("ZQGEV_CHROMIUM"))
    p.add_argument("--kill-pid", type=int, help="the camera's process, killed mid-stream")
    p.add_argument("--width", default="640")
    p.add_argument("--height", default="480")
    p.add_argument("--pixel-format", default="Mono8")
    p.add_argument("--geometry", action="append", default=[], help="WxH, a camera each")
    p.add_argument("--kill-camera", type=int, default=0, help="the camera --kill-pid is")
    p.add_argument("--record", help="the grab's --record DIR: record from the page")
    p.add_argument("--record-check", help="recording_check")
    p.add_argument("args", nargs="+")
    a = p.parse_args()
    geometry = [g.split("x") for g in a.geometry] or [[a.width, a.height]]

    chromium = a.chromium or shutil.which("chromium") or shutil.which("chromium-browser")
    chromedriver = shutil.which("chromedriver")
    if not chromium or not chromedriver:
        skip("needs chromium and chromedriver")
    try:
        import selenium  # noqa: F401
    except ImportError:
        skip("needs python3-selenium")
    os.makedirs(a.out, exist_ok=True)
    if a.record:
        shutil.rmtree(a.record, ignore_errors=True)  # this run's recordings only

    grab = subprocess.Popen([a.zqgev] + a.args, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True)
    lines = queue.Queue()
    log = []

    def pump():
        for line in grab.stdout:
            log.append(line)
            lines.put(line)
        lines.put(None)

    pumper = threading.Thread(target=pump, daemon=True)
    pumper.start()
    url = None
    end = time.monotonic() + 30
    while url is None:
        try:
            line = lines.get(timeout=max(0.1, end - time.monotonic()))
        except queue.Empty:
            line = None
        if line is None:
            grab.kill()
            fail("no \"serving\" line from zqgev:\n" + "".join(log))
        m = re.search(r"serving (http://\S+)", line)
        if m:
            url = m.group(1)
    print("page: " + url)

    profile = tempfile.mkdtemp(prefix="zqgev-view-chromium-")
    d = None
    try:
        d = browser(chromium, chromedriver, profile)
        d.set_script_timeout(20)
        d.get(url)
        js = lambda s: d.execute_script(s)  # noqa: E731

        # Each camera's picture: the bytes the page shows, and the block
        # they are, against camsim's pattern at that camera's size.
        for n, (w, h) in enumerate(geometry):
            card = "#cam-%d img" % n
            wait_for("camera %d's first picture" % n, lambda: js(
                "const i = document.querySelector('%s');"
                "return i && i.dataset.blockId && i.naturalWidth > 0;" % card), 30)
            shown = d.execute_async_script(
                "const done = arguments[0];"
                "const i = document.querySelector('%s');"
                "const id = i.dataset.blockId;"
                "fetch(i.src).then(r => r.arrayBuffer()).then(b => {"
                "  let s = ''; for (const x of new Uint8Array(b)) s += String.fromCharCode(x);"
                "  done([id, btoa(s)]); });" % card)
            jpeg = os.path.join(a.out, "%s-shown-%d.jpg" % (a.name, n))
            with open(jpeg, "wb") as f:
                f.write(base64.b64decode(shown[1]))
            r = subprocess.run([a.check, jpeg, shown[0], w, h, a.pixel_format],
                               capture_output=True, text=True)
            print("camera %d, shown picture: %s" % (n, r.stdout.strip() + r.stderr.strip()))
            if r.returncode != 0:
                fail("camera %d's picture on the page is not camsim's block %s at %sx%s"
                     % (n, shown[0], w, h))
            # And what a script gets at a size it asks for.
            with urllib.request.urlopen(url + "api/frame/%d.jpg?width=160" % n) as resp:
                block = resp.headers["X-Block-Id"]
                size = [resp.headers["X-Frame-Width"], resp.headers["X-Frame-Height"]]
                if size != [w, h]:
                    fail("camera %d's frame is %s, not %sx%s" % (n, "x".join(size), w, h))
                with open(jpeg, "wb") as f:
                    f.write(resp.read())
            r = subprocess.run([a.check, jpeg, block, w, h, a.pixel_format],
                               capture_output=True, text=True)
            print("camera %d, api picture: %s" % (n, r.stdout.strip() + r.stderr.strip()))
            if r.returncode != 0:
                fail("/api/frame/%d.jpg?width=160 is not camsim's block %s" % (n, block))

        # The plots move: more samples, frames per second above 0.
        samples = lambda: int(js(  # noqa: E731
            "return document.querySelector('#cam-0 canvas[data-plot=fps]').dataset.samples"
            " || 0;"))
        first = wait_for("plot samples", samples, 30)
        wait_for("the plots to move", lambda: samples() >= first + 2, 30)
        fps = float(js("return document.querySelector('#cam-0 canvas[data-plot=fps]')"
                       ".dataset.last;"))
        print("plots: %d samples, last %.1f frames/s" % (samples(), fps))
        if fps <= 0:
            fail("the frames/s plot shows %s" % fps)
        state = js("return document.querySelector('#cam-0 .state').dataset.state;")
        if state != "streaming":
            fail("the camera shows as " + state + " while it streams")
        shot = os.path.join(a.out, a.name + "-streaming.png")
        d.save_screenshot(shot)
        print("screenshot: " + shot)

        if a.record:
            recorded = record_from_page(a, d, js, url, len(geometry), geometry[0])
            shot = os.path.join(a.out, a.name + "-recorded.png")
            d.save_screenshot(shot)
            print("recorded from the page: %s; screenshot: %s" % (recorded, shot))

        if a.kill_pid:
            k = a.kill_camera
            os.kill(a.kill_pid, signal.SIGKILL)
            wait_for("camera %d to show as lost" % k, lambda: js(
                "return document.querySelector('#cam-%d .state').dataset.state;" % k)
                == "lost", 20)
            # The others go on: still streaming, their counts still growing.
            for n in range(len(geometry)):
                if n == k:
                    continue
                before = delivered(url, n)
                wait_for("camera %d to go on" % n, lambda: delivered(url, n) > before + 5, 10)
                state = js("return document.querySelector('#cam-%d .state').dataset.state;" % n)
                if state != "streaming":
                    fail("camera %d shows as %s after camera %d was killed" % (n, state, k))
            shot = os.path.join(a.out, a.name + "-lost.png")
            d.save_screenshot(shot)
            print("camera %d killed: shown as lost, the others streaming; screenshot: %s"
                  % (k, shot))
    finally:
        if d:
            d.quit()
        shutil.rmtree(profile, ignore_errors=True)
        # A grab that lost its only camera ends by itself, at its stall
        # time; one with others still streaming is ended here.
        if grab.poll() is None and (not a.kill_pid or len(geometry) > 1):
            grab.send_signal(signal.SIGINT)

    try:
        rc = grab.wait(timeout=30)
    except subprocess.TimeoutExpired:
        grab.kill()
        fail("zqgev did not end")
    pumper.join(timeout=10)
    out = "".join(log)
    if "Summary" not in out and "Total" not in out:
        fail("no summary after Ctrl-C:\n" + out)
    # An open-ended grab ended by Ctrl-C is a good one; one that lost its
    # camera is not.
    want = 1 if a.kill_pid else 0
    if rc != want:
        fail("zqgev exited %d, not %d:\n%s" % (rc, want, out))
    print("zqgev exited %d with its summary" % rc)
    try:
        urllib.request.urlopen(url + "api/cameras", timeout=2)
        fail("the server still answers after the grab ended")
    except OSError:
        pass


if __name__ == "__main__":
    main()
