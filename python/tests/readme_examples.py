"""Runs the documented GStreamer pipelines and Python example exactly as
printed, each in a fresh directory, and checks what they made.

    readme_examples.py docs/gstreamer.md docs/python.md
"""
import os
import re
import shlex
import signal
import subprocess
import sys
import tempfile


def blocks(path, lang):
    """The fenced blocks of one language in a page."""
    with open(path) as f:
        text = f.read()
    return re.findall(r"^```%s\n(.*?)^```$" % lang, text, re.S | re.M)


def fail(msg, out=""):
    print(out)
    print("FAILED:", msg)
    sys.exit(1)


def run_pipeline(cmd, where):
    env = dict(os.environ, GST_DEBUG="zqgevsrc:6", GST_DEBUG_NO_COLOR="1")
    p = subprocess.Popen(shlex.split(cmd), cwd=where, env=env, text=True,
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    live = "num-buffers" not in cmd
    try:
        # A pipeline without an end runs until ^C, as a user stops it.
        out, _ = p.communicate(timeout=3 if live else 120)
    except subprocess.TimeoutExpired:
        if not live:
            p.kill()
            fail(f"{cmd}: did not end")
        p.send_signal(signal.SIGINT)
        out, _ = p.communicate(timeout=30)
    if p.returncode != 0:
        fail(f"{cmd}: exit {p.returncode}", out)
    frames = len(re.findall(r" zqgevsrc .*block \d+ \(ok", out))
    print(f"{cmd}\n  {frames} frames pushed")
    if frames < (20 if live else 1):
        fail(f"{cmd}: {frames} frames", out)
    return frames


def main():
    gst = [c.strip() for c in blocks(sys.argv[1], "sh")]
    if len(gst) < 2:
        fail(f"{len(gst)} GStreamer examples")
    for cmd in gst:
        with tempfile.TemporaryDirectory() as d:
            pushed = run_pipeline(cmd, d)
            made = [f for f in os.listdir(d)]
            if "filesink" in cmd:
                # The recording decodes to as many frames as were pushed.
                if len(made) != 1:
                    fail(f"{cmd}: files {made}")
                out = subprocess.run(
                    ["gst-launch-1.0", "-v", "filesrc", "location=" + made[0], "!",
                     "decodebin", "!", "identity", "silent=false", "!", "fakesink"],
                    cwd=d, text=True, capture_output=True, timeout=120).stdout
                decoded = len(re.findall(r"identity0:sink\) \(", out))
                print(f"  {made[0]}: {decoded} frames decoded")
                if decoded != pushed:
                    fail(f"{made[0]}: {decoded} frames, {pushed} recorded", out)
    py = blocks(sys.argv[2], "python")
    if len(py) != 1:
        fail(f"{len(py)} Python examples")
    # Run as the page says: saved as example.py, with the interpreter it
    # names (the one that has numpy).
    run = [c.strip() for c in blocks(sys.argv[2], "sh")]
    if run != [f"{sys.executable} example.py"]:
        fail(f"the Python page runs the example with {run}, not {sys.executable}")
    with tempfile.TemporaryDirectory() as d:
        with open(os.path.join(d, "example.py"), "w") as f:
            f.write(py[0])
        r = subprocess.run(shlex.split(run[0]), cwd=d, text=True,
                           capture_output=True, timeout=120)
        print(r.stdout + r.stderr)
        if r.returncode != 0:
            fail("the Python example")
        if not re.search(r"^30 of 30 frames complete", r.stdout, re.M):
            fail("the Python example did not get 30 complete frames")
        with open(os.path.join(d, "frame.pgm"), "rb") as f:
            head = f.read(15)
        if head != b"P5 640 480 255\n" or os.path.getsize(os.path.join(d, "frame.pgm")) != 15 + 640 * 480:
            fail("frame.pgm is not a 640 x 480 PGM")
    print("OK")


main()
