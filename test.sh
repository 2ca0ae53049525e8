#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Sets up what the tests need and runs every test: installs the Debian packages of .ci/packages
# that are missing (as root, through apt-get) or says which to install, then builds in build/
# and runs ctest. Arguments go to CMake's configure step (CI gives -DQUARNEL_WERROR=ON);
# QUARNEL_JOBS sets the parallel jobs, by default one per processor.
set -euo pipefail
cd "$(dirname "$0")"
jobs=${QUARNEL_JOBS:-$(nproc)}

missing=()
if command -v dpkg-query >/dev/null; then
  while read -r pkg _; do
    case "$pkg" in '' | '#'*) continue ;; esac
    dpkg-query -W -f='${Status}\n' "$pkg" 2>/dev/null | grep -q '^install ok installed$' ||
      missing+=("$pkg")
  done <.ci/packages
else
  echo "test.sh: not a Debian system: install the equivalents of .ci/packages yourself"
fi
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -eq 0 ] && command -v apt-get >/dev/null; then
    echo "test.sh: installing ${missing[*]}"
    apt-get update
    DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
    missing=()
  else
    echo "test.sh: missing Debian packages; the tests that need them are skipped. Install them with"
    echo "  sudo apt-get update && sudo apt-get install ${missing[*]}"
  fi
fi
command -v cmake >/dev/null || { echo "test.sh: cmake is needed to go on" >&2; exit 1; }

status=0
cmake -S . -B build "$@" && cmake --build build -j"$jobs" &&
  ctest --test-dir build --output-on-failure --no-tests=error -j"$jobs" || status=$?
if [ ${#missing[@]} -gt 0 ]; then
  echo "test.sh: not every test ran: ${missing[*]} missing (see above)"
fi
exit "$status"
