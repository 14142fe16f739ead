# Fails when one of PROGRAMS ("|" between them) defines a name of the version script MAP
# itself. These programs test libkovran.so and link the common layer's archive after it
# for the family traits alone; an exported function drawn from an archive instead would
# be a static copy under test in place of the library.
file(READ "${MAP}" map_text)
string(REGEX MATCH "global:([^}]*)local:" _ "${map_text}")
string(REGEX MATCHALL "[A-Za-z_][A-Za-z0-9_]*" exported "${CMAKE_MATCH_1}")

string(REPLACE "|" ";" programs "${PROGRAMS}")
foreach(program IN LISTS programs)
  execute_process(COMMAND "${NM}" --defined-only "${program}"
    OUTPUT_VARIABLE text RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${NM} failed on ${program}")
  endif()
  set(copied "")
  foreach(name IN LISTS exported)
    if(text MATCHES "[0-9a-fA-F]+ [A-Za-z] ${name}\n")
      list(APPEND copied ${name})
    endif()
  endforeach()
  if(copied)
    message(FATAL_ERROR "${program} defines what libkovran.so exports: ${copied}")
  endif()
endforeach()
message(STATUS "none of ${programs} defines an exported name")
