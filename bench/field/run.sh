#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Benchmark of the field turnaround: how many reports one processor turns into resolved output,
# `quarnel-mkmap --for-report R.ERR && quarnel R` each, with the map in the store and without
# (the map made from the program kept under its build ID each time). The program is the one
# bench/mkmap/run.sh generates (20,000 routines); each report holds 20 return addresses.
#   bench/field/run.sh [--smoke]      results on standard output
set -euo pipefail
repo="$(cd "$(dirname "$0")/../.." && pwd)"
build="${QUARNEL_BENCH_BUILD:-$repo/build-bench-mkmap}"
smoke=no
[ "${1:-}" = --smoke ] && smoke=yes
with_store=300
without_store=20
[ "$smoke" = yes ] && { with_store=20; without_store=3; }

# The generated program and the Release tools, made as bench/mkmap/run.sh makes them.
out="$build/field-data"
generator=$(mktemp)
trap 'rm -f "$generator"' EXIT
sed -n '1,/^gcc -g src\/\*.o -o program$/p' "$repo/bench/mkmap/run.sh" |
  sed "s|^repo=.*|repo=$repo|" >"$generator"
args=(--out "$out")
[ "$smoke" = yes ] && args+=(--smoke)
bash "$generator" "${args[@]}"
quarnel="$build/quarnel"
mkmap="$build/quarnel-mkmap"
cd "$out/generated"

id=$(readelf -n program | sed -n 's/.*Build ID: //p')
rm -rf store kept && mkdir -p "kept/.build-id/${id:0:2}"
ln -s ../../../program "kept/.build-id/${id:0:2}/${id:2}"
"$mkmap" --store store program
# Twenty return addresses spread over the program's routines.
{
  echo "Addr:"
  nm --defined-only program | awk '$2 ~ /[tT]/ { print $1 }' | sort | awk 'NR % 1000 == 1' |
    head -n 20 | while read -r a; do printf '%08X\n' $((16#$a + 5)); done
  printf '\032\nTrailer: 1\nBuild-ID: %s\nModule: program\n' "$id"
} >report.ERR

# Runs N turnarounds of report.ERR on one processor; prints the reports per second.
turnaround() {
  local n=$1
  shift
  local start end
  start=$(date +%s.%N)
  for ((i = 0; i < n; i++)); do
    taskset -c 0 "$mkmap" "$@" --for-report report.ERR r.MPP
    cp report.ERR r.ERR
    taskset -c 0 "$quarnel" r >/dev/null
  done
  end=$(date +%s.%N)
  echo "$n / ($end - $start)" | bc -l | xargs printf '%.0f'
}
stored=$(turnaround "$with_store" --store store)
made=$(turnaround "$without_store" --debug-dir kept)
echo "Machine: $(nproc) CPUs, $(uname -sr), one processor used (taskset -c 0)"
echo "| the generated program ($(wc -c <program) bytes, map $(wc -c <store/.build-id/${id:0:2}/${id:2}.MPP) bytes) | reports per second |"
echo "|---|---|"
echo "| map in the store ($with_store runs) | $stored |"
echo "| map made from the program each time ($without_store runs) | $made |"
