# The test harness shared by every test folder (support/*.h). It names neither the
# library nor the emulator as a dependency: a folder links libkovran.so or the layer it
# tests, and the emulator when it chats, and a static archive brings only the parts a
# test uses, so the loader tests can read the log without libzelu.so being linked in.
# A folder that links a layer's archive lists the harness before it, so that the
# harness's own calls into the library are resolved from the archive after it.
add_library(kovran_test_harness STATIC
  support/chat.cpp
  support/emulator_calls.cpp
  support/log_lines.cpp
  support/model_file.cpp)
kovran_warnings(kovran_test_harness)
target_include_directories(kovran_test_harness PUBLIC
  ${PROJECT_SOURCE_DIR}/include ${PROJECT_SOURCE_DIR}/emulator)
# chat.h reads the instance record and model_file.h the runtime's records. The headers
# stay private: a test folder gets a layer's headers from the layer it links, so the
# harness does not let the loader tests reach the api layer.
target_link_libraries(kovran_test_harness PRIVATE kovran_api_headers)
target_link_libraries(kovran_test_harness PUBLIC kovran_test_support kovran::json GTest::gtest)
