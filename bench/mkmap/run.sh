#!/usr/bin/env bash
# Benchmark of quarnel-mkmap and of quarnel on a real program: builds a generated C program of
# about 20,000 routines with debug information, maps it, and resolves the same 100,000 return
# addresses with quarnel, addr2line -f, llvm-symbolizer and eu-addr2line -f in interleaved runs.
#
#   bench/mkmap/run.sh [--smoke] [--rounds N] [--out DIR]
#
# --smoke makes a program of 500 routines and runs 2 rounds: a check that the script works.
# Results: DIR/figures.md (also printed). Needs gcc, binutils, elfutils and llvm.
set -euo pipefail
repo="$(cd "$(dirname "$0")/../.." && pwd)"
build="${QUARNEL_BENCH_BUILD:-$repo/build-bench-mkmap}"
out=""
files=50
per_file=400
addresses=100000
rounds=7
mkmap_rounds=5

while [ $# -gt 0 ]; do
  case "$1" in
    --smoke) files=5; per_file=100; addresses=10000; rounds=2; mkmap_rounds=2 ;;
    --rounds) rounds="$2"; shift ;;
    --out) out="$2"; shift ;;
    *) echo "usage: bench/mkmap/run.sh [--smoke] [--rounds N] [--out DIR]" >&2; exit 2 ;;
  esac
  shift
done
out="${out:-$build/bench-data}"

for tool in gcc addr2line nm size eu-addr2line llvm-symbolizer; do
  command -v "$tool" >/dev/null ||
    { echo "bench/mkmap/run.sh: $tool is needed (Debian: gcc binutils elfutils llvm)" >&2; exit 1; }
done

cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release -DQUARNEL_TESTS=OFF -DQUARNEL_SANITIZE=OFF \
  >/dev/null
cmake --build "$build" -j"$(nproc)" --target quarnel quarnel-mkmap >/dev/null
quarnel="$build/quarnel"
mkmap="$build/quarnel-mkmap"

mkdir -p "$out/src"
cd "$out"
echo "== a program of $((files * per_file)) routines in $out"
# Routines of ordinary C: a record type of their file, a pointer parameter, locals, a loop, a
# switch, an inlined helper, a library call and a call of their neighbour, built at -O2. Each
# routine stays one (noinline); its dozen or more source lines give a few dozen line rows.
for ((f = 0; f < files; ++f)); do
  awk -v F="$f" -v N="$per_file" 'BEGIN {
    print "/* Generated for the quarnel-mkmap benchmark. */"
    print "#include <string.h>"
    printf "struct TRecord_%d { int Id; double Weight; char Label[16]; struct TRecord_%d* Next; };\n", F, F
    printf "static inline int Clamp_%d(int V, int Lo, int Hi) { return V < Lo ? Lo : V > Hi ? Hi : V; }\n", F
    for (r = 0; r < N; ++r) {
      printf "__attribute__((noinline)) int Routine_%d_%d(struct TRecord_%d* Item, int X) {\n", F, r, F
      print  "    int Sum = X;"
      print  "    double Scale = Item != 0 ? Item->Weight : 1.0;"
      print  "    for (int I = 0; I < (X & 7); ++I) {"
      print  "        if (I % 3 == 0)"
      if (r > 0) printf "            Sum += Routine_%d_%d(Item != 0 ? Item->Next : 0, I);\n", F, r - 1
      else       print  "            Sum += I;"
      print  "        else"
      printf "            Sum ^= Clamp_%d(I * %d, 0, 255);\n", F, r + 17
      print  "    }"
      print  "    if (Item != 0 && memchr(Item->Label, 113, sizeof Item->Label) != 0)"
      print  "        Sum += (int)(Scale * 3);"
      print  "    switch (Sum & 3) {"
      printf "    case 0: Sum += %d; break;\n", r % 11
      printf "    case 1: Sum -= %d; break;\n", r % 13
      print  "    default: Sum *= 2; break;"
      print  "    }"
      print  "    return Sum;"
      print  "}"
    }
  }' > "src/part$f.c"
