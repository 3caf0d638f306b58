#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Demo: poll the simulated PLC through the driver over a pseudo-terminal and show what the product
# does: typed values with their units, a write from the engineering value to the frame and back,
# and, where the parts are there, the commissioning page (--http) and MQTT with Home Assistant
# discovery on a broker of the demo's own; it ends with the next commands to try.
#
# The simulator runs with --live, so the tank's level, temperature and pressure, the batch counter
# and the two door inputs change while the table is shown, and answers each request after a short
# delay, as a PLC with a scan time does, so that the passes take long enough for a person to see
# the values move.
#
#   host/demo.sh BUILD_DIR
#
# BUILD_DIR holds tessal-host, tessal-plcsim and the driver library (./run demo builds them). With
# mosquitto installed the values also go to a broker the demo starts on a free loopback port; with
# a build that has the page, the host serves it while it polls (longer where a browser is there).
# DEMO_PASSES and DEMO_DELAY_MS change the passes and the simulator's delay; DEMO_MQTT=0 and
# DEMO_HTTP=0 leave out the broker and the page. Exits 0 only when the written value was read back
# from the simulator.
set -euo pipefail

if [ $# -ne 1 ] || [ "$1" = "-h" ] || [ "$1" = "--help" ]; then
  echo "usage: host/demo.sh BUILD_DIR" >&2
  echo "  Starts BUILD_DIR/tessal-plcsim, polls it with BUILD_DIR/tessal-host using" >&2
  echo "  host/demo-project.json (with a broker and the page where they are there)," >&2
  echo "  writes Tank.Setpoint and reads it back." >&2
  [ $# -eq 1 ] && exit 0 || exit 2
fi

HERE=$(cd "$(dirname "$0")" && pwd)
BUILD=$(cd "$1" && pwd)
HOST="$BUILD/tessal-host"
SIM="$BUILD/tessal-plcsim"
PROJECT="$HERE/demo-project.json"
LABEL=Tank.Setpoint
VALUE=42.5
PREFIX=demo
DELAY_MS=${DEMO_DELAY_MS:-20}

for f in "$HOST" "$SIM"; do
  if [ ! -x "$f" ]; then
    echo "demo: $f is missing; build first (./run demo does)" >&2
    exit 1
  fi
done

WORK=$(mktemp -d "${TMPDIR:-/tmp}/tessal-demo.XXXXXX")
PIDS=()
stop_all() {
  local pid
  for pid in "${PIDS[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${PIDS[@]}"; do
    for _ in $(seq 1 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  PIDS=()
}
cleanup() {
  stop_all
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# A path as the person who ran the demo would type it: relative to where they are, if under it.
shown() {
  local p=$1
  case $p in "$PWD"/*) p=${p#"$PWD"/} ;; esac
  case $p in */*) echo "$p" ;; *) echo "./$p" ;; esac
}

# A loopback TCP port that nothing listens on now.
free_port() {
  local p
  for _ in $(seq 1 50); do
    p=$((20000 + RANDOM % 40000))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then
      echo "$p"
      return 0
    fi
  done
  return 1
}

# Waits up to 10 s until something accepts connections on 127.0.0.1:PORT and PID still runs.
wait_listening() {
  local port=$1 pid=$2
  for _ in $(seq 1 100); do
    kill -0 "$pid" 2>/dev/null || return 1
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  return 1
}

# field FILE LABEL NAME: in a --values-out file, the first element of the variable's array NAME
# (values, raw) or its text NAME (unit, type). Qt writes an object's keys sorted, so every field
# of a variable follows its "label".
field() {
  awk -v label="$2" -v name="$3" '
    index($0, "\"label\": \"" label "\"") { found = 1; next }
    found && /^ *}/ { exit }
    found && index($0, "\"" name "\": [") { getline; gsub(/^ +|[ ,]+$/, ""); print; exit }
    found && index($0, "\"" name "\": \"") {
      sub(/^[^:]*: "/, ""); sub(/",?$/, ""); print; exit }' "$1"
}

echo "== the simulated PLC"
"$SIM" --link "$WORK/plc" --stations 1 --max-seconds 300 --quiet --live --delay-ms "$DELAY_MS" \
  --write-log "$WORK/writes.log" >"$WORK/sim.out" 2>"$WORK/sim.err" &
SIM_PID=$!
PIDS+=("$SIM_PID")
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
echo "   tessal-plcsim on $PTY, one station (1), live values, each answer after $DELAY_MS ms"

GATEWAY=()
HELP=$("$HOST" --help)

# A broker of the demo's own, when mosquitto is installed, and a subscriber that keeps every
# message for the summary.
MQTT_PORT=""
if [ "${DEMO_MQTT:-1}" != 0 ] && command -v mosquitto >/dev/null && grep -q -- '--mqtt <URL>' <<<"$HELP"; then
  for _ in 1 2 3; do
    port=$(free_port) || break
    printf 'listener %s 127.0.0.1\nallow_anonymous true\npersistence false\n' "$port" \
      >"$WORK/mosquitto.conf"
    mosquitto -c "$WORK/mosquitto.conf" >"$WORK/mosquitto.log" 2>&1 &
    pid=$!
    if wait_listening "$port" "$pid"; then
      PIDS+=("$pid")
      MQTT_PORT=$port
      break
    fi
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  if [ -n "$MQTT_PORT" ]; then
    echo "== a broker: mosquitto on 127.0.0.1:$MQTT_PORT (the demo's own, gone at its end)"
    GATEWAY+=(--mqtt "mqtt://127.0.0.1:$MQTT_PORT/$PREFIX" --ha-discovery)
    if command -v mosquitto_sub >/dev/null; then
      mosquitto_sub -h 127.0.0.1 -p "$MQTT_PORT" -v -t "$PREFIX/#" -t 'homeassistant/#' \
        >"$WORK/mqtt.log" 2>"$WORK/mqtt.err" &
      PIDS+=($!)
    fi
  else
    echo "== no broker: mosquitto did not start ($(tail -n 1 "$WORK/mosquitto.log" 2>/dev/null))"
  fi
fi

# The commissioning page, when this build has it; a browser on this machine gets the time to
# look at it.
HTTP_PORT=""
BROWSER=""
if [ "${DEMO_HTTP:-1}" != 0 ] && grep -q -- '--http <ADDR:PORT>' <<<"$HELP" && HTTP_PORT=$(free_port); then
  GATEWAY+=(--http "127.0.0.1:$HTTP_PORT")
  if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
    for b in xdg-open sensible-browser chromium firefox; do
      if command -v "$b" >/dev/null; then BROWSER=$b; break; fi
    done
  fi
fi
# 9 requests per pass: about 0.2 s per pass, 8 s for 40 passes (20 s for 100, with a browser).
PASSES=${DEMO_PASSES:-$([ -n "$BROWSER" ] && echo 100 || echo 40)}

if [ -n "$HTTP_PORT" ]; then
  echo "== the commissioning page: http://127.0.0.1:$HTTP_PORT/ while the host polls" \
       "(about $((PASSES / 5)) s)"
  if [ -n "$BROWSER" ]; then
    echo "   open it in a browser now ($BROWSER http://127.0.0.1:$HTTP_PORT/): values, trends," \
         "the line's statistics, every frame"
  fi
fi

echo "== polling $PASSES passes with $(basename "$PROJECT"): typed values with their units;" \
     "$LABEL = $VALUE written after the first pass"
set +e
"$HOST" --project "$PROJECT" --port "$WORK/plc" --passes "$PASSES" --write "$LABEL=$VALUE" \
  --values-out "$WORK/run1.json" "${GATEWAY[@]}"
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
echo "   $STATS2"

READ=$(field "$WORK/run2.json" "$LABEL" values)
RAW=$(field "$WORK/run2.json" "$LABEL" raw)
UNIT=$(field "$WORK/run2.json" "$LABEL" unit)
TYPE=$(field "$WORK/run2.json" "$LABEL" type)
ADDRESS=$(sed -nE "s/.*\"label\": \"$LABEL\", +\"area\": 3, +\"address\": \"([0-9]+)\".*/\\1/p" "$PROJECT")
SCALE=$(sed -nE "/\"label\": \"$LABEL\"/,/}/s/.*\"scale\": ([0-9.eE+-]+).*/\\1/p" "$PROJECT" | head -n 1)

echo "== the write, step by step"
echo "   --write $LABEL=$VALUE: $LABEL is $TYPE with scale ${SCALE:-1}, so $VALUE $UNIT is" \
     "the raw value ${RAW:-?} the PLC holds"
word=""
if [ -s "$WORK/writes.log" ]; then
  read -r station function data values <"$WORK/writes.log" || true
  case $function in
    6) what="function 6, write single register" ;;
    16) what="function 16, write multiple registers" ;;
    5) what="function 5, write single coil" ;;
    15) what="function 15, write multiple coils" ;;
    *) what="function $function" ;;
  esac
  echo "   the simulator's write log: \"$station $function $data $values\" (station, function," \
       "data address, values):"
  if [ "$function" = 6 ] || [ "$function" = 16 ]; then
    word=$((data - 40101))
    echo "   the driver sent $what, to station $station at data address $data: holding register" \
         "40101 + word $word, the project's address \"$((word * 2))\" (area 3 counts bytes:" \
         "word = byte / 2), value $values"
  else
    echo "   the driver sent $what, to station $station at data address $data, value(s) $values"
  fi
  echo "   the PLC answered it, so the host said \"confirmed by the PLC\" above${word:+; a fresh run read}" \
       "${word:+input register $((30101 + word)) (function 4) back:}"
