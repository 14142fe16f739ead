// One candidate token of the stochastic modes.
#pragma once

#include <cstdint>
#include <type_traits>

namespace kovran {

struct SamplingCandidate {
    int32_t id;    // index of the logit in the row
    float logit;   // fp16 logits after fp16_to_fp32
    float weight;  // unnormalised probability; 0 until a weighing step sets it
};
static_assert(std::is_trivially_copyable<SamplingCandidate>::value, "candidates are copied as plain bytes");

}  // namespace kovran
