# Raw-log line assembly and prefixed records: any sequence of texts and levels. The
# program's own platform functions check every record.
kovran_fuzz_target(raw_log SOURCES targets/raw_log.cpp LIBS kovran_log OWN_PLATFORM)
target_include_directories(fuzz_raw_log PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
