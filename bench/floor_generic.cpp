#include "common/sampling/arch.h"

#if !KOVRAN_HAVE_VECTOR_KERNELS

#include "common/sampling/fp16.h"
#include "floor.h"

namespace kovran_bench {

float floor_sum_f32(const float* row, size_t n) {
    float s = 0.0f;
    for (size_t i = 0; i < n; ++i) s += row[i];
    return s;
}

float floor_sum_f16(const uint16_t* row, size_t n) {
    float s = 0.0f;
    for (size_t i = 0; i < n; ++i) s += kovran::fp16_to_fp32(row[i]);
    return s;
}

}  // namespace kovran_bench

#endif
