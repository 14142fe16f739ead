# Whole turns through the runtime emulator, with the runtime's answers from the input.
if(TARGET zelu_emulator)
  kovran_fuzz_target(turn SOURCES targets/turn.cpp LIBS kovran_api zelu_emulator kovran::json EMULATOR)
  target_include_directories(fuzz_turn PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
endif()
