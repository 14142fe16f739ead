#include "common/sampling/arch.h"

#if KOVRAN_ARCH_ARM64

#include <arm_neon.h>

#include "floor.h"

namespace kovran_bench {

float floor_sum_f32(const float* row, size_t n) {
    float32x4_t a0 = vdupq_n_f32(0.0f), a1 = a0, a2 = a0, a3 = a0;
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        a0 = vaddq_f32(a0, vld1q_f32(row + i));
        a1 = vaddq_f32(a1, vld1q_f32(row + i + 4));
        a2 = vaddq_f32(a2, vld1q_f32(row + i + 8));
        a3 = vaddq_f32(a3, vld1q_f32(row + i + 12));
    }
    float s = vaddvq_f32(vaddq_f32(vaddq_f32(a0, a1), vaddq_f32(a2, a3)));
    return s + plain_sum(row + i, n - i);
}

float floor_sum_f16(const uint16_t* row, size_t n) {
    float32x4_t a0 = vdupq_n_f32(0.0f), a1 = a0, a2 = a0, a3 = a0;
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const float16x8_t h0 = vreinterpretq_f16_u16(vld1q_u16(row + i));
        const float16x8_t h1 = vreinterpretq_f16_u16(vld1q_u16(row + i + 8));
        a0 = vaddq_f32(a0, vcvt_f32_f16(vget_low_f16(h0)));
        a1 = vaddq_f32(a1, vcvt_high_f32_f16(h0));
        a2 = vaddq_f32(a2, vcvt_f32_f16(vget_low_f16(h1)));
        a3 = vaddq_f32(a3, vcvt_high_f32_f16(h1));
    }
    float s = vaddvq_f32(vaddq_f32(vaddq_f32(a0, a1), vaddq_f32(a2, a3)));
    return s + plain_sum(row + i, n - i);
}

}  // namespace kovran_bench

#endif
