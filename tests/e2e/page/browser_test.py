#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The commissioning page in a real browser: headless Chromium (driven by Selenium through
chromedriver) loads the page from a tessal-host that polls tessal-plcsim over a pseudo-terminal.

    browser_test.py --host HOST --sim SIM --library LIB --out DIR CASE

CASE is one of: values, trend, timeout, write, markup, bad, widths, monitor, and superseded
(the API alone, no browser). Every browser case keeps a screenshot of the page as DIR/CASE.png
(also when it fails; `widths` one of each view at each width as well) and exits 0 when it passed,
1 when not, 77 when the browser cannot be started (ctest counts that as skipped).
"""
import argparse
import base64
import http.client
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.request

try:
    from selenium import webdriver
    from selenium.common.exceptions import WebDriverException
    from selenium.webdriver.chrome.options import Options
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
except ImportError:
    print("python3-selenium is not installed", file=sys.stderr)
    sys.exit(77)

TOKEN = "page-test-token-4b1d"
MARKUP_LABEL = '<b>Bold</b><img src=x onerror="window.__injected=1">'

# Tank.Level, Tank.Temperature and Batch.Counter follow the simulator's clock (--live).
PROJECT = {
    "settings": {"maxBlockLength": 16, "defaultStation": 1, "retryLimit": 1,
                 "multiStation": 0, "frameVariant": 0, "linkId": 0, "writeMode": 2},
    "variables": [
        {"label": "Tank.Level", "area": 3, "address": "20", "count": 1, "type": "uint16",
         "unit": "mm"},
        {"label": "Tank.Temperature", "area": 3, "address": "22", "count": 1, "type": "int16",
         "scale": 0.1, "unit": "°C"},
        {"label": "Batch.Counter", "area": 3, "address": "100", "count": 2, "type": "uint32"},
        {"label": "Tank.Setpoint", "area": 3, "address": "40", "count": 1, "type": "uint16",
         "writable": True},
        {"label": MARKUP_LABEL, "area": 3, "address": "60", "count": 1},
        {"label": "Set.First", "area": 3, "address": "84", "count": 1, "writable": True},
        {"label": "Set.A", "area": 3, "address": "80", "count": 1, "writable": True},
        {"label": "Set.B", "area": 3, "address": "80", "count": 1, "writable": True},
        # A float and its two words, written raw: the float can be made NaN.
        {"label": "Flow.Rate", "area": 3, "address": "120", "count": 2, "type": "float32"},
        {"label": "Flow.Words", "area": 3, "address": "120", "count": 2, "writable": True},
    ],
}


class Failure(Exception):
    pass


def wait_for(what, fn, timeout=15.0, every=0.1):
    """Calls fn until it returns something true; returns that, or raises after timeout."""
    end = time.monotonic() + timeout
    last = None
    while time.monotonic() < end:
        try:
            last = fn()
            if last:
                return last
        except (WebDriverException, urllib.error.URLError, OSError):
            pass
        time.sleep(every)
    raise Failure("timed out waiting for " + what + (" (last: %r)" % (last,)))


class Rig:
    """A simulator, a host polling it with the page on, and a browser."""

    def __init__(self, args, work, sim_args=(), host_args=(), browser=True):
        self.work = work
        self.out = args.out
        self.procs = []
        self.host_err = []
        link = os.path.join(work, "plc")
        self.write_log = os.path.join(work, "writes.log")
        project = os.path.join(work, "project.json")
        with open(project, "w", encoding="utf-8") as f:
            json.dump(PROJECT, f, ensure_ascii=False)
        token_file = os.path.join(work, "token")
        with open(token_file, "w", encoding="utf-8") as f:
            f.write(TOKEN + "\n")
        os.chmod(token_file, 0o600)

        sim = subprocess.Popen([args.sim, "--link", link, "--live", "--quiet", "--max-seconds",
                                "120", "--write-log", self.write_log, *sim_args],
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.procs.append(sim)
        for line in sim.stdout:
            if line.strip() == "READY":
                break
        else:
            raise Failure("the simulator did not start")

        host = subprocess.Popen([args.host, "--library", args.library, "--project", project,
                                 "--port", link, "--quiet", "--timeout-ms", "100",
                                 "--http", "127.0.0.1:0", "--http-writes", "on",
                                 "--http-token-file", token_file, *host_args],
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        self.procs.append(host)
        found = threading.Event()
        self.url = None

        def read_err():
            for line in host.stderr:
                self.host_err.append(line)
                m = re.search(r"(http://127\.0\.0\.1:\d+/)", line)
                if m and not self.url:
                    self.url = m.group(1)
                    found.set()
            found.set()

        threading.Thread(target=read_err, daemon=True).start()
        found.wait(30)
        if not self.url:
            raise Failure("the host gave no page address: " + "".join(self.host_err))

        if not browser:
            return
        opts = Options()
        for a in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                  "--no-first-run", "--disable-background-networking", "--disable-component-update",
                  "--window-size=1280,1000", "--user-data-dir=" + os.path.join(work, "chromium")):
            opts.add_argument(a)
        opts.set_capability("goog:loggingPrefs", {"browser": "ALL"})
        chromium = shutil.which("chromium")
        if chromium:
            opts.binary_location = chromium
        driver = shutil.which("chromedriver") or "/usr/bin/chromedriver"
        try:
            self.browser = webdriver.Chrome(service=Service(driver), options=opts)
        except WebDriverException as e:
            self.close()
            print("cannot start headless Chromium: %s" % e.msg, file=sys.stderr)
            sys.exit(77)
        self.browser.set_page_load_timeout(20)

    def viewport(self, width, height):
        """The page as a phone or tablet shows it (width below 1024) or a laptop's window."""
        self.browser.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", {
            "width": width, "height": height, "deviceScaleFactor": 1, "mobile": width < 1024})

    def shot(self, name, whole=True):
        """Keeps the page as OUT/name.png: the whole of it, also what lies below the screen, or
        the screen only."""
        png = self.browser.execute_cdp_cmd("Page.captureScreenshot", {
            "format": "png", "captureBeyondViewport": whole})
        with open(os.path.join(self.out, name + ".png"), "wb") as f:
            f.write(base64.b64decode(png["data"]))

    def api(self, path):
        req = urllib.request.Request(self.url.rstrip("/") + path)
        with urllib.request.urlopen(req, timeout=5) as r:
            return json.load(r)

    def post_write(self, label, value):
        body = json.dumps({"label": label, "value": value}).encode()
        req = urllib.request.Request(self.url + "api/write", data=body, method="POST",
                                     headers={"Content-Type": "application/json",
                                              "Authorization": "Bearer " + TOKEN})
        with urllib.request.urlopen(req, timeout=15) as r:
            return json.load(r)

    def values(self):
        return {v["label"]: v for v in self.api("/api/values")["variables"]}

    def row(self, label):
        for tr in self.browser.find_elements(By.CSS_SELECTOR, "#values tbody tr"):
            if tr.find_element(By.CSS_SELECTOR, "td.label").text == label:
                return tr
        return None

    def cell(self, label, name):
        tr = self.row(label)
        return tr.find_element(By.CSS_SELECTOR, "td." + name).text if tr else None

    def tab(self, name):
        self.browser.find_element(By.CSS_SELECTOR, "nav button[data-tab=%s]" % name).click()

    def writes(self):
        with open(self.write_log, encoding="utf-8") as f:
            return [l.split() for l in f if l.strip()]

    def close(self):
        b = getattr(self, "browser", None)
        if b:
            try:
                b.quit()
            except WebDriverException:
                pass
        for p in reversed(self.procs):
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(10)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()


