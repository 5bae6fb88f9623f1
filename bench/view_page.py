#!/usr/bin/python3
"""Keeps the view's page open in headless Chromium until killed (for
bench/view_cost.sh); prints "page open" once the first picture is shown."""
import os
import shutil
import signal
import sys
import tempfile
import time

from selenium import webdriver
from selenium.webdriver.chrome.service import Service


def main():
    url = sys.argv[1]
    profile = tempfile.mkdtemp(prefix="zqgev-view-bench-")
    o = webdriver.ChromeOptions()
    o.binary_location = os.environ.get("ZQGEV_CHROMIUM") or shutil.which("chromium")
    for a in ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
              "--disable-background-networking", "--disable-component-update",
              "--disable-sync", "--user-data-dir=" + profile, "--window-size=1100,1100"]:
        o.add_argument(a)
    if os.geteuid() == 0:
        o.add_argument("--no-sandbox")
    d = webdriver.Chrome(service=Service(executable_path=shutil.which("chromedriver")),
                         options=o)
    stop = []
    signal.signal(signal.SIGTERM, lambda *_: stop.append(1))
    try:
        d.get(url)
        while not stop and not d.execute_script(
                "const i = document.querySelector('#cam-0 img');"
                "return i && i.dataset.blockId && i.naturalWidth > 0;"):
            time.sleep(0.1)
        print("page open", flush=True)
        while not stop:
            time.sleep(0.2)
        print("pictures shown: block " + str(d.execute_script(
            "return document.querySelector('#cam-0 img').dataset.blockId;")), flush=True)
    finally:
        d.quit()
        shutil.rmtree(profile, ignore_errors=True)


if __name__ == "__main__":
    main()
