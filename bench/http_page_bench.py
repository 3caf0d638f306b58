#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The cost of the commissioning page (tessal-host --http):

  1. the polling rate with 10 open pages against none, in turns within one run of the host (a
     page here is what the page does over the network: it loads the values, the statistics and
     the trace, then reads the event stream and decodes every event); target: at least 0.95;
  2. the time from the end of a pass to the page's update, in headless Chromium: the page
     records, for every update it shows, the pass's end (the host's clock) and the moment the
     table was updated (the same machine's clock); median and 99th percentile.

    http_page_bench.py BUILD_DIR [--rounds N] [--seconds S] [--latency-s S]

Exit status: 0 when the target was met, 3 when it was missed, 1 when something failed.
"""
import argparse
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request


def get(url, timeout=5):
    with urllib.request.urlopen(url, timeout=timeout) as r:
        return json.load(r)


class Page(threading.Thread):
    """What one open page asks of the host."""

    def __init__(self, base):
        super().__init__(daemon=True)
        self.base = base
        self.stop = threading.Event()
        self.events = 0
        self.error = None

    def run(self):
        try:
            get(self.base + "api/info")
            get(self.base + "api/stats")
            req = urllib.request.urlopen(self.base + "api/events", timeout=10)
            data = []
            for raw in req:
                if self.stop.is_set():
                    break
                line = raw.decode("utf-8").rstrip("\n")
                if line.startswith("data: "):
                    data.append(line[6:])
                elif line == "" and data:
                    json.loads("\n".join(data))
                    self.events += 1
                    data = []
            req.close()
        except Exception as e:  # noqa: BLE001 - reported by the caller
            if not self.stop.is_set():
                self.error = e


def rate(base):
    """Good replies so far, and when the pass that counted them ended (s)."""
    s = get(base + "api/stats")
    return s["line"]["good"], s["time"] / 1000.0


def percentile(xs, p):
    xs = sorted(xs)
    k = max(0, min(len(xs) - 1, int(round(p / 100.0 * (len(xs) - 1)))))
    return xs[k]


def latency(base, seconds, work):
    try:
        from selenium import webdriver
        from selenium.webdriver.chrome.options import Options
        from selenium.webdriver.chrome.service import Service
    except ImportError:
        print("  latency: python3-selenium missing, skipped")
        return None
    opts = Options()
    for a in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
              "--no-first-run", "--disable-background-networking", "--disable-component-update",
              "--user-data-dir=" + os.path.join(work, "chromium")):
        opts.add_argument(a)
    if shutil.which("chromium"):
        opts.binary_location = shutil.which("chromium")
    b = webdriver.Chrome(service=Service(shutil.which("chromedriver") or "chromedriver"),
                         options=opts)
    try:
        b.get(base)
        time.sleep(2)  # the page settles: scripts, first events
        b.execute_script("window.tessalUpdates.length = 0")
        time.sleep(seconds)
        ups = b.execute_script("return window.tessalUpdates")
    finally:
        b.quit()
    return [shown - ended for _, ended, shown in ups]


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("build")
    ap.add_argument("--rounds", type=int, default=9)
    ap.add_argument("--seconds", type=float, default=2.0)
    ap.add_argument("--latency-s", type=float, default=8.0)
    ap.add_argument("--pages", type=int, default=10)
    args = ap.parse_args()
    build = os.path.abspath(args.build)
    src = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    host, sim = os.path.join(build, "tessal-host"), os.path.join(build, "tessal-plcsim")
    lib = os.path.join(build, "libNorvad-Tessal.so")
    for p in (host, sim, lib):
        if not os.path.exists(p):
            print("missing " + p)
            return 1
    work = tempfile.mkdtemp(prefix="tessal-page-bench-")
    procs = []
    try:
        link = os.path.join(work, "plc")
        s = subprocess.Popen([sim, "--link", link, "--live", "--quiet", "--max-seconds", "600"],
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        procs.append(s)
        for line in s.stdout:
            if line.strip() == "READY":
                break
        h = subprocess.Popen([host, "--library", lib, "--project",
                              os.path.join(src, "host", "demo-project.json"), "--port", link,
                              "--quiet", "--silence-ms", "0", "--http", "127.0.0.1:0"],
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        procs.append(h)
        base = None
        for line in h.stderr:
            m = re.search(r"(http://127\.0\.0\.1:\d+/)", line)
            if m:
                base = m.group(1)
                break
        if not base:
            print("the host gave no page address")
            return 1
        threading.Thread(target=lambda: [None for _ in h.stderr], daemon=True).start()
        time.sleep(1)

        none, ten, ratios = [], [], []
        events = 0
        for _ in range(args.rounds):
            g0, t0 = rate(base)
            time.sleep(args.seconds)
            g1, t1 = rate(base)
            a = (g1 - g0) / (t1 - t0)
            pages = [Page(base) for _ in range(args.pages)]
            for p in pages:
                p.start()
            time.sleep(0.5)  # the pages have loaded
            g0, t0 = rate(base)
            time.sleep(args.seconds)
            g1, t1 = rate(base)
            b = (g1 - g0) / (t1 - t0)
            for p in pages:
                p.stop.set()
            errors = [p.error for p in pages if p.error]
            if errors:
                print("a page failed: %r" % errors[0])
                return 1
            events += sum(p.events for p in pages)
            none.append(a)
            ten.append(b)
            ratios.append(b / a)
            time.sleep(1.5)  # the streams are closed on the host's side
        med = statistics.median(ratios)
        print("polling rate, demo project, %d rounds of %.0f s each (median good replies/s):" %
              (args.rounds, args.seconds))
        print("  no page                %9.1f/s" % statistics.median(none))
        print("  %2d open pages          %9.1f/s   ratio %.3f (median of the per-round ratios; "
              "range %.3f..%.3f)" % (args.pages, statistics.median(ten), med, min(ratios),
                                      max(ratios)))
        print("  ratio of the medians %.3f; events the pages decoded: %d" %
              (statistics.median(ten) / statistics.median(none), events))

        lat = latency(base, args.latency_s, work)
        if lat:
            print("pass end to page update, headless Chromium, %d updates in %.0f s: median %.1f ms,"
                  " p99 %.1f ms, max %.1f ms" % (len(lat), args.latency_s, statistics.median(lat),
                                                percentile(lat, 99), max(lat)))
        if med < 0.95:
            print("target missed: the rate with %d open pages is %.3f of the rate with none" %
                  (args.pages, med))
            return 3
        return 0
    finally:
        for p in reversed(procs):
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(10)
                except subprocess.TimeoutExpired:
                    p.kill()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
