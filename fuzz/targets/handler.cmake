# The prediction handler: any record, element type, sampling mode and parameters.
kovran_fuzz_target(handler SOURCES targets/handler.cpp LIBS kovran_objs)
target_include_directories(fuzz_handler PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
