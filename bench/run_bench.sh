#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs every measurement of the driver and prints all figures:
#   1. micro-benchmarks of the driver object (Google Benchmark, allocation counts, lookup ratio)
#   2. wire efficiency of a realistic two-station project (requests, bytes, line time)
#   3. side by side over one pseudo-terminal pair against one simulator: tessal-host polling the
#      project through the driver (with the RTU silence and without), the driver's exports behind
#      a lean loop, and a plain libmodbus master polling the same blocks
#   4. the MQTT gateway: CPU per published value, polling rate with and without --mqtt, latency,
#      and the CPU of the whole host process per published value end to end; its state under a
#      /set flood, and its memory at QoS 1 while the line offers ten times what the broker takes
#   5. the commissioning page: polling rate with 10 open pages against none, and the time from
#      the end of a pass to the page's update in headless Chromium
#   6. the scan rate (--interval 1000, 5 blocks: 5 requests/s) and a site of 32 lines, 32 hosts and
#      one broker on this machine (every value right; RSS per host, CPU per line)
#   7. store and forward (--store): an outage of ten minutes at 1000 changed values a second, every
#      change delivered afterwards in order with its own time, disk bytes per stored change, the
#      catch-up rate, live latency during it, CPU per value with the store against without
#   8. a line that repeats replies (every reply or a share of them, 1 to 50 ms after the first, the
#      PLC answering after 0 to 20 ms) and one that sends a copy of the reply before alone, pty
#      and TCP: values shown good that are not the PLC's (none), the guard, the polling rate
#      against a clean line, and on a clean line the rate against --repeat-guard off
#
# Usage: bench/run_bench.sh BUILD_DIR
#   BUILD_DIR configured with -DCMAKE_BUILD_TYPE=Release -DNT_BUILD_BENCH=ON (./run bench does it).
# Environment: BENCH_MIN_TIME (seconds per micro-benchmark, default 0.3), BENCH_PASSES (polling
# passes of the side-by-side runs with a silence, default 30; ten times as many without one),
# BENCH_ROUNDS (rounds of the runs without a silence, taken in turn, default 9; the median of the
# per-round ratios and its confidence interval count), BENCH_SITE_LINES and BENCH_SITE_SECONDS
# (the site run: lines, default 32, and seconds, default 20), BENCH_STORE_OUTAGE_S (the store's
# outage, default 600), BENCH_QOS1_SECONDS (the measured time of the QoS 1 memory run, default 60),
# BENCH_BASELINE_HOST (a tessal-host built from an earlier commit: section 8 sets the clean line's
# rate against it too).
# Exit status: 0 when every target was met, 3 when a target was missed (all figures are printed
# either way), 1 when a program failed or is missing.
set -uo pipefail

BUILD=${1:?usage: bench/run_bench.sh BUILD_DIR}
BUILD=$(cd "$BUILD" && pwd)
BENCH=$BUILD/bench
MIN_TIME=${BENCH_MIN_TIME:-0.3}
PASSES=${BENCH_PASSES:-30}
ROUNDS=${BENCH_ROUNDS:-9}
# The side-by-side runs measure process wake-ups on a pty as much as anything: the simulator and the
# polling side each keep a core of their own, so every contender meets the same scheduling.
PIN_SIM=()
PIN_POLL=()
if command -v taskset >/dev/null 2>&1 && [ "$(nproc)" -ge 3 ]; then
  PIN_SIM=(taskset -c 1)
  PIN_POLL=(taskset -c 2)
fi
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
if [ -x "$BENCH/tessal-sim-bench" ]; then
  echo "== the simulator's frame splitting (bytes per second; frames = requests cut out per second)"
  "$BENCH/tessal-sim-bench" --benchmark_min_time="$MIN_TIME" 2>&1 || broken+=("tessal-sim-bench failed")
  echo
fi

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
BAUD=19200
FAST_PASSES=$((PASSES * 10))

