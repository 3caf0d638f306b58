#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The demo (host/demo.sh, what ./run demo runs) as a new user sees it: typed values with their
# units (a 32-bit counter as one number), the write explained from the engineering value to the
# frame and back, what went to MQTT and Home Assistant where mosquitto is installed, the page's
# address where the build has the page, and at the end the next commands to try.
#
#   tests/e2e/demo/check_demo.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$1 source=$2

fail() { echo "$out"; echo "FAIL: $*" >&2; exit 1; }
out=$(cd "$build" && DEMO_PASSES=8 DEMO_DELAY_MS=5 "$source/host/demo.sh" . 2>&1) ||
  fail "the demo ended with $?"
has() { grep -qE -- "$1" <<<"$out" || fail "the demo's output has no line matching: $1"; }

# The final table: engineering values with their units.
has '^  Tank\.Level +3  20 +1  [0-9]+(\.[0-9])? %$'
has '^  Tank\.Temperature +3  22 +1  [0-9]+(\.[0-9])? °C$'
has '^  Tank\.Pressure +3  24 +1  [01](\.[0-9]{1,3})? bar$'
has '^  Batch\.Counter +3  100 +1  [0-9]+$'
has '^  Door\.Closed +0  0\.0 +1  (true|false)$'
has '^  Flow\.Rate +3  42 +1  102\.1 102\.2 m³/h$'

# The write, in words, and what came back.
has '^write Tank\.Setpoint = 42\.5 confirmed by the PLC$'
has '42\.5 °C is the raw value 425 the PLC holds$'
has 'function 6, write single register, to station 1 at data address 40121: holding register 40101 \+ word 20, the project.s address "40"'
has 'read input register 30121 \(function 4\) back:$'
has '^   written Tank\.Setpoint = 42\.5 °C, read back 42\.5 °C \(raw 425\)$'

if command -v mosquitto >/dev/null && command -v mosquitto_sub >/dev/null; then
  has '^== a broker: mosquitto on 127\.0\.0\.1:[0-9]+ '
  has '^   demo/Tank\.Temperature \{"value":[0-9.]+,"quality":"good","ts":"[^"]+Z","unit":"°C"\}$'
  has '^   demo/Tank\.Setpoint \{"value":42\.5,"quality":"good",'
  has '^   Home Assistant discovery: 16 binary_sensor, 1 number, 13 sensor, 1 switch '
else
  echo "-- no mosquitto: the demo's MQTT part is not checked"
fi

if "$build/tessal-host" --help | grep -- '--http <ADDR:PORT>' >/dev/null; then
  said=$(sed -nE 's|^== the commissioning page: (http://127\.0\.0\.1:[0-9]+/) .*|\1|p' <<<"$out")
  served=$(sed -nE 's|^tessal-host: commissioning page on (http://[^ ]+)$|\1|p' <<<"$out")
  [ -n "$said" ] && [ "$said" = "$served" ] ||
    fail "the page's address: the demo says \"$said\", the host serves \"$served\""
fi

# It ends with the next commands, and they name the programs as the user can type them.
next=$(sed -n '/^== next$/,$p' <<<"$out")
[ -n "$next" ] || fail "no \"== next\" section"
grep -q '^== ' <<<"$(tail -n +2 <<<"$next")" && fail "\"== next\" is not the last section"
for part in "tessal-plcsim --link plc-line --live" "--port plc-line --http 8080" \
            "--mqtt mqtt://127.0.0.1:1883/demo --ha-discovery" "mosquitto_sub -h 127.0.0.1" \
            "-t 'demo/Tank.Setpoint/set' -m 55" "--passes 1 --trace"; do
  grep -qF -- "$part" <<<"$next" || fail "the next commands lack: $part"
done
grep -qF "./tessal-host --project $source/host/demo-project.json" <<<"$next" ||
  grep -qF "tessal-host --project host/demo-project.json" <<<"$next" ||
  fail "the next commands do not name the demo's project"
echo "the demo shows typed values, the write in words and the next commands"
