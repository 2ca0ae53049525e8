# SPDX-License-Identifier: MIT
# CPack post-build script of the Debian package: takes out the postinst and postrm scripts that
# CPack writes for a shared library under /usr/lib, whose one command is `ldconfig`. The package's
# triggers file (activate-noawait ldconfig) already has dpkg run ldconfig once at the end, as
# Debian's policy asks. CPack leaves its scripts out only for scripts of the same names given in
# CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA, and scripts that do nothing are what lintian warns of in
# turn (maintainer-script-empty); so the package is unpacked and packed again with dpkg-deb,
# everything else in it unchanged.
if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()
endif()
find_program(QuarnelDpkgDeb dpkg-deb)
if(NOT QuarnelDpkgDeb)
  message(WARNING "no dpkg-deb: the package keeps CPack's ldconfig calls in postinst and postrm")
  return()
endif()

# Runs a dpkg-deb command and fails the packaging when it fails.
function(quarnel_dpkg_deb)
  execute_process(COMMAND ${QuarnelDpkgDeb} ${ARGN}
    RESULT_VARIABLE Status OUTPUT_QUIET ERROR_VARIABLE Error)
  if(NOT Status EQUAL 0)
    message(FATAL_ERROR "dpkg-deb ${ARGN} failed (${Status}): ${Error}")
  endif()
endfunction()

foreach(Package IN LISTS CPACK_PACKAGE_FILES)
  set(Tree "${CPACK_TOPLEVEL_DIRECTORY}/quarnel-rebuild")
  file(REMOVE_RECURSE "${Tree}")
  quarnel_dpkg_deb(--raw-extract "${Package}" "${Tree}")
  set(Changed FALSE)
  foreach(Script postinst postrm)
    set(File "${Tree}/DEBIAN/${Script}")
    if(EXISTS "${File}")
      # Only CPack's own script goes: its lines are the shell line, set -e and one ldconfig call.
      file(STRINGS "${File}" Lines)
      list(FILTER Lines EXCLUDE REGEX "^(#!/bin/sh|set -e|if \\[ \"\\$1\" = \"[a-z]+\" \\]; then|\tldconfig|fi|)$")
      if(Lines)
        message(FATAL_ERROR "${Script} does more than call ldconfig: ${Lines}")
      endif()
      file(REMOVE "${File}")
      set(Changed TRUE)
    endif()
  endforeach()
  if(Changed)
    if(NOT EXISTS "${Tree}/DEBIAN/triggers")
      message(FATAL_ERROR "${Package} has no triggers file to run ldconfig in their place")
    endif()
    quarnel_dpkg_deb(--root-owner-group -Zgzip --build "${Tree}" "${Package}")
  endif()
  file(REMOVE_RECURSE "${Tree}")
endforeach()