fi
echo "   written $LABEL = $VALUE $UNIT, read back ${READ:-nothing} $UNIT (raw ${RAW:-?})"
if [ "$READ" != "$VALUE" ] || [ -z "$word" ] || [ "${ADDRESS:-}" != "$((word * 2))" ]; then
  echo "demo: FAILED: the value read back (or the address written) differs from the write" >&2
  exit 1
fi

if [ -n "$MQTT_PORT" ] && [ -s "$WORK/mqtt.log" ]; then
  # What went to the broker: the last message of a few topics, and the discovery configs.
  stop_all
  echo "== what went to MQTT (prefix $PREFIX, JSON, retained)"
  for topic in Tank.Temperature Tank.Setpoint Batch.Counter Door.Closed status/line; do
    line=$(grep "^$PREFIX/$topic " "$WORK/mqtt.log" | tail -n 1 || true)
    [ -n "$line" ] && echo "   $line"
  done
  count=$(grep -c "^$PREFIX/Tank.Temperature " "$WORK/mqtt.log" || true)
  echo "   ($count messages for Tank.Temperature in $PASSES passes: one when it changed)"
  configs=$(grep -E '^homeassistant/[a-z_]+/[^ ]+/config \{' "$WORK/mqtt.log" |
              awk '{print $1}' | sort -u | cut -d/ -f2 | sort | uniq -c |
              awk '{printf "%s%d %s", (n++ ? ", " : ""), $1, $2} END {print ""}')
  [ -n "$configs" ] && echo "   Home Assistant discovery: $configs (homeassistant/COMPONENT/NODE/OBJECT/config)"
fi

echo "demo: OK"
H=$(shown "$HOST")
S=$(shown "$SIM")
P=$(shown "$PROJECT")
D=$(shown "$(cd "$HERE/.." && pwd)/docs")
echo "== next"
echo "   The simulator and the host until Ctrl-C, with the page, in two terminals:"
echo "     $S --link plc-line --live"
echo "     $H --project $P --port plc-line --http 8080     # then http://127.0.0.1:8080/"
echo "   With a broker on 127.0.0.1:1883 (mosquitto's service, or mosquitto -p 1883), and the topics:"
echo "     $H --project $P --port plc-line --mqtt mqtt://127.0.0.1:1883/$PREFIX --ha-discovery"
echo "     mosquitto_sub -h 127.0.0.1 -p 1883 -v -t '$PREFIX/#'"
echo "     mosquitto_pub -h 127.0.0.1 -p 1883 -t '$PREFIX/$LABEL/set' -m 55    # a write from MQTT"
echo "   Every frame in hex: $H --project $P --port plc-line --passes 1 --trace"
echo "   The manuals: $D/HOST.md (the program, the project file), $D/GATEWAY.md (MQTT, Home"
echo "   Assistant, a line as a service), $D/SIMULATOR.md; $H --help"
