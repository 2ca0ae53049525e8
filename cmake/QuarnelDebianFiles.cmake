# SPDX-License-Identifier: MIT
# CPack pre-build script of the Debian package: brings the staged tree to Debian's rules before
# CPack packs it. The manual pages are compressed (gzip -9n: no name, no time stamp, so the same
# build gives the same package) and their links point at the compressed pages; the Debian
# changelog and the copyright file go into the documentation folder, the copyright file in
# place of LICENSE (Debian keeps the licence of a package there, and only there). A plain `cmake --install`
# keeps its pages uncompressed and gets neither file.
if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()
endif()
set(Root "${CPACK_TEMPORARY_INSTALL_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}")

find_program(QuarnelGzip gzip REQUIRED)

# Compresses FILE into FILE.gz in place, the way Debian's tools do.
function(quarnel_gzip File)
  execute_process(COMMAND ${QuarnelGzip} -9nf "${File}" RESULT_VARIABLE Status)
  if(NOT Status EQUAL 0)
    message(FATAL_ERROR "gzip -9n ${File} failed: ${Status}")
  endif()
endfunction()

# The pages first, then each link made again to point at its page's .gz (a link to a page that is
# not in the package is left as it is, for dpkg and lintian to find).
file(GLOB_RECURSE Pages LIST_DIRECTORIES false "${Root}/${CPACK_QUARNEL_MANDIR}/*")
foreach(Page IN LISTS Pages)
  if(NOT IS_SYMLINK "${Page}" AND NOT Page MATCHES "\\.gz$")
    quarnel_gzip("${Page}")
  endif()
endforeach()
foreach(Page IN LISTS Pages)
  if(IS_SYMLINK "${Page}" AND NOT Page MATCHES "\\.gz$")
    file(READ_SYMLINK "${Page}" Target)
    get_filename_component(Folder "${Page}" DIRECTORY)
    if(NOT Target MATCHES "\\.gz$" AND EXISTS "${Folder}/${Target}.gz")
      file(REMOVE "${Page}")
      file(CREATE_LINK "${Target}.gz" "${Page}.gz" SYMBOLIC)
    endif()
  endif()
endforeach()

set(Doc "${Root}/${CPACK_QUARNEL_DOCDIR}")
file(MAKE_DIRECTORY "${Doc}")
configure_file("${CPACK_QUARNEL_DEBIAN_DIR}/copyright" "${Doc}/copyright" COPYONLY)
file(REMOVE "${Doc}/LICENSE")
configure_file("${CPACK_QUARNEL_DEBIAN_DIR}/changelog.in" "${Doc}/changelog" @ONLY)
quarnel_gzip("${Doc}/changelog")
