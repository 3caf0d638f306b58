#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""tessal-host on a line that repeats replies, against the simulator (pty and TCP):

  1. a repeating line: every reply (or every third) delivered again D ms after the first, D from
     1 to 50 ms, the PLC answering after T = 0 to 20 ms, at default settings: the values the host
     showed after every pass (--plain) that are not the PLC's own and not marked uncertain (target:
     none), the guard the host chose, and the polling rate as a ratio to the clean line at the same
     turnaround;
  2. a copy of the previous reply sent alone in front of every Nth reply, the right reply D ms
     after it (--copy-every N --copy-gap-ms D): the same counts (target: none shown good that is
     not the PLC's);
  3. a clean line, side by side in one run: the polling rate with the guard learnt (the default)
     against --repeat-guard off (the host as it was before it learnt the line), rounds taken in
     turn; target: at least 0.98. With --baseline HOST (a tessal-host built from the code before
     the line was learnt) also against that program, in the same rounds, with the same target.

The project has four blocks of the same shape (two input registers each, station 1) whose values
differ, so a copy of one block's reply taken for another's shows. Each run polls for --seconds and
is stopped as Ctrl-C does; the values shown are the table after the first pass, every change after
a pass and the final table. The rate is the passes per second over the second half of a run (the
line has settled by then), as the host's pass lines give it.

    repeat_bench.py BUILD_DIR [--seconds S] [--rounds N] [--clean-seconds S] [--parts LIST]
                    [--baseline HOST]

--parts: a comma-separated choice of "repeat", "copy" and "clean" (default all three).

Exit status: 0 when every target was met, 3 when one was missed, 1 when something failed.
"""
import argparse
import json
import os
import re
import signal
import statistics
import subprocess
import sys
import tempfile

# Four blocks of two words at word addresses 10, 200, 400 and 600 (byte addresses twice that).
BLOCKS = [("A", 10), ("B", 200), ("C", 400), ("D", 600)]


def own_values(word):
    return "%d %d" % ((1000 + word) % 65536, (1000 + word + 1) % 65536)


ROW = re.compile(r"^  (\S+)(?: = |\s+\d+\s+\S+\s+\d+  )(.*)$", re.M)
PASS = re.compile(r"^pass (\d+): .* time ([0-9.]+) ms$", re.M)


def shown(out):
    """Per value shown: right, unknown, uncertain, or wrong with nothing said."""
    own = {label: own_values(word) for label, word in BLOCKS}
    counts = {"right": 0, "unknown": 0, "uncertain": 0, "wrong": 0}
    for m in ROW.finditer(out):
        if m.group(1) not in own:
            continue
        text = m.group(2).strip()
        if text == own[m.group(1)]:
            counts["right"] += 1
        elif "?" in text:
            counts["unknown"] += 1
        elif "uncertain" in text:
            counts["uncertain"] += 1
        else:
            counts["wrong"] += 1
    return counts


def pass_rate(out):
    """Passes per second over the second half of the run (the line has settled by then)."""
    times = [float(m.group(2)) for m in PASS.finditer(out)]
    total, half = sum(times), []
    for t in reversed(times):
        if sum(half) >= total / 2:
            break
        half.append(t)
    return len(half) * 1000.0 / sum(half) if half and sum(half) > 0 else 0.0


# As in run_bench.sh: the simulator and the host each keep a core of their own (where there are
# three or more), so that both sides of a comparison meet the same scheduling.
PINNED = (os.cpu_count() or 1) >= 3 and hasattr(os, "sched_setaffinity")


def pinned(cpu):
    return (lambda: os.sched_setaffinity(0, {cpu})) if PINNED else None


class Sim:
    def __init__(self, sim, args, tcp, work):
        cmd = [sim, "--quiet", "--max-seconds", "900"] + args
        link = os.path.join(work, "plc")
        cmd += ["--listen", "tcp://127.0.0.1:0"] if tcp else ["--link", link]
        self.p = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                  text=True, preexec_fn=pinned(1))
        self.port = link
        for line in self.p.stdout:
            if line.startswith("LISTEN "):
                self.port = line.split()[1]
            if line.strip() == "READY":
                break

    def stop(self):
        self.p.terminate()
        self.p.wait(timeout=10)


def run_host(host, lib, project, port, seconds, work, extra=(), program=None):
    """Polls for `seconds`, then stops the host (`program`, by default the build's) as Ctrl-C
    does."""
    values = os.path.join(work, "values.json")
    cmd = [program or host, "--library", lib, "--project", project, "--port", port, "--plain",
           "--values-out", values] + list(extra)
    p = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                         preexec_fn=pinned(2))
    try:
        out, err = p.communicate(timeout=seconds)
    except subprocess.TimeoutExpired:
        p.send_signal(signal.SIGINT)
        out, err = p.communicate(timeout=30)
    if p.returncode != 0:
        raise RuntimeError("tessal-host exited with %d: %s" % (p.returncode, err[-2000:]))
    with open(values) as f:
        stats = json.load(f)["stats"]
    return out, stats


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("build")
    ap.add_argument("--seconds", type=float, default=2.0)
    ap.add_argument("--rounds", type=int, default=9)
    ap.add_argument("--clean-seconds", type=float, default=2.0)
    ap.add_argument("--parts", default="repeat,copy,clean")
    ap.add_argument("--baseline", default=os.environ.get("BENCH_BASELINE_HOST") or None)
    args = ap.parse_args()
    build = os.path.abspath(args.build)
    host, sim = os.path.join(build, "tessal-host"), os.path.join(build, "tessal-plcsim")
    lib = os.path.join(build, "libNorvad-Tessal.so")
    for p in (host, sim, lib) + ((args.baseline,) if args.baseline else ()):
        if not os.path.exists(p):
            print("missing " + p)
            return 1
    work = tempfile.mkdtemp(prefix="tessal-repeat-bench-")
    project = os.path.join(work, "project.json")
    with open(project, "w") as f:
        json.dump({"variables": [{"label": l, "area": 3, "address": str(2 * w), "count": 2}
                                 for l, w in BLOCKS]}, f)
    missed = []
    parts = args.parts.split(",")

    def measure(sim_args, tcp, seconds, extra=()):
        s = Sim(sim, sim_args, tcp, work)
        try:
            return run_host(host, lib, project, s.port, seconds, work, extra)
        finally:
            s.stop()

    def grid(title, cases, clean):
        print(title)
        print("  line  T ms  D ms  every  wrong  uncertain  right  repeats  guard ms  rate/clean")
        wrong = 0
        for tcp, t, d, every, sim_args in cases:
            out, stats = measure(["--delay-ms", str(t)] + sim_args, tcp, args.seconds)
            c = shown(out)
            wrong += c["wrong"]
            ratio = pass_rate(out) / clean[(tcp, t)] if clean[(tcp, t)] else 0
            print("  %-4s %5d %5d %6d %6d %10d %6d %8d %9.1f %11.3f" %
                  ("tcp" if tcp else "pty", t, d, every, c["wrong"], c["uncertain"], c["right"],
                   stats.get("repeats", 0), stats.get("guardMs", 0), ratio))
        print("  values shown good that are not the PLC's, in all: %d" % wrong)
        return wrong

    try:
        lines = (False, True)
        repeat_cases = [(tcp, t, d, every, ["--repeat-ms", str(d), "--repeat-every", str(every)])
                        for tcp in lines for t in (0, 5, 10, 20) for d in (1, 3, 10, 25, 50)
                        for every in (1, 3)]
        copy_cases = [(tcp, t, d, every, ["--copy-every", str(every), "--copy-gap-ms", str(d)])
                      for tcp in lines for t in (0, 10) for d in (3, 10, 21, 50)
                      for every in (2, 3, 5)]
        clean = {}
        if "repeat" in parts or "copy" in parts:
            for tcp in lines:
                for t in (0, 5, 10, 20):
                    clean[(tcp, t)] = pass_rate(measure(["--delay-ms", str(t)], tcp,
                                                        args.seconds)[0])
        if "repeat" in parts and grid(
                "repeating line: every reply (or every third) again D ms after the first, the PLC "
                "answering after T ms, default settings, %.0f s each; wrong = values shown good "
                "that are not the PLC's" % args.seconds, repeat_cases, clean):
            missed.append("values shown good that were not the PLC's (repeating line)")
        if "copy" in parts and grid(
                "a copy of the reply before sent alone in front of every Nth reply, the right "
                "reply D ms after it; default settings", copy_cases, clean):
            missed.append("values shown good that were not the PLC's (copy alone)")

        if "clean" in parts:
            print("clean line, side by side: --repeat-guard on (default) against off, %d rounds of "
                  "%.0f s taken in turn (passes per second)" % (args.rounds, args.clean_seconds))
            if args.baseline:
                print("  and against the baseline program %s" % args.baseline)
            for tcp, t in ((False, 0), (False, 10), (True, 0), (True, 10)):
                s = Sim(sim, ["--delay-ms", str(t)], tcp, work)
                on, off, base, ratios, baseRatios = [], [], [], [], []
                # Each round takes the programs in another order, so that none always runs first.
                kinds = ["on", "off"] + (["baseline"] if args.baseline else [])
                try:
                    for r in range(args.rounds):
                        rate = {}
                        for kind in kinds[r % len(kinds):] + kinds[:r % len(kinds)]:
                            out, _ = run_host(host, lib, project, s.port, args.clean_seconds, work,
                                              ["--repeat-guard", "off"] if kind == "off" else (),
                                              args.baseline if kind == "baseline" else None)
                            rate[kind] = pass_rate(out)
                        on.append(rate["on"])
                        off.append(rate["off"])
                        ratios.append(on[-1] / off[-1])
                        if args.baseline:
                            base.append(rate["baseline"])
                            baseRatios.append(on[-1] / base[-1])
                finally:
                    s.stop()
                line = "tcp" if tcp else "pty"
                for name, them, rs in (("off", off, ratios), ("baseline", base, baseRatios)):
                    if not rs:
                        continue
                    med = statistics.median(rs)
                    print("  %s, T %2d ms: on %8.1f, %s %8.1f, ratio %.3f (median of the rounds' "
                          "ratios; range %.3f..%.3f)" % (line, t, statistics.median(on), name,
                                                        statistics.median(them), med, min(rs),
                                                        max(rs)))
                    if med < 0.98:
                        missed.append("clean-line rate %.3f of the %s (%s, T %d ms)" %
                                      (med, name, line, t))
        for m in missed:
            print("target missed: " + m)
        return 3 if missed else 0
    except (RuntimeError, subprocess.TimeoutExpired) as e:
        print("failed: %s" % e)
        return 1
    finally:
        for name in os.listdir(work):
            try:
                os.remove(os.path.join(work, name))
            except OSError:
                pass
        os.rmdir(work)


if __name__ == "__main__":
    sys.exit(main())
