#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# End to end under Wine: tessal-host.exe polls the Linux tessal-plcsim through a Windows COM port
# that Wine maps onto the simulator's pseudo-terminal ($WINEPREFIX/dosdevices/comN -> the pty).
# One run reads every area of the project and writes one value; a second run reads it back.
#
#   tests/windows/e2e_wine.sh HOST_EXE PLCSIM PROJECT LABEL VALUE
set -euo pipefail
[ $# -eq 5 ] || { echo "usage: $0 HOST_EXE PLCSIM PROJECT LABEL VALUE" >&2; exit 2; }
HOST=$1 SIM=$2 PROJECT=$3 LABEL=$4 VALUE=$5
HERE=$(cd "$(dirname "$0")" && pwd)
WINE="$HERE/wine.sh"
# The simulator on a COM port of its own (COM7), so that the other tests' ports do not meet it.
if [ -z "${NT_TEST_PORT:-}" ]; then
  exec "$HERE/with_plcsim.sh" "$SIM" com7 "$0" "$@"
fi
WORK=$(mktemp -d "${TMPDIR:-/tmp}/tessal-e2e-wine.XXXXXX")
trap 'rm -rf "$WORK"' EXIT

project_w=$(WINEDEBUG=-all winepath -w "$PROJECT")
run_host() {  # run_host VALUES_OUT ARGS...
  local out=$1; shift
  timeout 120 "$WINE" "$HOST" --project "$project_w" --port "$NT_TEST_PORT" \
    --values-out "$(WINEDEBUG=-all winepath -w "$out")" "$@"
}

echo "== polling and writing $LABEL = $VALUE"
run_host "$WORK/run1.json" --passes 3 --quiet --write "$LABEL=$VALUE"
echo "== reading back"
run_host "$WORK/run2.json" --passes 1 --quiet

# Every variable of the project has values (every area was read), and the written one came back.
python3 - "$WORK/run1.json" "$WORK/run2.json" "$PROJECT" "$LABEL" "$VALUE" <<'PY'
import json, sys
run1, run2, project = (json.load(open(p)) for p in sys.argv[1:4])
label, value = sys.argv[4], float(sys.argv[5])
def by_label(doc):
    return {v["label"]: v for v in doc["variables"]}
def elements(v):  # the values a variable holds: a string is one, a 32-bit type two registers each
    per = {"int32": 2, "uint32": 2, "float32": 2, "int64": 4, "uint64": 4, "float64": 4}
    return 1 if v.get("type") == "string" else v["count"] // per.get(v.get("type"), 1)
wanted = {v["label"]: v for v in project["variables"]}
areas = sorted({v["area"] for v in wanted.values()})
for run in (run1, run2):
    got = by_label(run)
    missing = [l for l, v in wanted.items()
               if len(got.get(l, {}).get("values", [])) != elements(v)
               or None in got[l]["values"]]
    assert not missing, f"no values for {missing}"
back = by_label(run2)[label]["values"][0]
assert back == value, f"{label}: wrote {value}, read back {back}"
print(f"read every variable of areas {areas}; {label} = {back} read back")
PY
[ -s "$NT_SIM_WRITES" ] || { echo "the simulator executed no write" >&2; exit 1; }

# This build has neither MQTT nor the commissioning page: --help offers none of their options
# (they are taken only to say so) and says what is missing.
echo "== --help of this build"
help=$(timeout 60 "$WINE" "$HOST" --help)
if grep -E '^ +--(mqtt|http|sparkplug|ha-discovery)' <<<"$help"; then
  echo "--help offers options this build refuses" >&2; exit 1
fi
grep -q "built without MQTT" <<<"$help" || { echo "--help does not say MQTT is missing" >&2; exit 1; }
refusal=$(timeout 60 "$WINE" "$HOST" --project "$project_w" --port "$NT_TEST_PORT" \
  --mqtt mqtt://127.0.0.1/x 2>&1 || true)
grep -q "built without MQTT" <<<"$refusal" || { echo "--mqtt: $refusal" >&2; exit 1; }
refusal=$(timeout 60 "$WINE" "$HOST" --project "$project_w" --port "$NT_TEST_PORT" \
  --http 8080 2>&1 || true)
grep -q "built without the commissioning page" <<<"$refusal" || { echo "--http: $refusal" >&2; exit 1; }
# The Windows port names: COM ports, no /dev/ttyUSB0.
grep -q "COM3" <<<"$help" && ! grep -q "/dev/tty" <<<"$help" ||
  { echo "--help does not name Windows ports" >&2; exit 1; }
echo "offers no --mqtt or --http, refuses both, names COM ports"
