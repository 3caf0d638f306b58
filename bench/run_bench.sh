#!/usr/bin/env bash
# Runs every measurement of the driver and prints all figures:
#   1. micro-benchmarks of the driver object (Google Benchmark, allocation counts, lookup ratio)
#   2. wire efficiency of a realistic two-station project (requests, bytes, line time)
#   3. side by side over one pseudo-terminal pair against one simulator: tessal-host polling the
#      project through the driver, and a plain libmodbus master polling the same blocks
#
# Usage: bench/run_bench.sh BUILD_DIR
#   BUILD_DIR configured with -DCMAKE_BUILD_TYPE=Release -DNT_BUILD_BENCH=ON (./run bench does it).
# Environment: BENCH_MIN_TIME (seconds per micro-benchmark, default 0.3), BENCH_PASSES (polling
# passes of each side-by-side run, default 30).
# Exit status: 0 when every target was met, 3 when a target was missed (all figures are printed
# either way), 1 when a program failed or is missing.
set -uo pipefail

BUILD=${1:?usage: bench/run_bench.sh BUILD_DIR}
BUILD=$(cd "$BUILD" && pwd)
BENCH=$BUILD/bench
MIN_TIME=${BENCH_MIN_TIME:-0.3}
PASSES=${BENCH_PASSES:-30}
WORK=$(mktemp -d "${TMPDIR:-/tmp}/tessal-bench.XXXXXX")
SIM_PID=
missed=()
broken=()

cleanup() {
  if [ -n "$SIM_PID" ] && kill -0 "$SIM_PID" 2>/dev/null; then
    kill "$SIM_PID" 2>/dev/null
    wait "$SIM_PID" 2>/dev/null
  fi
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }

echo "== machine"
echo "cores: $(nproc)"
echo "cpu: $(grep -m1 'model name' /proc/cpuinfo | sed 's/.*: //')"
echo "kernel: $(uname -sr)"
echo

for prog in tessal-bench tessal-wire-efficiency tessal-modbus-poll; do
  [ -x "$BENCH/$prog" ] || { echo "missing $BENCH/$prog (configure with -DNT_BUILD_BENCH=ON)"; exit 1; }
done

# ---- 1. micro-benchmarks ------------------------------------------------------------------------
echo "== micro-benchmarks (time per iteration; allocs = heap allocations per iteration, news = those"
echo "   made by operator new)"
"$BENCH/tessal-bench" --benchmark_min_time="$MIN_TIME" 2>&1
rc=$?
if [ "$rc" -eq 3 ]; then
  missed+=("micro-benchmark targets (see the target lines above)")
elif [ "$rc" -ne 0 ]; then
  broken+=("tessal-bench exited with $rc")
fi
echo

# ---- 2. wire efficiency -------------------------------------------------------------------------
echo "== wire efficiency"
if ! "$BENCH/tessal-wire-efficiency" --write-project "$WORK/project.json" --project-block 32; then
  broken+=("tessal-wire-efficiency failed")
fi
echo

# ---- 3. side by side ----------------------------------------------------------------------------
echo "== side by side: the driver and a libmodbus master, same pty pair, same simulator"
HOST=$BUILD/tessal-host
SIM=$BUILD/tessal-plcsim
LIB=$BUILD/libNorvad-Tessal.so
PTY=$WORK/plc
FAST_PASSES=$((PASSES * 10))

row() { printf '%-52s %7s %7s %7s %8s %9s\n' "$@"; }
rate() { awk -v g="$1" -v s="$2" 'BEGIN { r = 0; if (s > 0) r = g / s; printf "%.1f", r }'; }
field() { sed -E "s|.*$1 ([0-9.]+).*|\\1|" <<<"$2"; }

# run_host LABEL [options]: one tessal-host run of $PASSES passes; prints its row, sets RATE.
run_host() {
  local label=$1; shift
  local t0 t1 secs line rc
  RATE=
  t0=$(now)
  timeout 240 "$HOST" --library "$LIB" --project "$WORK/project.json" --port "$PTY" \
    --baud 19200 --quiet --plain --passes "$PASSES" --values-out "$WORK/values.json" "$@" \
    >"$WORK/host.out" 2>"$WORK/host.err"
  rc=$?
  t1=$(now)
  secs=$(elapsed "$t0" "$t1")
  line=$(grep '^stats:' "$WORK/host.out" | tail -1)
  if [ "$rc" -ne 0 ] || [ -z "$line" ]; then
    echo "tessal-host $* failed (exit $rc):"; tail -5 "$WORK/host.err"
    broken+=("tessal-host run '$label' failed")
    return
  fi
  local good
  good=$(field "replies good" "$line")
  RATE=$(rate "$good" "$secs")
  row "$label" "$(field "frames sent" "$line")" "$good" "$(field failures "$line")" "$secs" "$RATE"
}

