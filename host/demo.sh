#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Demo: poll the simulated PLC through the driver over a pseudo-terminal, write a value, and read
# it back in a fresh host run. The simulator runs with --live, so the tank's level, temperature and
# pressure, the batch counter and the two door inputs change while the table is shown, and answers
# each request after a short delay, as a PLC with a scan time does, so that the passes take long
# enough for a person to see the values move.
#
#   host/demo.sh BUILD_DIR
#
# BUILD_DIR holds tessal-host, tessal-plcsim and the driver library (./run demo builds them).
# Exits 0 only when the written value was read back from the simulator.
set -euo pipefail

if [ $# -ne 1 ] || [ "$1" = "-h" ] || [ "$1" = "--help" ]; then
  echo "usage: host/demo.sh BUILD_DIR" >&2
  echo "  Starts BUILD_DIR/tessal-plcsim, polls it with BUILD_DIR/tessal-host using" >&2
  echo "  host/demo-project.json, writes Tank.Setpoint and reads it back." >&2
  [ $# -eq 1 ] && exit 0 || exit 2
fi

HERE=$(cd "$(dirname "$0")" && pwd)
BUILD=$(cd "$1" && pwd)
HOST="$BUILD/tessal-host"
SIM="$BUILD/tessal-plcsim"
PROJECT="$HERE/demo-project.json"
LABEL=Tank.Setpoint
VALUE=1234
PASSES=${DEMO_PASSES:-40}
# 9 requests per pass: about 0.2 s per pass, 8 s for the 40 passes
DELAY_MS=${DEMO_DELAY_MS:-20}

for f in "$HOST" "$SIM"; do
  if [ ! -x "$f" ]; then
    echo "demo: $f is missing; build first (./run demo does)" >&2
    exit 1
  fi
done

WORK=$(mktemp -d "${TMPDIR:-/tmp}/tessal-demo.XXXXXX")
SIM_PID=""
cleanup() {
  if [ -n "$SIM_PID" ] && kill -0 "$SIM_PID" 2>/dev/null; then
    kill -TERM "$SIM_PID" 2>/dev/null || true
    for _ in $(seq 1 50); do kill -0 "$SIM_PID" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$SIM_PID" 2>/dev/null || true
  fi
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

echo "== starting the simulated PLC"
"$SIM" --link "$WORK/plc" --stations 1 --max-seconds 300 --quiet --live --delay-ms "$DELAY_MS" \
  --write-log "$WORK/writes.log" >"$WORK/sim.out" 2>"$WORK/sim.err" &
SIM_PID=$!
for _ in $(seq 1 100); do
  grep -q '^READY' "$WORK/sim.out" 2>/dev/null && break
  if ! kill -0 "$SIM_PID" 2>/dev/null; then
    echo "demo: the simulator ended before it was ready:" >&2
    cat "$WORK/sim.err" >&2
    exit 1
  fi
  sleep 0.1
done
if ! grep -q '^READY' "$WORK/sim.out"; then
  echo "demo: the simulator did not get ready within 10 s" >&2
  exit 1
fi
PTY=$(sed -n 's/^PTY //p' "$WORK/sim.out" | head -n 1)
echo "   simulator on $PTY (linked as $WORK/plc), live values, answers after $DELAY_MS ms"

echo "== polling $PASSES passes with $(basename "$PROJECT"), writing $LABEL = $VALUE after the first"
set +e
"$HOST" --project "$PROJECT" --port "$WORK/plc" --passes "$PASSES" --write "$LABEL=$VALUE" \
  --values-out "$WORK/run1.json"
RUN1=$?
set -e
if [ "$RUN1" -ne 0 ]; then
  echo "demo: the polling run failed (exit code $RUN1)" >&2
  exit 1
fi

echo "== reading $LABEL back in a fresh host run"
set +e
STATS2=$("$HOST" --project "$PROJECT" --port "$WORK/plc" --passes 1 --quiet \
  --values-out "$WORK/run2.json")
RUN2=$?
set -e
if [ "$RUN2" -ne 0 ]; then
  echo "demo: the read-back run failed (exit code $RUN2)" >&2
  exit 1
fi

# First value of a variable in a --values-out file (Qt writes the keys of an object sorted, so
# "values" follows "label" within the variable's object).
value_of() {
  awk -v label="$2" '
    index($0, "\"label\": \"" label "\"") { found = 1; next }
    found && /"values": \[/ { getline; gsub(/[ ,]/, ""); print; exit }' "$1"
}
READ=$(value_of "$WORK/run2.json" "$LABEL")

echo "== summary"
echo "   read-back run: $STATS2"
if [ -s "$WORK/writes.log" ]; then
  echo "   writes the simulator executed (station function address values):"
  sed 's/^/     /' "$WORK/writes.log"
fi
echo "written $LABEL = $VALUE, read back ${READ:-nothing}"
if [ "$READ" != "$VALUE" ]; then
  echo "demo: FAILED: the value read back differs from the value written" >&2
  exit 1
fi
echo "demo: OK"
