// The floor: one vectorised pass that reads a row and sums it. No selection can read the
// row in less time, so every other benchmark is read as a multiple of this one.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/sampling/fp16.h"

namespace kovran_bench {

float floor_sum_f32(const float* row, size_t n);
float floor_sum_f16(const uint16_t* row, size_t n);

// Without vector instructions the floor is a plain loop, which only makes ratios look worse.
template <typename T>
float plain_sum(const T* row, size_t n) {
    float s = 0.0f;
    for (size_t i = 0; i < n; ++i) s += kovran::logit_value(row[i]);
    return s;
}

}  // namespace kovran_bench
