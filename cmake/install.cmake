# What `cmake --install` puts in place: the tool and its manual page, and for
# programs that link the encoder, the static library, its public headers, a
# CMake package (find_package(Tavol) gives Tavol::tavol) and a pkg-config
# file. Components: `tool` (the program), `manual` (the page), `dev` (the
# library and what finds it).
include(CMakePackageConfigHelpers)

set(TAVOL_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Tavol)

install(TARGETS tavol RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tool)
install(FILES ${PROJECT_BINARY_DIR}/tavol.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT manual)

install(TARGETS tavol_core EXPORT TavolTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev)
install(FILES include/tavol/decoder.h include/tavol/encoder.h include/tavol/metadata.h
  include/tavol/params.h include/tavol/stream_encoder.h include/tavol/wav_reader.h
  include/tavol/wav_writer.h
  ${TAVOL_GENERATED_DIR}/tavol/version.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/tavol COMPONENT dev)

install(EXPORT TavolTargets NAMESPACE Tavol:: DESTINATION ${TAVOL_CMAKE_DIR} COMPONENT dev)
configure_package_config_file(cmake/TavolConfig.cmake.in
  ${PROJECT_BINARY_DIR}/TavolConfig.cmake INSTALL_DESTINATION ${TAVOL_CMAKE_DIR})
# Within 0.x a minor release may change the library's interface.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/TavolConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/TavolConfig.cmake ${PROJECT_BINARY_DIR}/TavolConfigVersion.cmake
  DESTINATION ${TAVOL_CMAKE_DIR} COMPONENT dev)

# The .pc file finds its prefix from where it lies, so the installed tree may
# be moved (or installed with --prefix) after configuration.
file(RELATIVE_PATH TAVOL_PC_PREFIX_FROM_PCFILEDIR
  /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
string(REGEX REPLACE "/$" "" TAVOL_PC_PREFIX_FROM_PCFILEDIR "${TAVOL_PC_PREFIX_FROM_PCFILEDIR}")
configure_file(cmake/tavol.pc.in ${PROJECT_BINARY_DIR}/tavol.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/tavol.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)
