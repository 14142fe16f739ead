// The sampling modes every kovran-bench table runs, with the parameters apps commonly use.
#pragma once

#include <cstdint>

namespace kovran_bench {

struct Mode {
    const char* name;
    int32_t sampling_mode, top_k;
    float top_p, temperature;
};

inline constexpr Mode kModes[] = {
    {"greedy", 0, 0, 0.0f, 0.0f},
    {"topk40", 2, 40, 0.0f, 0.8f},
    {"topp90", 1, 0, 0.9f, 0.8f},
};

}  // namespace kovran_bench
