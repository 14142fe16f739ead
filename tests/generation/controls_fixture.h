// Shared pieces of the generation-control tests: option records, reports, and models whose
// token texts are arbitrary bytes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "script_model.h"

namespace generation_test {

using namespace api_test;

// An option record with every field off, of the size this header knows.
kovran_generation_options no_options();

// The option record and the stop texts it points at.
struct Options {
    kovran_generation_options record = no_options();
    std::vector<std::string> texts;
    std::vector<const char*> pointers;
    Options& stops(std::vector<std::string> stop_texts);
    const kovran_generation_options* get() { return &record; }
};

kovran_turn_report report_of(vyr_llm_handle handle);

// True when `text` is well-formed UTF-8 (no surrogates, no overlongs, nothing above U+10FFFF).
bool valid_utf8(const std::string& text);

// The bytes of a hex string such as "e4b8ad".
std::string bytes_of(const std::string& hex);
std::string hex_of(const std::string& bytes);

// A qwen model whose generation plays one scripted id per text, in order, each id's text
// being exactly those bytes, and then the end-of-turn token.
json model_with_texts(const std::vector<std::string>& texts);

}  // namespace generation_test
