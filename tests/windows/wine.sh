#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs a Windows program under 32-bit Wine, without Wine's own messages; the exit status is the
# program's. WINEPREFIX names the prefix (the Windows build gives its tests one of their own).
#
#   tests/windows/wine.sh PROGRAM.exe ARGS...
#   tests/windows/wine.sh --init       makes the prefix ready; once, before the programs run
set -euo pipefail
: "${WINEPREFIX:?WINEPREFIX must name the Wine prefix}"
export WINEPREFIX WINEARCH=win32 WINEDEBUG=${WINEDEBUG:--all}

if [ "${1:-}" = --init ]; then
  mkdir -p "$(dirname "$WINEPREFIX")"
  wineboot --init
  # A crashing program prints its backtrace and ends, instead of waiting on a crash dialog.
  wine reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f >/dev/null
  wineserver -w
  exit 0
fi
exec wine "$@"
