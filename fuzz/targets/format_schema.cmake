# The JSON Schema compiler: schema texts, raw or built from keywords, in both whitespace
# modes. Each grammar it writes is read back by the plain grammar model of the tests.
kovran_fuzz_target(format_schema SOURCES targets/format_schema.cpp ${PROJECT_SOURCE_DIR}/tests/format/grammar_model.cpp
  LIBS kovran_common)
target_include_directories(fuzz_format_schema PRIVATE ${CMAKE_CURRENT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests/format)
