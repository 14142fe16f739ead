// Model descriptions for the runtime emulator (docs/emulator-model.md) and the files that
// hold them. Every chat model starts from model_of(); the tests add a vocabulary, a
// generator and whatever odd answer they want the runtime to give.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "runtime/zelu.h"

namespace kovran_test {

using json = nlohmann::json;

// A model description in a file of its own, in a folder of its own under the test's
// temporary folder; both are removed with this.
class ModelFile {
public:
    explicit ModelFile(const json& model, const std::string& name = "model.json");
    // A file that holds `text` as it is, for descriptions that are not even JSON.
    static ModelFile holding(const std::string& text, const std::string& name = "model.json");
    ~ModelFile();
    ModelFile(const ModelFile&) = delete;
    ModelFile& operator=(const ModelFile&) = delete;

    const std::string& path() const { return path_; }

private:
    ModelFile(const std::string& text, const std::string& name, bool);

    std::string dir_;
    std::string path_;
};

// The descriptor of a [1, 1, 1, length] tensor of `type`, its size exactly its elements.
json tensor(ZeluDataType type, int32_t length);

// What every chat model starts with: the family code, max_len, one i32 input of
// `input_length` positions and one i64 output of `output_positions`.
json model_of(int32_t family_code, int32_t max_len, int32_t input_length, int32_t output_positions);

// Token texts: `first`, then "t<id>" for every further id below `count`.
json padded_tokens(json first, int32_t count);

// An entry of a description's "faults": the `call`-th call of `fn` returns `result`.
json fault(const std::string& fn, int32_t call, int32_t result);

}  // namespace kovran_test
