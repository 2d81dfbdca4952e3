# What `cmake --install` puts where, under the prefix, and the Debian package made from it
# (`cpack -G DEB` in the build folder). The program finds the plug-in relative to itself, and the
# library relative to itself, so the installed tree moves as a whole.
include(CMakePackageConfigHelpers)

install(TARGETS tarnwick RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS tarnwick-importer LIBRARY DESTINATION ${TARNWICK_PLUGIN_DIR})
install(TARGETS tarnwick_api EXPORT tarnwickTargets LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(DIRECTORY api/include/tarnwick DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

# CMake: find_package(tarnwick) gives tarnwick::tarnwick.
set(TARNWICK_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/tarnwick)
install(EXPORT tarnwickTargets NAMESPACE tarnwick:: DESTINATION ${TARNWICK_CMAKE_DIR})
configure_package_config_file(cmake/tarnwickConfig.cmake.in
  ${CMAKE_BINARY_DIR}/tarnwickConfig.cmake INSTALL_DESTINATION ${TARNWICK_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/tarnwickConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/tarnwickConfig.cmake ${CMAKE_BINARY_DIR}/tarnwickConfigVersion.cmake
  DESTINATION ${TARNWICK_CMAKE_DIR})

# pkg-config: `pkg-config --cflags --libs tarnwick`, paths relative to the .pc file's place.
file(RELATIVE_PATH TARNWICK_PC_TO_PREFIX /p/${CMAKE_INSTALL_LIBDIR}/pkgconfig /p)
string(REGEX REPLACE "/$" "" TARNWICK_PC_TO_PREFIX "${TARNWICK_PC_TO_PREFIX}")
configure_file(cmake/tarnwick.pc.in ${CMAKE_BINARY_DIR}/tarnwick.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/tarnwick.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

configure_file(docs/tarnwick.1.in ${CMAKE_BINARY_DIR}/tarnwick.1 @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/tarnwick.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES scripts/completion/tarnwick.bash DESTINATION
  ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME tarnwick)
install(FILES README.md CHANGELOG.md LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR})

if(TARGET tarnwick_python)
  install(TARGETS tarnwick_python LIBRARY DESTINATION ${TARNWICK_PYTHON_DIR})
endif()

# The Debian package: everything above. The Python module needs numpy only when it runs, so numpy
# is suggested, not required.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tarnwick)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Tarnwick developers <tarnwick@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "Windows Media importer plug-in and a host that opens WMV, WMA and ASF files")
set(CPACK_PACKAGE_DESCRIPTION "tarnwick inspects Windows Media files (.wmv, .wma, .asf, .asx) \
as a video-editing host sees them through its importer plug-in: what they hold, their frames as \
PNG or raw BGRA, their audio as WAV, contact sheets. A library opens them from C++, C and Python.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION video)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_LICENSE "GPL-2.0-or-later")
# iso-codes names the audio streams' languages in info, when it is there.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "iso-codes")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "python3 (>= 3.11), python3-numpy")
set(CPACK_STRIP_FILES ON)
set(CPACK_RESOURCE_FILE_LICENSE ${CMAKE_SOURCE_DIR}/LICENSE)
include(CPack)