row() { printf '%-50s %7s %7s %6s %8s %9s  %s\n' "$@"; }
rate() { awk -v g="$1" -v s="$2" 'BEGIN { r = 0; if (s > 0) r = g / s; printf "%.1f", r }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { r = 0; if (b > 0) r = a / b; printf "%.3f", r }'; }
at_least() { awk -v a="$1" -v b="$2" 'BEGIN { exit !(a >= b) }'; }
field() { sed -E "s|.*$1 ([0-9.]+).*|\\1|" <<<"$2"; }
# CPU time (user + system, start-up included) of the last timed run per transaction, in us.
TIMEFORMAT='%3U %3S'
cpu_per() { awk -v n="$1" '{ if (n > 0) printf "%.1f", ($1 + $2) * 1e6 / n; else print 0 }' "$WORK/cpu"; }

# host_run PASSES [options]: one tessal-host run. Sets FRAMES, GOOD, FAILED, SECS (its polling
# time, from --values-out; also HOST_SECS), HOST_WALL (the whole program) and RATE (good replies
# per polling second).
host_run() {
  local passes=$1; shift
  local t0 t1 rc line
  RATE=
  rm -f "$WORK/values.json"
  t0=$(now)
  { time timeout 240 "${PIN_POLL[@]}" "$HOST" --library "$LIB" --project "$WORK/project.json" \
      --port "$PTY" --baud "$BAUD" --quiet --plain --passes "$passes" \
      --values-out "$WORK/values.json" "$@" >"$WORK/host.out" 2>"$WORK/host.err"; } 2>"$WORK/cpu"
  rc=$?
  t1=$(now)
  HOST_WALL=$(elapsed "$t0" "$t1")
  line=$(grep '^stats:' "$WORK/host.out" | tail -1)
  SECS=$(sed -nE 's/.*"seconds": *([0-9.eE+-]+).*/\1/p' "$WORK/values.json" 2>/dev/null | head -1)
  if [ "$rc" -ne 0 ] || [ -z "$line" ] || [ -z "$SECS" ]; then
    echo "tessal-host $* failed (exit $rc):"; tail -5 "$WORK/host.err"
    broken+=("tessal-host run with '$*' failed")
    return 1
  fi
  FRAMES=$(field "frames sent" "$line")
  GOOD=$(field "replies good" "$line")
  FAILED=$(field failures "$line")
  SECS=$(awk -v s="$SECS" 'BEGIN { printf "%.3f", s }')
  HOST_SECS=$SECS
  RATE=$(rate "$GOOD" "$SECS")
  CPU_US=$(cpu_per "$FRAMES")
}

# loop_run PREFIX PASSES PROGRAM [options]: one run of a lean polling loop (the time of its
# polling loop). Sets FRAMES, GOOD, FAILED, SECS, RATE and LINE.
loop_run() {
  local prefix=$1 passes=$2 prog=$3; shift 3
  local rc
  RATE=
  { time timeout 240 "${PIN_POLL[@]}" "$prog" --project "$WORK/project.json" --port "$PTY" \
      --passes "$passes" "$@" >"$WORK/loop.out" 2>"$WORK/loop.err"; } 2>"$WORK/cpu"
  rc=$?
  LINE=$(grep "^$prefix:" "$WORK/loop.out")
  if [ "$rc" -ne 0 ] || [ -z "$LINE" ]; then
    echo "$(basename "$prog") $* failed (exit $rc):"; cat "$WORK/loop.err"
    broken+=("$(basename "$prog") $* failed")
    return 1
  fi
  FRAMES=$(field transactions "$LINE")
  GOOD=$(field good "$LINE")
  FAILED=$(field failures "$LINE")
  SECS=$(field seconds "$LINE")
  RATE=$(field "transactions/s" "$LINE")
  CPU_US=$(cpu_per "$FRAMES")
}

