#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The benchmark in one command: builds quarnel (Release), the benchmark tools and quarnel as it
# was at commit f23be50 (once, into the build's cache), makes the inputs, measures quarnel against
# its baselines, prints each figure against its target and draws the plot of time per address.
#
#   bench/run.sh [--smoke] [--no-sweep] [--sink null|file] [--rounds N] [--cpu N] [--out DIR]
#
# --smoke runs tiny inputs with few rounds (a check that the benchmark works, not a measurement);
# --no-sweep takes the figures only, without the plot's runs.
# Results: DIR/figures.txt, DIR/sweep.dat, DIR/time-per-address.png and the tables on stdout.
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
build="${QUARNEL_BENCH_BUILD:-$repo/build-bench}"
out=""
jobs="${QUARNEL_BENCH_JOBS:-$(nproc)}" # parallel jobs of the builds
sink=null
rounds=21
sweep_rounds=7
cpu=""          # the processor runs are pinned to; default: the last one allowed
large=4000000       # line records; a quarter as many routines and 1,000 source files: 61 MB
mid=500000          # a map of the size of gdb's: 7.6 MB
small=4000          # a thousand times fewer than the large one
counts=100,10000,100000 # report sizes of the whole-run figures
addresses=200000    # the report of the plot's runs
old_commit=f23be50  # the short runs are compared with quarnel as it was here
sizes="1000 4000 10000 40000 100000 400000 1000000 4000000 10000000"

while [ $# -gt 0 ]; do
  case "$1" in
    --smoke) large=40000; mid=4000; small=40; counts=100,1000,5000; addresses=20000
             rounds=3; sweep_rounds=2
             sizes="1000 10000 40000" ;;
    --no-sweep) sizes="" ;;
    --sink) sink="$2"; shift ;;
    --rounds) rounds="$2"; sweep_rounds="$2"; shift ;;
    --cpu) cpu="$2"; shift ;;
    --out) out="$2"; shift ;;
    *) echo "usage: bench/run.sh [--smoke] [--no-sweep] [--sink null|file] [--rounds N] [--cpu N] [--out DIR]" >&2
       exit 2 ;;
  esac
  shift
done
out="${out:-$build/bench-data}"

command -v gnuplot >/dev/null || { echo "bench/run.sh: gnuplot is needed (Debian: gnuplot-nox)" >&2; exit 1; }

cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release -DQUARNEL_BENCH=ON -DQUARNEL_TESTS=OFF \
  -DQUARNEL_SANITIZE=OFF >/dev/null
cmake --build "$build" -j"$jobs" --target quarnel quarnel_benchgen quarnel_floor quarnel_readinto quarnel_memlat quarnel_benchrun >/dev/null
quarnel="$build/quarnel"
[ -x "$quarnel" ] || quarnel="$build/src/driver/quarnel"
gen="$build/bench/quarnel_benchgen"
floor="$build/bench/quarnel_floor"
readinto="$build/bench/quarnel_readinto"
memlat="$build/bench/quarnel_memlat"
timer="$build/bench/quarnel_benchrun"

# Quarnel as it was at the older commit, built once the same way (Release) from that commit's
# files; a clone without that commit (a shallow one) measures without the comparison.
cache="$build/cache"
old="$cache/build-$old_commit/quarnel"
if [ ! -x "$old" ]; then
  rm -rf "$cache/src-$old_commit"
  mkdir -p "$cache/src-$old_commit"
  if git -C "$repo" archive "$old_commit" 2>/dev/null | tar -x -C "$cache/src-$old_commit"; then
    echo "== building quarnel at $old_commit in $cache"
    cmake -S "$cache/src-$old_commit" -B "$cache/build-$old_commit" -DCMAKE_BUILD_TYPE=Release \
      -DQUARNEL_TESTS=OFF -DQUARNEL_SANITIZE=OFF >/dev/null
    cmake --build "$cache/build-$old_commit" -j"$jobs" --target quarnel >/dev/null
  else
    echo "bench/run.sh: commit $old_commit is not in this clone; no comparison with it" >&2
  fi
fi

mkdir -p "$out"
cd "$out"
echo "== inputs in $out"
# A link left by an earlier run of another size must not be written through.
rm -f ./*.MPP ./*.ERR
"$gen" map large.MPP "$large"
"$gen" map mid.MPP "$mid"
"$gen" map small.MPP "$small"
"$gen" report sweep.ERR "$addresses"
# Every run of the figures goes through links MAP-N.MPP and MAP-N.ERR (N addresses, 0 for the
# header-only report), so that all of them read the very same few files.
for n in 0 1 20 ${counts//,/ }; do
  "$gen" report "r$n.ERR" "$n"
  for map in small mid large; do
    ln -sf "$map.MPP" "$map-$n.MPP"
    ln -sf "r$n.ERR" "$map-$n.ERR"
  done
done
for n in $sizes; do
  if [ "$n" = "$large" ]; then ln -sf large.MPP "sweep-$n.MPP"; else "$gen" map "sweep-$n.MPP" "$n"; fi
  ln -sf sweep.ERR "sweep-$n.ERR"
  ln -sf "sweep-$n.MPP" "loadsweep-$n.MPP"
  ln -sf r0.ERR "loadsweep-$n.ERR"
done
ls -l large.MPP mid.MPP small.MPP | awk '{print "   " $5 " bytes  " $9}'

if [ -n "$sizes" ]; then
  echo "== the machine: one dependent random read, by size of the memory read from"
  "$memlat" | tee memlat.txt
fi

common=(--quarnel "$quarnel" --floor "$floor" --readinto "$readinto" --dir "$out" --sink "$sink" --addresses "$addresses")
[ -n "$cpu" ] && common+=(--cpu "$cpu")
main=(--counts "$counts")
[ -x "$old" ] && main+=(--old "$old" --old-name "$old_commit")
echo "== figures ($rounds rounds, output to $sink)"
"$timer" main "${common[@]}" "${main[@]}" --rounds "$rounds" | tee main.txt
if [ -n "$sizes" ]; then
  echo "== time per address against map size ($sweep_rounds rounds)"
  # shellcheck disable=SC2086
  "$timer" sweep "${common[@]}" --rounds "$sweep_rounds" $sizes | tee sweep.txt
  gnuplot -e "datafile='sweep.dat'; outfile='time-per-address.png'" "$repo/bench/plot.gp"
  echo "== results: $out/figures.txt, $out/sweep.dat, $out/time-per-address.png"
else
  echo "== results: $out/figures.txt"
fi
