#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds Qt 5 Core for i686-w64-mingw32 from Debian's source package into the cache outside the
# checkout, unless a complete build is already there. Prints the Qt prefix as its last line of
# standard output. (The Windows host program drives its port through the Win32 comm API and needs
# no Qt SerialPort.)
#
# The build runs in a temporary directory; the finished prefix is renamed into place only when
# everything is installed, so an interrupted or failed build is never taken for a finished one.
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=windows/common.sh
. "$HERE/common.sh"

QT_VERSION=5.15.8
JOBS=${JOBS:-$(nproc 2>/dev/null || echo 2)}

QT_PREFIX="$NT_CACHE/qt-$QT_VERSION-$NT_MINGW-$(toolchain_id)"
# A finished prefix carries this file, written last before the rename; it names its modules.
QT_STAMP=.norvad-tessal-complete

has_module() { [ -f "$QT_PREFIX/$QT_STAMP" ] && grep -qx "module: $1" "$QT_PREFIX/$QT_STAMP"; }

if has_module Core; then
  win_say "Qt $QT_VERSION for $NT_MINGW: using the cached build in $QT_PREFIX" >&2
  echo "$QT_PREFIX"
  exit 0
fi

mkdir -p "$NT_CACHE"
WORK=$(mktemp -d "$NT_CACHE/.qt-build.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
trap 'exit 130' INT TERM
STAGE="$WORK/prefix"
LOG="$WORK/log"
mkdir -p "$WORK/src" "$WORK/bin" "$LOG"

# Runs a build step with its output in a log; on failure shows the end of the log and stops.
logged_step() {
  local name=$1; shift
  win_say "  $name" >&2
  if ! "$@" >"$LOG/$name.log" 2>&1; then
    tail -n 40 "$LOG/$name.log" >&2
    win_fail "Qt build: step '$name' failed (the last lines of its output are above)"
  fi
}

# fetch_source PACKAGE: Debian's source package, unpacked with its patches under $WORK/src.
fetch_source() {
  (cd "$WORK/src" && apt-get source -q --download-only "$1" && dpkg-source -q -x ./"$1"_*.dsc)
}
source_dir() { local d; d=$(ls -d "$WORK/src/$1"-*/ | head -n 1); echo "${d%/}"; }

# The compilers under the names Qt's win32-g++ mkspec expects (CROSS_COMPILE + gcc/g++): the POSIX
# thread model, and every link static in the GCC, libstdc++ and winpthread runtimes, so that the
# Qt DLLs need no MinGW DLL either. (Qt's -static-runtime option is refused for shared builds.)
write_compiler_wrappers() {
  local tool real
  for tool in gcc g++; do
    real=$NT_MINGW-$tool-posix
    {
      echo '#!/bin/sh'
      echo 'for a in "$@"; do'
      echo "  case \"\$a\" in -c|-E|-S|-M|-MM) exec $real \"\$@\" ;; esac"
      echo 'done'
      echo "exec $real \"\$@\" -static"
    } >"$WORK/bin/$NT_MINGW-$tool"
    chmod +x "$WORK/bin/$NT_MINGW-$tool"
  done
}

# Qt Core and the tools to build with it; no GUI, no other module.
configure_qtbase() {
  mkdir -p "$WORK/build-qtbase"
  cd "$WORK/build-qtbase"
  "$(source_dir qtbase-opensource-src)/configure" -prefix "$STAGE" \
    -xplatform win32-g++ -device-option CROSS_COMPILE=$NT_MINGW- \
    -release -shared -opensource -confirm-license \
    -nomake examples -nomake tests \
    -no-gui -no-widgets -no-opengl -no-dbus -no-icu -no-openssl \
    -qt-zlib -qt-pcre -qt-doubleconversion \
    -no-feature-network -no-feature-sql -no-feature-xml -no-feature-testlib \
    -no-feature-concurrent
}
build_qtbase() { make -C "$WORK/build-qtbase" -j "$JOBS"; }
install_qtbase() { make -C "$WORK/build-qtbase" install; }

# install_licences PACKAGE: the licence texts that come with Qt's LGPL, and Debian's copyright
# notes of the package.
install_licences() {
  local src d="$STAGE/licenses"
  src=$(source_dir "$1")
  mkdir -p "$d"
  find "$src" -maxdepth 1 -name 'LICENSE.*' -exec cp {} "$d/" \;
  cp "$src/debian/copyright" "$d/${1%-opensource-src}.copyright"
}

start=$(win_now)
export PATH="$WORK/bin:$PATH"
write_compiler_wrappers
modules=(Core)
win_say "building Qt $QT_VERSION Core for $NT_MINGW into $QT_PREFIX" >&2
win_say "(once per Qt version and toolchain: minutes on many cores, longer on two)" >&2
logged_step fetch-qtbase-source fetch_source qtbase-opensource-src
logged_step configure-qtbase configure_qtbase
logged_step build-qtbase build_qtbase
logged_step install-qtbase install_qtbase
logged_step qtbase-licences install_licences qtbase-opensource-src
{
  echo "Qt $QT_VERSION, $NT_MINGW, $(toolchain_id), built $(date -u +%Y-%m-%dT%H:%M:%SZ)"
  printf 'module: %s\n' "${modules[@]}"
} >"$STAGE/$QT_STAMP"
# Into place: a leftover without its stamp is moved aside first; a stop in between leaves no
# prefix, never a partial one.
if [ -e "$QT_PREFIX" ]; then mv "$QT_PREFIX" "$WORK/old-prefix"; fi
mv "$STAGE" "$QT_PREFIX"
win_say "Qt $QT_VERSION for $NT_MINGW (${modules[*]}) built in $(win_took "$start")" >&2
echo "$QT_PREFIX"
