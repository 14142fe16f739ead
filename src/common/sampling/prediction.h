// The per-step token choice behind the exported prediction handler.
#pragma once

#include <cstdint>

#include "runtime/zelu.h"

namespace kovran {

// What token selection reads from an instance, copied on every call. The instance's
// fields are constant after init, so reading them from the runtime's thread needs no lock.
struct SamplingSettings {
    int32_t sampling_mode;
    int32_t top_k;
    float top_p;
    float temperature;
    uint32_t eos_token;
    uint32_t eot_token;
};

// Chooses the token of one decoding step from the last logits row of `prediction` and
// stores 1 in its `stop` when the token is an end token. `settings` null stands for a
// missing instance. A null `prediction` gives 0 and touches nothing. Never throws.
int32_t predict_token(ZeluOutputPrediction* prediction, const SamplingSettings* settings);

}  // namespace kovran