def case_values(rig):
    """Values appear, with unit and quality, and follow the simulator's clock."""
    b = rig.browser
    b.get(rig.url)
    first = wait_for("Batch.Counter on the page",
                     lambda: (rig.cell("Batch.Counter", "value") or "").isdigit() and
                     rig.cell("Batch.Counter", "value"))
    level = rig.cell("Tank.Level", "value")
    if rig.cell("Tank.Level", "unit") != "mm" or rig.cell("Tank.Level", "quality") != "good":
        raise Failure("Tank.Level: unit %r quality %r" % (rig.cell("Tank.Level", "unit"),
                                                        rig.cell("Tank.Level", "quality")))
    # The counter counts seconds and the level moves by a tenth of a unit every ms: both change.
    wait_for("Batch.Counter to count on", lambda: int(rig.cell("Batch.Counter", "value")) >=
             int(first) + 2, timeout=10)
    wait_for("Tank.Level to move", lambda: rig.cell("Tank.Level", "value") != level)
    # What the page shows is what the host read: the counter agrees with the API within a second.
    shown = int(rig.cell("Batch.Counter", "value"))
    api = int(rig.values()["Batch.Counter"]["value"])
    if abs(api - shown) > 1:
        raise Failure("page shows Batch.Counter %d, the host has %d" % (shown, api))
    if rig.cell("Tank.Temperature", "unit") != "°C":
        raise Failure("Tank.Temperature unit %r" % rig.cell("Tank.Temperature", "unit"))


