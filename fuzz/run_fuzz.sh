#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs every libFuzzer target of a fuzz build for a bounded time and fails on any finding.
#
#   fuzz/run_fuzz.sh BUILD_DIR          BUILD_DIR configured with clang and -DNT_FUZZ=ON, and built
#
# FUZZ_SECONDS (default 30) is the time per target (fuzz_exports and fuzz_sim_server take at most
# 15 s of it: they reach their depth sooner), FUZZ_RSS_MB (default 2048) the memory limit,
# FUZZ_TIMEOUT (default 8) the seconds one input may take. Up to JOBS (default: the number of
# cores) targets run at a time, each in one process for its whole time, the longest first.
# The committed seeds in fuzz/corpus/<target>/ are read, never written: new inputs go to
# BUILD_DIR/fuzz-corpus/<target>/, crash inputs to BUILD_DIR/fuzz-artifacts/. A summary with the
# executions per target is printed at the end and kept in BUILD_DIR/fuzz-summary.txt.
set -uo pipefail

if [ $# -ne 1 ]; then
  echo "usage: $0 BUILD_DIR" >&2
  exit 2
fi
BUILD=$(cd "$1" && pwd) || exit 2
HERE=$(cd "$(dirname "$0")" && pwd)
SECONDS_PER_TARGET=${FUZZ_SECONDS:-30}
RSS_MB=${FUZZ_RSS_MB:-2048}
# One input may take at most this long: every call of the driver is meant to cost the same however
# long its lists are, so a slow path fails the run instead of hiding in a generous limit.
TIMEOUT=${FUZZ_TIMEOUT:-8}
TARGETS=(fuzz_reply_path fuzz_address fuzz_host_api fuzz_exports fuzz_host_project fuzz_host_reply
         fuzz_host_write fuzz_host_mqtt fuzz_host_values fuzz_sim_framing fuzz_sim_server
         fuzz_sparkplug_command)
declare -A CAP=([fuzz_exports]=15 [fuzz_sim_server]=15)

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
JOBS=${JOBS:-$(nproc 2>/dev/null || echo 2)}
[ "$JOBS" -ge 1 ] 2>/dev/null || JOBS=1

mkdir -p "$BUILD/fuzz-artifacts" "$BUILD/fuzz-results"
summary="$BUILD/fuzz-summary.txt"
: >"$summary"
rm -f "$BUILD"/fuzz-results/*

seconds_of() {
  local secs=$SECONDS_PER_TARGET
  [ -n "${CAP[$1]:-}" ] && [ "${CAP[$1]}" -lt "$secs" ] && secs=${CAP[$1]}
  echo "$secs"
}

# Fuzzes target $1 for $2 seconds; its summary line goes to fuzz-results/$1, a finding's excerpt of
# the log to stderr.
fuzz_one() {
  local t=$1 secs=$2
  local bin="$BUILD/fuzz/$t" work="$BUILD/fuzz-corpus/$t" log="$BUILD/fuzz-$t.log" seeds=()
  mkdir -p "$work"
  [ -d "$HERE/corpus/$t" ] && seeds=("$HERE/corpus/$t")
  "$bin" -max_total_time="$secs" -rss_limit_mb="$RSS_MB" -timeout="$TIMEOUT" \
         -max_len=2048 -len_control=0 -print_final_stats=1 -artifact_prefix="$BUILD/fuzz-artifacts/$t-" \
         "$work" "${seeds[@]}" >"$log" 2>&1
  local rc=$?
  local execs corpus
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  corpus=$(ls "$work" | wc -l)
  if [ $rc -ne 0 ]; then
    { echo "== $t: FINDING (exit $rc), log: $log"
      grep -v -E '^#[0-9]+ +(NEW|REDUCE|pulse|INITED)|^INFO:' "$log" | head -40; } >&2
    printf '%-22s FAILED (exit %d), executions %s\n' "$t" "$rc" "${execs:-?}" >"$BUILD/fuzz-results/$t"
  else
    echo "== $t: ok after ${secs}s"
    printf '%-22s ok, executions %s, corpus %s inputs, %ss\n' "$t" "${execs:-?}" "$corpus" \
      "$secs" >"$BUILD/fuzz-results/$t"
  fi
}

failed=()
for t in "${TARGETS[@]}"; do
  if [ ! -x "$BUILD/fuzz/$t" ]; then
    echo "== $t: not built ($BUILD/fuzz/$t missing)" >&2
    failed+=("$t")
  fi
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "== fuzz: not built: ${failed[*]}" >&2
  exit 1
fi

# The longest first, so that the short ones fill the end.
mapfile -t order < <(for t in "${TARGETS[@]}"; do echo "$(seconds_of "$t") $t"; done | sort -s -k1,1nr | cut -d' ' -f2)
running=0
for t in "${order[@]}"; do
  if [ $running -ge "$JOBS" ]; then
    wait -n
    running=$((running - 1))
  fi
  echo "== fuzzing $t for $(seconds_of "$t")s"
  fuzz_one "$t" "$(seconds_of "$t")" &
  running=$((running + 1))
done
wait

for t in "${TARGETS[@]}"; do
  if [ -f "$BUILD/fuzz-results/$t" ]; then
    cat "$BUILD/fuzz-results/$t" >>"$summary"
    grep -q ' FAILED ' "$BUILD/fuzz-results/$t" && failed+=("$t")
  else
    printf '%-22s FAILED (no result)\n' "$t" >>"$summary"
    failed+=("$t")
  fi
done
echo "== fuzz summary ($JOBS at a time)"
cat "$summary"
if [ ${#failed[@]} -gt 0 ]; then
  echo "== fuzz: findings in ${failed[*]}" >&2
  exit 1
fi