# The rounds of one contender: keep NAME records the run just made; show NAME LABEL prints the
# run of median rate (the machine's load varies from run to run) with every round's rate, and
# sets MEDIAN.
declare -A runs
keep() {
  [ -n "$RATE" ] || return
  runs[$1]="${runs[$1]:-}$RATE $FRAMES $GOOD $FAILED $SECS $CPU_US"$'\n'
}
# median_ratio A B [COLUMN]: the median over the rounds of A's rate (COLUMN 6: CPU time per
# transaction) / B's in the same round (a round's runs follow each other closely, so the machine's
# drifts cancel out of the ratio).
median_ratio() {
  paste -d ' ' <(printf '%s' "${runs[$1]:-}" | awk -v c="${3:-1}" '{ print $c }') \
               <(printf '%s' "${runs[$2]:-}" | awk -v c="${3:-1}" '{ print $c }') |
    awk '$2 > 0 { print $1 / $2 }' | sort -n |
    awk '{ l[NR] = $1 } END { if (NR) printf "%.3f", (NR % 2 ? l[(NR + 1) / 2] : (l[NR / 2] + l[NR / 2 + 1]) / 2); else print 0 }'
}
# ratio_ci A B [COLUMN]: a distribution-free confidence interval of the median of those per-round
# ratios: the order statistics x(k) and x(n+1-k) with the largest k for which the binomial tail
# P(X <= k-1), X ~ Bin(n, 1/2), stays at most 2.5 %. Prints "low high confidence-%", or nothing
# when there are too few rounds (n < 6) for any such interval.
ratio_ci() {
  paste -d ' ' <(printf '%s' "${runs[$1]:-}" | awk -v c="${3:-1}" '{ print $c }') \
               <(printf '%s' "${runs[$2]:-}" | awk -v c="${3:-1}" '{ print $c }') |
    awk '$2 > 0 { print $1 / $2 }' | sort -n |
    awk '{ l[NR] = $1 }
         END {
           n = NR; if (n < 6) exit
           c = 1; tail = 0; k = 0
           for (j = 0; j < n; j++) {
             if (j > 0) c = c * (n - j + 1) / j
             if (tail + c / 2 ^ n > 0.025) break
             tail += c / 2 ^ n; k = j + 1
           }
           if (k < 1) exit
           printf "%.3f %.3f %.1f", l[k], l[n + 1 - k], 100 * (1 - 2 * tail)
         }'
}
# median_cpu NAME: the median CPU time per transaction of NAME's rounds.
median_cpu() {
  printf '%s' "${runs[$1]:-}" | awk '{ print $6 }' | sort -n |
    awk '{ l[NR] = $1 } END { if (NR) print l[int((NR + 1) / 2)]; else print "-" }'
}
show() {
  local name=$1 label=$2 mid all
  MEDIAN=
  if [ -z "${runs[$name]:-}" ]; then row "$label" - - - - - "(failed)"; return; fi
  mid=$(printf '%s' "${runs[$name]}" | sort -n | awk '{ l[NR] = $0 } END { print l[int((NR + 1) / 2)] }')
  all=$(printf '%s' "${runs[$name]}" | awk '{ printf "%s%s", sep, $1; sep = " " }')
  read -r MEDIAN f g x t _ <<<"$mid"
  if [ "$(printf '%s' "${runs[$name]}" | wc -l)" -gt 1 ]; then
    row "$label" "$f" "$g" "$x" "$t" "$MEDIAN" "rounds: $all"
  else
    row "$label" "$f" "$g" "$x" "$t" "$MEDIAN" ""
  fi
}

if [ ! -x "$SIM" ] || [ ! -x "$HOST" ] || [ ! -f "$WORK/project.json" ]; then
  echo "skipped: tessal-plcsim or tessal-host not built"
  broken+=("side-by-side run skipped")
