#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs a build into a scratch prefix and uses it from there as a user would.
#   install_test.sh tools BUILDDIR SOURCEDIR "TOOL..."   the tools, their man pages, the README's
#                                                        example and walk-through, the installed
#                                                        examples' README
#   install_test.sh crash BUILDDIR SOURCEDIR CC          the library used by a C program
#                                                        (consumer_test.sh)
#   install_test.sh autotools BUILDDIR SOURCEDIR CC      the library in an Autotools build
#                                                        (autotools_test.sh)
set -euo pipefail
mode=$1
build=$(cd "$2" && pwd)
src=$(cd "$3" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "install_test: $*" >&2; exit 1; }
prefix="$work/prefix"
cmake --install "$build" --prefix "$prefix" >"$work/install.log" || { cat "$work/install.log"; fail "cmake --install failed"; }

case "$mode" in
tools)
  for tool in $4; do
    [ -x "$prefix/bin/$tool" ] || fail "bin/$tool is not installed"
    [ -s "$prefix/share/man/man1/$tool.1" ] || fail "share/man/man1/$tool.1 is not installed"
  done
  for doc in README.md CHANGELOG.md LICENSE examples/ledger.MPP examples/ledger.ERR; do
    [ -s "$prefix/share/doc/quarnel/$doc" ] || fail "share/doc/quarnel/$doc is not installed"
  done
  # Installed programs carry no path into the build tree.
  if readelf -d "$prefix"/bin/* | grep -E 'R(UN)?PATH'; then fail "an installed tool has a run path"; fi
  # The README and the examples as installed beside the tools.
  "$src/tests/ship/walkthrough.sh" "$prefix/bin" "$prefix/share/doc/quarnel"
  "$src/tests/ship/examples_test.sh" "$prefix"
  ;;
crash)
  "$src/tests/ship/consumer_test.sh" "$prefix" "$src" "$4"
  ;;
autotools)
  "$src/tests/ship/autotools_test.sh" "$prefix" "$src" "$4"
  ;;
*) fail "unknown mode $mode" ;;
esac
