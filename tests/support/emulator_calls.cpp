/*
 * Turns the emulator's JSON call record into values for tests. Each calls() parses the text
 * afresh, so a result is a snapshot that later calls leave unchanged; count_of() asks the emulator
 * directly instead of going through it.
 */
#include "support/emulator_calls.h"

#include "zelu_emulator.h"

namespace kovran_test {

nlohmann::json calls() { return nlohmann::json::parse(zelu_emu_calls_json()); }

std::vector<nlohmann::json> calls_of(const std::string& fn) {
    std::vector<nlohmann::json> out;
    for (const nlohmann::json& c : calls()) {
        if (c.at("fn") == fn) out.push_back(c);
    }
    return out;
}

int32_t count_of(const std::string& fn) { return zelu_emu_call_count(fn.c_str()); }

std::vector<std::string> call_names() {
    std::vector<std::string> names;
    for (const nlohmann::json& c : calls()) names.push_back(c.at("fn").get<std::string>());
    return names;
}

void clear_emulator() {
    zelu_emu_clear_faults();
    zelu_emu_clear_calls();
}

}  // namespace kovran_test