# run_loop LABEL PREFIX PASSES PROGRAM [options]: one run of a lean polling loop; prints its row,
# sets RATE and LINE.
run_loop() {
  local label=$1 prefix=$2 passes=$3 prog=$4; shift 4
  local rc secs
  RATE=
  timeout 240 "$prog" --project "$WORK/project.json" --port "$PTY" --passes "$passes" "$@" \
    >"$WORK/loop.out" 2>"$WORK/loop.err"
  rc=$?
  LINE=$(grep "^$prefix:" "$WORK/loop.out")
  if [ "$rc" -ne 0 ] || [ -z "$LINE" ]; then
    echo "$(basename "$prog") failed (exit $rc):"; cat "$WORK/loop.err"
    broken+=("$label failed")
    return
  fi
  secs=$(field seconds "$LINE")
  RATE=$(field "transactions/s" "$LINE")
  row "$label" "$(field transactions "$LINE")" "$(field good "$LINE")" "$(field failures "$LINE")" \
    "$secs" "$RATE"
}

if [ ! -x "$SIM" ] || [ ! -f "$WORK/project.json" ]; then
  echo "skipped: tessal-plcsim not built"
  broken+=("side-by-side run skipped")
else
  "$SIM" --link "$PTY" --stations 1,2 --max-seconds 300 --quiet >"$WORK/sim.out" 2>"$WORK/sim.err" &
  SIM_PID=$!
  for _ in $(seq 1 100); do
    grep -q '^READY' "$WORK/sim.out" 2>/dev/null && break
    kill -0 "$SIM_PID" 2>/dev/null || break
    sleep 0.1
  done
  if ! grep -q '^READY' "$WORK/sim.out" 2>/dev/null; then
    echo "the simulator did not report READY:"; cat "$WORK/sim.err"
    broken+=("simulator did not start")
  else
    echo "One tessal-plcsim (stations 1 and 2) on one pty pair; the two-station project above at"
    echo "maxBlockLength 32 ($(grep -c '"label"' "$WORK/project.json") variables). 19200 baud is set,"
    echo "but a pty does not pace bytes: the rates show what each side adds to the line by itself."
    echo "tessal-host: $PASSES passes, wall time of the program; the lean loops: $FAST_PASSES passes"
    echo "($PASSES with a silence), time of their polling loop."
    row "" requests good failed seconds "good/s"
    host_rate=
    if [ -x "$HOST" ]; then
      run_host "tessal-host (driver), default silence"
      host_rate=$RATE
      run_host "tessal-host (driver), --silence-ms 0.1" --silence-ms 0.1
    else
      echo "tessal-host not built: its rows are missing"
      broken+=("tessal-host not built")
    fi
    run_loop "lean loop over the driver, no silence" driver "$FAST_PASSES" \
      "$BENCH/tessal-driver-poll"
    lean_rate=$RATE
    run_loop "lean loop over the driver, 2005 us silence" driver "$PASSES" \
      "$BENCH/tessal-driver-poll" --silence-us 2005
    run_loop "libmodbus master (same blocks)" libmodbus "$FAST_PASSES" \
      "$BENCH/tessal-modbus-poll" --check
    modbus_rate=$RATE
    if [ -n "$modbus_rate" ]; then
      mism=$(field "value mismatches" "$LINE")
      echo "(libmodbus values of the first pass against the simulator's initial values: $mism differ)"
      [ "$mism" = 0 ] || missed+=("libmodbus read $mism values that differ from the simulator's")
      ratio() { awk -v a="$1" -v b="$2" 'BEGIN { r = 0; if (b > 0) r = a / b; printf "%.3f", r }'; }
      if [ -n "$host_rate" ]; then
        echo "ratio tessal-host / libmodbus: $(ratio "$host_rate" "$modbus_rate")"
        awk -v h="$host_rate" -v m="$modbus_rate" 'BEGIN { exit !(h >= m) }' ||
          missed+=("tessal-host polls $host_rate replies/s, libmodbus $modbus_rate/s (see docs/PERFORMANCE.md)")
      fi
      [ -n "$lean_rate" ] && echo "ratio lean driver loop / libmodbus: $(ratio "$lean_rate" "$modbus_rate")"
    fi
  fi
  kill "$SIM_PID" 2>/dev/null
  wait "$SIM_PID" 2>/dev/null
  SIM_PID=
fi
echo

# ---- summary ------------------------------------------------------------------------------------
echo "== summary"
for m in "${missed[@]+"${missed[@]}"}"; do echo "target missed: $m"; done
for b in "${broken[@]+"${broken[@]}"}"; do echo "failed: $b"; done
if [ ${#broken[@]} -gt 0 ]; then exit 1; fi
if [ ${#missed[@]} -gt 0 ]; then exit 3; fi
echo "all targets met"
