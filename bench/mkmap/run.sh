#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Benchmark of quarnel-mkmap and of quarnel on real programs: builds a generated C program of
# about 20,000 routines with debug information, maps it, and resolves the same return addresses
# (100,000, and the first 1, 20 and 1,000 of them) with quarnel, addr2line -f, llvm-symbolizer,
# eu-addr2line -f and LLVM's GSYM (llvm-gsymutil-14 --convert, then its lookups) in interleaved
# runs; the GSYM conversion is timed and sized beside quarnel-mkmap. With --real the same is done for gdb, built once from
# Debian's gdb-source package with -g -O2 into the build's cache.
#
#   bench/mkmap/run.sh [--smoke] [--real] [--program PATH] [--rounds N] [--out DIR]
#
# --smoke makes a program of 500 routines and runs 2 rounds: a check that the script works.
# --real adds gdb (the first time it downloads gdb-source with apt-get download and builds gdb,
# which takes many minutes; it needs what the build of gdb needs: make and libgmp-dev).
# --program adds a program of your own with debug information (a large one built here, say).
# Each program is also measured answered in place: 1 and 20 addresses with the default map and
# with --inlines=chain, against quarnel at $old_commit (built once from that commit's files into
# the cache, as bench/run.sh builds its older commit), GSYM, eu-addr2line -f -i and a do-nothing
# program, in rounds of a shuffled order whose per-round ratios give the medians; every mode's
# answers are compared byte for byte with those of the older build, which reads the same maps
# whole.
# Results: DIR/figures.md (also printed). Needs gcc, binutils, elfutils and llvm.
set -euo pipefail
repo="$(cd "$(dirname "$0")/../.." && pwd)"
build="${QUARNEL_BENCH_BUILD:-$repo/build-bench-mkmap}"
out=""
jobs="${QUARNEL_BENCH_JOBS:-$(nproc)}" # parallel jobs of the builds
files=50
per_file=400
addresses=100000
few="1 20 1000"     # the short reports, start-up dominated
rounds=7
few_rounds=21
mkmap_rounds=5
real=no
extra=""           # --program PATH
old_commit=b12e92e # the in-place figures are compared with quarnel as it was here

while [ $# -gt 0 ]; do
  case "$1" in
    --smoke) files=5; per_file=100; addresses=10000; rounds=2; few_rounds=3; mkmap_rounds=2 ;;
    --real) real=yes ;;
    --program) extra="$(cd "$(dirname "$2")" && pwd)/$(basename "$2")"; shift ;;
    --rounds) rounds="$2"; few_rounds=$((3 * $2)); shift ;;
    --out) out="$2"; shift ;;
    *) echo "usage: bench/mkmap/run.sh [--smoke] [--real] [--program PATH] [--rounds N] [--out DIR]" >&2; exit 2 ;;
  esac
  shift
done
out="${out:-$build/bench-data}"
cache="$build/cache"

for tool in gcc addr2line nm size eu-addr2line llvm-symbolizer llvm-gsymutil-14; do
  command -v "$tool" >/dev/null ||
    { echo "bench/mkmap/run.sh: $tool is needed (Debian: gcc binutils elfutils llvm)" >&2; exit 1; }
done

cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release -DQUARNEL_TESTS=OFF -DQUARNEL_SANITIZE=OFF \
  -DQUARNEL_BENCH=ON >/dev/null
cmake --build "$build" -j"$jobs" --target quarnel quarnel-mkmap quarnel_pairs quarnel_nothing >/dev/null
quarnel="$build/quarnel"
mkmap="$build/quarnel-mkmap"
pairs="$build/bench/quarnel_pairs"
nothing_cxx="$build/bench/quarnel_nothing"
mkdir -p "$cache"
nothing_c="$cache/nothing-c"
printf 'int main(void) { return 0; }\n' > "$cache/nothing.c"
gcc -O2 -o "$nothing_c" "$cache/nothing.c"

