/*
 * Builds the scripted model on top of the shared model_of and padded_tokens, adding logits,
 * vocabulary, texts and generator. A scripted id of 64 or more raises the vocabulary size to one
 * past it and gets a text of its own: 70 makes the size 71 and reads "s70".
 */
#include "tiny_llama.h"

#include <algorithm>

#include "common/family.h"

namespace hardening {

const std::vector<std::string> kScriptPieces = {"Hello", " world", "!"};

json chat_model(const std::vector<int32_t>& script) {
    int32_t size = kVocab;
    json texts = json::object();
    for (int32_t id : script) {
        if (id < kVocab) continue;
        size = std::max(size, id + 1);
        texts[std::to_string(id)] = "s" + std::to_string(id);
    }
    json model = model_of(kovran::code_of(kovran::Family::tiny_llama), kInputLength, kInputLength, kInputLength);
    model["logits"] = {{"type", "fp32"}, {"rows", 1}};
    model["vocab"] = {{"tokens", padded_tokens({"<unk>", "<s>", "</s>", "Hello", " world", "!"}, kVocab)},
                      {"size", size},
                      {"unknown", kUnk}};
    model["texts"] = texts;
    model["generator"] = {{"mode", "script"}, {"turns", {script}}};
    return model;
}

}  // namespace hardening
