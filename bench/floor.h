// The floor: one vectorised pass that reads a row and sums it. No selection can read the
// row in less time, so every other benchmark is read as a multiple of this one.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kovran_bench {

float floor_sum_f32(const float* row, size_t n);
float floor_sum_f16(const uint16_t* row, size_t n);

}  // namespace kovran_bench
