# libkovran_jni.so is entered through JNI_OnLoad alone: that must be its only defined
# dynamic symbol. It must also stand on libkovran.so, and never on a JVM library, which
# Android does not let apps link.
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/DefinedSymbols.cmake)
kovran_defined_symbols(defined "${NM}" "${LIBRARY}")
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
