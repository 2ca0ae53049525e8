#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The crash-report library under PREFIX as an Autotools user meets it: a program linked without
# it is told of the function its code calls, and the Autotools example of quarnel-crash(3),
# taken from the page, builds a program in a subfolder that writes its report when it crashes.
#   autotools_test.sh PREFIX SOURCEDIR CC
# Exits 77 (skipped) with the reason when autoreconf, automake or PREFIX's library is missing.
set -euo pipefail
prefix=$(cd "$1" && pwd)
src=$(cd "$2" && pwd)
cc=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "autotools_test: $*" >&2; exit 1; }

if [ ! -f "$prefix/include/quarnel/crash.h" ]; then
  echo "autotools_test: skipped: no crash-report library under $prefix"
  exit 77
fi
pc=$(find "$prefix" -name quarnel-crash.pc | head -n 1)
[ -n "$pc" ] || fail "no quarnel-crash.pc under $prefix"
libdir=$(cd "$(dirname "$pc")/.." && pwd)

# The program of the page's example: arms the handlers with the report path it is given, then
# reads through a null pointer.
mkdir -p "$work/project/src"
cat >"$work/project/src/server.c" <<'EOF'
#include <quarnel/crash.h>

#include <stdio.h>

static int* volatile Nowhere;

int main(int argc, char** argv) {
    if (argc != 2 || quarnel_crash_install(argv[1]) != 0) {
        perror("server: quarnel_crash_install");
        return 2;
    }
    return *Nowhere;
}
EOF

# Linked without the library, at either level and with either compiler, the error names the
# function the program calls, not one behind the header's macro.
compilers=("$cc")
command -v clang >/dev/null && [ "$cc" != clang ] && compilers+=(clang)
for compiler in "${compilers[@]}"; do
  for level in -O0 -O2; do
    status=0
    "$compiler" "$level" -I "$prefix/include" -o "$work/unlinked" "$work/project/src/server.c" \
      >"$work/out" 2>"$work/err" || status=$?
    [ "$status" -ne 0 ] || fail "$compiler $level: linked without the library"
    grep -Eq "quarnel_crash_install([^_[:alnum:]]|$)" "$work/err" ||
      fail "$compiler $level: the link error does not name quarnel_crash_install: $(cat "$work/err")"
    ! grep -q "quarnel_crash_install_" "$work/err" ||
      fail "$compiler $level: the link error names a function the program never calls: $(cat "$work/err")"
  done
done
echo "autotools_test: a program linked without the library is told of quarnel_crash_install"

for tool in autoreconf automake; do
  if ! command -v "$tool" >/dev/null; then
    echo "autotools_test: skipped: $tool is missing (Debian: autoconf automake)"
    exit 77
  fi
done

# The page's example, as it stands in the page: its configure.ac line and its src/Makefile.am.
page="$src/man/quarnel-crash.3"
example=$(sed -n '/^In an Autotools build/,/^\.Ed$/p' "$page")
check=$(printf '%s\n' "$example" | sed -n '/^# configure.ac$/,/^$/p' | sed '1d;/^$/d')
makefile=$(printf '%s\n' "$example" | sed -n '/^# src\/Makefile.am$/,/^\.Ed$/p' | sed '1d;$d')
[ -n "$check" ] && [ -n "$makefile" ] || fail "the Autotools example was not found in $page"
# In the page a backslash is written \e; there is none in the example.
! printf '%s\n%s\n' "$check" "$makefile" | grep -q '\\' || fail "the example holds roff escapes"
cat >"$work/project/configure.ac" <<EOF
AC_INIT([server], [1.0])
AM_INIT_AUTOMAKE([foreign])
AC_PROG_CC
$check
AC_CONFIG_FILES([Makefile src/Makefile])
AC_OUTPUT
EOF
echo "SUBDIRS = src" >"$work/project/Makefile.am"
printf '%s\n' "$makefile" >"$work/project/src/Makefile.am"

cd "$work/project"
autoreconf -i >"$work/log" 2>&1 || { cat "$work/log"; fail "autoreconf failed"; }
./configure CC="$cc" PKG_CONFIG_PATH="$libdir/pkgconfig" >"$work/log" 2>&1 ||
  { cat "$work/log"; fail "configure failed"; }
make >"$work/log" 2>&1 || { cat "$work/log"; fail "make failed"; }

# The program crashes by its own signal and leaves its report, which names it.
status=0
(ulimit -c 0 && LD_LIBRARY_PATH="$libdir" exec src/server "$work/server.ERR") \
  >"$work/out" 2>"$work/err" || status=$?
[ "$status" -eq $((128 + 11)) ] || fail "src/server: exit status $status, not SIGSEGV's; $(cat "$work/err")"
[ ! -s "$work/out" ] || fail "src/server: standard output: $(cat "$work/out")"
grep -Fxq "server: crash report written to $work/server.ERR" "$work/err" ||
  fail "src/server: standard error: $(cat "$work/err")"
[ "$(head -n 1 "$work/server.ERR")" = "Addr:" ] || fail "the report does not begin with Addr:"
grep -qx "Module: server" "$work/server.ERR" || fail "the report names another module: $(cat "$work/server.ERR")"
echo "autotools_test: the Autotools example of quarnel-crash(3) builds a program that reports its crash"
