# The two prompt builders: every user text, template text, model type and flag byte.
foreach(_name prompt_builtin prompt_custom)
  kovran_fuzz_target(${_name} SOURCES targets/${_name}.cpp LIBS kovran_common)
  target_include_directories(fuzz_${_name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
endforeach()
