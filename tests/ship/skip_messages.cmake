# SPDX-License-Identifier: MIT
# Configures a scratch build of the project with GoogleTest and pkg-config (so elfutils) out of
# sight, as on a machine with only a compiler and CMake, and checks what CMake says: configuring
# succeeds, each part left out gets exactly one "Skipped:" line naming the Debian packages that
# bring it, and nothing else speaks of skipping or warns.
#   cmake -DSOURCE_DIR=... -DWORK_DIR=... -DGENERATOR=... -DCXX=... -DEXPECT="what=package;..."
#     -P skip_messages.cmake
file(REMOVE_RECURSE ${WORK_DIR})
execute_process(
  COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK_DIR} -G ${GENERATOR}
    -DCMAKE_CXX_COMPILER=${CXX}
    -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_PkgConfig=ON
  RESULT_VARIABLE Status OUTPUT_VARIABLE Out ERROR_VARIABLE Err)
file(REMOVE_RECURSE ${WORK_DIR})
set(Text "${Out}${Err}")
if(NOT Status EQUAL 0)
  message(FATAL_ERROR "configuring without GoogleTest and pkg-config failed:\n${Text}")
endif()
if(Text MATCHES "CMake (Warning|Error|Deprecation)")
  message(FATAL_ERROR "configuring without GoogleTest and pkg-config warned:\n${Text}")
endif()

string(REPLACE "\n" ";" Lines "${Out}")
set(Problems "")
foreach(Line IN LISTS Lines)
  string(TOLOWER "${Line}" Lower)
  # CMake's own compiler checks say "skipped" of steps it didn't need.
  if(Lower MATCHES "skip|not built|missing" AND NOT Line MATCHES "^-- (Check for working|Detecting)")
    if(NOT Line MATCHES "^-- Skipped: [^ ,]+( [^ ,]+)*, for want of [^()]+ \\(Debian: [a-z0-9.+-]+( [a-z0-9.+-]+)*\\)$")
      string(APPEND Problems "not in the form \"Skipped: WHAT, for want of NEEDS (Debian: PACKAGES)\": ${Line}\n")
    endif()
  endif()
endforeach()

foreach(Entry IN LISTS EXPECT)
  string(REPLACE "=" ";" Entry "${Entry}")
  list(GET Entry 0 What)
  list(GET Entry 1 Package)
  string(REGEX MATCHALL "-- Skipped: ${What}, for want of [^\n]*\\(Debian: [^\n]*${Package}[^\n]*\\)" Found "${Out}")
  list(LENGTH Found Count)
  if(NOT Count EQUAL 1)
    string(APPEND Problems "${Count} lines, not one, say that ${What} is skipped for ${Package}\n")
  endif()
endforeach()

if(Problems)
  message(FATAL_ERROR "${Problems}The whole output:\n${Text}")
endif()
message(STATUS "the skip lines are as they should be")
