# The prediction handler: any record, element type, sampling mode and parameters.
include(${PROJECT_SOURCE_DIR}/tests/support/sampling_reference.cmake)
kovran_fuzz_target(handler SOURCES targets/handler.cpp LIBS kovran_api kovran_sampling_reference)
target_include_directories(fuzz_handler PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
