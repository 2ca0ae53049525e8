#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# A machine with elfutils but without libdebuginfod: configuring says so in exactly one skip
# line, quarnel-mkmap still builds, and asked for a server it says it can't ask one.
# pkg-config is shown only the .pc files of libdw and what it needs, so libdebuginfod is out of
# sight. Exits 77 (skipped) where pkg-config or those files are missing.
#   no_debuginfod_test.sh SOURCEDIR CXX
set -euo pipefail
src=$(cd "$1" && pwd)
cxx=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "no libdebuginfod: $*" >&2; exit 1; }

command -v pkg-config >/dev/null || { echo "no libdebuginfod: no pkg-config"; exit 77; }
mkdir "$work/pc"
for module in libdw libelf zlib liblzma; do
  dir=$(pkg-config --variable=pcfiledir "$module" 2>/dev/null) ||
    { echo "no libdebuginfod: no $module.pc"; exit 77; }
  cp "$dir/$module.pc" "$work/pc/"
done
export PKG_CONFIG_LIBDIR=$work/pc PKG_CONFIG_PATH=

cmake -S "$src" -B "$work/build" -DCMAKE_CXX_COMPILER="$cxx" -DQUARNEL_TESTS=OFF >"$work/out" 2>&1 ||
  fail "configuring failed: $(cat "$work/out")"
lines=$(grep -c '^-- Skipped: the debuginfod client of quarnel-mkmap, for want of .*(Debian: libdebuginfod-dev)$' "$work/out" || true)
[ "$lines" -eq 1 ] || fail "$lines skip lines for libdebuginfod, not one: $(cat "$work/out")"
! grep -q '^-- Skipped: quarnel-mkmap' "$work/out" || fail "quarnel-mkmap was skipped: $(cat "$work/out")"
cmake --build "$work/build" -j"${QUARNEL_JOBS:-4}" --target quarnel-mkmap >"$work/build.log" 2>&1 ||
  fail "quarnel-mkmap did not build: $(tail -20 "$work/build.log")"

printf 'Addr:\n00001139\n\032\nTrailer: 1\nBuild-ID: 00112233\n' >"$work/r.ERR"
status=0
"$work/build/quarnel-mkmap" --server http://127.0.0.1:9 --for-report "$work/r.ERR" >"$work/o" 2>"$work/e" ||
  status=$?
expected="quarnel-mkmap: build ID 00112233: no program of this build in /usr/lib/debug; from the debuginfod servers http://127.0.0.1:9: this quarnel-mkmap was built without libdebuginfod, so it can't ask a server"
[ "$status" -eq 1 ] || fail "status $status, not 1"
[ ! -s "$work/o" ] || fail "standard output: $(cat "$work/o")"
[ "$(cat "$work/e")" = "$expected" ] || fail "standard error: $(cat "$work/e")"
[ ! -e "$work/r.MPP" ] || fail "a map was written"
echo "no libdebuginfod: one skip line, quarnel-mkmap built without the server part"
