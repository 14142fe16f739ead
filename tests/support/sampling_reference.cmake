# The whole-selection references of token selection, for the sampling tests and the
# handler fuzz target. Included from both, since fuzz builds leave out the tests folder.
if(NOT TARGET kovran_sampling_reference)
  add_library(kovran_sampling_reference STATIC ${CMAKE_CURRENT_LIST_DIR}/sampling_reference.cpp)
  kovran_warnings(kovran_sampling_reference)
  target_include_directories(kovran_sampling_reference PUBLIC ${CMAKE_CURRENT_LIST_DIR})
  target_link_libraries(kovran_sampling_reference PUBLIC kovran_common)
endif()
