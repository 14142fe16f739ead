/*
 * Holds one constant row per model family, with its end tokens, stop sequence, prompt pieces and
 * thinking markers, and looks rows up by family code. The code is used directly as the array
 * index, so compile-time checks tie the number and order of rows to the enum. Rows that leave out
 * the last two fields get null thinking markers from the struct's defaults. Everything is
 * constant, so lookups need no setup or lock, and the returned rows stay valid for the whole run.
 */
#include "common/family.h"

namespace kovran {
namespace {

// "<|im_end|>" as tiny_llama's tokenizer spells it out in ordinary tokens (29989 twice).
constexpr int64_t kTinyLlamaStop[] = {29966, 29989, 326, 29918, 355, 29989, 29958};

// Length 0 marks the absence of a sequence, so the null pointer must not be read.
constexpr StopSequence kNoStop = {nullptr, 0};

// The deepseek bars are U+FF5C and its word separators U+2581; the minicpm4 markers have
// no bars at all. The llama joiner is "<|end_header_id|>\n\n", deliberately not an
// end-of-turn marker.
constexpr FamilyTraits kFamilies[] = {
    {Family::deepseek, "deepseek", 151643, 151643, true, kNoStop, "<think>\n",
     {"<｜begin▁of▁sentence｜>", false, "", "", true, "<｜User｜>",
      "<｜Assistant｜>please don't include <think> tags in your answers\n", "<｜Assistant｜>\n"},
     "<think>", "</think>"},
    {Family::gemma, "gemma", 1, 107, false, kNoStop, nullptr,
     {"<bos>", false, "", "<end_of_turn>\n", true, "<start_of_turn>user\n",
      "<end_of_turn>\n<start_of_turn>model\n", nullptr}},
    {Family::gemma3, "gemma3", 1, 106, false, kNoStop, nullptr,
     {"<bos>", false, "", "<end_of_turn>\n", true, "<start_of_turn>user\n",
      "<end_of_turn>\n<start_of_turn>model\n", nullptr}},
    {Family::llama, "llama", 128009, 128009, true, kNoStop, nullptr,
     {"<|begin_of_text|><|start_header_id|>system<|end_header_id|>\n\n", true, "<|eot_id|>",
      "<|end_header_id|>\n\n", true, "<|start_header_id|>user<|end_header_id|>\n\n",
      "<|eot_id|><|start_header_id|>assistant<|end_header_id|>\n\n", nullptr}},
    {Family::qwen, "qwen", 151643, 151645, true, kNoStop, nullptr,
     {"<|im_start|>system\nYou are a helpful assistant.<|im_end|>\n", false, "", "<|im_end|>\n", true,
      "<|im_start|>user\n", "<|im_end|>\n<|im_start|>assistant\n", nullptr}},
    {Family::tiny_llama, "tiny_llama", 2, 2, true, {kTinyLlamaStop, sizeof kTinyLlamaStop / sizeof kTinyLlamaStop[0]},
     nullptr,
     {"<|im_start|>system\nYou are a friendly chatbot.<|im_end|>\n", false, "", "<|im_end|>\n", true,
      "<|im_start|>user\n", "<|im_end|>\n<|im_start|>assistant\n", nullptr}},
    {Family::tiny_llama_v0_4, "tiny_llama_v0_4", 2, 32002, true, kNoStop, nullptr,
     {"<s>", false, "", "<|im_end|>\n", true, "<|im_start|>user\n", "<|im_end|>\n<|im_start|>assistant\n", nullptr}},
    {Family::phi_1_5, "phi_1_5", 50256, 50256, true, kNoStop, nullptr,
     {"", false, "", "", false, "", "\nAnswer:", nullptr}},
    {Family::phi_2, "phi_2", 50256, 50256, true, kNoStop, nullptr,
     {"", false, "", "", false, "Instruct: ", "\nOutput:", nullptr}},
    {Family::minicpm4, "minicpm4", 73440, 2, true, kNoStop, nullptr,
     {"", false, "", "<im_end>\n", true, "<im_start>user\n", "<im_end>\n", nullptr}},
};
// The array takes its size from the rows written, so adding a family means changing the enum,
// kFamilyCount and this table together.
static_assert(sizeof kFamilies / sizeof kFamilies[0] == kFamilyCount, "one traits row per family");

// Compares each row's family with its position: minicpm4 has code 9 and must be the tenth row.
// Swapping two rows would otherwise compile and give one family another's tokens and markers.
constexpr bool rows_in_code_order() {
    for (int32_t i = 0; i < kFamilyCount; ++i) {
        if (code_of(kFamilies[i].family) != i) return false;
    }
    return true;
}
static_assert(rows_in_code_order(), "the row of a family sits at its code");

// Family::deepseek only fills the field; nothing reads `family` of this row.
constexpr FamilyTraits kUnknown = {Family::deepseek, "Unknown", 0, 0, true, kNoStop, nullptr,
                                   {"", false, "", "", true, "", "", nullptr}};

}  // namespace

const FamilyTraits* family_traits(int32_t code) {
    // The unsigned comparison covers both ends of the range at once: -1 becomes 4294967295, which
    // is not below 10, and yields null.
    return static_cast<uint32_t>(code) < static_cast<uint32_t>(kFamilyCount) ? &kFamilies[code] : nullptr;
}

// Lets callers read a row without a null check. Those that must tell an unknown code apart need
// family_traits() instead.
const FamilyTraits& family_traits_or_unknown(int32_t code) {
    const FamilyTraits* family = family_traits(code);
    return family != nullptr ? *family : kUnknown;
}

}  // namespace kovran
