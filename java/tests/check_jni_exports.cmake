# libkovran_jni.so is entered through JNI_OnLoad alone: that must be its only defined
# dynamic symbol. It must also stand on libkovran.so, and never on a JVM library, which
# Android does not let apps link. It learns why a call failed from libkovran.so alone, so it
# never opens or looks into a library itself: no reference to the dynamic loader.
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
execute_process(COMMAND "${NM}" -D "${LIBRARY}" OUTPUT_VARIABLE symbol_text RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${LIBRARY}")
endif()
string(REGEX MATCHALL "[ \t](dlopen|dlmopen|dlsym|dlvsym)(@[^\n]*)?\n" loader_calls "${symbol_text}")
if(loader_calls)
  string(STRIP "${loader_calls}" loader_calls)
  message(FATAL_ERROR "${LIBRARY} refers to the dynamic loader: ${loader_calls}")
endif()
message(STATUS "exports: ${defined}")
