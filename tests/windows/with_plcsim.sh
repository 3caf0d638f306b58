#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs a command while the Linux tessal-plcsim answers on a Windows COM port of the Wine prefix:
# $WINEPREFIX/dosdevices/comN links to the simulator's pseudo-terminal for the command's run.
# The command sees the port as NT_TEST_PORT ("COM7") and the simulator's log of executed writes
# as NT_SIM_WRITES; its exit status is the command's.
#
#   tests/windows/with_plcsim.sh PLCSIM COMN COMMAND...
set -euo pipefail
[ $# -ge 3 ] || { echo "usage: $0 PLCSIM COMN COMMAND..." >&2; exit 2; }
SIM=$1 COM=${2,,}; shift 2
: "${WINEPREFIX:?WINEPREFIX must name the Wine prefix}"
LINK="$WINEPREFIX/dosdevices/$COM"

WORK=$(mktemp -d "${TMPDIR:-/tmp}/tessal-plcsim-com.XXXXXX")
SIM_PID=""
# shellcheck disable=SC2317  # run by the trap
cleanup() {
  [ -n "$SIM_PID" ] && kill "$SIM_PID" 2>/dev/null && wait "$SIM_PID" 2>/dev/null
  rm -f "$LINK"
  rm -rf "$WORK"
}
trap cleanup EXIT

"$SIM" --link "$WORK/plc" --stations 1 --max-seconds 300 --quiet \
  --write-log "$WORK/writes.log" >"$WORK/sim.out" 2>"$WORK/sim.err" &
SIM_PID=$!
for _ in $(seq 1 100); do
  grep -q '^READY' "$WORK/sim.out" 2>/dev/null && break
  kill -0 "$SIM_PID" 2>/dev/null || { cat "$WORK/sim.err" >&2; exit 1; }
  sleep 0.1
done
grep -q '^READY' "$WORK/sim.out" || { echo "the simulator did not get ready" >&2; exit 1; }
PTY=$(sed -n 's/^PTY //p' "$WORK/sim.out" | head -n 1)
ln -sfn "$PTY" "$LINK"
echo "simulator on $PTY, mapped as ${COM^^}"

status=0
NT_TEST_PORT=${COM^^} NT_SIM_WRITES="$WORK/writes.log" "$@" || status=$?
exit "$status"
