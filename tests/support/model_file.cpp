/*
 * Builds model descriptions as JSON and puts them on disk for as long as a ModelFile lives. Both
 * ways of making one end in the private constructor, which creates a unique folder and writes the
 * text into it.
 */
#include "support/model_file.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

namespace kovran_test {

ModelFile::ModelFile(const json& model, const std::string& name) : ModelFile(model.dump(), name, true) {}

ModelFile ModelFile::holding(const std::string& text, const std::string& name) { return ModelFile(text, name, true); }

// The unnamed bool only keeps this constructor apart from the public one, as a string converts to
// json too.
ModelFile::ModelFile(const std::string& text, const std::string& name, bool) {
    std::string pattern = testing::TempDir() + "kovran-model-XXXXXX";
    // mkdtemp replaces the X characters in place, so it needs a writable buffer that ends in NUL.
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr) throw std::runtime_error("mkdtemp failed for " + pattern);
    dir_ = buf.data();
    path_ = dir_ + "/" + name;
    std::ofstream out(path_);
    out << text;
    if (!out) throw std::runtime_error("cannot write " + path_);
}

ModelFile::~ModelFile() {
    // The file goes first because rmdir removes only an empty folder.
    std::remove(path_.c_str());
    rmdir(dir_.c_str());
}

json tensor(ZeluDataType type, int32_t length) {
    // At 4 bytes per element, a length of 128 gives a size of 512.
    const int32_t bytes = zelu_data_type(code_of(type))->bytes;
    return {{"type", code_of(type)}, {"shape", {1, 1, 1, length}}, {"size", length * bytes}};
}

json model_of(int32_t family_code, int32_t max_len, int32_t input_length, int32_t output_positions) {
    return {
        {"model_type", family_code},
        {"max_len", max_len},
        {"inputs", json::array({tensor(ZeluDataType::i32, input_length)})},
        {"outputs", json::array({tensor(ZeluDataType::i64, output_positions)})},
    };
}

json padded_tokens(json first, int32_t count) {
    // With two texts given and a count of 4, this adds "t2" and "t3". A longer list is returned
    // uncut.
    for (int32_t id = static_cast<int32_t>(first.size()); id < count; ++id) first.push_back("t" + std::to_string(id));
    return first;
}

json fault(const std::string& fn, int32_t call, int32_t result) {
    return {{"fn", fn}, {"call", call}, {"result", result}};
}

}  // namespace kovran_test