done
{
  echo "/* Generated for the quarnel-mkmap benchmark: calls the last routine of every file. */"
  for ((f = 0; f < files; ++f)); do echo "struct TRecord_$f; int Routine_${f}_$((per_file - 1))(struct TRecord_$f* Item, int X);"; done
  echo "int main(int argc, char** argv) {"
  echo "    (void)argv;"
  echo "    int Sum = 0;"
  for ((f = 0; f < files; ++f)); do echo "    Sum += Routine_${f}_$((per_file - 1))(0, argc);"; done
  echo "    return Sum & 1;"
  echo "}"
} > src/main.c
ls src/*.c | xargs -P"$(nproc)" -I{} sh -c 'gcc -g -O2 -c "$1" -o "${1%.c}.o"' _ {}
gcc -g src/*.o -o program

# Return addresses spread evenly over the bytes of the routines; each tool but quarnel is given
# the byte before, as the return-address convention asks.
nm -S -P --defined-only program | awk '
  function hex(text,   i, v) {
    v = 0
    for (i = 1; i <= length(text); ++i) v = v * 16 + index("0123456789abcdef", substr(text, i, 1)) - 1
    return v
  }
  ($2 == "T" || $2 == "t") && $4 != "" {
    size = hex($4); if (size == 0) next
    start[n] = hex($3); total += size; upto[n++] = total
  } END {
    srand(20240611)
    print "Addr:" > "program.ERR"
    for (i = 0; i < '"$addresses"'; ++i) {
      b = int(rand() * total); lo = 0; hi = n - 1
      while (lo < hi) { mid = int((lo + hi) / 2); if (upto[mid] > b) hi = mid; else lo = mid + 1 }
      a = start[lo] + (b - (lo > 0 ? upto[lo - 1] : 0)) + 1
      printf "%X\n", a > "program.ERR"
      printf "0x%x\n", a - 1 > "before.txt"
    }
  }'

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
seconds() { # runs "$@" and prints its wall time in seconds
  local start end
  start=$(date +%s%N)
  "$@"
  end=$(date +%s%N)
  awk -v a="$start" -v b="$end" 'BEGIN { printf "%.4f\n", (b - a) / 1e9 }'
}

echo "== quarnel-mkmap, $mkmap_rounds runs"
rm -f mkmap.times
for ((i = 0; i < mkmap_rounds; ++i)); do seconds "$mkmap" program program.MPP >> mkmap.times; done

# Each tool writes to /dev/null and, in a second set of runs, to a file: quarnel hands every
# output line to the system at once, so that the sink's cost per write shows in its times.
run_quarnel() { "$quarnel" program > "$1"; }
run_addr2line() { addr2line -f -e program < before.txt > "$1"; }
run_llvm() { llvm-symbolizer --no-inlines --obj=program < before.txt > "$1"; }
run_eu() { eu-addr2line -f -e program < before.txt > "$1"; }
tools=(quarnel addr2line llvm eu)

echo "== $rounds interleaved rounds of four tools on $addresses addresses, two sinks"
rm -f ./*.times.null ./*.times.file
for ((round = 0; round < rounds; ++round)); do
  for ((k = 0; k < ${#tools[@]}; ++k)); do
    tool=${tools[$(((k + round) % ${#tools[@]}))]}
    seconds "run_$tool" /dev/null >> "$tool.times.null"
    seconds "run_$tool" "$tool.out" >> "$tool.times.file"
  done
done

# The map must say what addr2line says: file and line of every address, as a check that the
# timed runs did the same work.
agree=$(paste -d' ' <(tr -d '\r' < quarnel.out | awk 'NR > 5 && /^File: / {
          sub(/^File: /, ""); sub(/, Line: /, ":"); print }') \
        <(awk 'NR % 2 == 0 { sub(/ \(discriminator [0-9]+\)$/, ""); sub(/:\?$/, ":0"); print }' addr2line.out) |
        awk '$1 == $2 { same++ } END { printf "%d of %d", same, NR }')

debug_bytes=$(size -A program | awk '$1 ~ /^\.debug/ { s += $2 } END { print s }')
map_bytes=$(stat -c %s program.MPP)
program_bytes=$(stat -c %s program)
routines=$(nm -P --defined-only program | awk '$2 == "T" || $2 == "t"' | wc -l)
rows=$(readelf --debug-dump=decodedline program 2>/dev/null | awk 'NF >= 3 && $3 ~ /^0x/' | wc -l)

# What the routine entries of inlined code cost: the map of --inlines=outer has none, and
# quarnel's run on one address is nearly all loading the map.
"$mkmap" --inlines=outer program program-outer.MPP
mkdir -p inner outer
cp program.MPP inner/program.MPP
cp program-outer.MPP outer/program.MPP
printf 'Addr:\n%s\n' "$(sed -n 2p program.ERR)" | tee inner/program.ERR > outer/program.ERR
rm -f load.times.inner load.times.outer
load() { "$quarnel" "$1/program" > /dev/null; }
for ((i = 0; i < 2 * rounds + 1; ++i)); do
  seconds load inner >> load.times.inner
  seconds load outer >> load.times.outer
done

# Debug information made to hang a reader, made by hand as in the tests: lexical blocks nested
# DEPTH deep, and blocks nested DEPTH deep whose sibling links point at their own first child.
# quarnel-mkmap's time must grow with the size, not faster.
hostile_program() { # name, kind (nested|sibling), depth
  {
    printf '    .text\n    .globl main\n    .type main, @function\nmain:\n    xorl %%eax, %%eax\n    ret\n'
    printf '.Lmain_end:\n    .size main, .Lmain_end - main\n'
    printf '    .section .debug_abbrev, "", @progbits\n.Labbrev:\n'
    printf '    .uleb128 1, 0x11\n    .byte 1\n    .uleb128 0x03, 0x08, 0x13, 0x0b, 0x11, 0x01, 0x12, 0x07, 0, 0\n'
    printf '    .uleb128 2, 0x2e\n    .byte 1\n    .uleb128 0x03, 0x08, 0x11, 0x01, 0x12, 0x07, 0, 0\n'
    printf '    .uleb128 3, 0x0b\n    .byte 1\n    .uleb128 0, 0\n'
    printf '    .uleb128 4, 0x0b\n    .byte 1\n    .uleb128 0x01, 0x13, 0, 0\n'
    printf '    .uleb128 5, 0x34\n    .byte 0\n    .uleb128 0x03, 0x08, 0, 0\n    .byte 0\n'
    printf '    .section .debug_info, "", @progbits\n.Lunit:\n    .long .Lunit_end - .Lunit - 4\n'
    printf '    .value 4\n    .long .Labbrev\n    .byte 8\n    .uleb128 1\n    .asciz "hostile.c"\n'
    printf '    .byte 0x0c\n    .quad main, .Lmain_end - main\n    .uleb128 2\n    .asciz "main"\n'
    printf '    .quad main, .Lmain_end - main\n'
    if [ "$2" = nested ]; then
      printf '    .rept %d\n    .uleb128 3\n    .endr\n    .rept %d\n    .byte 0\n    .endr\n' "$3" "$3"
    else
      awk -v N="$3" 'BEGIN {
        for (i = 0; i < N; ++i) printf "    .uleb128 4\n    .long .Lfirst%d - .Lunit\n.Lfirst%d:\n    .uleb128 5\n    .asciz \"v%d\"\n", i, i, i
        for (i = 0; i < N; ++i) print "    .byte 0"
      }'
    fi
    printf '    .byte 0, 0\n.Lunit_end:\n    .section .note.GNU-stack, "", @progbits\n'
  } > "$1.s"
  gcc -o "$1" "$1.s"
}
hostile_rows=()
for kind in nested sibling; do
  for depth in 30000 60000 120000; do
    hostile_program "hostile-$kind-$depth" "$kind" "$depth"
    rm -f hostile.times
    for ((i = 0; i < 3; ++i)); do seconds "$mkmap" "hostile-$kind-$depth" hostile.MPP >> hostile.times; done
    hostile_rows+=("| $kind | $depth | $(stat -c %s "hostile-$kind-$depth") | $(median < hostile.times) |")
  done
done

# The same program at other optimisation levels, for the sizes only.
for level in O0 O1; do
  mkdir -p "src-$level"
  for c in src/*.c; do echo "$c"; done |
    xargs -P"$(nproc)" -I{} sh -c 'gcc -g -'"$level"' -c "$1" -o "src-'"$level"'/$(basename "${1%.c}").o"' _ {}
  gcc -g "src-$level"/*.o -o "program-$level"
  "$mkmap" "program-$level" "program-$level.MPP"
done
size_row() { # label, program, map
  local d m
  d=$(size -A "$2" | awk '$1 ~ /^\.debug/ { s += $2 } END { print s }')
  m=$(stat -c %s "$3")
  echo "| $1 | $d | $m | $(awk -v a="$m" -v b="$d" 'BEGIN { printf "%.1f%%", 100 * a / b }') |"
}

{
  echo "Program: $routines routines, $rows line-table rows, $program_bytes bytes ($debug_bytes of debug information), built with gcc -g -O2."
  echo "Addresses: $addresses; quarnel and addr2line agree on file and line for $agree."
  echo
  echo "| tool | median (s), output to /dev/null | ratio | median (s), output to a file | ratio |"
  echo "|---|---|---|---|---|"
  qn=$(median < quarnel.times.null)
  qf=$(median < quarnel.times.file)
  for tool in "${tools[@]}"; do
    case $tool in
      quarnel) label="quarnel with its map" ;;
      addr2line) label="addr2line -f" ;;
      llvm) label="llvm-symbolizer --no-inlines" ;;
      eu) label="eu-addr2line -f" ;;
    esac
    n=$(median < "$tool.times.null")
    f=$(median < "$tool.times.file")
    echo "| $label | $n | $(awk -v a="$n" -v b="$qn" 'BEGIN { printf "%.1f", a / b }') | $f | $(awk -v a="$f" -v b="$qf" 'BEGIN { printf "%.1f", a / b }') |"
  done
  echo
  echo "| program | debug information (bytes) | map (bytes) | map / debug information |"
  echo "|---|---|---|---|"
  size_row "generated, -O2 (timed above)" program program.MPP
  size_row "generated, -O1" program-O1 program-O1.MPP
  size_row "generated, -O0" program-O0 program-O0.MPP
  size_row "generated, -O2, --inlines=outer" program program-outer.MPP
  echo
  echo "quarnel on one address, which is nearly all loading the map (median of $((2 * rounds + 1)) runs):"
  echo "$(median < load.times.inner) s with the default map, $(median < load.times.outer) s with the map of --inlines=outer."
  echo
  echo "| hostile debug information | depth | program (bytes) | quarnel-mkmap, median of 3 (s) |"
  echo "|---|---|---|---|"
  printf '%s\n' "${hostile_rows[@]}"
  echo
  echo "quarnel-mkmap on the -O2 program: median $(median < mkmap.times) s over $mkmap_rounds runs."
  echo "Machine: $(nproc) CPUs, $(uname -sr); $rounds rounds, each tool once per round and sink in a rotating order."
} | tee figures.md
