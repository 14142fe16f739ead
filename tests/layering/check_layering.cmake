# Compiles probes in one layer's include context (cmake -P). Every header in REACH must be
# found, so the compiler and flags work; every header in BLOCK must fail, and for the
# reason that it is not found, so a broken probe cannot pass for a blocked header.
string(REPLACE "|" ";" includes "${INCLUDES}")
string(REPLACE "|" ";" definitions "${DEFINITIONS}")
string(REPLACE "|" ";" REACH "${REACH}")
string(REPLACE "|" ";" BLOCK "${BLOCK}")
separate_arguments(flags UNIX_COMMAND "${FLAGS}")
set(command "${CXX}" ${flags} -std=c++${STANDARD} -fsyntax-only)
foreach(folder IN LISTS includes)
  list(APPEND command "-I${folder}")
endforeach()
foreach(definition IN LISTS definitions)
  list(APPEND command "-D${definition}")
endforeach()

file(MAKE_DIRECTORY "${WORK}")

# probe(NAME HEADERS...): compiles a file that includes HEADERS; RESULT and OUTPUT.
macro(probe name)
  set(_text "")
  foreach(_header ${ARGN})
    if(NOT EXISTS "${SOURCES}/${_header}")
      message(FATAL_ERROR "the probe names ${_header}, which is not in ${SOURCES}")
    endif()
    string(APPEND _text "#include \"${_header}\"\n")
  endforeach()
  file(WRITE "${WORK}/${name}.cpp" "${_text}")
  execute_process(COMMAND ${command} "${WORK}/${name}.cpp"
    RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
endmacro()

probe(reach ${REACH})
if(NOT result EQUAL 0)
  message(FATAL_ERROR "the layer's own and lower headers (${REACH}) do not compile:\n${output}")
endif()

set(index 0)
foreach(header IN LISTS BLOCK)
  probe(block_${index} ${header})
  math(EXPR index "${index} + 1")
  if(result EQUAL 0)
    message(FATAL_ERROR "the layer reaches up: ${header} was found")
  endif()
  string(REPLACE "." "\\." pattern "${header}")
  # GCC: "<header>: No such file or directory"; clang: "'<header>' file not found".
  if(NOT output MATCHES "${pattern}: No such file or directory|'${pattern}' file not found")
    message(FATAL_ERROR "${header} failed for another reason than not being found:\n${output}")
  endif()
endforeach()
message(STATUS "found: ${REACH}; not found: ${BLOCK}")
