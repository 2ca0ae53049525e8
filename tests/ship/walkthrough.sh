#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs the README's example and its walk-through from a crash to the answer with the tools of
# BINDIR (an install, an unpacked Debian package or a build) and compares the output with what
# the README and examples/ledger.expected show: the crash and its answer, the refusal of a map of
# another build and the command that drops a report's trailer, from the README; the command that
# files a map by its build ID and the inlined crash with its chain, from docs/FORMATS.md of the
# source tree that holds this script. The commands are read from those files themselves.
#   walkthrough.sh BINDIR SOURCEDIR
set -euo pipefail
bin=$(cd "$1" && pwd)
src=$(cd "$2" && pwd)
# The source tree that holds this script, for the programs and docs an install does not carry.
tree=$(cd "$(dirname "$0")/../.." && pwd)
formats=$tree/docs/FORMATS.md
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "walkthrough: $*" >&2; exit 1; }

# The README example: status 0, exactly the expected output, nothing on standard error.
status=0
(cd "$src/examples" && "$bin/quarnel" ledger) >"$work/out" 2>"$work/err" || status=$?
[ "$status" -eq 0 ] || fail "quarnel examples/ledger exited with $status"
[ ! -s "$work/err" ] || fail "quarnel examples/ledger wrote to standard error: $(cat "$work/err")"
cmp "$work/out" "$src/examples/ledger.expected" || fail "quarnel examples/ledger: output differs"
echo "walkthrough: quarnel examples/ledger gives examples/ledger.expected"
# The README shows that output too, in the block that follows its command.
sed -n '/^\$ \.\/build\/quarnel examples\/ledger$/,/^```$/p' "$src/README.md" | sed '1d;$d' >"$work/shown"
[ -s "$work/shown" ] || fail "the README's example output was not found"
tr -d '\r' <"$src/examples/ledger.expected" | diff -u "$work/shown" - ||
  fail "the README's example output differs from examples/ledger.expected"
echo "walkthrough: the README's example output is examples/ledger.expected"

if [ ! -x "$bin/quarnel-mkmap" ]; then
  echo "walkthrough: no quarnel-mkmap in $bin, the map walk-through is not run"
  exit 0
fi

# The walk-through section of the README, its commands as indented lines.
section=$(sed -n '/^### A walk through the example/,/^### /p' "$src/README.md")
compile=$(printf '%s\n' "$section" | sed -n 's/^    \(cc .* -o shapes .*\)$/\1/p' | head -n 1)
crash=$(printf '%s\n' "$section" | sed -n 's/^    \$ \(\.\/shapes .*\)$/\1/p' | head -n 1)
[ -n "$compile" ] && [ -n "$crash" ] || fail "the README's walk-through commands were not found"
# The README links the crash library of the source tree; elsewhere, the one beside BINDIR.
if [ ! -f "$src/src/crash/include/quarnel/crash.h" ]; then
  header=$(find "$bin/.." -path '*/include/quarnel/crash.h' | head -n 1)
  crash_archive=$(find "$bin/.." -name libquarnel-crash.a | head -n 1)
  [ -n "$header" ] && [ -n "$crash_archive" ] || fail "no installed crash library beside $bin"
  crash_include=${header%/quarnel/crash.h}
else
  crash_include=$src/src/crash/include
  crash_archive=$bin/src/crash/libquarnel-crash.a
