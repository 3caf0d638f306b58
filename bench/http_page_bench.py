#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The cost of the commissioning page (tessal-host --http):

  1. the polling rate with 10 open pages against none, in turns within one run of the host (a
     page here is what the page does over the network: it loads the values, the statistics and
     the trace, then reads the event stream and decodes every event); target: at least 0.95;
  2. the polling rate while the page is attacked against none, in turns: a header flood from
     127.0.0.3 (request after request of 2000 header lines of 8000 bytes, every tenth of 5000)
     and 100 connections from 127.0.0.2 that each send one header line every 500 ms; target: at
     least 0.9;
  3. the time from the end of a pass to the page's update, in headless Chromium: the page
     records, for every update it shows, the pass's end (the host's clock) and the moment the
     table was updated (the same machine's clock); median and 99th percentile.

    http_page_bench.py BUILD_DIR [--rounds N] [--seconds S] [--latency-s S] [--attack-rounds N]

Exit status: 0 when the target was met, 3 when it was missed, 1 when something failed.
"""
import argparse
import json
import os
import re
import shutil
import socket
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


class Attack:
    """A header flood and 100 trickling connections, from addresses of their own."""

    def __init__(self, port):
        self.port = port
        self.stop = threading.Event()
        self.requests = 0
        self.served = 0  # floods answered 200: none should be
        self.trickling = []
        for _ in range(100):
            s = self.connect("127.0.0.2")
            s.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n")
            self.trickling.append(s)
        self.threads = [threading.Thread(target=self.flood, daemon=True),
                        threading.Thread(target=self.trickle, daemon=True)]
        for t in self.threads:
            t.start()

    def connect(self, source):
        s = socket.socket()
        s.bind((source, 0))
        s.connect(("127.0.0.1", self.port))
        return s

    def flood(self):
        line = b"X-Flood: " + b"a" * 8000 + b"\r\n"
        small, large = line * 2000, line * 5000
        n = 0
        while not self.stop.is_set():
            s = self.connect("127.0.0.3")
            s.settimeout(5)
            head = b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n" + (large if n % 10 == 0 else small)
            sender = threading.Thread(target=self.send, args=(s, head + b"\r\n"), daemon=True)
            sender.start()
            try:
                answer = s.recv(64)
            except OSError:
                answer = b""
            self.requests += 1
            self.served += answer.startswith(b"HTTP/1.1 200")
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            sender.join()
            s.close()
            n += 1

    @staticmethod
    def send(s, data):
        try:
            s.sendall(data)
        except OSError:
            pass

    def trickle(self):
        n = 0
        while not self.stop.wait(0.5):
            for s in self.trickling:
                self.send(s, b"X-Slow-%d: a\r\n" % n)
            n += 1

    def end(self):
        self.stop.set()
        for t in self.threads:
            t.join()
        for s in self.trickling:
            s.close()


def rss_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return -1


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
    ap.add_argument("--attack-rounds", type=int, default=5)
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

        port = int(base.rstrip("/").rsplit(":", 1)[1])
        quiet, attacked, attack_ratios = [], [], []
        rss_before = rss_kb(h.pid)
        floods = served = 0
        for _ in range(args.attack_rounds):
            g0, t0 = rate(base)
            time.sleep(args.seconds)
            g1, t1 = rate(base)
            a = (g1 - g0) / (t1 - t0)
            attack = Attack(port)
            time.sleep(0.5)
            g0, t0 = rate(base)
            time.sleep(args.seconds)
            g1, t1 = rate(base)
            b = (g1 - g0) / (t1 - t0)
            attack.end()
            floods += attack.requests
            served += attack.served
            quiet.append(a)
            attacked.append(b)
            attack_ratios.append(b / a)
            time.sleep(1.5)  # the refused connections are closed on the host's side
        attack_med = statistics.median(attack_ratios)
        print("polling rate while the page is attacked (header flood from 127.0.0.3, 100 "
              "trickling connections from 127.0.0.2), %d rounds:" % args.attack_rounds)
        print("  no attack              %9.1f/s" % statistics.median(quiet))
        print("  under attack           %9.1f/s   ratio %.3f (median of the per-round ratios; "
              "range %.3f..%.3f)" % (statistics.median(attacked), attack_med,
                                      min(attack_ratios), max(attack_ratios)))
        print("  flood requests %d, of them served %d; host VmRSS %d kB before, %d kB after" %
              (floods, served, rss_before, rss_kb(h.pid)))

        lat = latency(base, args.latency_s, work)
        if lat:
            print("pass end to page update, headless Chromium, %d updates in %.0f s: median %.1f ms,"
                  " p99 %.1f ms, max %.1f ms" % (len(lat), args.latency_s, statistics.median(lat),
                                                percentile(lat, 99), max(lat)))
        missed = False
        if med < 0.95:
            print("target missed: the rate with %d open pages is %.3f of the rate with none" %
                  (args.pages, med))
            missed = True
        if attack_med < 0.9 or served:
            print("target missed: the rate under attack is %.3f of the rate without, %d floods "
                  "served" % (attack_med, served))
            missed = True
        return 3 if missed else 0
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
