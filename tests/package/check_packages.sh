#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the Debian packages of a build tree with CPack and uses them as an HMI developer would.
#
#   check_packages.sh scratch|system BUILD_DIR SOURCE_DIR
#
# The rest comes from the environment (set by tests/package/CMakeLists.txt): NT_CMAKE_PACKAGE,
# NT_PKGCONFIG_NAME, NT_LIBRARY_NAME, NT_PREFIX, NT_LIBDIR (relative to the prefix), NT_QT_CORE_PC,
# NT_DEBS (the package names, runtime dev tools).
#
# scratch: unpacks the packages into a scratch root (dpkg-deb -x), builds one consumer with
#   find_package and one with pkg-config against that root alone and runs both; the service unit
#   passes systemd-analyze verify and its user passes systemd-sysusers; a consumer asking
#   for another major version gets a clear CMake error; the packaged examples build against the root and
#   run against the packaged simulator (on TCP, and on a pseudo-terminal for the serial one).
#   `cmake --install --prefix` into a directory of its own gives the same consumers what they
#   need, and its tessal-host runs from there against the simulator with the library of that
#   directory, its unit names that directory and passes systemd-analyze verify as installed.
# system (root and NT_DPKG_INSTALL_CHECK=1 only: it changes this machine): installs an older version, upgrades to these packages
#   with dpkg -i, builds and runs both consumers against the system, then purges; dpkg -L must match
#   the packages exactly and no file of theirs may be left behind.
set -euo pipefail

mode=$1
build=$(cd "$2" && pwd)
source=$(cd "$3" && pwd)
work=$build/package-test/$mode
read -r -a debs <<<"$NT_DEBS"

if [ "$mode" = system ]; then
  if [ "${NT_DPKG_INSTALL_CHECK:-}" != 1 ]; then
    echo "the dpkg install check changes this machine: it runs with NT_DPKG_INSTALL_CHECK=1 only"
    exit 77
  fi
  if [ "$(id -u)" -ne 0 ]; then
    echo "not root: the dpkg install check is skipped"
    exit 77
  fi
fi

note() { echo "-- $*"; }
die() { echo "FAIL: $*" >&2; exit 1; }

rm -rf "$work"
mkdir -p "$work/debs"
cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/debs" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log"; die "cpack"; }

deb_of() { ls "$work/debs/$1"_*.deb; }
for name in "${debs[@]}"; do
  [ -f "$(deb_of "$name")" ] || die "no package $name"
done
runtime=${debs[0]} dev=${debs[1]}
# Dependencies on shared libraries are computed: the library's on Qt Core, the development
# files' on the library of the same version.
qt_core_lib=$(dpkg-deb -f "$(deb_of "$runtime")" Depends)
case "$qt_core_lib" in *libqt5core5a*|*libqt6core6*) ;; *) die "$runtime Depends: $qt_core_lib" ;; esac
version=$(dpkg-deb -f "$(deb_of "$runtime")" Version)
case "$(dpkg-deb -f "$(deb_of "$dev")" Depends)" in
  *"$runtime (= $version)"*) ;; *) die "$dev does not depend on $runtime (= $version)" ;;
esac

