// The code sets shared with callers and the runtime: names for log lines, and each
// model family's end tokens in the numbering of its own tokenizer.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "kovran.h"

namespace {

const char* const kDataTypes[] = {"u8", "i8", "u16", "i16", "u32", "i32", "u64", "i64", "fp16", "fp32"};

const char* const kModelTypes[] = {"deepseek",        "gemma",   "gemma3", "llama",   "qwen", "tiny_llama",
                                   "tiny_llama_v0_4", "phi_1_5", "phi_2",  "minicpm4"};

const char* const kSamplingModes[] = {"arg_max", "top_p", "top_k"};

struct EndTokens {
    uint32_t eos;
    uint32_t eot;
};

const EndTokens kEndTokens[] = {
    {151643, 151643},  // deepseek
    {1, 107},          // gemma
    {1, 106},          // gemma3
    {128009, 128009},  // llama
    {151643, 151645},  // qwen
    {2, 2},            // tiny_llama
    {2, 32002},        // tiny_llama_v0_4
    {50256, 50256},    // phi_1_5
    {50256, 50256},    // phi_2
    {73440, 2},        // minicpm4
};
static_assert(sizeof kEndTokens / sizeof kEndTokens[0] == sizeof kModelTypes / sizeof kModelTypes[0],
              "every model family needs its end tokens");

// Codes are compared unsigned, so a negative code is simply out of range.
template <size_t N>
const char* lookup(const char* const (&names)[N], int32_t code) {
    const uint32_t index = static_cast<uint32_t>(code);
    return index < N ? names[index] : "Unknown";
}

}  // namespace

extern "C" {

KOVRAN_API char* common_get_model_name(const char* path) {
    if (path == nullptr) return nullptr;
    const char* sep = std::strrchr(path, '/');
    // A backslash separates only in paths that never use '/', so names like "sub\m.bin"
    // survive in ordinary paths.
    if (sep == nullptr) sep = std::strrchr(path, '\\');
    return strdup(sep ? sep + 1 : path);
}

KOVRAN_API const char* common_get_data_type_string(int32_t data_type) { return lookup(kDataTypes, data_type); }

KOVRAN_API const char* common_get_model_type_string(int32_t model_type) { return lookup(kModelTypes, model_type); }

KOVRAN_API const char* common_get_sampling_mode_string(int32_t sampling_mode) {
    return lookup(kSamplingModes, sampling_mode);
}

KOVRAN_API void common_get_EOS_EOT(int32_t model_type, uint32_t* eos_token, uint32_t* eot_token) {
    const uint32_t index = static_cast<uint32_t>(model_type);
    if (index >= sizeof kEndTokens / sizeof kEndTokens[0]) {
        std::fputs("this type of LLM model is not support!", stdout);
        return;
    }
    if (eos_token) *eos_token = kEndTokens[index].eos;
    if (eot_token) *eot_token = kEndTokens[index].eot;
}

}  // extern "C"
