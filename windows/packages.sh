#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs what the Windows build needs on Debian 12, as root: the i386 architecture (for 32-bit
# Wine), the MinGW-w64 cross compilers, Wine, and source entries for apt derived from the
# machine's own apt sources (the cross-built Qt and libmodbus come from Debian's source packages;
# libmodbus's is built with the autotools). Without root it prints the commands and fails.
#
#   windows/packages.sh PACKAGE...     the further Debian packages of the Linux build
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=windows/common.sh
. "$HERE/common.sh"

WIN_PACKAGES=(g++-mingw-w64-i686-posix gcc-mingw-w64-i686-posix binutils-mingw-w64-i686
              mingw-w64-i686-dev googletest wine wine32:i386 dpkg-dev make perl python3
              autoconf automake libtool)
# The file of source entries written here; nothing else in the apt configuration is changed.
SRC_LIST=/etc/apt/sources.list.d/norvad-tessal-deb-src.sources

is_root() { [ "$(id -u)" -eq 0 ]; }

missing_packages() {
  local p out=()
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || out+=("$p")
  done
  echo "${out[@]:-}"
}

# apt and dpkg are shared with whoever else is installing: retry while their locks are taken.
apt_retry() {
  local i
  for i in 1 2 3 4 5 6 7 8 9 10; do
    if DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=120 "$@"; then return 0; fi
    echo "apt-get $1 failed (try $i of 10); retrying in 15 s" >&2
    sleep 15
  done
  return 1
}

has_i386() { dpkg --print-foreign-architectures | grep -qx i386; }

has_source_index() {
  [ -n "$(apt-cache showsrc qtbase-opensource-src 2>/dev/null | head -n 1)" ]
}

# Prints deb822 source entries for every binary entry of this release in the machine's apt
# sources (deb822 files and classic one-line lists): the same URIs, suites, components and key,
# with "Types: deb-src". Entries of other vendors (their suites are not this release's) are left
# out, since they seldom publish sources.
derive_source_entries() {
  local codename
  codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
  [ -n "$codename" ] || { echo "no VERSION_CODENAME in /etc/os-release" >&2; return 1; }
  local f
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -e "$f" ] && [ "$f" != "$SRC_LIST" ] || continue
    awk -v rel="$codename" '
      function flush() {
        if (types ~ /(^| )deb( |$)/ && enabled != "no" && uris != "" && ours) {
          print "Types: deb-src"; print "URIs: " uris; print "Suites: " suites
          print "Components: " comps; if (key != "") print "Signed-By: " key; print ""
        }
        types = uris = suites = comps = key = enabled = ""; ours = 0
      }
      function value(line) { sub(/^[^:]*:[ \t]*/, "", line); return line }
      /^[ \t]*#/ { next }
      /^[ \t]*$/ { flush(); next }
      /^Types:/ { types = value($0) } /^URIs:/ { uris = value($0) }
      /^Components:/ { comps = value($0) } /^Signed-By:/ { key = value($0) }
      /^Enabled:/ { enabled = tolower(value($0)) }
      /^Suites:/ {
        suites = value($0); n = split(suites, s, /[ \t]+/)
        for (i = 1; i <= n; i++) if (s[i] == rel || index(s[i], rel "-") == 1) ours = 1
      }
      END { flush() }' "$f"
  done
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -e "$f" ] || continue
    # deb [options] URI SUITE COMPONENT...
    awk -v rel="$codename" '
      $1 != "deb" { next }
      {
        i = 2; key = ""
        if ($2 ~ /^\[/) {
          opts = ""
          for (; i <= NF; i++) { opts = opts " " $i; if ($i ~ /\]$/) { i++; break } }
          if (match(opts, /signed-by=[^] ]+/)) key = substr(opts, RSTART + 10, RLENGTH - 10)
        }
        uri = $i; suite = $(i + 1); comps = ""
        for (j = i + 2; j <= NF; j++) comps = comps (comps == "" ? "" : " ") $j
        if (suite != rel && index(suite, rel "-") != 1) next
        print "Types: deb-src"; print "URIs: " uri; print "Suites: " suite
        print "Components: " comps; if (key != "") print "Signed-By: " key; print ""
      }' "$f"
  done
}

enable_source_entries() {
  local entries
  entries=$(derive_source_entries)
  if [ -z "$entries" ]; then
    echo "no binary entry of this Debian release in the apt sources to derive source entries from" >&2
    return 1
  fi
  echo "== enabling apt source entries ($SRC_LIST), derived from the machine's apt sources"
  printf '# Source entries derived from the binary entries of this machine, for the Windows build\n# of Norvad-Tessal (the cross-built Qt comes from Debian'"'"'s source packages).\n\n%s\n' \
    "$entries" >"$SRC_LIST.new"
  mv "$SRC_LIST.new" "$SRC_LIST"
}

main() {
  local want=("${WIN_PACKAGES[@]}" "$@") missing need_update=0
  missing=$(missing_packages "${want[@]}")
  if is_root; then
    if ! has_i386; then
      echo "== adding the i386 architecture (32-bit Wine)"
      dpkg --add-architecture i386
      need_update=1
    fi
    if ! has_source_index; then
      [ -f "$SRC_LIST" ] || enable_source_entries
      need_update=1
    fi
    if [ "$need_update" = 1 ] || [ -n "$missing" ]; then
      apt_retry update -q || { echo "apt-get update failed" >&2; return 1; }
    fi
    if ! has_source_index; then
      echo "apt knows no source package qtbase-opensource-src after enabling source entries" >&2
      return 1
    fi
    missing=$(missing_packages "${want[@]}")
    if [ -n "$missing" ]; then
      echo "== installing: $missing"
      # shellcheck disable=SC2086
      apt_retry install -y --no-install-recommends $missing || {
        echo "installing $missing failed" >&2; return 1; }
    fi
    return 0
  fi
  local cmds=()
  has_i386 || cmds+=("dpkg --add-architecture i386")
  if ! has_source_index; then
    cmds+=("write source entries: a copy of each 'Types: deb' entry of this release in /etc/apt/sources.list.d/*.sources with 'Types: deb-src' (or a 'deb-src' line per 'deb' line of sources.list) into $SRC_LIST")
  fi
  [ ${#cmds[@]} -gt 0 ] || [ -n "$missing" ] && cmds+=("apt-get update")
  [ -n "$missing" ] && cmds+=("apt-get install -y --no-install-recommends $missing")
  [ ${#cmds[@]} -eq 0 ] && return 0
  echo "The Windows build needs, as root:" >&2
  printf '  %s\n' "${cmds[@]}" >&2
  echo "(or run ./run windows as root, which does this)" >&2
  return 1
}

main "$@"
