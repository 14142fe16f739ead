#include "common/sampling/arch.h"

#if !KOVRAN_HAVE_VECTOR_KERNELS

#include "floor.h"

namespace kovran_bench {

float floor_sum_f32(const float* row, size_t n) { return plain_sum(row, n); }
float floor_sum_f16(const uint16_t* row, size_t n) { return plain_sum(row, n); }

}  // namespace kovran_bench

#endif