# Quarnel as it was at the older commit, built once the same way (Release) from that commit's
# files; a clone without that commit (a shallow one) measures without the comparison.
old_build="$cache/build-$old_commit/quarnel"
if [ ! -x "$old_build" ]; then
  rm -rf "$cache/src-$old_commit"
  mkdir -p "$cache/src-$old_commit"
  if git -C "$repo" archive "$old_commit" 2>/dev/null | tar -x -C "$cache/src-$old_commit"; then
    echo "== building quarnel at $old_commit in $cache" >&2
    cmake -S "$cache/src-$old_commit" -B "$cache/build-$old_commit" -DCMAKE_BUILD_TYPE=Release \
      -DQUARNEL_TESTS=OFF -DQUARNEL_SANITIZE=OFF >/dev/null
    cmake --build "$cache/build-$old_commit" -j"$jobs" --target quarnel >/dev/null
  else
    echo "bench/mkmap/run.sh: commit $old_commit is not in this clone; no comparison with it" >&2
  fi
fi

mkdir -p "$out/generated/src"
cd "$out/generated"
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
ls src/*.c | xargs -P"$jobs" -I{} sh -c 'gcc -g -O2 -c "$1" -o "${1%.c}.o"' _ {}
gcc -g src/*.o -o program

# The same program at other optimisation levels, for the sizes only.
for level in O0 O1; do
  mkdir -p "src-$level"
  for c in src/*.c; do echo "$c"; done |
    xargs -P"$jobs" -I{} sh -c 'gcc -g -'"$level"' -c "$1" -o "src-'"$level"'/$(basename "${1%.c}").o"' _ {}
  gcc -g "src-$level"/*.o -o "program-$level"
  "$mkmap" --inlines=inner "program-$level" "program-$level.MPP"
done

# gdb from Debian's sources (upstream's with Debian's patches applied), built once into the cache
# with -g -O2; its manuals are not made (MAKEINFO=true), so texinfo is not needed.
build_gdb() {
  local gdb="$cache/gdb-build/gdb/gdb"
  if [ -x "$gdb" ]; then echo "$gdb"; return; fi
  command -v make >/dev/null || { echo "bench/mkmap/run.sh: make is needed for --real" >&2; exit 1; }
  mkdir -p "$cache/gdb-source"
  if [ ! -f "$cache/gdb-source/usr/src/gdb.tar.xz" ]; then
    echo "== downloading gdb-source into $cache" >&2
    (cd "$cache" && rm -f gdb-source_*.deb && apt-get download gdb-source >&2)
    dpkg-deb -x "$cache"/gdb-source_*.deb "$cache/gdb-source"
  fi
  rm -rf "$cache/gdb-src" "$cache/gdb-build"
  mkdir -p "$cache/gdb-src" "$cache/gdb-build"
  tar -xf "$cache/gdb-source/usr/src/gdb.tar.xz" -C "$cache/gdb-src" --strip-components=1
  echo "== building gdb with -g -O2 in $cache/gdb-build (many minutes)" >&2
  (cd "$cache/gdb-build" &&
    "$cache/gdb-src/configure" CFLAGS="-g -O2" CXXFLAGS="-g -O2" --disable-nls --disable-werror \
      --disable-sim --disable-gdbserver --disable-gprofng --without-python --without-guile \
      --without-debuginfod >"$cache/gdb-build.log" 2>&1 &&
    make -j"$jobs" MAKEINFO=true all-gdb >>"$cache/gdb-build.log" 2>&1) ||
    { echo "bench/mkmap/run.sh: the build of gdb failed; see $cache/gdb-build.log" >&2; exit 1; }
  echo "$gdb"
}
[ "$real" = yes ] && gdb=$(build_gdb)

median() { sort -n | awk '{ v[NR] = $1 } END { printf "%.4f\n", (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
seconds() { # runs "$@" and prints its wall time in seconds; the clock is read without a process
  local start end
  start=$EPOCHREALTIME
  "$@"
  end=$EPOCHREALTIME
  awk -v a="$start" -v b="$end" 'BEGIN { printf "%.5f\n", b - a }'
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.1f", a / b }'; }
ms() { awk -v a="$1" 'BEGIN { printf "%.1f", a * 1000 }'; }
debug_bytes() { size -A "$1" | awk '$1 ~ /^\.debug/ { s += $2 } END { print s }'; }

# Each tool writes to the file it is given; all but quarnel read the addresses from before-N.txt
# (N: the size of the report), quarnel reads them from program-N.ERR.
run_quarnel() { "$quarnel" "program-$2" > "$1"; }
run_addr2line() { addr2line -f -e program < "before-$2.txt" > "$1"; }
run_llvm() { llvm-symbolizer --no-inlines --obj=program < "before-$2.txt" > "$1"; }
run_eu() { eu-addr2line -f -e program < "before-$2.txt" > "$1"; }
# GSYM looks up one address given on its command line, more read from standard input, where
# each line names its GSYM file after the address (gsym-N.txt).
run_gsym() {
  if [ "$2" = 1 ]; then
    llvm-gsymutil-14 --address="$(cat before-1.txt)" program.gsym > "$1"
  else
    llvm-gsymutil-14 --addresses-from-stdin < "gsym-$2.txt" > "$1"
  fi
}
tools=(quarnel addr2line llvm eu gsym)
# QUARNEL_BENCH_OLD: an older build of quarnel (bench/run.sh makes one), run on the same map.
old_quarnel="${QUARNEL_BENCH_OLD:-}"
run_old() { "$old_quarnel" "program-$2" > "$1"; }
[ -n "$old_quarnel" ] && tools+=(old)
label() {
  case $1 in
    quarnel) echo "quarnel with its map" ;;
    addr2line) echo "addr2line -f" ;;
    llvm) echo "llvm-symbolizer --no-inlines" ;;
    eu) echo "eu-addr2line -f" ;;
    gsym) echo "llvm-gsymutil-14 on its GSYM" ;;
    old) echo "quarnel at ${QUARNEL_BENCH_OLD_NAME:-an older commit}" ;;
  esac
}

# Maps the executable ./program of the current folder and measures the four tools on it; prints
# the tables in Markdown. $1 names the program in the tables.
measure() {
  local name=$1 round k tool n f qn qf
  # Return addresses spread evenly over the bytes of the routines; each tool but quarnel is
  # given the byte before, as the return-address convention asks.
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
      print "Addr:" > "program-'"$addresses"'.ERR"
      for (i = 0; i < '"$addresses"'; ++i) {
        b = int(rand() * total); lo = 0; hi = n - 1
        while (lo < hi) { mid = int((lo + hi) / 2); if (upto[mid] > b) hi = mid; else lo = mid + 1 }
        a = start[lo] + (b - (lo > 0 ? upto[lo - 1] : 0)) + 1
        printf "%X\n", a > "program-'"$addresses"'.ERR"
        printf "0x%x\n", a - 1 > "before-'"$addresses"'.txt"
      }
    }'
  # The short reports are the first addresses of the long one, read from the same map.
  for n in $few; do
    head -n $((n + 1)) "program-$addresses.ERR" > "program-$n.ERR"
    head -n "$n" "before-$addresses.txt" > "before-$n.txt"
  done
  for n in $few $addresses; do
    ln -sf program.MPP "program-$n.MPP"
    awk '{ print $1 " program.gsym" }' "before-$n.txt" > "gsym-$n.txt"
  done

  echo "== $name: quarnel-mkmap, $mkmap_rounds runs" >&2
  rm -f mkmap.times
  for ((round = 0; round < mkmap_rounds; ++round)); do seconds "$mkmap" --inlines=inner program program.MPP >> mkmap.times; done
  # GSYM's conversion, with its default threads and with one, in turns with nothing else.
  rm -f gsym.times gsym1.times
  convert() { llvm-gsymutil-14 --convert=program --out-file=program.gsym "$@" > /dev/null; }
  for ((round = 0; round < mkmap_rounds; ++round)); do
    seconds convert >> gsym.times
    seconds convert --num-threads=1 >> gsym1.times
  done

  # Each tool writes to /dev/null and, in a second set of runs, to a file: quarnel hands every
  # output line to the system at once, so that the sink's cost per write shows in its times.
  echo "== $name: $rounds interleaved rounds of ${#tools[@]} tools on $addresses addresses, two sinks" >&2
  # A tool that takes more than a minute a run (eu-addr2line on gdb) is measured in the first
  # round only, so that the benchmark ends the same day.
  rm -f ./*.times.* ./*.slow
  local t
  for ((round = 0; round < rounds; ++round)); do
    for ((k = 0; k < ${#tools[@]}; ++k)); do
      tool=${tools[$(((k + round) % ${#tools[@]}))]}
      [ "$round" -gt 0 ] && [ -f "$tool.slow" ] && continue
      t=$(seconds "run_$tool" /dev/null "$addresses")
      echo "$t" >> "$tool.times.null"
      seconds "run_$tool" "$tool.out" "$addresses" >> "$tool.times.file"
      awk -v t="$t" 'BEGIN { exit !(t > 60) }' && touch "$tool.slow"
    done
  done
  echo "== $name: $few_rounds interleaved rounds of ${#tools[@]} tools on $few addresses" >&2
  for ((round = 0; round < few_rounds; ++round)); do
    for n in $few; do
      for ((k = 0; k < ${#tools[@]}; ++k)); do
        tool=${tools[$(((k + round) % ${#tools[@]}))]}
        seconds "run_$tool" /dev/null "$n" >> "$tool.times.$n"
      done
    done
  done

  # The map must say what addr2line says: file and line of every address, as a check that the
  # timed runs did the same work.
  # The older build must write the very same bytes.
  if [ -f old.out ] && ! cmp -s quarnel.out old.out; then
    echo "bench/mkmap/run.sh: quarnel at ${QUARNEL_BENCH_OLD_NAME:-the older commit} wrote other output" >&2
    exit 1
  fi
  local agree
  agree=$(paste -d' ' <(tr -d '\r' < quarnel.out | awk 'NR > 5 && /^File: / {
            sub(/^File: /, ""); sub(/, Line: /, ":"); print }') \
          <(awk 'NR % 2 == 0 { sub(/ \(discriminator [0-9]+\)$/, ""); sub(/:\?$/, ":0"); print }' addr2line.out) |
          awk '$1 == $2 { same++ } END { printf "%d of %d", same, NR }')
  local routines rows
  routines=$(nm -P --defined-only program | awk '$2 == "T" || $2 == "t"' | wc -l)
  rows=$(readelf --debug-dump=decodedline program 2>/dev/null | awk 'NF >= 3 && $3 ~ /^0x/' | wc -l)

  echo "### $name"
  echo
  echo "Program: $routines routines, $rows line-table rows, $(stat -L -c %s program) bytes ($(debug_bytes program) of debug information); map: $(stat -c %s program.MPP) bytes."
  echo "Addresses: $addresses; quarnel and addr2line agree on file and line for $agree."
  echo
  echo "| tool | median (s), output to /dev/null | ratio | median (s), output to a file | ratio |"
  echo "|---|---|---|---|---|"
  qn=$(median < quarnel.times.null)
  qf=$(median < quarnel.times.file)
  for tool in "${tools[@]}"; do
    n=$(median < "$tool.times.null")
    f=$(median < "$tool.times.file")
    # with the fastest and the slowest run
    n="$n ($(sort -n "$tool.times.null" | head -1) to $(sort -n "$tool.times.null" | tail -1))"
    f="$f ($(sort -n "$tool.times.file" | head -1) to $(sort -n "$tool.times.file" | tail -1))"
    local once=""
    [ -f "$tool.slow" ] && once=" (measured once: over a minute a run)"
    echo "| $(label "$tool")$once | $n | $(ratio "${n%% *}" "$qn") | $f | $(ratio "${f%% *}" "$qf") |"
  done
  echo
  echo "Short reports, output to /dev/null: median ms (ratio to quarnel), $few_rounds rounds."
  echo
  printf '| addresses |'
  for tool in "${tools[@]}"; do printf ' %s |' "$(label "$tool")"; done
  echo
  printf '|---|'
  for tool in "${tools[@]}"; do printf -- '---|'; done
  echo
  for n in $few; do
    qn=$(median < "quarnel.times.$n")
    printf '| %s |' "$n"
    for tool in "${tools[@]}"; do
      f=$(median < "$tool.times.$n")
      printf ' %s (%s) |' "$(ms "$f")" "$(ratio "$f" "$qn")"
    done
    echo
  done
  echo
  echo "quarnel-mkmap: median $(median < mkmap.times) s over $mkmap_rounds runs (one thread), map $(stat -c %s program.MPP) bytes."
  echo "llvm-gsymutil-14 --convert: median $(median < gsym.times) s with its default threads, $(median < gsym1.times) s with --num-threads=1, over $mkmap_rounds runs; GSYM $(stat -c %s program.gsym) bytes."
  echo
}

# The figures of maps answered in place, for ./program of the current folder after measure:
# quarnel with the default map and with --inlines=chain at 1 and 20 addresses against the older
# build on the same maps, GSYM's lookups, eu-addr2line -f -i and the do-nothing programs; the
# 100,000-address run against the older build; quarnel-mkmap --inlines=chain against GSYM's
# conversion; and every mode's answers byte for byte against the older build's.
inplace_figures() {
  local mode n
  for mode in inner outer chain; do
    mkdir -p "inplace-$mode"
    "$mkmap" --inlines=$mode program "inplace-$mode/program.MPP"
    for n in $few $addresses; do
      cp "program-$n.ERR" "inplace-$mode/program-$n.ERR"
      ln -sf program.MPP "inplace-$mode/program-$n.MPP"
    done
  done
  local old_runs=no
  [ -x "$old_build" ] && old_runs=yes
  if [ "$old_runs" = yes ]; then
    for mode in inner outer chain; do
      for n in $few $addresses; do
        "$quarnel" "inplace-$mode/program-$n" > "inplace-$mode/new-$n.out"
        "$old_build" "inplace-$mode/program-$n" > "inplace-$mode/old-$n.out"
        QUARNEL_NO_MAPPING=1 "$quarnel" "inplace-$mode/program-$n" > "inplace-$mode/read-$n.out"
        cmp -s "inplace-$mode/new-$n.out" "inplace-$mode/old-$n.out" &&
          cmp -s "inplace-$mode/new-$n.out" "inplace-$mode/read-$n.out" ||
          { echo "bench/mkmap/run.sh: --inlines=$mode, $n addresses: answers differ from $old_commit's or the whole read's" >&2; exit 1; }
      done
    done
    echo "Every mode (inner, outer, chain) at $few and $addresses addresses: quarnel's answers are byte for byte those of quarnel at $old_commit and of its own whole read (QUARNEL_NO_MAPPING=1)."
    echo
  fi
  for n in 1 20; do
    {
      echo "nothing-c++ - $nothing_cxx"
      echo "nothing-c - $nothing_c"
      for mode in inner chain; do
        echo "quarnel-$mode - $quarnel inplace-$mode/program-$n"
        [ "$old_runs" = yes ] && echo "old-$mode - $old_build inplace-$mode/program-$n"
      done
      if [ "$n" = 1 ]; then
        echo "gsym - llvm-gsymutil-14 --address=$(cat before-1.txt) program.gsym"
      else
        echo "gsym gsym-$n.txt llvm-gsymutil-14 --addresses-from-stdin"
      fi
      # eu-addr2line's status is 1 where an address has no line: its time still counts.
      echo "eu-inlines~ before-$n.txt eu-addr2line -f -i -e program"
    } > "cases-$n.txt"
    echo "$n address(es), $few_rounds rounds of a shuffled order; '/ base': medians of the per-round ratios of wall and processor time to quarnel with the default map, then to quarnel with the chain map:"
    echo
    echo '```'
    "$pairs" "$few_rounds" quarnel-inner "cases-$n.txt"
    "$pairs" "$few_rounds" quarnel-chain "cases-$n.txt" | sed 1d | sed 's/^/chain base: /'
    echo '```'
    echo
  done
  {
    echo "quarnel - $quarnel inplace-inner/program-$addresses"
    [ "$old_runs" = yes ] && echo "old - $old_build inplace-inner/program-$addresses"
    echo "quarnel-chain - $quarnel inplace-chain/program-$addresses"
    [ "$old_runs" = yes ] && echo "old-chain - $old_build inplace-chain/program-$addresses"
  } > cases-many.txt
  echo "$addresses addresses, $rounds rounds ('/ base': to quarnel with the default map):"
  echo
  echo '```'
  "$pairs" "$rounds" quarnel cases-many.txt
  echo '```'
  echo
  {
    echo "mkmap-chain - $mkmap --inlines=chain program inplace-chain/again.MPP"
    echo "gsymutil - llvm-gsymutil-14 --convert=program --out-file=inplace-chain/again.gsym"
  } > cases-mkmap.txt
  echo "quarnel-mkmap --inlines=chain against llvm-gsymutil-14 --convert, both at their default threads, $mkmap_rounds rounds:"
  echo
  echo '```'
  "$pairs" "$mkmap_rounds" gsymutil cases-mkmap.txt
  echo '```'
  echo
}

size_row() { # label, program, map
  local d m
  d=$(debug_bytes "$2")
  m=$(stat -c %s "$3")
  echo "| $1 | $d | $m | $(awk -v a="$m" -v b="$d" 'BEGIN { printf "%.1f%%", 100 * a / b }') |"
}


# What the routine entries of inlined code cost: the map of --inlines=outer has none, and a run
# of quarnel on a report without addresses is all loading the map. Then debug information made
# to hang a reader, made by hand as in the tests: lexical blocks nested DEPTH deep, and blocks
# nested DEPTH deep whose sibling links point at their own first child; quarnel-mkmap's time
# must grow with the size, not faster.
inlines_and_hostile() {
  "$mkmap" --inlines=outer program program-outer.MPP
  "$mkmap" --inlines=chain program program-chain.MPP
  mkdir -p inner outer chain
  cp program.MPP inner/program.MPP
  cp program-outer.MPP outer/program.MPP
  cp program-chain.MPP chain/program.MPP
  printf 'Addr:\n' | tee inner/program.ERR outer/program.ERR > chain/program.ERR
  rm -f load.times.inner load.times.outer load.times.chain
  load() { "$quarnel" "$1/program" > /dev/null; }
  for ((i = 0; i < 2 * rounds + 1; ++i)); do
    seconds load inner >> load.times.inner
    seconds load outer >> load.times.outer
    seconds load chain >> load.times.chain
  done
  size_row "-O2, --inlines=outer" program program-outer.MPP
  size_row "-O2, --inlines=chain" program program-chain.MPP
  echo
  echo "quarnel loading the map (a report without addresses, median of $((2 * rounds + 1)) runs):"
  echo "$(median < load.times.inner) s with the map of --inlines=inner, $(median < load.times.outer) s with the map of --inlines=outer, $(median < load.times.chain) s with the map of --inlines=chain."
  echo
  echo "| hostile debug information | depth | program (bytes) | quarnel-mkmap, median of 3 (s) |"
  echo "|---|---|---|---|"
  for kind in nested sibling; do
    for depth in 30000 60000 120000; do
      hostile_program "hostile-$kind-$depth" "$kind" "$depth"
      rm -f hostile.times
      for ((i = 0; i < 3; ++i)); do seconds "$mkmap" --inlines=inner "hostile-$kind-$depth" hostile.MPP >> hostile.times; done
      echo "| $kind | $depth | $(stat -c %s "hostile-$kind-$depth") | $(median < hostile.times) |"
    done
  done
  echo
}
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

# The timed runs all go to one processor, the last one this shell may use, as in bench/run.sh.
cpus=$(nproc --all)
cpu=$(taskset -cp $$ | awk -F'[ ,-]' '{ print $NF }')
taskset -cp "$cpu" $$ >/dev/null
echo "== runs pinned to CPU $cpu" >&2

{
  echo "Machine: $cpus CPUs, $(uname -sr), $(gcc --version | head -1); $rounds rounds on $addresses addresses (two sinks) and $few_rounds on the short reports, each tool once per round in a rotating order."
  echo
  (cd "$out/generated" && measure "the generated program, gcc -g -O2" && inplace_figures)
  echo "| the generated program | debug information (bytes) | map (bytes) | map / debug information |"
  echo "|---|---|---|---|"
  (cd "$out/generated" &&
    size_row "-O2 (timed above)" program program.MPP &&
    size_row "-O1" program-O1 program-O1.MPP &&
    size_row "-O0" program-O0 program-O0.MPP &&
    inlines_and_hostile)
  echo
  if [ "$real" = yes ]; then
    mkdir -p "$out/gdb"
    ln -sf "$gdb" "$out/gdb/program"
    (cd "$out/gdb" && measure "gdb $(cd "$cache/gdb-src" && cat gdb/version.in), gcc -g -O2" &&
      inplace_figures)
  fi
  if [ -n "$extra" ]; then
    mkdir -p "$out/extra"
    ln -sf "$extra" "$out/extra/program"
    (cd "$out/extra" && measure "$(basename "$extra") (--program)" && inplace_figures)
  fi
} | tee "$out/figures.md"
