#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The Windows stage (./run windows): installs what it needs, builds the cross Qt and libmodbus once
# into the cache, cross-builds the driver DLL, tessal-host.exe, tessal-plcsim.exe and the tests in
# build/windows, runs the checks and tests (under Wine), and packs
# dist/Norvad-Tessal-<version>-win32.zip.
#
#   windows/stage.sh [DEBIAN-PACKAGE...]    the packages of the Linux build, for the simulator
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
cd "$ROOT"
# shellcheck source=windows/common.sh
. windows/common.sh
JOBS=${JOBS:-$(nproc 2>/dev/null || echo 2)}
export JOBS
BUILD=build/windows
LINUX_BUILD=build/windows-linux-sim

stage_start=$(win_now)
win_say "windows: packages"
win_step packages windows/packages.sh "$@"

win_say "windows: Qt for $NT_MINGW"
QT=$(windows/qt.sh | tail -n 1) || win_fail "step 'qt' failed"
[ -d "$QT" ] || win_fail "step 'qt' gave no Qt prefix"

win_say "windows: libmodbus for $NT_MINGW (tessal-plcsim.exe)"
MODBUS=$(windows/libmodbus.sh | tail -n 1) || win_fail "step 'libmodbus' failed"
[ -d "$MODBUS" ] || win_fail "step 'libmodbus' gave no prefix"

# The Linux simulator, for the end-to-end run of tessal-host.exe.
win_say "windows: tessal-plcsim (Linux) for the end-to-end run"
win_step configure-linux-plcsim cmake -S . -B "$LINUX_BUILD" -G Ninja \
  -DCMAKE_BUILD_TYPE=Release -DNT_BUILD_TESTS=OFF >/dev/null
win_step build-linux-plcsim cmake --build "$LINUX_BUILD" -j "$JOBS" --target tessal-plcsim

win_say "windows: cross-build in $BUILD"
# A build tree made with another Qt (another cache) keeps that Qt in its CMake cache: start anew.
if [ -d "$BUILD" ] && [ "$(cat "$BUILD/.nt-qt-prefix" 2>/dev/null)" != "$QT $MODBUS" ]; then
  rm -rf "$BUILD"
fi
mkdir -p "$BUILD"
echo "$QT $MODBUS" >"$BUILD/.nt-qt-prefix"
win_step configure cmake -S . -B "$BUILD" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/toolchain-i686-w64-mingw32.cmake" \
  -DCMAKE_PREFIX_PATH="$QT" -DCMAKE_BUILD_TYPE=Release -DNT_WINDOWS_MODBUS_PREFIX="$MODBUS" \
  -DNT_LINUX_PLCSIM="$ROOT/$LINUX_BUILD/tessal-plcsim" >/dev/null
win_step build cmake --build "$BUILD" -j "$JOBS"

win_say "windows: checks and tests (Wine $(wine --version 2>/dev/null || echo '?'))"
win_step tests ctest --test-dir "$BUILD" --output-on-failure -j "$JOBS"

win_say "windows: package"
win_step package cpack --config "$BUILD/CPackConfig.cmake" -B "$BUILD/package" -G ZIP >/dev/null
zip_name=$(sed -n 's/^set(CPACK_PACKAGE_FILE_NAME "\(.*\)")$/\1/p' "$BUILD/CPackConfig.cmake").zip
win_step package-contents cmake -DZIP="$BUILD/package/$zip_name" -P windows/check_package.cmake
mkdir -p dist
cp "$BUILD/package/$zip_name" "dist/$zip_name.new"
mv "dist/$zip_name.new" "dist/$zip_name"

win_say "windows: dist/$zip_name in $(win_took "$stage_start")"
