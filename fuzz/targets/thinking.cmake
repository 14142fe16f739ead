# The thinking splitter: any reply text, any markers and token splits, against a plain model.
kovran_fuzz_target(thinking SOURCES targets/thinking.cpp LIBS kovran_common)
target_include_directories(fuzz_thinking PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