else
  "${PIN_SIM[@]}" "$SIM" --link "$PTY" --stations 1,2 --max-seconds 300 --quiet >"$WORK/sim.out" 2>"$WORK/sim.err" &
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
    nvars=$(grep -c '"label"' "$WORK/project.json")
    # The RTU silence at 19200 baud, 8N1: 3.5 characters of 10 bits, as tessal-host keeps it.
    silence_us=$(awk -v b="$BAUD" 'BEGIN { printf "%d", int((35000000 + b - 1) / b) }')
    ceiling=$(field "transactions/s" "$("$BENCH/tessal-wire-efficiency" --project-block 32 \
      --ceiling-baud "$BAUD" | grep '^ceiling:')")
    echo "One tessal-plcsim (stations 1 and 2) on one pty pair; the two-station project above at"
    echo "maxBlockLength 32 ($nvars variables), $BAUD baud 8N1 set. A pty does not pace bytes: the"
    echo "rates show what each side adds to the line by itself. seconds = time of the polling loop"
    echo "(tessal-host: the \"seconds\" of --values-out, start-up not included)."
    echo
    echo "With the Modbus RTU silence between frames ($silence_us us at $BAUD baud, measured from the"
    echo "last byte of the reply), $PASSES passes:"
    row "" requests good failed seconds "good/s" ""
    if host_run "$PASSES"; then keep host_rtu; fi
    show host_rtu "tessal-host (driver), RTU silence"
    host_rtu_rate=${MEDIAN:-0}
    if loop_run driver "$PASSES" "$BENCH/tessal-driver-poll" --silence-us "$silence_us"; then
      keep lean_rtu
    fi
    show lean_rtu "lean loop over the driver, RTU silence"
    echo "bound of the silence alone on a pty (1 / $silence_us us): $(rate 1000000 "$silence_us")/s"
    if [ "$host_rtu_rate" != 0 ]; then
      echo "tessal-host's time per transaction beyond the silence (pty round trip and simulator" \
        "included): $(awk -v r="$host_rtu_rate" -v s="$silence_us" 'BEGIN { printf "%.0f", 1e6 / r - s }') us"
    fi
    echo "line-time ceiling of a real $BAUD baud 8N1 line for these blocks (their bytes and 2"
    echo "silences per transaction): $ceiling/s, $(awk -v c="$ceiling" 'BEGIN { printf "%.1f", 1000 / c }') ms per transaction"
    echo
    echo "Without a silence (libmodbus keeps none: tessal-host --silence-ms 0 is the like-for-like"
    echo "row), $FAST_PASSES passes, $ROUNDS rounds taken in turn; the round of median rate is shown:"
    row "" requests good failed seconds "good/s" ""
    run_modbus() {
      local check=()
      [ "$1" = 1 ] && check=(--check)
      if loop_run libmodbus "$FAST_PASSES" "$BENCH/tessal-modbus-poll" "${check[@]}"; then
        keep modbus
        if [ "$1" = 1 ]; then
          mism=$(field "value mismatches" "$LINE")
          [ "$mism" = 0 ] || missed+=("libmodbus read $mism values that differ from the simulator's")
        fi
      fi
    }
    # The order alternates from round to round, so no contender always runs first.
    for round in $(seq 1 "$ROUNDS"); do
      [ $((round % 2)) = 0 ] && run_modbus "$round"
      if host_run "$FAST_PASSES" --silence-ms 0; then keep host_fast; fi
      if loop_run driver "$FAST_PASSES" "$BENCH/tessal-driver-poll"; then keep lean_fast; fi
      [ $((round % 2)) = 1 ] && run_modbus "$round"
    done
    show host_fast "tessal-host (driver), --silence-ms 0"
    host_rate=${MEDIAN:-0}
    show lean_fast "lean loop over the driver, no silence"
    lean_rate=${MEDIAN:-0}
    show modbus "libmodbus master (same blocks)"
    modbus_rate=${MEDIAN:-}
    [ -n "${mism:-}" ] &&
      echo "(libmodbus values of the first pass against the simulator's initial values: $mism differ)"
    if [ -n "$modbus_rate" ]; then
      host_ratio=$(median_ratio host_fast modbus)
      lean_ratio=$(median_ratio lean_fast modbus)
      echo "rate ratio to libmodbus, median over the rounds of the ratio within a round:"
      echo "  tessal-host --silence-ms 0 / libmodbus: $host_ratio (medians of the rates: $(ratio "$host_rate" "$modbus_rate"))"
      echo "  lean driver loop / libmodbus:           $lean_ratio (medians of the rates: $(ratio "$lean_rate" "$modbus_rate"))"
      echo "CPU time per transaction (user + system, median of the rounds; tessal-host's start-up included):"
      echo "  tessal-host $(median_cpu host_fast) us, lean driver loop $(median_cpu lean_fast) us, libmodbus $(median_cpu modbus) us"
      echo "CPU time per transaction / libmodbus's, median over the rounds of the ratio within a round:"
      for which in host_fast lean_fast; do
        ci=$(ratio_ci "$which" modbus 6)
        read -r lo hi conf <<<"${ci:-- - -}"
        printf '  %-30s %s%s\n' "$([ "$which" = host_fast ] && echo "tessal-host --silence-ms 0:" || echo "lean driver loop:")" \
          "$(median_ratio "$which" modbus 6)" "$([ -n "$ci" ] && echo ", ${conf} % interval [$lo, $hi]")"
        printf '  %-30s %s\n' "  every round:" "$(paste -d ' ' <(printf '%s' "${runs[$which]}" | awk '{ print $6 }') \
          <(printf '%s' "${runs[modbus]}" | awk '{ print $6 }') | awk '$2 > 0 { printf "%s%.3f", sep, $1 / $2; sep = " " }')"
      done
      # The target, "at least as fast as libmodbus", counts as missed only when the interval lies
      # wholly below 1: a median ratio just under 1 on a loaded machine is noise, not a finding.
      # With too few rounds for an interval the median ratio itself is judged.
      for which in host lean; do
        if [ "$which" = host ]; then
          ci=$(ratio_ci host_fast modbus); med=$host_ratio; what="tessal-host --silence-ms 0"
        else
          ci=$(ratio_ci lean_fast modbus); med=$lean_ratio; what="the lean driver loop"
        fi
        if [ -n "$ci" ]; then
          read -r lo hi conf <<<"$ci"
          echo "  $what / libmodbus: median $med, ${conf} % interval of the median [$lo, $hi]"
          at_least "$hi" 1 ||
            missed+=("$what polls slower than libmodbus: ${conf} % interval [$lo, $hi] of the rate ratio")
        else
          at_least "$med" 1 || missed+=("$what polls at $med of libmodbus's rate")
        fi
      done
    fi
    echo "tessal-host start-up and exit (wall time of the last run minus its polling time):" \
      "$(awk -v w="$HOST_WALL" -v s="$HOST_SECS" 'BEGIN { printf "%.3f", w - s }') s"
  fi
  kill "$SIM_PID" 2>/dev/null
  wait "$SIM_PID" 2>/dev/null
  SIM_PID=
