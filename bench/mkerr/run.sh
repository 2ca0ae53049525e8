#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Benchmark of quarnel-mkerr on a deep stack against gdb's bt of the same core: a C program that
# recurses DEPTH deep (12,000 by default) and writes through a null pointer, its core, and the
# median of ROUNDS runs of each, with peak resident memory, the core in the page cache.
#   bench/mkerr/run.sh [--smoke] [--depth N] [--rounds N] [--build DIR]   results on stdout
set -euo pipefail
repo="$(cd "$(dirname "$0")/../.." && pwd)"
build="${QUARNEL_BENCH_BUILD:-$repo/build}"
depth=12000
rounds=5
while [ $# -gt 0 ]; do
  case "$1" in
    --smoke) depth=2000 rounds=1 ;;
    --depth) depth=$2; shift ;;
    --rounds) rounds=$2; shift ;;
    --build) build=$2; shift ;;
    *) echo "usage: $0 [--smoke] [--depth N] [--rounds N] [--build DIR]" >&2; exit 2 ;;
  esac
  shift
done
mkerr="$build/quarnel-mkerr"
[ -x "$mkerr" ] || { echo "no $mkerr: build it first (cmake --build $build)" >&2; exit 1; }
command -v gdb >/dev/null || { echo "gdb is missing" >&2; exit 1; }
case "$(cat /proc/sys/kernel/core_pattern)" in
  core*) ;;
  *) echo "core files don't go to ./core* (core_pattern $(cat /proc/sys/kernel/core_pattern))" >&2; exit 1 ;;
esac

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
cat >r.c <<'PROGRAM'
int Recurse(int Depth) {
    if (Depth == 0) return *(volatile int*)0;
    return Recurse(Depth - 1) + 1;
}
int main(int argc, char** argv) {
    (void)argv;
    return Recurse(DEPTH + argc - 1);
}
PROGRAM
gcc -g -O0 -DDEPTH="$depth" r.c -o r
(ulimit -c unlimited; ulimit -s unlimited; ./r) 2>/dev/null || true
core=$(ls core* | head -n 1)
[ -n "$core" ] || { echo "the program left no core file" >&2; exit 1; }

# Runs the command ROUNDS times (after one to warm the cache); prints the median time in seconds
# and the median peak resident memory in MB.
measure() {
  "$@" >/dev/null 2>&1
  for ((i = 0; i < rounds; i++)); do
    /usr/bin/time -f "%e %M" -o time.txt "$@" >/dev/null 2>&1
    cat time.txt
  done | sort -n | awk '{ t[NR] = $1; m[NR] = $2 } END { printf "%.2f s | %.1f MB", t[int((NR + 1) / 2)], m[int((NR + 1) / 2)] / 1024 }'
}
frames=$("$mkerr" -o r.ERR ./r "$core" && sed -n 's/^Frames: //p' r.ERR)
left=$(sed -n 's/^Frames-Left-Out: //p' r.ERR)
shown=$(gdb -batch -nx -ex "set backtrace past-main on" -ex bt ./r "$core" 2>/dev/null | grep -c '^#')
echo "Machine: $(nproc) CPUs, $(uname -sr), $(gdb --version | head -n 1)"
echo "Core: $(wc -c <"$core") bytes, recursion $depth deep; gdb's bt shows $((shown - 1)) frames;"
echo "the report's frame list keeps $frames, Frames-Left-Out: $left"
echo
echo "| command | time (median of $rounds) | peak RSS |"
echo "|---|---|---|"
echo "| \`quarnel-mkerr -o r.ERR ./r core\` | $(measure "$mkerr" -o r.ERR ./r "$core") |"
echo "| \`gdb -batch -nx -ex bt ./r core\` | $(measure gdb -batch -nx -ex bt ./r "$core") |"
echo "| \`gdb -batch -nx -ex 'set backtrace past-main on' -ex bt ./r core\` | $(measure gdb -batch -nx -ex "set backtrace past-main on" -ex bt ./r "$core") |"
