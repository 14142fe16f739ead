// The generation controls as two records: what the caller asked for, checked once where it
// enters, and what a turn applies, derived once at the turn's start. A new control touches
// the public record, the check, the applied record and the one place that uses it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/text_stream.h"
#include "kovran.h"

namespace kovran {

// What the caller asked for: the public record's values, checked, texts copied.
struct RequestedControls {
    bool utf8_whole = false;
    int32_t max_new_tokens = 0;  // 0: no cap
    uint32_t seed = 0;           // 0: the runtime threads' own generators
    float min_p = 0.0f;          // 0: off
    float repeat_penalty = 0.0f; // 0 or 1: off
    int32_t repeat_last_n = 0;   // 0: KOVRAN_REPEAT_LAST_N_DEFAULT
    std::vector<std::string> stops;
};

// What token selection applies on every step of a turn.
struct AppliedSampling {
    float min_p = 0.0f;
    float repeat_penalty = 0.0f;  // above 1, or 0 when the penalty is off
    size_t repeat_last_n = KOVRAN_REPEAT_LAST_N_DEFAULT;

    bool penalizes() const { return repeat_penalty > 1.0f; }
};

// What a turn applies: the text stream's options and token selection's.
struct AppliedControls {
    TextStreamOptions text;
    AppliedSampling sampling;
};

// Checks every field of `in` in order. When all are in range fills *out (texts copied) and
// returns 0; otherwise returns 1 with the first field's reason as the thread's last error,
// leaving *out alone. Throws std::bad_alloc when the texts cannot be copied.
int32_t check_generation_options(const kovran_generation_options& in, RequestedControls* out);

// Derives what a turn applies. Assigns into *out so that a repeat turn reuses its storage.
void apply_controls(const RequestedControls& requested, AppliedControls* out);

// Checks the fields of an init parameter record that its sampling mode reads; 0, or 1 with
// the reason as the thread's last error.
int32_t check_param(const vyr_llm_param& param);

}  // namespace kovran
