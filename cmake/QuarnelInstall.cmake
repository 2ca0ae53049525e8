# SPDX-License-Identifier: MIT
# Install rules of Quarnel (the tools, the crash-report library with its header, CMake package and
# pkg-config file, the man pages, the examples) and the Debian package that CPack makes of them.
# Each part is installed when its target was built: the tools that need elfutils and the library
# are left out of a build that lacks their packages.
include_guard(GLOBAL)

# Debian names the documentation folder after the package, in lower case.
set(CMAKE_INSTALL_DOCDIR share/doc/quarnel CACHE PATH "Documentation (DATAROOTDIR/doc/quarnel)")
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(QuarnelManDir ${PROJECT_SOURCE_DIR}/man)

# The tools and their manual pages.
set(QuarnelTools quarnel)
foreach(Tool quarnel-mkmap quarnel-mkerr)
  if(TARGET ${Tool})
    list(APPEND QuarnelTools ${Tool})
  endif()
endforeach()
install(TARGETS ${QuarnelTools} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
list(TRANSFORM QuarnelTools APPEND .1 OUTPUT_VARIABLE QuarnelToolPages)
list(TRANSFORM QuarnelToolPages PREPEND ${QuarnelManDir}/)
install(FILES ${QuarnelToolPages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/CHANGELOG.md
  ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR})
# The README links into docs/, so the pages it names stand beside it where it is installed.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs
  FILES_MATCHING PATTERN "*.md")
install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)

# The crash-report library: static and shared, one header, found by find_package(Quarnel) as
# Quarnel::crash (shared) and Quarnel::crash_static, and by pkg-config as quarnel-crash.
if(TARGET quarnel_crash AND TARGET quarnel_crash_shared)
  set_target_properties(quarnel_crash PROPERTIES EXPORT_NAME crash_static)
  set_target_properties(quarnel_crash_shared PROPERTIES EXPORT_NAME crash)
  get_target_property(QuarnelSoVersion quarnel_crash_shared SOVERSION)
  if(NOT QuarnelSoVersion)
    set_target_properties(quarnel_crash_shared PROPERTIES
      VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR})
  endif()

  # The library is plain C on the C library, threads and the dynamic loader: users of the static
  # one link those too, and the CMake package finds Threads again.
  set(QuarnelExported quarnel_crash quarnel_crash_shared)
  set(QuarnelConfigDependencies "find_dependency(Threads)\n")
  set(QuarnelPcPrivate " -pthread")
  foreach(Library IN LISTS CMAKE_DL_LIBS)
    string(APPEND QuarnelPcPrivate " -l${Library}")
  endforeach()

  install(TARGETS ${QuarnelExported} EXPORT QuarnelTargets
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
    INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
  install(FILES ${PROJECT_SOURCE_DIR}/src/crash/include/quarnel/crash.h
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/quarnel)
  install(FILES ${QuarnelManDir}/quarnel-crash.3 DESTINATION ${CMAKE_INSTALL_MANDIR}/man3)
  # man quarnel_crash_install and its kin find the library's one page.
  foreach(Function install install_at arm_thread write_now version)
    set(Link ${PROJECT_BINARY_DIR}/man3/quarnel_crash_${Function}.3)
    file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/man3)
    file(CREATE_LINK quarnel-crash.3 ${Link} SYMBOLIC)
    install(FILES ${Link} DESTINATION ${CMAKE_INSTALL_MANDIR}/man3)
  endforeach()

  set(QuarnelCMakeDir ${CMAKE_INSTALL_LIBDIR}/cmake/Quarnel)
  install(EXPORT QuarnelTargets NAMESPACE Quarnel:: DESTINATION ${QuarnelCMakeDir})
  configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/QuarnelConfig.cmake.in
    ${PROJECT_BINARY_DIR}/QuarnelConfig.cmake INSTALL_DESTINATION ${QuarnelCMakeDir})
  write_basic_package_version_file(${PROJECT_BINARY_DIR}/QuarnelConfigVersion.cmake
    COMPATIBILITY SameMajorVersion)
  install(FILES ${PROJECT_BINARY_DIR}/QuarnelConfig.cmake
    ${PROJECT_BINARY_DIR}/QuarnelConfigVersion.cmake DESTINATION ${QuarnelCMakeDir})

  # The pkg-config file names the prefix it is installed under, written when it is installed
  # (`cmake --install --prefix`, CPack's /usr), so that a /usr install gives a plain
  # -I/usr/include that pkg-config leaves out as a system folder. A tree unpacked elsewhere is
  # found with PKG_CONFIG_SYSROOT_DIR.
  set(QuarnelPcDir ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
  string(STRIP "${QuarnelPcPrivate}" QuarnelPcPrivate)
  set(QuarnelPcPrefix "@QuarnelPcPrefix@")
  set(QuarnelPcTemplate ${PROJECT_BINARY_DIR}/quarnel-crash.pc.in)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/quarnel-crash.pc.in ${QuarnelPcTemplate} @ONLY)
  install(CODE "set(QuarnelPcTemplate \"${QuarnelPcTemplate}\")\nset(QuarnelPcDir \"${QuarnelPcDir}\")")
  install(SCRIPT ${CMAKE_CURRENT_LIST_DIR}/QuarnelInstallPc.cmake)
