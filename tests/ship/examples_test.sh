#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs the commands of the installed examples' README (share/doc/quarnel/examples/README.md) where
# it says to run them, its own folder, with the installed tools and library of PREFIX, as a user
# of the package would: ledger as it is, shapes copied to a folder of the user's own.
#   examples_test.sh PREFIX [SYSROOT]
# PREFIX is where the tools were installed; SYSROOT, when given, is a folder that a package was
# unpacked into (PREFIX lies inside it), found by pkg-config through PKG_CONFIG_SYSROOT_DIR.
set -euo pipefail
prefix=$(cd "$1" && pwd)
sysroot=${2:+$(cd "$2" && pwd)}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "examples_test: $*" >&2; exit 1; }
examples="$prefix/share/doc/quarnel/examples"
readme="$examples/README.md"
[ -s "$readme" ] || fail "no $readme"

# The indented command lines of one section (## NAME) of the README.
commands() { sed -n "/^## $1:/,/^## /p" "$readme" | sed -n 's/^    //p'; }

export PATH="$prefix/bin:$PATH" HOME="$work/home"
mkdir "$HOME"

# ledger: quarnel in the installed folder itself, which it only reads.
[ "$(commands ledger)" = "quarnel ledger" ] || fail "the ledger section's command is not 'quarnel ledger'"
status=0
(cd "$examples" && quarnel ledger) >"$work/out" 2>"$work/err" || status=$?
if [ "$status" -ne 0 ] || [ -s "$work/err" ]; then
  fail "quarnel ledger: status $status, $(cat "$work/err")"
fi
cmp "$work/out" "$examples/ledger.expected" || fail "quarnel ledger: output differs from ledger.expected"

if [ ! -x "$prefix/bin/quarnel-mkmap" ]; then
  echo "examples_test: no quarnel-mkmap under $prefix: the shapes example is not run"
  exit 0
fi
pc=$(find "$prefix" -name quarnel-crash.pc | head -n 1)
[ -n "$pc" ] || fail "no quarnel-crash.pc under $prefix for the shapes example"
export PKG_CONFIG_PATH
PKG_CONFIG_PATH=$(dirname "$pc")
if [ -n "$sysroot" ]; then export PKG_CONFIG_SYSROOT_DIR="$sysroot"; fi
# The library is not in the loader's own folders here (a scratch prefix or root).
export LD_LIBRARY_PATH
LD_LIBRARY_PATH=$(dirname "$(dirname "$pc")")

# shapes: each command as the README gives it, from the installed folder; the program must fail
# with its report, every other command succeed.
mapfile -t lines < <(commands shapes)
[ "${#lines[@]}" -ge 4 ] || fail "the shapes section's commands were not found"
cd "$examples"
for line in "${lines[@]}"; do
  status=0
  eval "$line" >"$work/out" 2>"$work/err" || status=$?
  case "$line" in
  ./shapes*)
    [ "$status" -eq 1 ] || fail "$line: status $status, not 1: $(cat "$work/err")"
    grep -q 'see the report' "$work/err" || fail "$line: $(cat "$work/err")"
    [ -s shapes.ERR ] || fail "$line: no shapes.ERR in $PWD"
    ;;
  *) [ "$status" -eq 0 ] || fail "$line: status $status: $(cat "$work/err")" ;;
  esac
done
[ "$PWD" != "$examples" ] || fail "the shapes commands ran in the installed folder"
# The chain of calls that the README describes, from Fail down to main, in shapes.c (quarnel
# ends its lines with CR LF).
tr -d '\r' <"$work/out" >"$work/got"
for routine in Fail CheckedSize AreaOf TotalArea main; do
  grep -qx "$routine" "$work/got" || fail "quarnel shapes: no $routine: $(cat "$work/got")"
done
grep -q '^File: .*/shapes\.c, Line: [1-9]' "$work/got" || fail "quarnel shapes: no line of shapes.c"
echo "examples_test: the examples' README works from $examples"
