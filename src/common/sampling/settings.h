// What token selection reads from an instance: one record passed down by reference to
// every step that needs a parameter.
#pragma once

#include <cstdint>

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
};

}  // namespace kovran