def case_trend(rig):
    """A picked variable gets a chart that Dygraphs draws."""
    b = rig.browser
    b.get(rig.url)
    wait_for("the table", lambda: rig.row("Tank.Level"))
    wait_for("a value", lambda: (rig.cell("Tank.Level", "value") or "").isdigit())
    rig.row("Tank.Level").find_element(By.CSS_SELECTOR, "input.pick").click()
    rig.tab("trends")
    wait_for("the trend's title", lambda: b.find_element(By.CSS_SELECTOR, ".trend h3").text ==
             "Tank.Level [mm]")
    # Points come in with the passes; the drawn line leaves coloured pixels on the canvas.
    script = """
      const c = document.querySelectorAll('.trend canvas');
      let n = 0;
      for (const cv of c) {
        const d = cv.getContext('2d').getImageData(0, 0, cv.width, cv.height).data;
        for (let i = 0; i < d.length; i += 4)
          if (d[i + 3] > 0 && !(d[i] > 200 && d[i + 1] > 200 && d[i + 2] > 200) &&
              Math.abs(d[i] - d[i + 1]) + Math.abs(d[i + 1] - d[i + 2]) > 60) n++;
      }
      return n;"""
    wait_for("a line drawn in the trend", lambda: b.execute_script(script) > 50)
    time.sleep(1.0)  # a few more points, for the screenshot


def case_timeout(rig):
    """A request the simulator drops shows as a time-out in the bus monitor."""
    b = rig.browser
    b.get(rig.url)
    rig.tab("monitor")
    wait_for("a time-out in the bus monitor", lambda: b.find_elements(
        By.CSS_SELECTOR, "#monitor tbody tr[data-verdict='time-out']"))
    row = b.find_element(By.CSS_SELECTOR, "#monitor tbody tr[data-verdict='time-out']")
    cells = [td.text for td in row.find_elements(By.TAG_NAME, "td")]
    if cells[5] != "time-out" or cells[3] != "1":
        raise Failure("time-out row: %r" % cells)
    # Good exchanges around it carry their bytes in hex.
    good = b.find_elements(By.CSS_SELECTOR, "#monitor tbody tr[data-verdict='good'] td.bytes")
    if not good or not re.fullmatch(r"01 0[34]( [0-9A-F]{2})+", good[0].text):
        raise Failure("no good reply in hex: %r" % [g.text for g in good[:1]])
    stats = rig.api("/api/stats")["line"]
    if stats["timeouts"] < 1:
        raise Failure("the host counted no time-out: %r" % stats)
    # Pausing holds the view still while exchanges go on.
    b.find_element(By.ID, "pause").click()
    before = b.find_element(By.CSS_SELECTOR, "#monitor tbody tr td").text
    time.sleep(0.6)
    if b.find_element(By.CSS_SELECTOR, "#monitor tbody tr td").text != before:
        raise Failure("the monitor moved while paused")
    b.find_element(By.ID, "pause").click()