# build_consumers PREFIX [SYSROOT]: both consumers against the files under PREFIX; with SYSROOT,
# PREFIX lies in that root of unpacked packages and pkg-config reads it as a target system's.
build_consumers() {
  local prefix=$1 root=${2:-}
  note "find_package($NT_CMAKE_PACKAGE 1) under $prefix"
  rm -rf "$work/cmake-consumer"
  cmake -S "$source/tests/package/consumer" -B "$work/cmake-consumer" -G Ninja \
    -DNT_PACKAGE="$NT_CMAKE_PACKAGE" -DNT_WANT_VERSION=1 -DNT_EXPECT_PREFIX="$prefix" \
    -DCMAKE_PREFIX_PATH="$prefix" >"$work/cmake-consumer.log" 2>&1 ||
    { cat "$work/cmake-consumer.log"; die "configure the find_package consumer"; }
  cmake --build "$work/cmake-consumer" >>"$work/cmake-consumer.log" 2>&1 ||
    { cat "$work/cmake-consumer.log"; die "build the find_package consumer"; }

  note "pkg-config $NT_PKGCONFIG_NAME under $prefix"
  local flags
  if [ -z "$root" ]; then
    flags=$(PKG_CONFIG_PATH=$prefix/$NT_LIBDIR/pkgconfig pkg-config --cflags --libs "$NT_PKGCONFIG_NAME")
  else
    # pkg-config puts the root before every path, Qt's too, so Qt's headers are made visible in it.
    local qt_inc
    qt_inc=$(pkg-config --variable=includedir "$NT_QT_CORE_PC")
    mkdir -p "$root$(dirname "$qt_inc")"
    ln -sfn "$qt_inc" "$root$qt_inc"
    flags=$(PKG_CONFIG_SYSROOT_DIR=$root PKG_CONFIG_PATH=$prefix/$NT_LIBDIR/pkgconfig \
            PKG_CONFIG_ALLOW_SYSTEM_CFLAGS=1 PKG_CONFIG_ALLOW_SYSTEM_LIBS=1 \
            pkg-config --cflags --libs "$NT_PKGCONFIG_NAME")
  fi
  if [ "$prefix" != /usr ]; then
    case "$flags" in *"-L$prefix/$NT_LIBDIR"*) ;; *) die "pkg-config flags miss $prefix: $flags" ;; esac
  fi
  # shellcheck disable=SC2086
  c++ -std=c++17 -fPIC "$source/tests/package/consumer/consumer.cpp" -o "$work/pc-consumer" $flags ||
    die "build the pkg-config consumer with: $flags"
}

# run_consumers LIBDIR: both consumers, loading the library from LIBDIR.
run_consumers() {
  local libdir=$1 out
  for exe in "$work/cmake-consumer/consumer" "$work/pc-consumer"; do
    out=$(LD_LIBRARY_PATH=$libdir "$exe") || die "$exe failed"
    [ "$out" = "consumer ok" ] || die "$exe printed: $out"
    # Whatever is left of the library elsewhere on this machine must not stand in for this one.
    # (grep reads all of ldd's output: with -q it could stop early, and ldd's SIGPIPE would fail
    # the pipeline under pipefail.)
    LD_LIBRARY_PATH=$libdir ldd "$exe" | grep "=> $libdir/lib$NT_LIBRARY_NAME" >/dev/null ||
      die "$exe does not load the library from $libdir"
  done
  note "both consumers ran"
}

# build_examples PREFIX: the examples that the development package installs, built as a host
# developer builds them, against the files under PREFIX.
build_examples() {
  local prefix=$1 root_examples=$1/share/doc/$dev/examples
  [ -f "$root_examples/CMakeLists.txt" ] || die "no examples in $root_examples"
  note "examples against $prefix"
  rm -rf "$work/examples"
  cmake -S "$root_examples" -B "$work/examples" -G Ninja -DNT_PACKAGE="$NT_CMAKE_PACKAGE" \
    -DCMAKE_PREFIX_PATH="$prefix" >"$work/examples.log" 2>&1 &&
    cmake --build "$work/examples" >>"$work/examples.log" 2>&1 ||
    { cat "$work/examples.log"; die "build the examples"; }
}

