#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds a user's C program against the crash-report library installed under PREFIX, through
# find_package(Quarnel) and through pkg-config, shared and static, and runs it from there.
#   consumer_test.sh PREFIX SOURCEDIR CC [SYSROOT]
# SYSROOT, when given, is a folder that a package was unpacked into: PREFIX lies inside it, and
# the files name the prefix without it (/usr for the Debian package).
# Exits 77 (skipped) with the reason when PREFIX holds no crash-report library.
set -euo pipefail
prefix=$(cd "$1" && pwd)
src=$(cd "$2" && pwd)
cc=$3
sysroot=${4:+$(cd "$4" && pwd)}
installed=${prefix#"$sysroot"}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "consumer_test: $*" >&2; exit 1; }

# Runs a program and requires status 0, the expected standard output and an empty standard error.
expect_run() {
  local expected=$1; shift
  local status=0
  "$@" >"$work/out" 2>"$work/err" || status=$?
  [ "$status" -eq 0 ] || fail "$*: exit status $status; $(cat "$work/err")"
  [ ! -s "$work/err" ] || fail "$*: standard error: $(cat "$work/err")"
  [ "$(cat "$work/out")" = "$expected" ] || fail "$*: printed '$(cat "$work/out")', not '$expected'"
}

if [ ! -f "$prefix/include/quarnel/crash.h" ]; then
  echo "consumer_test: skipped: no crash-report library under $prefix (no quarnel_crash target)"
  exit 77
fi
# Uncompressed from `cmake --install`, gzipped in the Debian package.
for page in quarnel-crash quarnel_crash_install; do
  [ -s "$prefix/share/man/man3/$page.3" ] || [ -s "$prefix/share/man/man3/$page.3.gz" ] ||
    fail "share/man/man3/$page.3 is not installed"
done
pc=$(find "$prefix" -name quarnel-crash.pc | head -n 1)
[ -n "$pc" ] || fail "no quarnel-crash.pc under $prefix"
libdir=$(cd "$(dirname "$pc")/.." && pwd)
version=$(sed -n 's/^Version: //p' "$pc")

# find_package(Quarnel): the shared library, run from its installed folder, and the static one.
cmake -S "$src/tests/ship/consumer" -B "$work/consumer" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_BUILD_TYPE=Release >"$work/log" 2>&1 ||
  { cat "$work/log"; fail "find_package(Quarnel) failed"; }
cmake --build "$work/consumer" >"$work/log" 2>&1 || { cat "$work/log"; fail "the consumer did not build"; }
expect_run "$version" env LD_LIBRARY_PATH="$libdir" "$work/consumer/consumer"
expect_run "$version" "$work/consumer/consumer_static"
if ldd "$work/consumer/consumer_static" | grep -q quarnel; then
  fail "consumer_static links the shared library"
fi

# pkg-config: the flags name the installed prefix itself, so that pkg-config leaves out a system
# folder (/usr/include) as it should, and the shared library by -lquarnel-crash, the static one
# with the private libraries.
export PKG_CONFIG_PATH="$libdir/pkgconfig"
flags() { pkg-config "$@" quarnel-crash | sed 's/ *$//'; }
[ "$(flags --variable=prefix)" = "$installed" ] ||
  fail "quarnel-crash.pc: prefix=$(flags --variable=prefix), not the installed $installed"
[ "$(flags --keep-system-cflags --cflags)" = "-I$installed/include" ] ||
  fail "quarnel-crash.pc: Cflags '$(flags --keep-system-cflags --cflags)', not '-I$installed/include'"
if [ "$installed" = /usr ]; then
  [ -z "$(flags --cflags)" ] || fail "quarnel-crash.pc under /usr: Cflags '$(flags --cflags)', not none"
fi
[ "$(flags --libs-only-l)" = "-lquarnel-crash" ] ||
  fail "quarnel-crash.pc: Libs '$(flags --libs-only-l)', not '-lquarnel-crash'"
if [ -n "$sysroot" ]; then export PKG_CONFIG_SYSROOT_DIR="$sysroot"; fi
# shellcheck disable=SC2046
"$cc" -o "$work/pc" "$src/tests/ship/consumer/main.c" $(pkg-config --cflags --libs quarnel-crash)
expect_run "$version" env LD_LIBRARY_PATH="$libdir" "$work/pc"
# shellcheck disable=SC2046
"$cc" -o "$work/pc_static" "$src/tests/ship/consumer/main.c" \
  $(pkg-config --cflags quarnel-crash) "$libdir/libquarnel-crash.a" \
  $(pkg-config --static --libs quarnel-crash | sed 's/-L[^ ]*//;s/-lquarnel-crash//')
expect_run "$version" "$work/pc_static"
echo "consumer_test: the library under $prefix works through find_package and pkg-config ($version)"
