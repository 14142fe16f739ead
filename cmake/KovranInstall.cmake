# `cmake --install` lays out include/, lib/, bin/ and a CMake package, so that an app's
# build finds Kovran with find_package(kovran) and links the target kovran::kovran.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(KOVRAN_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/kovran)

# On a device the app's native library folder holds libkovran.so and libzelu.so side by
# side, and the runtime is opened by its bare name. An installed host tree keeps that
# shape: libkovran.so looks beside itself for its platform layer and for the runtime.
if(NOT ANDROID)
  set_target_properties(kovran PROPERTIES INSTALL_RPATH "$ORIGIN")
endif()

# The target carries its include folder itself (src/CMakeLists.txt).
install(TARGETS kovran EXPORT kovranTargets LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/kovran.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

# Where Android's own libraries are absent, libkovran.so needs the platform layer beside it.
if(TARGET kovran_host)
  install(TARGETS kovran_host LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
endif()

if(TARGET zelu_emulator)
  install(TARGETS zelu_emulator LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
endif()

if(TARGET kovran-chat)
  set_target_properties(kovran-chat PROPERTIES INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
  install(TARGETS kovran-chat RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

install(EXPORT kovranTargets NAMESPACE kovran:: DESTINATION ${KOVRAN_INSTALL_CMAKEDIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/kovranConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/kovranConfig.cmake
  INSTALL_DESTINATION ${KOVRAN_INSTALL_CMAKEDIR})
# Before 1.0 a minor release may change the interface.
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/kovranConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES
  ${CMAKE_CURRENT_BINARY_DIR}/kovranConfig.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/kovranConfigVersion.cmake
  DESTINATION ${KOVRAN_INSTALL_CMAKEDIR})
