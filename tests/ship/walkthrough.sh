#!/usr/bin/env bash
# Runs the README's example and its walk-through from a crash to the answer with the tools of
# BINDIR (an install, an unpacked Debian package or a build) and compares the output with what
# the README and examples/ledger.expected show. The walk-through's commands are read from the
# README itself.
#   walkthrough.sh BINDIR SOURCEDIR
set -euo pipefail
bin=$(cd "$1" && pwd)
src=$(cd "$2" && pwd)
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
  archive=$(find "$bin/.." -name libquarnel-crash.a | head -n 1)
  [ -n "$header" ] && [ -n "$archive" ] || fail "no installed crash library beside $bin"
  compile=${compile//-I src\/crash\/include/-I ${header%/quarnel/crash.h}}
  compile=${compile//build\/src\/crash\/libquarnel-crash.a/$archive}
else
  compile=${compile//-I src\/crash\/include/-I $src\/src\/crash\/include}
  compile=${compile//build\/src\/crash\/libquarnel-crash.a/$bin\/src\/crash\/libquarnel-crash.a}
fi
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
# thread's id and the time; each still has to have its form.
normalise() {
  sed -E -e 's/^[0-9A-F]{8,16}$/OFFSET/' -e 's/^(Build-ID: )[0-9a-f]{32,}$/\1ID/' \
    -e 's/^(Thread: )[0-9]+ /\1TID /' \
    -e 's/^(Time: )[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z$/\1TIME/'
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
