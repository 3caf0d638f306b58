#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The Windows demo on one machine, under Wine: tessal-plcsim.exe serves TCP on a free loopback
# port, and Windows masters poll it there. The examples print what the simulator's initial values
# and their write make them print; with HOST_EXE, tessal-host.exe also writes Tank.Setpoint and
# reads it back, the simulator's log must show the write, and once the simulator is gone the
# refused connection must end the host with exit status 1.
#
#   tests/windows/e2e_tcp_wine.sh PLCSIM_EXE MINIMAL_HOST_EXE ONE_SHOT_READ_EXE [HOST_EXE PROJECT]
set -euo pipefail
[ $# -eq 3 ] || [ $# -eq 5 ] ||
  { echo "usage: $0 PLCSIM_EXE MINIMAL_HOST_EXE ONE_SHOT_READ_EXE [HOST_EXE PROJECT]" >&2; exit 2; }
SIM=$1 MINIMAL=$2 ONCE=$3 HOST=${4:-} PROJECT=${5:-}
HERE=$(cd "$(dirname "$0")" && pwd)
WINE="$HERE/wine.sh"
WORK=$(mktemp -d "${TMPDIR:-/tmp}/tessal-e2e-tcp-wine.XXXXXX")
SIM_PID=""
# shellcheck disable=SC2317  # run by the trap
cleanup() {
  if [ -n "$SIM_PID" ]; then kill "$SIM_PID" 2>/dev/null || true; wait "$SIM_PID" 2>/dev/null || true; fi
  rm -rf "$WORK"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
w() { WINEDEBUG=-all winepath -w "$1"; }

"$WINE" "$SIM" --listen tcp://127.0.0.1:0 --max-seconds 300 --quiet \
  --write-log "$(w "$WORK")\\writes.log" >"$WORK/sim.out" 2>"$WORK/sim.err" &
SIM_PID=$!
for _ in $(seq 1 300); do
  grep -q '^READY' "$WORK/sim.out" 2>/dev/null && break
  kill -0 "$SIM_PID" 2>/dev/null || { cat "$WORK/sim.err" >&2; fail "tessal-plcsim.exe ended"; }
  sleep 0.1
done
grep -q '^READY' "$WORK/sim.out" || fail "tessal-plcsim.exe did not get ready"
URL=$(sed -n 's/^LISTEN //p' "$WORK/sim.out" | tr -d '\r')
echo "tessal-plcsim.exe listens on $URL"

out=$(timeout 120 "$WINE" "$MINIMAL" "$URL" | tr -d '\r') || fail "minimal_host.exe: $out"
[ "$out" = $'Tank.Level = 1010\nTank.Temperature = 1011\nTank.Setpoint = 1234' ] ||
  fail "minimal_host.exe printed: $out"
out=$(timeout 120 "$WINE" "$ONCE" "$URL" | tr -d '\r') || fail "one_shot_read.exe: $out"
[ "$out" = $'word 50 = 1050\nword 51 = 1051' ] || fail "one_shot_read.exe printed: $out"
echo "both examples ran"

if [ -n "$HOST" ]; then
  timeout 120 "$WINE" "$HOST" --project "$(w "$PROJECT")" --port "$URL" --passes 2 --quiet \
    --write Tank.Setpoint=43.2 --values-out "$(w "$WORK")\\values.json" ||
    fail "tessal-host.exe --port $URL"
  python3 - "$WORK/values.json" <<'PY' || fail "tessal-host.exe did not read back its write"
import json, sys
values = {v["label"]: v["values"] for v in json.load(open(sys.argv[1]))["variables"]}
assert values["Tank.Setpoint"] == [43.2], values["Tank.Setpoint"]  # °C: raw 432 at scale 0.1
assert values["Tank.Level"] == [101], values["Tank.Level"]  # %: the initial raw 1010 at scale 0.1
PY
  # Station 1, function 6 (write single register), holding register 40101 + word 20, raw 432.
  tr -d '\r' <"$WORK/writes.log" | grep -qx "1 6 40121 432" ||
    fail "the simulator executed no write of 432"
  echo "tessal-host.exe polled and wrote over $URL"

  # With the simulator gone the port refuses: the host says so and ends with 1 (not reached).
  kill "$SIM_PID" 2>/dev/null || true
  wait "$SIM_PID" 2>/dev/null || true
  SIM_PID=""
  status=0
  timeout 120 "$WINE" "$HOST" --project "$(w "$PROJECT")" --port "$URL" --passes 1 --quiet \
    >"$WORK/refused.out" 2>&1 || status=$?
  [ "$status" = 1 ] || { cat "$WORK/refused.out"; fail "refused connection: exit $status, not 1"; }
  grep -q "cannot connect" "$WORK/refused.out" ||
    { cat "$WORK/refused.out"; fail "refused connection: no message"; }
  echo "a refused connection ends tessal-host.exe with 1"
fi
exit 0
