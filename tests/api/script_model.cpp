/*
 * Builds the JSON description of an emulated model whose replies are fixed lists of token ids.
 * chat_model records a text for each scripted id while it looks for the highest id, so the
 * vocabulary covers both the script and the end tokens of the family.
 */
#include "script_model.h"

#include <algorithm>

namespace api_test {

uint32_t eos_of(int32_t model_type) { return kovran::family_traits_or_unknown(model_type).eos_token; }

uint32_t eot_of(int32_t model_type) { return kovran::family_traits_or_unknown(model_type).eot_token; }

std::string piece_of(int64_t id) { return "<" + std::to_string(id) + ">"; }

json chat_model(int32_t model_type, const std::vector<std::vector<int64_t>>& turns, int32_t max_len,
                int32_t input_length) {
    int64_t top = std::max(eos_of(model_type), eot_of(model_type));
    json texts = json::object();
    json script = json::array();
    for (const auto& turn : turns) {
        for (int64_t id : turn) {
            top = std::max(top, id);
            texts[std::to_string(id)] = piece_of(id);
        }
        script.push_back(turn);
    }
    json model = model_of(model_type, max_len, input_length, std::max(max_len, input_length));
    // Ids count from 0, so the size is the highest id plus one.
    model["vocab"] = {{"size", top + 1}};
    model["texts"] = texts;
    model["generator"] = {{"mode", "script"}, {"turns", script}};
    return model;
}

}  // namespace api_test
