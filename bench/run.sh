#!/usr/bin/env bash
# The benchmark in one command: builds quarnel (Release) and the benchmark tools, makes the
# inputs, measures quarnel against its baselines and draws the plot of time per address.
#
#   bench/run.sh [--smoke] [--no-sweep] [--sink null|file] [--rounds N] [--cpu N] [--out DIR]
#
# --smoke runs tiny inputs with few rounds (a check that the benchmark works, not a measurement);
# --no-sweep takes the four figures only, without the plot's runs.
# Results: DIR/figures.txt, DIR/sweep.dat, DIR/time-per-address.png and the tables on stdout.
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
build="${QUARNEL_BENCH_BUILD:-$repo/build-bench}"
out=""
sink=null
rounds=21
sweep_rounds=7
cpu=""          # the processor runs are pinned to; default: the last one allowed
large=4000000       # line records; a quarter as many routines and 1,000 source files
small=4000          # a thousand times fewer
addresses=200000
sizes="1000 4000 10000 40000 100000 400000 1000000 4000000 10000000"

while [ $# -gt 0 ]; do
  case "$1" in
    --smoke) large=40000; small=40; addresses=20000; rounds=3; sweep_rounds=2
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
cmake --build "$build" -j"$(nproc)" --target quarnel quarnel_benchgen quarnel_floorwrite quarnel_readinto quarnel_memlat quarnel_benchrun >/dev/null
quarnel="$build/quarnel"
[ -x "$quarnel" ] || quarnel="$build/src/driver/quarnel"
gen="$build/bench/quarnel_benchgen"
floor="$build/bench/quarnel_floorwrite"
readinto="$build/bench/quarnel_readinto"
memlat="$build/bench/quarnel_memlat"
timer="$build/bench/quarnel_benchrun"

mkdir -p "$out"
cd "$out"
echo "== inputs in $out"
# A link left by an earlier run of another size must not be written through.
rm -f ./*.MPP ./*.ERR
"$gen" map large.MPP "$large"
"$gen" map small.MPP "$small"
"$gen" report large.ERR "$addresses"
"$gen" report header.ERR 0
cp large.ERR small.ERR
# Header-only runs go through links, so that they load the very same map files.
for base in large small; do
  ln -sf "$base.MPP" "load$base.MPP"
  ln -sf header.ERR "load$base.ERR"
done
for n in $sizes; do
  if [ "$n" = "$large" ]; then ln -sf large.MPP "sweep-$n.MPP"; else "$gen" map "sweep-$n.MPP" "$n"; fi
  ln -sf large.ERR "sweep-$n.ERR"
  ln -sf "sweep-$n.MPP" "loadsweep-$n.MPP"
  ln -sf header.ERR "loadsweep-$n.ERR"
done
ls -l large.MPP small.MPP large.ERR | awk '{print "   " $5 " bytes  " $9}'

if [ -n "$sizes" ]; then
  echo "== the machine: one dependent random read, by size of the memory read from"
  "$memlat" | tee memlat.txt
fi

common=(--quarnel "$quarnel" --floor "$floor" --readinto "$readinto" --dir "$out" --sink "$sink" --addresses "$addresses")
[ -n "$cpu" ] && common+=(--cpu "$cpu")
echo "== figures ($rounds rounds, output to $sink)"
"$timer" main "${common[@]}" --rounds "$rounds" | tee main.txt
if [ -n "$sizes" ]; then
  echo "== time per address against map size ($sweep_rounds rounds)"
  # shellcheck disable=SC2086
  "$timer" sweep "${common[@]}" --rounds "$sweep_rounds" $sizes | tee sweep.txt
  gnuplot -e "datafile='sweep.dat'; outfile='time-per-address.png'" "$repo/bench/plot.gp"
  echo "== results: $out/figures.txt, $out/sweep.dat, $out/time-per-address.png"
else
  echo "== results: $out/figures.txt"
fi