endif()

# The Debian package: quarnel_VERSION_ARCH.deb, its library dependencies found by dpkg-shlibdeps,
# made to pass lintian: compressed manual pages, a Debian changelog and copyright file (added by
# QuarnelDebianFiles.cmake to the staged tree), and an ldconfig trigger in place of CPack's
# maintainer scripts (QuarnelDebianScripts.cmake). packaging/debian/ holds the files.
if(PROJECT_IS_TOP_LEVEL)
  # Whoever builds a package to hand out names themselves here; the default reaches nobody (the
  # .invalid domain can't exist) and lintian takes it.
  set(QUARNEL_PACKAGE_MAINTAINER "Quarnel developers <quarnel@quarnel.invalid>" CACHE STRING
    "Maintainer of the Debian package: Name <address>")
  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGE_NAME quarnel)
  set(CPACK_PACKAGE_VENDOR "Quarnel")
  set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
  set(CPACK_PACKAGE_CONTACT "${QUARNEL_PACKAGE_MAINTAINER}")
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${QUARNEL_PACKAGE_MAINTAINER}")
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "resolves the addresses of a crash report to routines and source lines")
  # Lines of at most 80 columns, as lintian asks of a description.
  set(CPACK_PACKAGE_DESCRIPTION
    "quarnel reads a program's map file and an error report of code addresses and\n"
    "prints the routine and the source line of every address. quarnel-mkmap writes\n"
    "the map of an ELF program from its DWARF debug information. quarnel-mkerr\n"
    "writes the report from a core file or a text stack trace. The quarnel-crash\n"
    "library makes a program write its own report when it crashes.")
  string(JOIN "" CPACK_PACKAGE_DESCRIPTION ${CPACK_PACKAGE_DESCRIPTION})
  set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
  set(CPACK_STRIP_FILES ON)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION devel)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_QUARNEL_DEBIAN_DIR ${PROJECT_SOURCE_DIR}/packaging/debian)
  set(CPACK_QUARNEL_MANDIR ${CMAKE_INSTALL_MANDIR})
  set(CPACK_QUARNEL_DOCDIR ${CMAKE_INSTALL_DOCDIR})
  set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/QuarnelDebianFiles.cmake)
  if(TARGET quarnel_crash_shared)
    set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
    set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CPACK_QUARNEL_DEBIAN_DIR}/triggers)
    set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
    set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/QuarnelDebianScripts.cmake)
  endif()
  include(CPack)
endif()