# run_examples BINDIR: the examples against the packaged simulator, on TCP and, for the serial
# one, on a pseudo-terminal, with what they must print (initial values of station 1: word w reads
# 1000 + w; the minimal host writes 1234, the serial one switches the coil on).
run_examples() {
  local bin=$1 url out
  "$bin/tessal-plcsim" --listen tcp://127.0.0.1:0 --max-seconds 60 --quiet >"$work/sim-tcp.out" 2>&1 &
  sim_pid=$!
  for _ in $(seq 1 100); do grep -q '^READY' "$work/sim-tcp.out" && break; sleep 0.1; done
  url=$(sed -n 's/^LISTEN //p' "$work/sim-tcp.out")
  [ -n "$url" ] || { cat "$work/sim-tcp.out"; stop_sim; die "the simulator did not listen"; }
  out=$("$work/examples/minimal_host" "$url") || { echo "$out"; stop_sim; die "minimal_host"; }
  [ "$out" = $'Tank.Level = 1010\nTank.Temperature = 1011\nTank.Setpoint = 1234' ] ||
    { stop_sim; die "minimal_host printed: $out"; }
  out=$("$work/examples/one_shot_read" "$url") || { echo "$out"; stop_sim; die "one_shot_read"; }
  [ "$out" = $'word 50 = 1050\nword 51 = 1051' ] || { stop_sim; die "one_shot_read printed: $out"; }
  stop_sim
  [ -x "$work/examples/serial_host" ] || die "serial_host was not built (Qt SerialPort missing?)"
  "$bin/tessal-plcsim" --link "$work/serial-plc" --stations 1 --max-seconds 60 --quiet \
    >"$work/sim-serial.out" 2>&1 &
  sim_pid=$!
  for _ in $(seq 1 100); do grep -q '^READY' "$work/sim-serial.out" && break; sleep 0.1; done
  grep -q '^READY' "$work/sim-serial.out" || { cat "$work/sim-serial.out"; stop_sim; die "no simulator"; }
  out=$("$work/examples/serial_host" "$work/serial-plc") || { echo "$out"; stop_sim; die "serial_host"; }
  [ "$out" = $'Tank.Level = 1010\nTank.Temperature = 1011\nPump1.Speed = 1030\nPump1.Run = 1' ] ||
    { stop_sim; die "serial_host printed: $out"; }
  stop_sim
  note "the three examples ran against the simulator"
}

