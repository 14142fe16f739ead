# libkovran_jni.so is entered through JNI_OnLoad alone: that must be its only defined
# dynamic symbol. It must also stand on libkovran.so, and never on a JVM library, which
# Android does not let apps link.
execute_process(COMMAND "${NM}" -D --defined-only "${LIBRARY}" OUTPUT_VARIABLE defined_text RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${LIBRARY}")
endif()
string(REPLACE "\n" ";" lines "${defined_text}")
set(defined "")
foreach(line IN LISTS lines)
  # "<address> <type> <name>[@@VERSION]"; a version node is an absolute symbol.
  if(line MATCHES "^[0-9a-fA-F]+ ([A-Za-z]) ([^@ ]+)" AND NOT CMAKE_MATCH_1 STREQUAL "A")
    list(APPEND defined "${CMAKE_MATCH_2}")
  endif()
endforeach()
if(NOT defined STREQUAL "JNI_OnLoad")
  message(FATAL_ERROR "${LIBRARY} exports ${defined}; only JNI_OnLoad belongs there")
endif()

execute_process(COMMAND "${READELF}" -d "${LIBRARY}" OUTPUT_VARIABLE dynamic_text)
if(NOT dynamic_text MATCHES "NEEDED[^\n]*\\[libkovran\\.so\\]")
  message(FATAL_ERROR "${LIBRARY} does not load libkovran.so")
endif()
if(dynamic_text MATCHES "NEEDED[^\n]*\\[lib(jvm|art|nativehelper)")
  message(FATAL_ERROR "${LIBRARY} depends on a JVM library")
endif()
message(STATUS "exports: ${defined}")
