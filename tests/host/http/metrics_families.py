#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Reads a scrape in Prometheus's text format (0.0.4) on stdin with Prometheus's own parser
(python3-prometheus-client) and prints its families as JSON on stdout:

  [{"name": ..., "type": ..., "help": ..., "samples": [{"name", "labels", "value"}, ...]}, ...]

Exit code 1, with the reason on stderr, for a text the parser refuses or that breaks a rule of
the format it lets through: a second HELP or TYPE line of a name, a TYPE line after the name's
samples, a family given twice, a sample of no family; or a value that is NaN (the page gives
none).
"""
import json
import math
import sys

from prometheus_client.parser import text_string_to_metric_families


def format_rules(text):
    """What the text format asks of the lines that Python's parser takes as they come (Go's
    refuses them): one HELP and one TYPE line per name, the TYPE line before the name's
    samples, and the text ends with a line break."""
    helped, typed, sampled = set(), set(), set()
    if text and not text.endswith("\n"):
        return "the last line does not end with a line break"
    for line in text.splitlines():
        words = line.split(" ", 3)
        if line.startswith("# HELP "):
            if words[2] in helped:
                return "a second HELP line for %s" % words[2]
            helped.add(words[2])
        elif line.startswith("# TYPE "):
            if words[2] in typed:
                return "a second TYPE line for %s" % words[2]
            if words[2] in sampled:
                return "the TYPE line of %s after its samples" % words[2]
            typed.add(words[2])
        elif line and not line.startswith("#"):
            name = line.split("{", 1)[0].split(" ", 1)[0]
            sampled.add(name)
            for suffix in ("_sum", "_count"):
                if name.endswith(suffix):
                    sampled.add(name[: -len(suffix)])
    return None


def main():
    text = sys.stdin.read()
    broken = format_rules(text)
    if broken:
        print(broken, file=sys.stderr)
        return 1
    families = []
    try:
        for family in text_string_to_metric_families(text):
            families.append(family)
    except Exception as e:  # the parser's own refusal
        print("refused by the parser: %s" % e, file=sys.stderr)
        return 1
    names = [f.name for f in families]
    repeated = sorted({n for n in names if names.count(n) > 1})
    if repeated:
        print("families given more than once: %s" % ", ".join(repeated), file=sys.stderr)
        return 1
    out = []
    for f in families:
        if f.type == "unknown":
            print("a sample of no family with a TYPE: %s" % f.name, file=sys.stderr)
            return 1
        samples = []
        for s in f.samples:
            if not isinstance(s.value, float) or math.isnan(s.value):
                print("%s: value %r" % (s.name, s.value), file=sys.stderr)
                return 1
            samples.append({"name": s.name, "labels": s.labels, "value": s.value})
        out.append({"name": f.name, "type": f.type, "help": f.documentation, "samples": samples})
    json.dump(out, sys.stdout)
    return 0


if __name__ == "__main__":
    sys.exit(main())