# run_programs BINDIR MANDIR [LIBDIR]: the packaged simulator answers the packaged host, which
# finds the installed library on its own (no --library), for one pass; with LIBDIR, it must have
# loaded the library from there, with no LD_LIBRARY_PATH to point it there; the man pages come
# from the programs' help.
sim_pid=""
stop_sim() {
  if [ -n "$sim_pid" ]; then kill -TERM "$sim_pid" 2>/dev/null || true; wait "$sim_pid" 2>/dev/null || true; fi
  sim_pid=""
}
run_programs() {
  local bin=$1 mandir=$2 libdir=${3:-} out
  "$bin/tessal-plcsim" --link "$work/plc" --stations 1 --max-seconds 60 --quiet >"$work/sim.out" 2>&1 &
  sim_pid=$!
  for _ in $(seq 1 100); do grep -q '^READY' "$work/sim.out" && break; sleep 0.1; done
  grep -q '^READY' "$work/sim.out" || { cat "$work/sim.out"; stop_sim; die "the simulator did not start"; }
  local run=("$bin/tessal-host")
  if [ -n "$libdir" ]; then
    rm -f "$work"/ld-debug.*
    run=(env -u LD_LIBRARY_PATH LD_DEBUG=files "LD_DEBUG_OUTPUT=$work/ld-debug" "$bin/tessal-host")
  fi
  out=$("${run[@]}" --project "$source/host/demo-project.json" --port "$work/plc" \
          --passes 1 --quiet --silence-ms 0 2>&1) || { echo "$out"; stop_sim; die "tessal-host"; }
  stop_sim
  case "$out" in *"stats: frames sent"*) ;; *) die "tessal-host printed: $out" ;; esac
  if [ -n "$libdir" ]; then
    local loaded
    # The loader names each file it maps ("generating link map"), not only those it tries.
    loaded=$(sed -n "s|.*file=\([^ ]*/lib$NT_LIBRARY_NAME\.so[^ ]*\) .*generating link map.*|\1|p" \
               "$work"/ld-debug.* | sort -u)
    [ "$loaded" = "$libdir/lib$NT_LIBRARY_NAME.so.1" ] ||
      die "$bin/tessal-host loaded ${loaded:-no driver}, not the one in $libdir"
  fi
  # Each page: the program's --version in its title line, its options from --help.
  for program in tessal-host tessal-plcsim; do
    zcat "$mandir/$program.1.gz" >"$work/$program.1"
    grep -q "^\.TH .*\"$program $version\"" "$work/$program.1" || die "man page of $program"
    for section in OPTIONS '"EXIT STATUS"' FILES EXAMPLES '"SEE ALSO"'; do
      grep -qx "\.SH $section" "$work/$program.1" || die "man page of $program: no $section"
    done
    # Not one warning of troff, read as man reads it (80 columns) and as groff formats it.
    local warnings
    warnings=$( { groff -ww -z -man "$work/$program.1"
                  LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$work/$program.1" >/dev/null; } 2>&1)
    [ -z "$warnings" ] || die "troff warns on the man page of $program:"$'\n'"$warnings"
    [ "$("$bin/$program" --version)" = "$program $version" ] || die "$program --version"
  done
  note "the packaged programs polled once"
}

# check_unit ROOT PREFIX: the service unit tessal-host@.service of the files under ROOT PREFIX (ROOT
# is empty once they are installed where they run) names the program and the project directory of
# PREFIX, asks for what running in a plant needs, and passes systemd-analyze verify: from ROOT with
# the program and man page taken from there; installed, as it is, with --man=no and with the
# program's directory on PATH, where man finds the page beside it. The man page names the unit and
# the project directory.
check_unit() {
  local root=$1 prefix=$2 unit out etc page
  # Where the projects are: the prefix's configuration directory, as GNUInstallDirs puts it.
  case $prefix in
    /usr) etc=/etc ;;
    /opt/*) etc=/etc$prefix ;;
    *) etc=$prefix/etc ;;
  esac
  unit=$root$prefix/lib/systemd/system/tessal-host@.service
  [ -f "$unit" ] || die "no tessal-host@.service under $root$prefix"
  for line in Type=notify WatchdogSec= Restart=on-failure ProtectSystem=strict NoNewPrivileges=yes \
              PrivateTmp=yes ProtectHome=yes User=norvad-tessal SupplementaryGroups=dialout \
              "ExecStart=$prefix/bin/tessal-host --project $etc/norvad-tessal/%i.json"; do
    grep -q "^$line" "$unit" || die "tessal-host@.service has no $line"
  done
  if grep -q '@[A-Z_]*@' "$unit"; then die "tessal-host@.service was not configured"; fi
  # Paths in the page's roff: \- for a hyphen-minus, \: (a break point) after each slash.
  page=$(zcat "$root$prefix/share/man/man1/tessal-host.1.gz" | sed -e 's/\\-/-/g' -e 's|/\\:|/|g')
  for path in "$prefix/lib/systemd/system/tessal-host@.service" "$etc/norvad-tessal/NAME.json" \
              "$prefix/share/doc/${debs[2]}/HOST.md"; do
    grep -qF -- "$path" <<<"$page" || die "the man page of tessal-host does not name $path"
  done
  command -v systemd-analyze >/dev/null || { note "no systemd-analyze: the unit is not verified"; return 0; }
  note "systemd-analyze verify tessal-host@.service under $root$prefix"
  mkdir -p "$work/unit"
  if [ -n "$root" ]; then
    sed "s|^ExecStart=$prefix/bin/|ExecStart=$root$prefix/bin/|" "$unit" >"$work/unit/tessal-host@.service"
    verify_unit "$work/unit/tessal-host@.service" "MANPATH=$root$prefix/share/man"
  else
    verify_unit "$unit" --man=no
    verify_unit "$unit" "PATH=$prefix/bin:$PATH"
  fi
}

# verify_unit UNIT [--OPTION...] [VARIABLE=VALUE...]: systemd-analyze verify with those options and
# that environment passes without a word.
verify_unit() {
  local unit=$1 arg out opts=() vars=()
  shift
  for arg in "$@"; do
    case $arg in --*) opts+=("$arg") ;; *) vars+=("$arg") ;; esac
  done
  out=$(cd "$work/unit" && env "${vars[@]}" systemd-analyze verify "${opts[@]}" --generators=no \
          "$unit" 2>&1) || { echo "$out"; die "systemd-analyze verify $* $unit"; }
  [ -z "$out" ] || { echo "$out"; die "systemd-analyze verify $* warns on $unit"; }
}

# check_service ROOT PREFIX: check_unit, and the unit's system user is one that systemd-sysusers
# can make, in group dialout; the package makes the same user with adduser.
check_service() {
  local root=$1 prefix=$2 out
  check_unit "$root" "$prefix"
  local users=$root$prefix/lib/sysusers.d/norvad-tessal.conf
  [ -f "$users" ] || die "no sysusers.d/norvad-tessal.conf"
  grep -q '^m norvad-tessal dialout$' "$users" || die "sysusers: norvad-tessal is not in dialout"
  if command -v systemd-sysusers >/dev/null; then
    rm -rf "$work/sysusers-root" && mkdir -p "$work/sysusers-root/etc"
    out=$(systemd-sysusers --root="$work/sysusers-root" --dry-run "$users" 2>&1) ||
      { echo "$out"; die "systemd-sysusers cannot read norvad-tessal.conf"; }
    case "$out" in *"Creating user 'norvad-tessal'"*) ;; *) echo "$out"; die "sysusers: no user norvad-tessal" ;; esac
  fi
  case "$(dpkg-deb -f "$(deb_of "${debs[2]}")" Depends)" in
    *adduser*) ;; *) die "${debs[2]} uses adduser in its postinst but does not depend on it" ;;
  esac
  rm -rf "$work/control" && dpkg-deb -e "$(deb_of "${debs[2]}")" "$work/control"
  for script in postinst prerm postrm; do
    [ -x "$work/control/$script" ] || die "${debs[2]} has no executable $script"
    sh -n "$work/control/$script" || die "${debs[2]} $script"
  done
  grep -q 'adduser --system' "$work/control/postinst" || die "the postinst makes no system user"
}

if [ "$mode" = scratch ]; then
  trap stop_sim EXIT
  root=$work/root
  for name in "${debs[@]}"; do dpkg-deb -x "$(deb_of "$name")" "$root"; done
  build_consumers "$root$NT_PREFIX" "$root"
  run_consumers "$root$NT_PREFIX/$NT_LIBDIR"
  run_programs "$root$NT_PREFIX/bin" "$root$NT_PREFIX/share/man/man1" "$root$NT_PREFIX/$NT_LIBDIR"
  build_examples "$root$NT_PREFIX"
  LD_LIBRARY_PATH=$root$NT_PREFIX/$NT_LIBDIR run_examples "$root$NT_PREFIX/bin"
  check_service "$root" "$NT_PREFIX"

  # Installed without packages into a prefix of its own, the same consumers build and run.
  other=$work/prefix
  cmake --install "$build" --prefix "$other" >"$work/install.log" 2>&1 ||
    { cat "$work/install.log"; die "cmake --install --prefix"; }
  build_consumers "$other"
  run_consumers "$other/$NT_LIBDIR"
  run_programs "$other/bin" "$other/share/man/man1" "$other/$NT_LIBDIR"
  check_unit "" "$other"

  note "find_package($NT_CMAKE_PACKAGE) after the other Qt major's package must fail"
  if cmake -S "$source/tests/package/consumer" -B "$work/other-qt" -G Ninja \
       -DNT_PACKAGE="$NT_CMAKE_PACKAGE" -DNT_OTHER_MAJOR_FIRST=ON \
       -DCMAKE_PREFIX_PATH="$root$NT_PREFIX" >"$work/other-qt.log" 2>&1; then
    die "a consumer with both Qt majors' packages was configured"
  fi
  grep -q "already defined for Qt other" "$work/other-qt.log" ||
    { cat "$work/other-qt.log"; die "no clear error for two Qt majors"; }

  # Another major, newer or older, does not fit (SameMajorVersion).
  for wanted in 2 0.9; do
    note "find_package($NT_CMAKE_PACKAGE $wanted) must fail"
    if cmake -S "$source/tests/package/consumer" -B "$work/wrong-major" -G Ninja \
         -DNT_PACKAGE="$NT_CMAKE_PACKAGE" -DNT_WANT_VERSION=$wanted \
         -DCMAKE_PREFIX_PATH="$root$NT_PREFIX" >"$work/wrong-major.log" 2>&1; then
      die "a consumer asking for version $wanted was configured"
    fi
    grep -q "compatible with requested version \"$wanted\"" "$work/wrong-major.log" &&
      grep -q "version: $version" "$work/wrong-major.log" ||
      { cat "$work/wrong-major.log"; die "no clear version error"; }
    rm -rf "$work/wrong-major"
  done
  exit 0
fi

[ "$mode" = system ] || die "mode is scratch or system, not $mode"
for name in "${debs[@]}" norvad-tessal-tools norvad-tessal-tools-qt6; do
  if dpkg-query -W -f='${Status}' "$name" 2>/dev/null | grep installed >/dev/null; then
    echo "$name is installed on this machine: the dpkg install check leaves it alone"
    exit 77
  fi
done
trap 'stop_sim; dpkg --purge "${debs[@]}" >/dev/null 2>&1 || true' EXIT

# An older release, made from these packages: version 0.9.0 and one file that the new release
# no longer has. The upgrade must take that file away.
mkdir -p "$work/old"
for name in "${debs[@]}"; do
  tree=$work/old/$name
  dpkg-deb -R "$(deb_of "$name")" "$tree"
  sed -i -e "s/^Version: .*/Version: 0.9.0/" -e "s/(= $version)/(= 0.9.0)/g" "$tree/DEBIAN/control"
  sed -i "s/(>= $version)/(>= 0.9.0)/" "$tree/DEBIAN/shlibs" 2>/dev/null || true
  echo "only in 0.9.0" >"$tree$NT_PREFIX/share/doc/$name/OLD-RELEASE-NOTES"
  (cd "$tree" && find . -path ./DEBIAN -prune -o -type f -printf '%P\n' | sort | xargs md5sum) \
    >"$tree/DEBIAN/md5sums"
  dpkg-deb --root-owner-group -b "$tree" "$work/old/${name}_0.9.0.deb" >/dev/null
done
note "dpkg -i 0.9.0, then $version"
dpkg -i "$work"/old/*.deb >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; die "dpkg -i 0.9.0"; }
new_debs=()
for name in "${debs[@]}"; do new_debs+=("$(deb_of "$name")"); done
dpkg -i "${new_debs[@]}" >>"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; die "dpkg -i $version"; }

# What dpkg records is exactly what the packages hold, and the old file is gone.
for name in "${debs[@]}"; do
  [ "$(dpkg-query -W -f='${Version}' "$name")" = "$version" ] || die "$name is not at $version"
  dpkg-deb -c "$(deb_of "$name")" | awk '{print $6}' | sed -e 's|^\.||' -e 's|/$||' -e '/^$/d' |
    sort >"$work/$name.packed"
  dpkg -L "$name" | sed -e '/^\/\.$/d' -e 's|/$||' | sort >"$work/$name.listed"
  diff -u "$work/$name.packed" "$work/$name.listed" || die "dpkg -L $name differs from the package"
  [ ! -e "$NT_PREFIX/share/doc/$name/OLD-RELEASE-NOTES" ] || die "the upgrade left a file of 0.9.0"
done

build_consumers "$NT_PREFIX"
run_consumers "$NT_PREFIX/$NT_LIBDIR"
run_programs "$NT_PREFIX/bin" "$NT_PREFIX/share/man/man1"
build_examples "$NT_PREFIX"
run_examples "$NT_PREFIX/bin"
check_service "" "$NT_PREFIX"
getent passwd norvad-tessal >/dev/null || die "the postinst made no user norvad-tessal"
id -nG norvad-tessal | tr ' ' '\n' | grep -x dialout >/dev/null || die "norvad-tessal is not in group dialout"

note "dpkg --purge"
dpkg --purge "${debs[@]}" >>"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; die "dpkg --purge"; }
trap - EXIT
left=()
for name in "${debs[@]}"; do
  while read -r path; do
    if [ -f "$path" ] || [ -L "$path" ]; then left+=("$path"); fi
  done <"$work/$name.listed"
  if [ -e "$NT_PREFIX/share/doc/$name" ]; then left+=("$NT_PREFIX/share/doc/$name"); fi
done
[ ${#left[@]} -eq 0 ] || die "left behind after removal: ${left[*]}"
note "installed, upgraded, used and removed without a trace"