def case_write(rig):
    """A write from the page reaches the simulator once; a read-only variable offers none."""
    b = rig.browser
    b.get(rig.url)
    wait_for("the write form", lambda: rig.row("Tank.Setpoint") and rig.row(
        "Tank.Setpoint").find_elements(By.CSS_SELECTOR, "form.write input"))
    for label in ("Tank.Level", "Batch.Counter", MARKUP_LABEL):
        tr = rig.row(label)
        if tr.find_elements(By.CSS_SELECTOR, "form.write, input[type=text]"):
            raise Failure("read-only %s offers a write" % label)
        if tr.find_element(By.CSS_SELECTOR, "td.writecol").text != "read-only":
            raise Failure("read-only %s not marked so" % label)
    form = rig.row("Tank.Setpoint").find_element(By.CSS_SELECTOR, "form.write")
    form.find_element(By.TAG_NAME, "input").send_keys("4321")
    form.find_element(By.TAG_NAME, "button").click()
    # The page asks for the token first.
    wait_for("the token form", lambda: b.find_element(By.ID, "tokenform").is_displayed())
    b.find_element(By.ID, "token").send_keys(TOKEN)
    b.find_element(By.CSS_SELECTOR, "#tokenform button").click()
    outcome = wait_for("the outcome", lambda: (lambda t: t if t.startswith("confirmed") else "")(
        rig.row("Tank.Setpoint").find_element(By.CSS_SELECTOR, ".outcome").text))
    wait_for("the value read back", lambda: rig.cell("Tank.Setpoint", "value") == "4321")
    time.sleep(0.5)  # a second write would have reached the simulator by now
    writes = rig.writes()
    if writes != [["1", "6", "40121", "4321"]]:
        raise Failure("simulator's write log: %r (outcome %r)" % (writes, outcome))


def case_bad(rig):
    """A float the PLC holds as NaN is shown bad with the reason, not as a good value."""
    b = rig.browser
    b.get(rig.url)
    wait_for("Flow.Rate good", lambda: rig.cell("Flow.Rate", "quality") == "good")
    written = rig.post_write("Flow.Words", "32704,0")
    if written.get("outcome") != "confirmed":
        raise Failure("the raw write: %r" % written)
    shown = wait_for("Flow.Rate bad", lambda: (lambda t: t if t.startswith("bad") else "")(
        rig.cell("Flow.Rate", "quality")))
    if "NaN" not in shown:
        raise Failure("Flow.Rate shown %r, without the reason" % shown)


def case_markup(rig):
    """A label with markup in it shows as plain text, and its script never runs."""
    b = rig.browser
    b.get(rig.url)
    wait_for("the label", lambda: rig.row(MARKUP_LABEL))
    cell = rig.row(MARKUP_LABEL).find_element(By.CSS_SELECTOR, "td.label")
    if cell.find_elements(By.CSS_SELECTOR, "*"):
        raise Failure("the label became markup: %r" % cell.get_attribute("innerHTML"))
    if b.find_elements(By.CSS_SELECTOR, "#values b, #values img"):
        raise Failure("markup from the label in the table")
    rig.row(MARKUP_LABEL).find_element(By.CSS_SELECTOR, "input.pick").click()
    rig.tab("trends")
    wait_for("the trend's title", lambda: b.find_element(By.CSS_SELECTOR, ".trend h3").text ==
             MARKUP_LABEL)
    time.sleep(0.5)
    if b.execute_script("return window.__injected === undefined") is not True:
        raise Failure("the label's script ran")
    if b.find_elements(By.CSS_SELECTOR, "#trends b, #trends img"):
        raise Failure("markup from the label in the trends")


# A phone, a tablet and a laptop's window (CSS pixels); below CARDS the values are cards.
WIDTHS = ((1366, 768), (768, 1024), (390, 844))
CARDS = 1100

# Where an element is on the page, and whether it is shown at all.
BOX = """const b = (e) => { if (!e) return null; const r = e.getBoundingClientRect();
  return {left: r.left, right: r.right, top: r.top, bottom: r.bottom,
          shown: r.width > 0 && r.height > 0}; };"""


def fits(rig, width, where):
    """Nothing on the page is wider than the screen. (A phone's browser zooms out to show a page
    that is too wide whole: its innerWidth then grows with the page.)"""
    b = rig.browser
    try:
        wait_for("the page to fit", lambda: b.execute_script(
            "return window.innerWidth === arguments[0] && "
            "document.documentElement.scrollWidth <= window.innerWidth", width), timeout=5)
    except Failure:
        wide = b.execute_script("""
          const w = arguments[0];
          return [document.documentElement.scrollWidth, w, [...document.querySelectorAll('body *')]
            .filter((e) => e.getBoundingClientRect().right > w + 0.5).slice(0, 5)
            .map((e) => e.tagName + '.' + e.className + ' ' + Math.round(e.getBoundingClientRect().right))];""",
          width)
        raise Failure("%s: the page is %d px wide on a screen of %d: %r" % (where, *wide))


