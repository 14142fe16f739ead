#include "api/options.h"

#include <cmath>
#include <cstring>

namespace kovran {

const char* parse_generation_options(const kovran_generation_options& in, GenerationOptions* out) {
    if (in.struct_size != sizeof(kovran_generation_options)) return "struct_size is not sizeof(kovran_generation_options)";
    if (in.max_new_tokens < 0) return "max_new_tokens is negative";
    // Written so that NaN fails every test.
    if (!(in.min_p == 0.0f || (in.min_p > 0.0f && in.min_p < 1.0f))) return "min_p is outside 0 or (0, 1)";
    // An infinite penalty would turn a zero logit into NaN (0 x inf).
    if (!(in.repeat_penalty == 0.0f || (in.repeat_penalty >= 1.0f && std::isfinite(in.repeat_penalty)))) {
        return "repeat_penalty is outside 0 or [1, inf)";
    }
    if (in.repeat_last_n < 0 || in.repeat_last_n > KOVRAN_REPEAT_LAST_N_MAX) return "repeat_last_n is outside 0 to 4096";
    if (in.num_stop < 0 || in.num_stop > KOVRAN_STOP_TEXTS_MAX) return "num_stop is outside 0 to 8";
    if (in.num_stop > 0 && in.stop == nullptr) return "stop is NULL";
    std::vector<std::string> stops;
    for (int32_t i = 0; i < in.num_stop; ++i) {
        const char* text = in.stop[i];
        if (text == nullptr) return "a stop text is NULL";
        const size_t length = strnlen(text, KOVRAN_STOP_TEXT_BYTES_MAX + 1);
        if (length == 0 || length > KOVRAN_STOP_TEXT_BYTES_MAX) return "a stop text is not 1 to 64 bytes";
        stops.emplace_back(text, length);
    }
    out->text.utf8_whole = in.utf8_whole != 0;
    out->text.max_tokens = in.max_new_tokens;
    out->seed = in.seed;
    out->min_p = in.min_p;
    out->repeat_penalty = in.repeat_penalty;
    out->repeat_last_n = in.repeat_last_n == 0 ? KOVRAN_REPEAT_LAST_N_DEFAULT : in.repeat_last_n;
    out->text.stops = std::move(stops);
    return nullptr;
}

}  // namespace kovran
