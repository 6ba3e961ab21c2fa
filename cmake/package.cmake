# The Debian packages, built with `cpack -G DEB` in a build tree: `tavol`,
# the program and its manual page (compressed, as Debian installs manual
# pages), and `libtavol-dev`, the static library with its headers, CMake
# package and pkg-config file. Their dependencies are computed from the
# program's shared libraries by dpkg-shlibdeps (Debian's dpkg-dev).
set(TAVOL_PACKAGE_MAINTAINER "Tavol maintainers <maintainers@tavol.invalid>"
    CACHE STRING "The Maintainer field of the Debian packages")

# Debian keeps manual pages gzip-compressed; `cmake --install` keeps the
# plain page, so the compressed one is its own component, installed only
# into the package.
find_program(GZIP_EXECUTABLE gzip REQUIRED)
add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/tavol.1.gz
  COMMAND ${GZIP_EXECUTABLE} -9 -n -c ${PROJECT_BINARY_DIR}/tavol.1 > ${PROJECT_BINARY_DIR}/tavol.1.gz
  DEPENDS ${PROJECT_BINARY_DIR}/tavol.1
  VERBATIM)
add_custom_target(tavol_manual_gz ALL DEPENDS ${PROJECT_BINARY_DIR}/tavol.1.gz)
install(FILES ${PROJECT_BINARY_DIR}/tavol.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
  COMPONENT deb_manual EXCLUDE_FROM_ALL)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tavol)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${TAVOL_PACKAGE_MAINTAINER})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ONE_PER_GROUP)
set(CPACK_COMPONENTS_ALL tool deb_manual dev)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${TAVOL_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

set(CPACK_DEBIAN_TAVOL_PACKAGE_NAME tavol)
# The first line of each description is the package's summary.
set(CPACK_DEBIAN_TAVOL_DESCRIPTION "FLAC audio encoder for WAV files
Tavol turns uncompressed PCM audio held in WAV (RIFF/WAVE) files into FLAC
files that decode back exactly in every FLAC player. Compression levels 0 to
12, and 99, trade speed for size; it encodes on several threads
with the same result as on one.
.
This package holds the tavol program and its manual page.")
set(CPACK_DEBIAN_DEV_PACKAGE_NAME libtavol-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_DESCRIPTION "FLAC audio encoder for WAV files (static library)
The Tavol encoder as a static C++ library: a WAV reader and a FLAC encoder
that programs can link, with its headers, a CMake package (Tavol::tavol)
and a pkg-config file (tavol).")

include(CPack)
cpack_add_component_group(tavol)
cpack_add_component(tool GROUP tavol)
cpack_add_component(deb_manual GROUP tavol)
cpack_add_component_group(dev)
cpack_add_component(dev GROUP dev)
