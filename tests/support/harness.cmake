# The test harness shared by every test folder (support/*.h). It names neither the
# library nor the emulator as a dependency: a folder links libkovran.so or the library's
# objects, and the emulator when it chats, and a static archive brings only the parts a
# test uses, so the loader tests can read the log without libzelu.so being linked in.
add_library(kovran_test_harness STATIC
  support/chat.cpp
  support/emulator_calls.cpp
  support/log_lines.cpp
  support/model_file.cpp)
kovran_warnings(kovran_test_harness)
target_include_directories(kovran_test_harness PUBLIC
  ${PROJECT_SOURCE_DIR}/include ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/emulator)
target_link_libraries(kovran_test_harness PUBLIC kovran_test_support kovran::json GTest::gtest)

# The family traits for tests that link libkovran.so, which keeps its own copy hidden.
# Tests that link the library's objects have them already.
add_library(kovran_family_traits STATIC ${PROJECT_SOURCE_DIR}/src/common/family.cpp)
kovran_warnings(kovran_family_traits)
target_include_directories(kovran_family_traits PUBLIC ${PROJECT_SOURCE_DIR}/src)