fi
echo

# ---- 4. the MQTT gateway -------------------------------------------------------------------------
if [ -x "$BENCH/tessal-gateway-bench" ]; then
  echo "== MQTT gateway: CPU per published value (calling thread: thread_us, whole process: process_us),"
  echo "   rate with and without --mqtt, latency"
  "$BENCH/tessal-mqtt-bench" --benchmark_min_time="$MIN_TIME" 2>&1 || broken+=("tessal-mqtt-bench failed")
  "$BENCH/tessal-gateway-bench" "$BUILD"
  rc=$?
  if [ "$rc" -eq 3 ]; then missed+=("MQTT gateway targets (see above)");
  elif [ "$rc" -ne 0 ]; then broken+=("tessal-gateway-bench exited with $rc"); fi
  if [ -x "$BENCH/tessal-sparkplug-bench" ]; then
    echo "== MQTT gateway: CPU per published metric end to end, JSON beside Sparkplug B"
    "$BENCH/tessal-sparkplug-bench" "$BUILD" || broken+=("tessal-sparkplug-bench failed")
  fi
  echo
fi

# ---- 5. the commissioning page ----------------------------------------------------------------
if [ -x "$BUILD/tessal-host" ] && "$BUILD/tessal-host" --help 2>/dev/null | grep -- '--http ' >/dev/null; then
  echo "== commissioning page: polling rate with 10 open pages against none, pass end to page update"
  PY=$(command -v /usr/bin/python3 || command -v python3)
  "$PY" "$(dirname "$0")/http_page_bench.py" "$BUILD"
  rc=$?
  if [ "$rc" -eq 3 ]; then missed+=("commissioning page targets (see above)");
  elif [ "$rc" -ne 0 ]; then broken+=("http_page_bench.py exited with $rc"); fi
  echo