def check_chart(rig, box, where):
    """A chart fills its box, which fills the width it has; returns the chart's width."""
    b = rig.browser
    script = BOX + """const box = arguments[0], canvas = box.querySelector('canvas');
      return [b(box), canvas ? canvas.getBoundingClientRect().width : 0, window.innerWidth];"""
    got = None

    def filled():
        nonlocal got
        got = b.execute_script(script, box)
        r, drawn, w = got
        # The view's padding and, on a laptop, a scroll bar are all that is left beside it.
        return (r["shown"] and r["left"] >= 0 and r["right"] <= w and
                r["right"] - r["left"] >= w - 60 and abs(drawn - (r["right"] - r["left"])) <= 1)

    try:
        wait_for("the chart to fill its box", filled, timeout=5)
    except Failure:
        raise Failure("%s: chart %r" % (where, got))
    return got[0]["right"] - got[0]["left"]


def case_widths(rig):
    """At 1366, 768 and 390 px no view is wider than the screen, every value is shown beside its
    label, the charts fill the width and follow it, the bus monitor's bytes wrap, and on a phone
    a variable's details (the trend box, where it is, the write) are a tap away."""
    b = rig.browser
    rig.viewport(*WIDTHS[0])
    b.get(rig.url)
    wait_for("the values", lambda: (rig.cell("Batch.Counter", "value") or "").isdigit())
    rig.row("Tank.Level").find_element(By.CSS_SELECTOR, "input.pick").click()
    charts = []
    for width, height in WIDTHS:
        rig.viewport(width, height)
        where = "%d px" % width
        rig.tab("values")
        fits(rig, width, where + ", values")
        rows = b.execute_script(BOX + """return [...document.querySelectorAll('#values tbody tr')]
          .map((tr) => [tr.dataset.label, b(tr.querySelector('td.label')),
                        b(tr.querySelector('td.value')), b(tr.querySelector('td.address'))]);""")
        for label, lbox, vbox, abox in rows:
            beside = (lbox["shown"] and vbox["shown"] and lbox["left"] >= 0 and
                      vbox["right"] <= width and vbox["left"] >= lbox["right"] - 1 and
                      vbox["top"] < lbox["bottom"] and vbox["bottom"] > lbox["top"])
            if not beside:
                raise Failure("%s: %s's value is not beside its label: %r %r" %
                              (where, label, lbox, vbox))
            if abox["shown"] != (width >= CARDS):
                raise Failure("%s: %s's address %s" % (
                    where, label, "shown" if abox["shown"] else "hidden"))
        rig.shot("widths-%d-values" % width)
        rig.tab("line")
        fits(rig, width, where + ", line")
        line_chart = check_chart(rig, b.find_element(By.ID, "linechart"), where + ", line")
        rig.shot("widths-%d-line" % width)
        rig.tab("trends")
        fits(rig, width, where + ", trends")
        charts.append((check_chart(rig, b.find_element(By.CSS_SELECTOR, ".trend .chart"),
                                   where + ", trends"), line_chart))
        rig.shot("widths-%d-trends" % width)
        rig.tab("monitor")
        wait_for("frames in the bus monitor", lambda: len(b.find_elements(
            By.CSS_SELECTOR, "#monitor tbody tr td.bytes")) > 10)
        fits(rig, width, where + ", bus monitor")
        right = b.execute_script("""return Math.max(...[...document.querySelectorAll(
          '#monitor tbody td.bytes')].slice(0, 50).map((e) => e.getBoundingClientRect().right))""")
        if right > width:
            raise Failure("%s: the bus monitor's bytes reach %d px" % (where, right))
        rig.shot("widths-%d-monitor" % width, whole=False)
    if not (charts[0][0] > charts[1][0] > charts[2][0] and charts[0][1] > charts[1][1] >
            charts[2][1]):
        raise Failure("the charts did not follow the width: %r" % charts)

    # On the phone: a variable's details behind its button, the write among them.
    rig.tab("values")
    tr = rig.row("Tank.Setpoint")
    details = ("td.trend input.pick", "td.area", "td.address", "td.station", "td.source",
               "td.changed", "form.write input")
    if any(tr.find_element(By.CSS_SELECTOR, d).is_displayed() for d in details):
        raise Failure("390 px: details shown before they were asked for")
    tr.find_element(By.CSS_SELECTOR, "button.more").click()
    wait_for("the details", lambda: all(
        tr.find_element(By.CSS_SELECTOR, d).is_displayed() for d in details), timeout=5)
    for d in details:
        r = b.execute_script(BOX + "return b(arguments[0]);",
                             tr.find_element(By.CSS_SELECTOR, d))
        if r["left"] < 0 or r["right"] > 390:
            raise Failure("390 px: %s off the screen: %r" % (d, r))
    if tr.find_element(By.CSS_SELECTOR, "td.address").text != "40":
        raise Failure("390 px: the address shows %r" % tr.find_element(
            By.CSS_SELECTOR, "td.address").text)
    fits(rig, 390, "390 px, details")
    form = tr.find_element(By.CSS_SELECTOR, "form.write")
    form.find_element(By.TAG_NAME, "input").send_keys("2345")
    form.find_element(By.TAG_NAME, "button").click()
    wait_for("the token form", lambda: b.find_element(By.ID, "tokenform").is_displayed())
    fits(rig, 390, "390 px, token form")
    b.find_element(By.ID, "token").send_keys(TOKEN)
    b.find_element(By.CSS_SELECTOR, "#tokenform button").click()
    wait_for("the outcome", lambda: tr.find_element(By.CSS_SELECTOR, ".outcome").text
             .startswith("confirmed"))
    wait_for("the value read back", lambda: rig.cell("Tank.Setpoint", "value") == "2345")
    rig.shot("widths-390-values-details")


