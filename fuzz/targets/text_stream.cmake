# The text stream: any token texts, stop texts, cap and mode, against a plain model.
kovran_fuzz_target(text_stream SOURCES targets/text_stream.cpp LIBS kovran_common)
target_include_directories(fuzz_text_stream PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
