// What token selection reads from an instance: one record passed down by reference to
// every step that needs a parameter.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/sampling/allowed.h"

namespace kovran {

// Copied from the instance on every call. The instance's fields are constant after init,
// so reading them from the runtime's thread needs no lock.
struct SamplingSettings {
    int32_t sampling_mode;
    int32_t top_k;
    float top_p;
    float temperature;
    uint32_t eos_token;
    uint32_t eot_token;
    // Generation controls, each off at its default, so that a record built from the six
    // fields above selects exactly as before.
    // In the stochastic modes, candidates weighing less than min_p x the largest weight are
    // left out before the draw. 0: off; otherwise in (0, 1).
    float min_p = 0.0f;
    // Applies when above 1 and finite: the logit v of every id in penalized_ids counts as
    // v / repeat_penalty when v > 0 and v x repeat_penalty otherwise. 0 or 1: off.
    float repeat_penalty = 0.0f;
    // Distinct token ids in ascending order; ids outside the row are ignored. Owned by the
    // caller for the duration of the call.
    const int32_t* penalized_ids = nullptr;
    size_t penalized_count = 0;
    // The tokens a response format allows at this step; null allows every token. Each mode
    // chooses as it would on a copy of the row whose other ids were minus infinity (see
    // allowed_view.h for the few cases where that copy would choose a disallowed id).
    // Owned by the caller for the duration of the call.
    const AllowedTokens* allowed = nullptr;
};

}  // namespace kovran
