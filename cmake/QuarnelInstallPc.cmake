# SPDX-License-Identifier: MIT
# Install step of the pkg-config file quarnel-crash.pc: its prefix is the one being installed to,
# known only now (`cmake --install --prefix`, or /usr under CPack's staging DESTDIR).
set(QuarnelPcPrefix "${CMAKE_INSTALL_PREFIX}")
set(QuarnelPc "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${QuarnelPcDir}/quarnel-crash.pc")
message(STATUS "Installing: ${QuarnelPc}")
configure_file("${QuarnelPcTemplate}" "${QuarnelPc}" @ONLY)
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${QuarnelPc}")
