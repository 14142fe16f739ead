# kovran_defined_symbols(OUT NM LIBRARY): the names a shared library defines in its dynamic
# symbol table, sorted, for the export checks run in script mode (cmake -P).
function(kovran_defined_symbols out nm library)
  execute_process(COMMAND "${nm}" -D --defined-only "${library}" OUTPUT_VARIABLE text RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${nm} failed on ${library}")
  endif()
  string(REPLACE "\n" ";" lines "${text}")
  set(defined "")
  foreach(line IN LISTS lines)
    # "<address> <type> <name>[@@VERSION]"; a version node is an absolute symbol.
    if(line MATCHES "^[0-9a-fA-F]+ ([A-Za-z]) ([^@ ]+)" AND NOT CMAKE_MATCH_1 STREQUAL "A")
      list(APPEND defined "${CMAKE_MATCH_2}")
    endif()
  endforeach()
  list(SORT defined)
  set(${out} "${defined}" PARENT_SCOPE)
endfunction()
