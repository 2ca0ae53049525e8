#!/usr/bin/env bash
# Installs a build into a scratch prefix and uses it from there as a user would.
#   install_test.sh tools BUILDDIR SOURCEDIR "TOOL..."   the tools, their man pages, the README's
#                                                        example and walk-through
#   install_test.sh crash BUILDDIR SOURCEDIR CC          a C program built against the library
#                                                        through find_package and pkg-config
# Exits 77 (skipped) with the reason when the build has no crash-report library.
set -euo pipefail
mode=$1
build=$(cd "$2" && pwd)
src=$(cd "$3" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "install_test: $*" >&2; exit 1; }
prefix="$work/prefix"
cmake --install "$build" --prefix "$prefix" >"$work/install.log" || { cat "$work/install.log"; fail "cmake --install failed"; }

# Runs a program and requires status 0, the expected standard output and an empty standard error.
expect_run() {
  local expected=$1; shift
  local status=0
  "$@" >"$work/out" 2>"$work/err" || status=$?
  [ "$status" -eq 0 ] || fail "$*: exit status $status; $(cat "$work/err")"
  [ ! -s "$work/err" ] || fail "$*: standard error: $(cat "$work/err")"
  [ "$(cat "$work/out")" = "$expected" ] || fail "$*: printed '$(cat "$work/out")', not '$expected'"
}

case "$mode" in
tools)
  for tool in $4; do
    [ -x "$prefix/bin/$tool" ] || fail "bin/$tool is not installed"
    [ -s "$prefix/share/man/man1/$tool.1" ] || fail "share/man/man1/$tool.1 is not installed"
  done
  for doc in README.md CHANGELOG.md examples/ledger.MPP examples/ledger.ERR; do
    [ -s "$prefix/share/doc/quarnel/$doc" ] || fail "share/doc/quarnel/$doc is not installed"
  done
  # Installed programs carry no path into the build tree.
  if readelf -d "$prefix"/bin/* | grep -E 'R(UN)?PATH'; then fail "an installed tool has a run path"; fi
  "$src/tests/ship/walkthrough.sh" "$prefix/bin" "$src"
  ;;
crash)
  cc=$4
  if [ ! -f "$prefix/include/quarnel/crash.h" ]; then
    echo "install_test: skipped: this build has no crash-report library (quarnel_crash)"
    exit 77
  fi
  libdir=$(dirname "$(find "$prefix" -name quarnel-crash.pc | head -n 1)")/..
  libdir=$(cd "$libdir" && pwd)
  version=$(sed -n 's/^Version: //p' "$libdir/pkgconfig/quarnel-crash.pc")

  # find_package(Quarnel): the shared library (run through its installed folder) and the static.
  cmake -S "$src/tests/ship/consumer" -B "$work/consumer" -DCMAKE_PREFIX_PATH="$prefix" \
    -DCMAKE_C_COMPILER="$cc" -DCMAKE_BUILD_TYPE=Release >"$work/log" 2>&1 ||
    { cat "$work/log"; fail "find_package(Quarnel) failed"; }
  cmake --build "$work/consumer" >"$work/log" 2>&1 || { cat "$work/log"; fail "the consumer did not build"; }
  expect_run "$version" env LD_LIBRARY_PATH="$libdir" "$work/consumer/consumer"
  expect_run "$version" "$work/consumer/consumer_static"
  ldd "$work/consumer/consumer_static" | grep -q quarnel && fail "consumer_static links the shared library"

  # pkg-config, shared and static.
  export PKG_CONFIG_PATH="$libdir/pkgconfig"
  # shellcheck disable=SC2046
  "$cc" -o "$work/pc" "$src/tests/ship/consumer/main.c" $(pkg-config --cflags --libs quarnel-crash)
  expect_run "$version" env LD_LIBRARY_PATH="$libdir" "$work/pc"
  # shellcheck disable=SC2046
  "$cc" -o "$work/pc_static" "$src/tests/ship/consumer/main.c" \
    $(pkg-config --cflags quarnel-crash) "$libdir/libquarnel-crash.a" \
    $(pkg-config --static --libs quarnel-crash | sed 's/-L[^ ]*//;s/-lquarnel-crash//')
  expect_run "$version" "$work/pc_static"
  echo "install_test: the installed library works through find_package and pkg-config ($version)"
  ;;
*) fail "unknown mode $mode" ;;
esac
