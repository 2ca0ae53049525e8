# SPDX-License-Identifier: MIT
# elfutils' libdw and libelf, for the tools that read ELF files (quarnel-mkmap, quarnel-mkerr),
# found once through pkg-config: the imported target PkgConfig::QuarnelElfutils when they are
# there, and PkgConfig::QuarnelZlib for the CRCs of separate debug files; its client library of
# debuginfod servers, PkgConfig::QuarnelDebuginfod, where it is installed.
include_guard(GLOBAL)

find_package(PkgConfig QUIET)
if(PkgConfig_FOUND)
  pkg_check_modules(QuarnelElfutils QUIET IMPORTED_TARGET GLOBAL libdw libelf)
  pkg_check_modules(QuarnelZlib QUIET IMPORTED_TARGET GLOBAL zlib)
  pkg_check_modules(QuarnelDebuginfod QUIET IMPORTED_TARGET GLOBAL libdebuginfod)
endif()