fi
compile=${compile//-I src\/crash\/include/-I $crash_include}
compile=${compile//build\/src\/crash\/libquarnel-crash.a/$crash_archive}
# The output shown after the first "$ build/quarnel shapes", up to the next paragraph.
expected=$(printf '%s\n' "$section" |
  awk '/^    \$ build\/quarnel shapes$/ && !seen { seen = 1; on = 1; next }
       on && /^[^ ]/ { on = 0 }
       on && NF { sub(/^    /, ""); print }')
[ -n "$expected" ] || fail "the README's walk-through output was not found"
# The line the crash says on standard error, and the report as `cat -v` shows it.
said=$(printf '%s\n' "$section" | sed -n 's/^    \([^ $][^ ]*: crash report written to .*\)$/\1/p')
shown=$(printf '%s\n' "$section" |
  awk '/^    \$ cat -v shapes\.ERR$/ && !seen { seen = 1; on = 1; next }
       on && (/^[^ ]/ || /^    \$ /) { on = 0 }
       on && NF { sub(/^    /, ""); print }')
[ -n "$said" ] && [ -n "$shown" ] || fail "the README's crash line or shown report was not found"
# What differs from run to run: the offsets (they depend on the compiler), the build ID, the
# thread's id and the time, the modules' addresses, build IDs and folders, and the frames'
# offsets; each still has to have its form.
normalise() {
  sed -E -e 's/^[0-9A-F]{8,16}$/OFFSET/' -e 's/^(Build-ID: )[0-9a-f]{32,}$/\1ID/' \
    -e 's/^(Thread: )[0-9]+ /\1TID /' \
    -e 's/^(Time: )[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z$/\1TIME/' \
    -e 's/^(Module-[0-9]+: )0x[0-9a-f]{16} 0x[0-9a-f]{16}-0x[0-9a-f]{16} ([0-9a-f]{32,}|-) /\1BIAS START-END ID /' \
    -e 's|^(Module-[0-9]+-Path: /).*/([^/]+)$|\1FOLDER/\2|' \
    -e '/^Frames-[0-9]+: /s/[0-9]+\+[0-9a-f]+/I+OFF/g'
}

# Run where the README runs them, the project's root, here a copy of its examples.
cd "$work"
ln -s "$src/examples" examples
eval "$compile" || fail "$compile: failed"
status=0
# No core file of the example's crash: the report is what is looked at.
(ulimit -c 0 && eval "$crash") >/dev/null 2>"$work/crash-err" || status=$?
[ "$status" -ne 0 ] || fail "$crash: the example did not fail"
[ -s shapes.ERR ] || fail "$crash: no shapes.ERR"
grep -Fxq -- "${said//\/home\/you\/quarnel/$work}" "$work/crash-err" ||
  fail "$crash: standard error has no line '$said': $(cat "$work/crash-err")"
printf '%s\n' "$shown" | normalise >"$work/shown-report"
cat -v shapes.ERR | normalise >"$work/report"
diff -u "$work/shown-report" "$work/report" || fail "shapes.ERR differs from the README's"
echo "walkthrough: the README's crash line and report are what the crash gives"
"$bin/quarnel-mkmap" shapes 2>"$work/err" || fail "quarnel-mkmap shapes: $(cat "$work/err")"
[ ! -s "$work/err" ] || fail "quarnel-mkmap shapes wrote to standard error: $(cat "$work/err")"
status=0
"$bin/quarnel" shapes >"$work/out" 2>"$work/err" || status=$?
[ "$status" -eq 0 ] || fail "quarnel shapes exited with $status"
[ ! -s "$work/err" ] || fail "quarnel shapes wrote to standard error: $(cat "$work/err")"
# The README writes /home/you/quarnel for the folder the commands ran in.
printf '%s\n' "$expected" | sed "s|/home/you/quarnel|$work|" >"$work/expected"
tr -d '\r' <"$work/out" | sed '/^$/d' >"$work/got"
diff -u "$work/expected" "$work/got" || fail "quarnel shapes: output differs from the README's"
echo "walkthrough: the README's quarnel-mkmap walk-through gives the README's output"

# Build identity: the README's refusal of a report and a map of two builds and its command that
# drops a report's trailer, and docs/FORMATS.md's one that files a map under its build ID, each
# run as given there.
refusal=$(printf '%s\n' "$section" | tr '\n' ' ' |
  sed -n 's/.*`\(quarnel: shapes\.ERR comes from build [^`]*\)`.*/\1/p')
hint=$(printf '%s\n' "$section" | tr '\n' ' ' |
  sed -n 's/.*`\(quarnel: make the map of *the report[^`]*\)`.*/\1/p' | tr -s ' ')
drop=$(printf '%s\n' "$section" | sed -n 's/^    \(sed -i .* shapes\.ERR\)$/\1/p' | head -n 1)
file=$(sed -n 's/^    \(.*--print-build-id shapes\.MPP.*\)$/\1/p' "$formats" | head -n 1)
[ -n "$refusal" ] && [ -n "$hint" ] && [ -n "$drop" ] ||
  fail "the README's build refusal, its advice or the trailer command was not found"
[ -n "$file" ] || fail "the --print-build-id command was not found in $formats"
id=$(sed -n 's/^Build-ID: \([0-9a-f]*\)$/\1/p' shapes.ERR)
[ -n "$id" ] || fail "shapes.ERR names no build"
(eval "${file//build\//$bin/}") 2>"$work/err" || fail "$file: failed: $(cat "$work/err")"
cmp maps/"$id".MPP shapes.MPP || fail "$file: maps/$id.MPP is not the map of the report's build"
echo "walkthrough: the --print-build-id command of docs/FORMATS.md files the map under the report's build"
# Another build of the same program (other code: -O0), its map made again, and the old report.
mkdir rebuilt && cp shapes.ERR rebuilt/
eval "${compile/ -o shapes / -O0 -o rebuilt/shapes }" || fail "the second build of shapes failed"
"$bin/quarnel-mkmap" rebuilt/shapes 2>"$work/err" || fail "quarnel-mkmap rebuilt/shapes: $(cat "$work/err")"
other=$("$bin/quarnel-mkmap" --print-build-id rebuilt/shapes.MPP) || fail "no build ID in rebuilt/shapes.MPP"
[ -n "$other" ] && [ "$other" != "$id" ] || fail "the second build of shapes has the same build ID"
status=0
(cd rebuilt && "$bin/quarnel" shapes) >"$work/out" 2>"$work/err" || status=$?
[ "$status" -eq 1 ] || fail "quarnel with a map of another build exited with $status"
! grep -q 'File: ' "$work/out" || fail "quarnel with a map of another build answered: $(cat "$work/out")"
want=${refusal/build X/build $id}
want=${want/build Y/build $other}
want="$want"$'\n'"$hint"
[ "$(tr -d '\r' <"$work/err")" = "$want" ] ||
  fail "quarnel with a map of another build said '$(cat "$work/err")', not '$want'"
echo "walkthrough: quarnel refuses the report with the map of another build, as the README says"
(cd rebuilt && eval "$drop") || fail "$drop: failed"
! grep -q $'\x1a' rebuilt/shapes.ERR || fail "$drop: the report still holds its byte 26"
sed -n '1,/\x1a/p' shapes.ERR | sed '$d' | cmp - rebuilt/shapes.ERR || fail "$drop: the addresses changed"
status=0
(cd rebuilt && "$bin/quarnel" shapes) >"$work/out" 2>"$work/err" || status=$?
[ "$status" -eq 0 ] && [ ! -s "$work/err" ] && grep -q 'File: ' "$work/out" ||
  fail "quarnel after $drop: status $status, $(cat "$work/err")"
echo "walkthrough: the README's command drops the trailer, and quarnel then answers"

# The inlined crash of docs/FORMATS.md (the README points there), from the program in the source
# tree (an install has none): its crash line and its chain, main included.
if [ ! -f "$tree/tests/crash/programs/inlined.c" ]; then
  echo "walkthrough: no tests/crash/programs/inlined.c beside the script, the chain walk-through is not run"
  exit 0
fi
# The README points to the walk-through.
grep -q '(docs/FORMATS.md#inlined-code-frame-by-frame)' "$src/README.md" ||
  fail "the README does not point to the inlined crash of docs/FORMATS.md"
inlined=$(sed -n '/^### Inlined code, frame by frame/,/^### /p' "$formats")
compile=$(printf '%s\n' "$inlined" | sed -n 's/^    \$ \(cc .* -o inlined .*\)$/\1/p' | head -n 1)
crash=$(printf '%s\n' "$inlined" | sed -n 's/^    \$ \(\.\/inlined\)$/\1/p' | head -n 1)
mkmap=$(printf '%s\n' "$inlined" | sed -n 's/^    \$ \(build\/quarnel-mkmap .*inlined\)$/\1/p' | head -n 1)
resolve=$(printf '%s\n' "$inlined" | sed -n 's/^    \$ \(build\/quarnel inlined.*\)$/\1/p' | head -n 1)
said=$(printf '%s\n' "$inlined" | sed -n 's/^    \(inlined: crash report written to .*\)$/\1/p')
expected=$(printf '%s\n' "$inlined" |
  awk '/^    \$ build\/quarnel inlined/ && !seen { seen = 1; on = 1; next }
       on && /^[^ ]/ { on = 0 }
       on && NF { sub(/^    /, ""); print }')
[ -n "$compile" ] && [ -n "$crash" ] && [ -n "$mkmap" ] && [ -n "$resolve" ] && [ -n "$said" ] &&
  [ -n "$expected" ] || fail "the inlined crash was not found in $formats"
# The chain comes from a map made without options: the chains are the default.
[[ $mkmap != *--inlines* ]] || fail "the inlined crash of $formats asks for its chains: $mkmap"
mkdir -p tests/crash && ln -s "$tree/tests/crash/programs" tests/crash/programs
compile=${compile//-I src\/crash\/include/-I $crash_include}
compile=${compile//build\/src\/crash\/libquarnel-crash.a/$crash_archive}
eval "$compile" || fail "$compile: failed"
status=0
(ulimit -c 0 && eval "$crash") >/dev/null 2>"$work/crash-err" || status=$?
[ "$status" -ne 0 ] || fail "$crash: the program did not fail"
grep -Fxq -- "${said//\/home\/you\/quarnel/$work}" "$work/crash-err" ||
  fail "$crash: standard error has no line '$said': $(cat "$work/crash-err")"
eval "${mkmap//build\//$bin/}" 2>"$work/err" || fail "$mkmap: $(cat "$work/err")"
(eval "${resolve//build\//$bin/}") >"$work/out" 2>"$work/err" || fail "$resolve: failed: $(cat "$work/err")"
[ ! -s "$work/err" ] || fail "$resolve wrote to standard error: $(cat "$work/err")"
printf '%s\n' "$expected" | sed "s|/home/you/quarnel|$work|" >"$work/expected"
tr -d '\r' <"$work/out" | diff -u "$work/expected" - || fail "$resolve: output differs from $formats"
echo "walkthrough: the inlined crash of docs/FORMATS.md gives its chain, down to main"
