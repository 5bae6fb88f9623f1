#!/usr/bin/python3
"""The live view as a user sees it: zqgev serving, headless Chromium on its
page.  Checks that the page shows the camera's picture (the JPEG it shows,
decoded and compared with camsim's pattern for its block), that the plots
move, that a camera killed mid-stream shows as lost, and that Ctrl-C ends
the grab and the server; saves screenshots.  Exit 77 when Chromium,
chromedriver or selenium is missing.

  view_browser_test.py --zqgev BIN --check view_frame_check --out DIR
      [--kill-pid PID] [--width W --height H --pixel-format F] -- ARGS...
"""
import argparse
import base64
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
    p.add_argument("args", nargs="+")
    a = p.parse_args()

    chromium = a.chromium or shutil.which("chromium") or shutil.which("chromium-browser")
    chromedriver = shutil.which("chromedriver")
    if not chromium or not chromedriver:
        skip("needs chromium and chromedriver")
    try:
        import selenium  # noqa: F401
    except ImportError:
        skip("needs python3-selenium")
    os.makedirs(a.out, exist_ok=True)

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

        # The picture: the bytes the page shows, and the block they are.
        wait_for("the first picture", lambda: js(
            "const i = document.querySelector('#cam-0 img');"
            "return i && i.dataset.blockId && i.naturalWidth > 0;"), 30)
        shown = d.execute_async_script(
            "const done = arguments[0];"
            "const i = document.querySelector('#cam-0 img');"
            "const id = i.dataset.blockId;"
            "fetch(i.src).then(r => r.arrayBuffer()).then(b => {"
            "  let s = ''; for (const x of new Uint8Array(b)) s += String.fromCharCode(x);"
            "  done([id, btoa(s)]); });")
        jpeg = os.path.join(a.out, a.name + "-shown.jpg")
        with open(jpeg, "wb") as f:
            f.write(base64.b64decode(shown[1]))
        r = subprocess.run([a.check, jpeg, shown[0], a.width, a.height, a.pixel_format],
                           capture_output=True, text=True)
        print("shown picture: " + r.stdout.strip() + r.stderr.strip())
        if r.returncode != 0:
            fail("the page's picture is not camsim's block " + shown[0])
        # And what a script gets at a size it asks for.
        with urllib.request.urlopen(url + "api/frame/0.jpg?width=160") as resp:
            block = resp.headers["X-Block-Id"]
            with open(jpeg, "wb") as f:
                f.write(resp.read())
        r = subprocess.run([a.check, jpeg, block, a.width, a.height, a.pixel_format],
                           capture_output=True, text=True)
        print("api picture: " + r.stdout.strip() + r.stderr.strip())
        if r.returncode != 0:
            fail("/api/frame/0.jpg?width=160 is not camsim's block " + block)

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

        if a.kill_pid:
            os.kill(a.kill_pid, signal.SIGKILL)
            wait_for("the camera to show as lost", lambda: js(
                "return document.querySelector('#cam-0 .state').dataset.state;") == "lost",
                20)
            shot = os.path.join(a.out, a.name + "-lost.png")
            d.save_screenshot(shot)
            print("camera killed: shown as lost; screenshot: " + shot)
    finally:
        if d:
            d.quit()
        shutil.rmtree(profile, ignore_errors=True)
        # A grab that lost its camera ends by itself, at its stall time.
        if grab.poll() is None and not a.kill_pid:
            grab.send_signal(signal.SIGINT)

    try:
        rc = grab.wait(timeout=30)
    except subprocess.TimeoutExpired:
        grab.kill()
        fail("zqgev did not end")
    pumper.join(timeout=10)
    out = "".join(log)
    if "Summary" not in out:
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
