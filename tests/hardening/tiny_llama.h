// The model of the hardening tests: a small tiny_llama vocabulary whose generations play
// a short script, by default Hello, " world", "!" and the end token. Everything else comes
// from the shared harness.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/chat.h"

namespace hardening {

using namespace kovran_test;

// Token ids of chat_model(): tiny_llama ends every sequence and turn with id 2.
enum : int32_t { kUnk = 0, kEnd = 2, kHello = 3, kWorld = 4, kBang = 5, kVocab = 64 };
constexpr int32_t kInputLength = 1024;

// A tiny_llama model of kVocab ids whose every generation plays `script` (by default
// Hello, " world", "!", end). Input length and max_len kInputLength, one int64 output
// holding as many positions. Scripted ids past kVocab widen the vocabulary and read
// back as "s<id>".
json chat_model(const std::vector<int32_t>& script = {kHello, kWorld, kBang, kEnd});
// The texts chat_model() gives ids 3, 4 and 5.
extern const std::vector<std::string> kScriptPieces;

}  // namespace hardening
