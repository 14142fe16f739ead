# The response-format engine: any grammar text, and random replies through what compiles.
kovran_fuzz_target(format_grammar SOURCES targets/format_grammar.cpp LIBS kovran_common)
target_include_directories(fuzz_format_grammar PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