fi

# ---- 6. a site on one machine ---------------------------------------------------------------------
if [ -x "$BENCH/tessal-site-bench" ]; then
  echo "== scan rate and a site on one machine: one line at --interval 1000, then ${BENCH_SITE_LINES:-32} lines,"
  echo "   ${BENCH_SITE_LINES:-32} hosts at --interval 1000 and one broker"
  "$BENCH/tessal-site-bench" "$BUILD" --lines "${BENCH_SITE_LINES:-32}" --seconds "${BENCH_SITE_SECONDS:-20}"
  rc=$?
  if [ "$rc" -eq 3 ]; then missed+=("scan rate or site targets (see above)");
  elif [ "$rc" -ne 0 ]; then broken+=("tessal-site-bench exited with $rc"); fi
  echo
fi
if [ -x "$BENCH/tessal-mqtt-cost" ]; then
  echo "== MQTT gateway end to end: CPU of the whole host process per published value, QoS 0 and 1"
  "$BENCH/tessal-mqtt-cost" "$BUILD"
  rc=$?
  if [ "$rc" -eq 3 ]; then missed+=("CPU per published value end to end (see above)");
  elif [ "$rc" -ne 0 ]; then broken+=("tessal-mqtt-cost exited with $rc"); fi
  echo
fi
if [ -x "$BENCH/tessal-store-bench" ]; then
  echo "== MQTT gateway: store and forward (--store), an outage of ${BENCH_STORE_OUTAGE_S:-600} s at 1000 changed values a second"
  "$BENCH/tessal-store-bench" --outage-s "${BENCH_STORE_OUTAGE_S:-600}"
  rc=$?
  if [ "$rc" -eq 3 ]; then missed+=("store and forward (see above)");
  elif [ "$rc" -ne 0 ]; then broken+=("tessal-store-bench exited with $rc"); fi
  echo
fi
if [ -x "$BENCH/tessal-bounded-state-bench" ]; then
  echo "== MQTT gateway: bounded state under a flood of 100 000 /set messages"
  "$BENCH/tessal-bounded-state-bench" "$BUILD"
  rc=$?
  if [ "$rc" -eq 3 ]; then missed+=("bounded state under a /set flood (see above)");
  elif [ "$rc" -ne 0 ]; then broken+=("tessal-bounded-state-bench exited with $rc"); fi
  echo
fi

if [ -x "$BENCH/tessal-qos1-memory-bench" ]; then
  echo "== MQTT gateway: memory at QoS 1 while the line offers ten times what the broker takes"
  "$BENCH/tessal-qos1-memory-bench" "$BUILD" --seconds "${BENCH_QOS1_SECONDS:-60}"
  rc=$?
  if [ "$rc" -eq 3 ]; then missed+=("flat memory at QoS 1 under a line faster than the broker (see above)");
  elif [ "$rc" -ne 0 ]; then broken+=("tessal-qos1-memory-bench exited with $rc"); fi
  echo
fi

# ---- 8. a line that repeats replies --------------------------------------------------------------
if [ -x "$BUILD/tessal-host" ] && [ -x "$BUILD/tessal-plcsim" ]; then
  echo "== a line that repeats replies: wrong values, the guard, the polling rate against a clean line"
  PY=$(command -v /usr/bin/python3 || command -v python3)
  "$PY" "$(dirname "$0")/repeat_bench.py" "$BUILD"
  rc=$?
  if [ "$rc" -eq 3 ]; then missed+=("repeating-line targets (see above)");
  elif [ "$rc" -ne 0 ]; then broken+=("repeat_bench.py exited with $rc"); fi
  echo
fi

# ---- summary ------------------------------------------------------------------------------------
echo "== summary"
for m in "${missed[@]+"${missed[@]}"}"; do echo "target missed: $m"; done
for b in "${broken[@]+"${broken[@]}"}"; do echo "failed: $b"; done
if [ ${#broken[@]} -gt 0 ]; then exit 1; fi
if [ ${#missed[@]} -gt 0 ]; then exit 3; fi
echo "all targets met"
