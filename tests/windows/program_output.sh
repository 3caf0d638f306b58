#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# A Windows program's standard output under Wine, as a console user would see it: it must be
# exactly EXPECTED (Windows line ends taken as Unix ones) and the program must end with 0. Started
# from a Unix shell, a program under Wine has no console window and no standard handles handed
# to it: a Qt program that shows its text through QCommandLineParser then puts up a message box,
# and nothing reaches stdout.
#
#   tests/windows/program_output.sh EXPECTED PROGRAM.exe ARGS...
set -euo pipefail
[ $# -ge 2 ] || { echo "usage: $0 EXPECTED PROGRAM.exe ARGS..." >&2; exit 2; }
expected=$1
shift
HERE=$(cd "$(dirname "$0")" && pwd)
status=0
out=$(timeout 60 "$HERE/wine.sh" "$@" </dev/null | tr -d '\r') || status=$?
[ "$status" = 0 ] || { echo "FAIL: $(basename "$1") ${*:2}: exit $status" >&2; exit 1; }
[ "$out" = "$expected" ] ||
  { echo "FAIL: $(basename "$1") ${*:2} printed \"$out\", not \"$expected\"" >&2; exit 1; }
echo "$(basename "$1") ${*:2}: $out"
