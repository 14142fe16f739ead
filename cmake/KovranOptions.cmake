# Compiler and linker settings shared by every target of the project.

if(KOVRAN_SANITIZE)
  string(REPLACE ";" "," _kovran_san "${KOVRAN_SANITIZE}")
  # No recovery: any sanitizer report must fail the test that triggered it.
  add_compile_options(-fsanitize=${_kovran_san} -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=${_kovran_san})
endif()

# Shared libraries insist on resolving every symbol at link time, except in clang's
# sanitizer builds: clang leaves the sanitizer runtime to the executable, so there a
# shared library has undefined sanitizer symbols by design.
set(KOVRAN_NO_UNDEFINED LINKER:--no-undefined)
if(KOVRAN_SANITIZE AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  set(KOVRAN_NO_UNDEFINED "")
endif()

if(KOVRAN_BUILD_FUZZ)
  # Coverage instrumentation for every target; only fuzz programs link libFuzzer's main.
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64|ARM64)$")
  # Current Android devices use 16 KB pages; libraries aligned to 4 KB do not load there.
  add_link_options(LINKER:-z,max-page-size=16384)
endif()

# Warnings for the project's own code (not for third-party sources built in-tree).
function(kovran_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wshadow -Wformat=2 -Wno-unused-parameter)
endfunction()

# Header-only packages from the host (nlohmann-json, CLI11) serve cross builds too. Their
# host include folder is /usr/include, which must never reach a cross compiler, so such a
# package is exposed through a folder that holds only its own headers.
function(kovran_header_only_target target header)
  if(TARGET ${target})
    return()
  endif()
  find_path(_kovran_hdr_dir ${header} PATHS /usr/include NO_CMAKE_FIND_ROOT_PATH NO_CACHE)
  if(NOT _kovran_hdr_dir)
    message(FATAL_ERROR "${header} not found: install the Debian package that provides it (see .ci/run)")
  endif()
  string(REGEX REPLACE "[^A-Za-z0-9_]" "_" _kovran_slug "${target}")
  set(_kovran_shim "${CMAKE_BINARY_DIR}/header-shims/${_kovran_slug}")
  get_filename_component(_kovran_first "${header}" NAME)
  string(REGEX MATCH "^[^/]+" _kovran_top "${header}")
  file(MAKE_DIRECTORY "${_kovran_shim}")
  if(NOT EXISTS "${_kovran_shim}/${_kovran_top}")
    file(CREATE_LINK "${_kovran_hdr_dir}/${_kovran_top}" "${_kovran_shim}/${_kovran_top}" SYMBOLIC)
  endif()
  add_library(${target} INTERFACE IMPORTED GLOBAL)
  set_target_properties(${target} PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${_kovran_shim}")
endfunction()
