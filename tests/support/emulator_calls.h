// Readers of the runtime emulator's record of entry-point calls (zelu_emulator.h), for
// tests that link the emulator and so reach its controls.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kovran_test {

// Every call since the last clear, in call order, as the emulator describes it.
nlohmann::json calls();
// The calls of one entry point, and how many there were.
std::vector<nlohmann::json> calls_of(const std::string& fn);
int32_t count_of(const std::string& fn);
// The entry-point names of every call, in order.
std::vector<std::string> call_names();

// No injected fault pending and an empty call record.
void clear_emulator();

}  // namespace kovran_test
