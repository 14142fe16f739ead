# Raw-log line assembly and prefixed records: any sequence of texts and levels.
kovran_fuzz_target(raw_log SOURCES targets/raw_log.cpp LIBS kovran_objs)
target_include_directories(fuzz_raw_log PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
