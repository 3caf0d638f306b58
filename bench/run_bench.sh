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
echo "== side by side: tessal-host (driver) and a libmodbus master, same pty pair, same simulator"
HOST=$BUILD/tessal-host
SIM=$BUILD/tessal-plcsim
LIB=$BUILD/libNorvad-Tessal.so
if [ ! -x "$HOST" ] || [ ! -x "$SIM" ] || [ ! -f "$WORK/project.json" ]; then
  echo "skipped: $( [ -x "$HOST" ] || echo "tessal-host " )$( [ -x "$SIM" ] || echo "tessal-plcsim " )not built"
  broken+=("side-by-side run skipped")
else
  PTY=$WORK/plc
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
    echo "simulator: $(grep '^PTY' "$WORK/sim.out"), stations 1 and 2; project: the two-station"
    echo "project above at maxBlockLength 32; $PASSES passes each; 19200 baud set on the pty (a pty"
    echo "does not pace bytes, so these rates show what each side adds itself)"
    printf '%-44s %8s %8s %8s %9s %10s\n' "" "requests" "good" "failed" "seconds" "good/s"

    # run_host LABEL [extra options]: one tessal-host run; prints its row, sets HOST_RATE.
    run_host() {
      local label=$1; shift
      local t0 t1 secs line sent good failures
      t0=$(now)
      timeout 240 "$HOST" --library "$LIB" --project "$WORK/project.json" --port "$PTY" \
        --baud 19200 --quiet --plain --passes "$PASSES" --values-out "$WORK/values.json" "$@" \
        >"$WORK/host.out" 2>"$WORK/host.err"
      local rc=$?
      t1=$(now)
      secs=$(elapsed "$t0" "$t1")
      line=$(grep '^stats:' "$WORK/host.out" | tail -1)
      if [ "$rc" -ne 0 ] || [ -z "$line" ]; then
        echo "tessal-host $* failed (exit $rc):"; tail -5 "$WORK/host.err"
        broken+=("tessal-host run '$label' failed")
        HOST_RATE=0
        return
      fi
      sent=$(sed -E 's/.*frames sent ([0-9]+).*/\1/' <<<"$line")
      good=$(sed -E 's/.*replies good ([0-9]+).*/\1/' <<<"$line")
      failures=$(sed -E 's/.*failures ([0-9]+).*/\1/' <<<"$line")
      HOST_RATE=$(awk -v g="$good" -v s="$secs" 'BEGIN { printf "%.1f", s > 0 ? g / s : 0 }')
      printf '%-44s %8s %8s %8s %9s %10s\n' "$label" "$sent" "$good" "$failures" "$secs" "$HOST_RATE"
    }

    run_host "tessal-host, default inter-frame silence"
    host_default=$HOST_RATE
    run_host "tessal-host, --silence-ms 0.1" --silence-ms 0.1
    host_short=$HOST_RATE

    t0=$(now)
    timeout 240 "$BENCH/tessal-modbus-poll" --project "$WORK/project.json" --port "$PTY" \
      --passes "$PASSES" --baud 19200 --check >"$WORK/modbus.out" 2>"$WORK/modbus.err"
    rc=$?
    t1=$(now)
    secs=$(elapsed "$t0" "$t1")
    line=$(grep '^libmodbus:' "$WORK/modbus.out")
    if [ "$rc" -ne 0 ] || [ -z "$line" ]; then
      echo "tessal-modbus-poll failed (exit $rc):"; cat "$WORK/modbus.err"
      broken+=("libmodbus run failed")
    else
      n=$(sed -E 's/.*transactions ([0-9]+),.*/\1/' <<<"$line")
      good=$(sed -E 's/.*good ([0-9]+),.*/\1/' <<<"$line")
      failures=$(sed -E 's/.*failures ([0-9]+),.*/\1/' <<<"$line")
      mism=$(sed -E 's/.*value mismatches ([0-9]+).*/\1/' <<<"$line")
      modbus_rate=$(awk -v g="$good" -v s="$secs" 'BEGIN { printf "%.1f", s > 0 ? g / s : 0 }')
      printf '%-44s %8s %8s %8s %9s %10s\n' "libmodbus master (same blocks)" "$n" "$good" \
        "$failures" "$secs" "$modbus_rate"
      echo "(wall time of each whole program run, start-up included; libmodbus values checked"
      echo " against the simulator's initial values in pass 1: $mism mismatches)"
      for pair in "default:$host_default" "0.1ms:$host_short"; do
        rate=${pair#*:}
        ratio=$(awk -v h="$rate" -v m="$modbus_rate" 'BEGIN { printf "%.2f", m > 0 ? h / m : 0 }')
        echo "ratio driver path / libmodbus (silence ${pair%%:*}): $ratio"
      done
      awk -v h="$host_default" -v m="$modbus_rate" 'BEGIN { exit !(h >= m) }' ||
        missed+=("tessal-host (default silence) polls at $host_default/s, libmodbus at $modbus_rate/s")
      [ "$mism" = 0 ] || missed+=("libmodbus read $mism values that differ from the simulator's")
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
