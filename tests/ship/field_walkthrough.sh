#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs the field walk-through ("A walk through the field" in DOC: a release stored by build ID,
# a crash's report written by the crash library, the report's map found and resolved) with the
# tools and the crash library of the build BINDIR and compares quarnel's output with the one DOC
# shows. The commands are read from DOC itself. The commands of README's section on reports from
# the field must be among them, as an installed tool runs them (without build/).
#   field_walkthrough.sh BINDIR SOURCEDIR DOC README
set -euo pipefail
bin=$(cd "$1" && pwd)
src=$(cd "$2" && pwd)
doc=$3
readme=$4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "field walkthrough: $*" >&2; exit 1; }
[ -x "$bin/quarnel-mkmap" ] || { echo "field walkthrough: no quarnel-mkmap in $bin"; exit 77; }

section=$(sed -n '/^### A walk through the field/,/^### [^A]/p' "$doc")
mapfile -t commands < <(printf '%s\n' "$section" | sed -n 's/^    \$ //p')
[ "${#commands[@]}" -ge 5 ] || fail "the walk-through's commands were not found in $doc"
last=${commands[${#commands[@]} - 1]}
expected=$(printf '%s\n' "$section" | awk -v c="    \$ $last" '
  $0 == c { on = 1; next } on && /^[^ ]/ { exit } on && NF { sub(/^    /, ""); print }')
[ -n "$expected" ] || fail "the walk-through's output was not found in $doc"

mapfile -t shown < <(sed -n '/^## Reports from the field/,/^## [^R]/p' "$readme" |
  awk '/^```/ { block = !block; next } block && NF')
[ "${#shown[@]}" -ge 2 ] || fail "the commands of the README's field section were not found"
for command in "${shown[@]}"; do
  found=0
  for run in "${commands[@]}"; do
    [ "${run//build\//}" = "$command" ] && found=1
  done
  [ "$found" -eq 1 ] || fail "the README's '$command' is not a command of the walk-through in $doc"
done

# Run where the walk-through runs, the project's root: its examples, the crash library's header
# and build/ with the tools and the library.
cd "$work"
ln -s "$src/examples" examples
ln -s "$src/src" src
ln -s "$bin" build
for command in "${commands[@]}"; do
  if [ "$command" = "$last" ]; then
    status=0
    eval "$command" >out 2>err || status=$?
    [ "$status" -eq 0 ] || fail "$command: exit status $status: $(cat err)"
    [ ! -s err ] || fail "$command wrote to standard error: $(cat err)"
  elif [[ $command == ./* ]]; then
    # The program crashes on purpose.
    status=0
    (eval "$command") >/dev/null 2>&1 || status=$?
    [ "$status" -ne 0 ] || fail "$command: the example did not fail"
  else
    eval "$command" >/dev/null 2>err || fail "$command: failed: $(cat err)"
  fi
done
grep -q '^Build-ID: ' shapes.ERR || fail "the report names no build"
printf '%s\n' "$expected" | sed "s|/home/you/quarnel|$work|" >expected
tr -d '\r' <out | sed '/^$/d' >got
diff -u expected got || fail "quarnel's output differs from the walk-through's"
echo "field walkthrough: a report from the field gives the output $doc shows"
