// The models of the Chat API tests: one per test, whose generations play scripted ids
// that read back as "<id>", of any family, with that family's end tokens in the
// vocabulary. Everything else comes from the shared harness.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/family.h"
#include "support/chat.h"

namespace api_test {

using namespace kovran_test;
using kovran::Family;

// A family code outside the catalogue: no end tokens, no built-in prompt.
constexpr int32_t kOutsideCatalogue = 12;

// End tokens of a family code, from the family's traits (0 outside the catalogue).
uint32_t eos_of(int32_t model_type);
uint32_t eot_of(int32_t model_type);

// Text the emulator gives for a scripted token id: "<id>" (so a stream of ids reads back
// as "<5><6>").
std::string piece_of(int64_t id);

// A model for the emulator: one int32 input of `input_length` positions, one int64
// output of as many, `max_len`, a vocabulary large enough for the family's end tokens and
// the scripted ids, and a script generator playing `turns[k]` at the k-th generation.
// The vocabulary has no prompt texts, so every prompt byte becomes one input token.
json chat_model(int32_t model_type, const std::vector<std::vector<int64_t>>& turns, int32_t max_len = 512,
                int32_t input_length = 512);
inline json chat_model(Family family, const std::vector<std::vector<int64_t>>& turns, int32_t max_len = 512,
                       int32_t input_length = 512) {
    return chat_model(kovran::code_of(family), turns, max_len, input_length);
}

}  // namespace api_test
