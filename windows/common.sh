# SPDX-License-Identifier: MIT
# shellcheck shell=bash disable=SC2034
# Helpers shared by the Windows build scripts (sourced, not run).

# The cache outside the checkout: the cross-built Qt lives there, and its build while it runs.
NT_CACHE=${NT_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/norvad-tessal}

# The MinGW-w64 target, and its C compiler with POSIX threads (std::thread and std::mutex need them).
NT_MINGW=i686-w64-mingw32
NT_MINGW_CC=$NT_MINGW-gcc-posix

# The toolchain as the cache keys name it: the MinGW GCC and runtime versions.
toolchain_id() {
  local gcc mingw
  gcc=$(dpkg-query -W -f='${Version}' gcc-mingw-w64-i686-posix 2>/dev/null) ||
    gcc=$($NT_MINGW_CC -dumpversion)
  mingw=$(dpkg-query -W -f='${Version}' mingw-w64-i686-dev 2>/dev/null) || mingw=unknown
  echo "gcc${gcc%%-*}-posix-mingw${mingw%%-*}"
}

win_say() { echo "== $*"; }
win_fail() { echo "windows: $*" >&2; exit 1; }

# win_step NAME COMMAND...: runs COMMAND; on failure names the step and exits non-zero.
win_step() {
  local name=$1; shift
  if ! "$@"; then
    win_fail "step '$name' failed"
  fi
}

# Seconds since the epoch, and a duration in minutes and seconds.
win_now() { date +%s; }
win_took() { local s=$(( $(win_now) - $1 )); printf '%dm%02ds' $((s / 60)) $((s % 60)); }
