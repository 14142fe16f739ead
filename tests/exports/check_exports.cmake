# Compares the defined dynamic symbols of LIBRARY with the global names of the version
# script MAP, and checks the references a device build must keep dynamic.
file(READ "${MAP}" map_text)
string(REGEX MATCH "global:([^}]*)local:" _ "${map_text}")
string(REGEX MATCHALL "[A-Za-z_][A-Za-z0-9_]*" expected "${CMAKE_MATCH_1}")
list(SORT expected)

include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/DefinedSymbols.cmake)
kovran_defined_symbols(defined "${NM}" "${LIBRARY}")

if(NOT defined STREQUAL expected)
  set(extra ${defined})
  list(REMOVE_ITEM extra ${expected})
  set(missing ${expected})
  list(REMOVE_ITEM missing ${defined})
  message(FATAL_ERROR "exported symbols differ from the version script\n"
                      "  not in the script: ${extra}\n  missing: ${missing}")
endif()

execute_process(COMMAND "${NM}" -D --undefined-only "${LIBRARY}" OUTPUT_VARIABLE undefined_text)
foreach(sym __android_log_print __android_log_write __system_property_get dlopen dlsym dlerror)
  if(NOT undefined_text MATCHES "U ${sym}(@|\n)")
    message(FATAL_ERROR "${sym} must be a dynamic reference of ${LIBRARY}")
  endif()
endforeach()

# The runtime is found by its bare name, never through a path baked in at build time.
execute_process(COMMAND "${READELF}" -d "${LIBRARY}" OUTPUT_VARIABLE dynamic_text)
if(dynamic_text MATCHES "(RUNPATH|RPATH)[^\n]*emulator")
  message(FATAL_ERROR "${LIBRARY} has a RUNPATH naming the emulator folder")
endif()
message(STATUS "exports: ${defined}")
