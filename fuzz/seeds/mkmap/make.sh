#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the seeds of fuzz_mkmap into fuzz/corpus/fuzz_mkmap: small programs without the C
# library, from gcc and clang, C and C++, DWARF 4 and 5, at -O2 (inlined code, a template, a
# lambda in an anonymous namespace).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
out="$here/../../corpus/fuzz_mkmap"
mkdir -p "$out"
for cc in gcc clang; do
  for version in 4 5; do
    for lang in c cpp; do
      compiler=$cc
      [ "$lang" = cpp ] && compiler=$([ "$cc" = gcc ] && echo g++ || echo clang++)
      "$compiler" -g -gdwarf-"$version" -O2 -nostdlib -static -fno-asynchronous-unwind-tables \
        -Wl,--build-id=none -o "$out/$cc-dwarf$version-$lang" "$here/seed.$lang"
    done
  done
done
