# `cmake --install`: the library, its header, a CMake package configuration
# (find_package(velorin) gives the target velorin::velorin) and a pkg-config file.

include(CMakePackageConfigHelpers)

install(TARGETS velorin EXPORT velorinTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

set(_velorin_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/velorin)
install(EXPORT velorinTargets NAMESPACE velorin:: DESTINATION ${_velorin_cmake_dir})

configure_package_config_file(cmake/velorinConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/velorinConfig.cmake
  INSTALL_DESTINATION ${_velorin_cmake_dir})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/velorinConfigVersion.cmake
  VERSION 0.17.14 COMPATIBILITY SameMinorVersion)
install(FILES
  ${CMAKE_CURRENT_BINARY_DIR}/velorinConfig.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/velorinConfigVersion.cmake
  DESTINATION ${_velorin_cmake_dir})

# The pkg-config file finds the prefix from its own place, so the installed
# tree may be moved or installed with another --prefix.
file(RELATIVE_PATH VELORIN_PC_TO_PREFIX /root/${CMAKE_INSTALL_LIBDIR}/pkgconfig /root)
configure_file(cmake/velorin.pc.in ${CMAKE_CURRENT_BINARY_DIR}/velorin.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/velorin.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
