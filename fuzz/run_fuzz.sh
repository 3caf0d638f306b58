#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs every libFuzzer target of a fuzz build for a bounded time and fails on any finding.
#
#   fuzz/run_fuzz.sh BUILD_DIR          BUILD_DIR configured with clang and -DNT_FUZZ=ON, and built
#
# FUZZ_SECONDS (default 30) is the time per target (fuzz_exports and fuzz_sim_server take at most
# 15 s of it: they reach their depth sooner), FUZZ_RSS_MB (default 2048) the memory limit,
# FUZZ_TIMEOUT (default 8) the seconds one input may take.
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

mkdir -p "$BUILD/fuzz-artifacts"
summary="$BUILD/fuzz-summary.txt"
: >"$summary"
failed=0
for t in "${TARGETS[@]}"; do
  bin="$BUILD/fuzz/$t"
  if [ ! -x "$bin" ]; then
    echo "== $t: not built ($bin missing)" >&2
    failed=1
    continue
  fi
  work="$BUILD/fuzz-corpus/$t"
  mkdir -p "$work"
  log="$BUILD/fuzz-$t.log"
  seeds=()
  [ -d "$HERE/corpus/$t" ] && seeds=("$HERE/corpus/$t")
  secs=$SECONDS_PER_TARGET
  [ -n "${CAP[$t]:-}" ] && [ "${CAP[$t]}" -lt "$secs" ] && secs=${CAP[$t]}
  echo "== fuzzing $t for ${secs}s"
  "$bin" -max_total_time="$secs" -rss_limit_mb="$RSS_MB" -timeout="$TIMEOUT" \
         -max_len=2048 -len_control=0 -print_final_stats=1 -artifact_prefix="$BUILD/fuzz-artifacts/$t-" \
         "$work" "${seeds[@]}" >"$log" 2>&1
  rc=$?
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  corpus=$(ls "$work" | wc -l)
  if [ $rc -ne 0 ]; then
    echo "== $t: FINDING (exit $rc), log: $log" >&2
    grep -v -E '^#[0-9]+ +(NEW|REDUCE|pulse|INITED)|^INFO:' "$log" | head -40 >&2
    printf '%-18s FAILED (exit %d), executions %s\n' "$t" "$rc" "${execs:-?}" >>"$summary"
    failed=1
  else
    printf '%-18s ok, executions %s, corpus %s inputs, %ss\n' "$t" "${execs:-?}" "$corpus" \
      "$secs" >>"$summary"
  fi
done
echo "== fuzz summary"
cat "$summary"
exit $failed
