// The instance's own copy of the caller's generation options.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/text_stream.h"
#include "kovran.h"

namespace kovran {

struct GenerationOptions {
    TextStreamOptions text;      // utf8_whole, stop texts and max_new_tokens, for the stream
    uint32_t seed = 0;           // 0: the runtime threads' own generators
    float min_p = 0.0f;          // 0: off
    float repeat_penalty = 0.0f; // applies above 1
    int32_t repeat_last_n = KOVRAN_REPEAT_LAST_N_DEFAULT;

    bool penalizes() const { return repeat_penalty > 1.0f; }
};

// Checks every field of `in` and, when all are in range, fills *out (texts copied) and
// returns null. Otherwise returns what is wrong, for the log, and leaves *out alone.
// Throws std::bad_alloc when the texts cannot be copied.
const char* parse_generation_options(const kovran_generation_options& in, GenerationOptions* out);

}  // namespace kovran
