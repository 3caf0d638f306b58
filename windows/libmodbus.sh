#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds libmodbus for i686-w64-mingw32 from Debian's source package into the cache outside the
# checkout (beside the cross-built Qt), unless a complete build is already there: a DLL
# (libmodbus-5.dll) with its import library, headers and pkg-config module, and its licence texts.
# Prints the prefix as its last line of standard output. tessal-plcsim.exe links it.
#
# The cache key is the source package's version and the toolchain. The build runs in a temporary
# directory; the finished prefix is renamed into place only when everything is installed, with a
# stamp written last, so an interrupted or failed build is never taken for a finished one.
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=windows/common.sh
. "$HERE/common.sh"

JOBS=${JOBS:-$(nproc 2>/dev/null || echo 2)}
# The version apt would fetch with `apt-get source libmodbus`: the newest source it knows.
MODBUS_VERSION=$(apt-cache showsrc libmodbus 2>/dev/null |
                 sed -n 's/^Version: //p' | sort -V | tail -n 1)
[ -n "$MODBUS_VERSION" ] || win_fail "apt knows no source package libmodbus (windows/packages.sh enables the source entries)"
PREFIX="$NT_CACHE/libmodbus-$MODBUS_VERSION-$NT_MINGW-$(toolchain_id)"
STAMP=.norvad-tessal-complete

if [ -f "$PREFIX/$STAMP" ]; then
  win_say "libmodbus $MODBUS_VERSION for $NT_MINGW: using the cached build in $PREFIX" >&2
  echo "$PREFIX"
  exit 0
fi

mkdir -p "$NT_CACHE"
WORK=$(mktemp -d "$NT_CACHE/.libmodbus-build.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
trap 'exit 130' INT TERM
STAGE="$WORK/prefix"
LOG="$WORK/log"
mkdir -p "$WORK/src" "$LOG"

logged_step() {
  local name=$1; shift
  win_say "  $name" >&2
  if ! "$@" >"$LOG/$name.log" 2>&1; then
    tail -n 40 "$LOG/$name.log" >&2
    win_fail "libmodbus build: step '$name' failed (the last lines of its output are above)"
  fi
}

fetch_source() {
  (cd "$WORK/src" && apt-get source -q --download-only "libmodbus=$MODBUS_VERSION" &&
     dpkg-source -q -x ./libmodbus_*.dsc)
}
source_dir() { local d; d=$(ls -d "$WORK/src"/libmodbus-*/ | head -n 1); echo "${d%/}"; }

# The source package holds no generated configure script: autoreconf makes it, as Debian's build
# does.
autoreconf_modbus() { (cd "$(source_dir)" && autoreconf -fi); }
# A DLL that needs no MinGW runtime DLL (libgcc linked in), built out of the source tree.
configure_modbus() {
  mkdir -p "$WORK/build"
  cd "$WORK/build"
  "$(source_dir)/configure" --host=$NT_MINGW --prefix="$STAGE" \
    CC=$NT_MINGW_CC LDFLAGS="-static-libgcc" \
    --enable-shared --disable-static --disable-tests --without-documentation
}
build_modbus() { make -C "$WORK/build" -j "$JOBS"; }
install_modbus() { make -C "$WORK/build" install; }
install_licences() {
  local src
  src=$(source_dir)
  mkdir -p "$STAGE/licenses"
  cp "$src/COPYING.LESSER" "$STAGE/licenses/"
  cp "$src/debian/copyright" "$STAGE/licenses/libmodbus.copyright"
}

start=$(win_now)
win_say "building libmodbus $MODBUS_VERSION for $NT_MINGW into $PREFIX" >&2
logged_step fetch-libmodbus-source fetch_source
logged_step autoreconf-libmodbus autoreconf_modbus
logged_step configure-libmodbus configure_modbus
logged_step build-libmodbus build_modbus
logged_step install-libmodbus install_modbus
logged_step libmodbus-licences install_licences
# The prefix as it will be named once in place; libtool's archive is not needed.
sed -i "s|^prefix=.*|prefix=$PREFIX|" "$STAGE/lib/pkgconfig/libmodbus.pc"
rm -f "$STAGE/lib/libmodbus.la"
echo "libmodbus $MODBUS_VERSION, $NT_MINGW, $(toolchain_id), built $(date -u +%Y-%m-%dT%H:%M:%SZ)" \
  >"$STAGE/$STAMP"
if [ -e "$PREFIX" ]; then mv "$PREFIX" "$WORK/old-prefix"; fi
mv "$STAGE" "$PREFIX"
win_say "libmodbus $MODBUS_VERSION for $NT_MINGW built in $(win_took "$start")" >&2
echo "$PREFIX"
