/*
 * Turns the caller's option records into values that a turn can use without testing them again.
 * check_generation_options tests the public record field by field, returns at the first bad one,
 * and writes its checked copy only after the last test has passed. apply_controls later turns that
 * copy's "off" and "default" encodings into working values, so it relies on the ranges enforced
 * here. check_param tests the init record in the same way but copies nothing. A refusal goes
 * through fail_argument, whose result becomes the return value.
 */
#include "api/options.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "log/last_error.h"

namespace kovran {
namespace {

// Values as a person reads them: 0.5, 1e+30, nan, inf.
struct Number {
    // The longest long long takes 20 characters and "%g" gives about 13 at most (-1.79769e+308),
    // so neither is cut.
    char text[32];
    explicit Number(double value) { std::snprintf(text, sizeof text, "%g", value); }
    explicit Number(long long value) { std::snprintf(text, sizeof text, "%lld", value); }
};

int32_t out_of_range(const char* name, double value, const char* allowed) {
    // The temporary Number lives until the end of this statement, so its text stays valid for the
    // whole call.
    return fail_argument(name, Number(value).text, allowed);
}

int32_t out_of_range(const char* name, long long value, const char* allowed) {
    return fail_argument(name, Number(value).text, allowed);
}

// Without this overload an int32_t argument would be ambiguous, as it converts equally well to
// double and long long. A float needs no such help: its promotion to double wins.
int32_t out_of_range(const char* name, int32_t value, const char* allowed) {
    return out_of_range(name, static_cast<long long>(value), allowed);
}

}  // namespace

int32_t check_generation_options(const kovran_generation_options& in, RequestedControls* out) {
    // Comes first because the size shows whether the caller's record has this layout. Only an
    // exact match passes, so no later field is read from a shorter record.
    if (in.struct_size != sizeof(kovran_generation_options)) {
        char allowed[64];
        std::snprintf(allowed, sizeof allowed, "sizeof(kovran_generation_options), %zu",
                      sizeof(kovran_generation_options));
        return out_of_range("struct_size", static_cast<long long>(in.struct_size), allowed);
    }
    if (in.max_new_tokens < 0) return out_of_range("max_new_tokens", in.max_new_tokens, "0 (no cap) or more");
    // Written so that NaN fails every test.
    if (!(in.min_p == 0.0f || (in.min_p > 0.0f && in.min_p < 1.0f))) {
        return out_of_range("min_p", in.min_p, "0 (off), or above 0 and below 1");
    }
    // An infinite penalty would turn a zero logit into NaN (0 x inf).
    if (!(in.repeat_penalty == 0.0f || (in.repeat_penalty >= 1.0f && std::isfinite(in.repeat_penalty)))) {
        return out_of_range("repeat_penalty", in.repeat_penalty, "0 or 1 (off), or a finite number above 1");
    }
    if (in.repeat_last_n < 0 || in.repeat_last_n > KOVRAN_REPEAT_LAST_N_MAX) {
        return out_of_range("repeat_last_n", in.repeat_last_n, "0 (the default, 64) to 4096");
    }
    static_assert(KOVRAN_REPEAT_LAST_N_DEFAULT == 64 && KOVRAN_REPEAT_LAST_N_MAX == 4096, "the texts name the limits");
    if (in.num_stop < 0 || in.num_stop > KOVRAN_STOP_TEXTS_MAX) return out_of_range("num_stop", in.num_stop, "0 to 8");
    static_assert(KOVRAN_STOP_TEXTS_MAX == 8 && KOVRAN_STOP_TEXT_BYTES_MAX == 64, "the texts name the limits");
    // With num_stop at 0 the pointer is not looked at, so any value passes.
    if (in.num_stop > 0 && in.stop == nullptr) {
        return fail_argument("stop", "NULL", "an array of num_stop texts when num_stop is above 0");
    }
    // The texts are collected here rather than in *out, so a bad third text or a failed allocation
    // leaves the caller's record as it was.
    std::vector<std::string> stops;
    for (int32_t i = 0; i < in.num_stop; ++i) {
        char name[24];
        std::snprintf(name, sizeof name, "stop[%d]", static_cast<int>(i));
        const char* text = in.stop[i];
        if (text == nullptr) return fail_argument(name, "NULL", "a text of 1 to 64 bytes");
        // Reads at most 65 bytes, however long the text is. A result of 65 means "too long", while
        // a text of exactly 64 bytes gives 64 and passes.
        const size_t length = strnlen(text, KOVRAN_STOP_TEXT_BYTES_MAX + 1);
        if (length == 0) return fail_argument(name, "\"\"", "a text of 1 to 64 bytes");
        if (length > KOVRAN_STOP_TEXT_BYTES_MAX) {
            return fail_argument(name, "a text of more than 64 bytes", "a text of 1 to 64 bytes");
        }
        stops.emplace_back(text, length);
    }
    // Nothing from here on can fail: the scalars are plain assignments and the vector is moved, so
    // *out is never left half written.
    out->utf8_whole = in.utf8_whole != 0;
    out->max_new_tokens = in.max_new_tokens;
    out->seed = in.seed;
    out->min_p = in.min_p;
    out->repeat_penalty = in.repeat_penalty;
    out->repeat_last_n = in.repeat_last_n;
    out->stops = std::move(stops);
    return 0;
}

void apply_controls(const RequestedControls& requested, AppliedControls* out) {
    out->text.utf8_whole = requested.utf8_whole;
    out->text.max_tokens = requested.max_new_tokens;
    out->text.stops = requested.stops;
    out->sampling.min_p = requested.min_p;
    // Both spellings of "off" become 0: 1.0 gives 0, while 1.1 stays 1.1.
    out->sampling.repeat_penalty = requested.repeat_penalty > 1.0f ? requested.repeat_penalty : 0.0f;
    // A request of 0 becomes 64. The cast needs the earlier range check, since a negative count
    // would turn into a huge size_t.
    out->sampling.repeat_last_n = static_cast<size_t>(
        requested.repeat_last_n == 0 ? KOVRAN_REPEAT_LAST_N_DEFAULT : requested.repeat_last_n);
}

int32_t check_param(const vyr_llm_param& param) {
    if (param.model_path == nullptr) return fail_argument("model_path", "NULL", "the path of a model file");
    const int32_t mode = param.sampling_mode;
    if (mode != VYR_LLM_SAMPLING_ARG_MAX && mode != VYR_LLM_SAMPLING_TOP_P && mode != VYR_LLM_SAMPLING_TOP_K) {
        return out_of_range("sampling_mode", static_cast<long long>(mode),
                            "VYR_LLM_SAMPLING_ARG_MAX (0), VYR_LLM_SAMPLING_TOP_P (1) or VYR_LLM_SAMPLING_TOP_K (2)");
    }
    // Each sampling field is tested only in the modes listed in its condition, so an out-of-range
    // top_k passes under top-p or arg-max.
    if (mode == VYR_LLM_SAMPLING_TOP_K && param.top_k < 1) {
        return out_of_range("top_k", static_cast<long long>(param.top_k), "1 or more");
    }
    // The range is tested and then negated so that NaN, which fails every comparison, is refused.
    // The temperature test below works the same way.
    if (mode == VYR_LLM_SAMPLING_TOP_P && !(param.top_p >= 0.0f && param.top_p <= 1.0f)) {
        return out_of_range("top_p", param.top_p, "0 to 1");
    }
    if (mode != VYR_LLM_SAMPLING_ARG_MAX && !(param.temperature >= 0.0f && std::isfinite(param.temperature))) {
        return out_of_range("temperature", param.temperature, "0 (the likeliest token) or more, finite");
    }
    return 0;
}

}  // namespace kovran