def day_ms(text):
    """12:34:56.789 as ms of the day."""
    h, m, rest = text.split(":")
    return ((int(h) * 60 + int(m)) * 60) * 1000 + round(float(rest) * 1000)


def case_monitor(rig):
    """Opened after more frames than the host keeps, the bus monitor shows as many as it keeps,
    counts none of the earlier ones as missed, and gives request and reply their own times: the
    reply's time after the end of its request (the simulator answers 20 ms after the request),
    and a time-out's row when the wait ran out."""
    b = rig.browser
    keep = 400  # docs/HOST.md
    wait_for("more frames than the host keeps", lambda: rig.api("/api/trace")["next"] > keep + 80,
             timeout=40, every=0.5)
    b.get(rig.url)
    rig.tab("monitor")
    rows = lambda: b.find_elements(By.CSS_SELECTOR, "#monitor tbody tr")
    wait_for("the frames kept", lambda: len(rows()) == keep)
    first = int(rows()[0].find_element(By.CSS_SELECTOR, "td.seq").text)
    # Frames go on coming, and the view keeps as many as the host.
    wait_for("new frames", lambda: int(rows()[0].find_element(By.CSS_SELECTOR, "td.seq").text) >
             first + 150, timeout=30)
    if len(rows()) != keep:
        raise Failure("the bus monitor holds %d rows, not %d" % (len(rows()), keep))
    # The line is slower than the view: nothing was missed since it opened.
    note = b.find_element(By.ID, "skipnote").text
    if note:
        raise Failure("skip note on a view that missed nothing: %r" % note)
    b.find_element(By.ID, "pause").click()
    shown = b.execute_script("""return [...document.querySelectorAll('#monitor tbody tr')].map(
      (tr) => [...tr.cells].map((td) => td.textContent));""")
    b.find_element(By.ID, "pause").click()
    by_seq = {int(r[0]): r for r in shown}
    timeouts = goods = 0
    for seq, (_, time_text, direction, _, _, verdict, after) in by_seq.items():
        request = by_seq.get(seq - 1)
        if direction != "rx" or not request or request[2] != "tx":
            continue
        gap = day_ms(time_text) - day_ms(request[1])
        if verdict == "time-out":
            timeouts += 1
            if after != "none" or gap < 99:
                raise Failure("time-out %d: after %r, %d ms after its request" % (seq, after, gap))
        elif verdict == "good":
            goods += 1
            m = re.fullmatch(r"(-?\d+\.\d) ms", after)
            if not m or float(m.group(1)) < 12 or gap < 12:
                raise Failure("reply %d: after %r, %d ms after its request" % (seq, after, gap))
    if not timeouts or goods < 50:
        raise Failure("%d time-outs, %d good replies among %r" % (timeouts, goods, shown[:6]))
    # The API gives a reply's time after its request, and only a reply.
    for e in rig.api("/api/trace")["exchanges"]:
        if ("latencyMs" in e) != (e["direction"] == "rx"):
            raise Failure("latencyMs on %r" % e)


