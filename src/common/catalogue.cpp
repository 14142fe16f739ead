// The code sets shared with callers and the runtime: names for log lines, and each
// model family's end tokens in the numbering of its own tokenizer.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "common/family.h"
#include "kovran.h"
#include "runtime/zelu.h"

namespace {

const char* const kSamplingModes[] = {"arg_max", "top_p", "top_k"};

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

KOVRAN_API const char* common_get_data_type_string(int32_t data_type) {
    const ZeluDataTypeInfo* type = zelu_data_type(data_type);
    return type != nullptr ? type->name : "Unknown";
}

KOVRAN_API const char* common_get_model_type_string(int32_t model_type) {
    const kovran::FamilyTraits* family = kovran::family_traits(model_type);
    return family != nullptr ? family->name : "Unknown";
}

KOVRAN_API const char* common_get_sampling_mode_string(int32_t sampling_mode) {
    // Compared unsigned, so a negative code is simply out of range.
    const uint32_t index = static_cast<uint32_t>(sampling_mode);
    return index < sizeof kSamplingModes / sizeof kSamplingModes[0] ? kSamplingModes[index] : "Unknown";
}

KOVRAN_API void common_get_EOS_EOT(int32_t model_type, uint32_t* eos_token, uint32_t* eot_token) {
    const kovran::FamilyTraits* family = kovran::family_traits(model_type);
    if (family == nullptr) {
        std::fputs(kovran::kUnknownFamilyNotice, stdout);
        return;
    }
    if (eos_token) *eos_token = family->eos_token;
    if (eot_token) *eot_token = family->eot_token;
}

}  // extern "C"
