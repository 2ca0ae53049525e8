# SPDX-License-Identifier: MIT
# The one line that says a part of the build is left out, what it lacks and what brings it.
include_guard(GLOBAL)

# Says that WHAT is not built because NEEDS is missing, and which Debian packages bring it.
function(quarnel_skip WHAT NEEDS)
  list(JOIN ARGN " " Packages)
  message(STATUS "Skipped: ${WHAT}, for want of ${NEEDS} (Debian: ${Packages})")
endfunction()