def case_superseded(rig):
    """Two writes from outside to one address, handed in together behind a third while a slow
    exchange is under way: the driver keeps the later one in its write list, the earlier is
    reported superseded with the reason, and the PLC gets the later value only."""
    wait_for("a first pass", lambda: rig.values())
    port = int(rig.url.rsplit(":", 1)[1].strip("/"))
    for attempt in range(3):
        before = len(rig.writes())
        conns = [http.client.HTTPConnection("127.0.0.1", port, timeout=15) for _ in range(3)]
        for c in conns:
            c.connect()
        # The three leave 5 ms apart, well within one exchange of 200 ms: they reach the write
        # queue between the same two requests on the line, in this order (unless the poller
        # takes the queue just between them: then they are written one after the other, and
        # the case is tried again).
        writes = (("Set.First", "1"), ("Set.A", str(5 + attempt)), ("Set.B", "9"))
        for c, (label, value) in zip(conns, writes):
            c.request("POST", "/api/write", json.dumps({"label": label, "value": value}),
                      {"Content-Type": "application/json", "Authorization": "Bearer " + TOKEN})
            time.sleep(0.005)
        first, a, b = [json.load(c.getresponse()) for c in conns]
        for c in conns:
            c.close()
        time.sleep(0.5)
        if first["outcome"] != "confirmed":
            raise Failure("Set.First: %r" % first)
        if a["outcome"] == "confirmed" and b["outcome"] == "confirmed":
            continue  # taken apart: both went to the PLC, each confirmed
        if (a["outcome"], b["outcome"]) != ("superseded", "confirmed"):
            raise Failure("outcomes %r %r" % (a, b))
        if "Set.B" not in a["reason"]:
            raise Failure("reason %r" % a["reason"])
        shared = [w[3] for w in rig.writes()[before:] if w[2] == "40141"]
        if shared != ["9"]:
            raise Failure("simulator's write log: %r" % rig.writes())
        return
    raise Failure("the two writes never met in the driver's list")


CASES = {
    "values": (case_values, [], []),
    "trend": (case_trend, [], []),
    "timeout": (case_timeout, ["--drop-every", "7"], []),
    "write": (case_write, [], []),
    "markup": (case_markup, [], []),
    "bad": (case_bad, [], []),
    "widths": (case_widths, [], []),
    "monitor": (case_monitor, ["--delay-ms", "20", "--drop-every", "10"], []),
    "superseded": (case_superseded, ["--delay-ms", "200"], ["--timeout-ms", "1000"]),
}


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--host", required=True)
    ap.add_argument("--sim", required=True)
    ap.add_argument("--library", required=True)
    ap.add_argument("--out", required=True, help="directory for the screenshots")
    ap.add_argument("case", choices=sorted(CASES))
    args = ap.parse_args()
    fn, sim_args, host_args = CASES[args.case]
    os.makedirs(args.out, exist_ok=True)
    work = tempfile.mkdtemp(prefix="tessal-page-")
    rig = None
    ok = False
    try:
        rig = Rig(args, work, sim_args, host_args, browser=args.case != "superseded")
        fn(rig)
        ok = True
    except Failure as e:
        print("FAILED %s: %s" % (args.case, e), file=sys.stderr)
    finally:
        if rig and getattr(rig, "browser", None):
            try:
                rig.browser.save_screenshot(os.path.join(args.out, args.case + ".png"))
                for entry in rig.browser.get_log("browser"):
                    if entry["level"] == "SEVERE":
                        print("browser: " + entry["message"], file=sys.stderr)
            except WebDriverException:
                pass
        if rig:
            if not ok:
                sys.stderr.write("host stderr:\n" + "".join(rig.host_err[-30:]))
            rig.close()
        shutil.rmtree(work, ignore_errors=True)
    print("%s %s" % ("passed" if ok else "FAILED", args.case))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
