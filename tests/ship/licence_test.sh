#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Every source file of the tree names its licence in its first two lines (the second where the
# first is a #! line), so that a file copied out of Quarnel still says under what terms.
#   licence_test.sh SOURCEDIR
set -euo pipefail
src=$1
cd "$src"
missing=()
while IFS= read -r -d '' file; do
  head -n 2 "$file" | grep -q 'SPDX-License-Identifier: MIT' || missing+=("$file")
done < <(find src tests fuzz bench cmake man examples .ci -type f \
  \( -name '*.c' -o -name '*.h' -o -name '*.cpp' -o -name '*.in' -o -name '*.cmake' \
  -o -name 'CMakeLists.txt' -o -name '*.sh' -o -name '*.gp' -o -name '*.[13]' -o -path '.ci/*' \) \
  -not -path 'tests/driver/golden/*' -not -name 'changelog.in' -print0)
for file in test.sh LICENSE; do [ -f "$file" ] || missing+=("$file (absent)"); done
head -n 2 test.sh | grep -q 'SPDX-License-Identifier: MIT' || missing+=(test.sh)
grep -q '^License: MIT$' packaging/debian/copyright || missing+=("packaging/debian/copyright (no License: MIT)")
if [ ${#missing[@]} -gt 0 ]; then
  printf 'licence_test: no SPDX line in %s\n' "${missing[@]}" >&2
  exit 1
fi
echo "licence_test: every source file names the MIT licence"
