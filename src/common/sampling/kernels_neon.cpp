// arm64 kernels. FMAX and FMAXV propagate NaN, which is exactly what a group needs: a NaN
// lane makes the group's maximum NaN. The scans use FCMGT, false for NaN as the reference.
#include "common/sampling/arch.h"

#if KOVRAN_ARCH_ARM64

#include <arm_neon.h>

#include "common/sampling/fp16.h"
#include "common/sampling/gather.h"
#include "common/sampling/kernels.h"

namespace kovran {
namespace {

inline float32x4_t widen_low(uint16x8_t h) { return vcvt_f32_f16(vget_low_f16(vreinterpretq_f16_u16(h))); }
inline float32x4_t widen_high(uint16x8_t h) { return vcvt_high_f32_f16(vreinterpretq_f16_u16(h)); }

// Lane flags of a comparison result as bits 0 to 3.
inline uint32_t lane_bits(uint32x4_t mask) {
    static const uint32_t kWeights[4] = {1, 2, 4, 8};
    return vaddvq_u32(vandq_u32(mask, vld1q_u32(kWeights)));
}

inline size_t lowest_bit(uint32_t bits) { return static_cast<size_t>(__builtin_ctz(bits)); }

// Of four masks known to hold a set lane, the position of the first one.
inline size_t first_set(uint32x4_t m0, uint32x4_t m1, uint32x4_t m2, uint32x4_t m3) {
    const uint32_t bits = lane_bits(m0) | lane_bits(m1) << 4 | lane_bits(m2) << 8 | lane_bits(m3) << 12;
    return lowest_bit(bits);
}

size_t find_above_f32_neon(const float* row, size_t begin, size_t end, float threshold) {
    const float32x4_t t = vdupq_n_f32(threshold);
    size_t i = begin;
    for (; i + 16 <= end; i += 16) {
        const uint32x4_t m0 = vcgtq_f32(vld1q_f32(row + i), t);
        const uint32x4_t m1 = vcgtq_f32(vld1q_f32(row + i + 4), t);
        const uint32x4_t m2 = vcgtq_f32(vld1q_f32(row + i + 8), t);
        const uint32x4_t m3 = vcgtq_f32(vld1q_f32(row + i + 12), t);
        if (vmaxvq_u32(vorrq_u32(vorrq_u32(m0, m1), vorrq_u32(m2, m3))) != 0) return i + first_set(m0, m1, m2, m3);
    }
    for (; i < end; ++i) {
        if (row[i] > threshold) return i;
    }
    return end;
}

size_t find_above_f16_neon(const uint16_t* row, size_t begin, size_t end, float threshold) {
    const float32x4_t t = vdupq_n_f32(threshold);
    size_t i = begin;
    for (; i + 16 <= end; i += 16) {
        const uint16x8_t a = vld1q_u16(row + i);
        const uint16x8_t b = vld1q_u16(row + i + 8);
        const uint32x4_t m0 = vcgtq_f32(widen_low(a), t);
        const uint32x4_t m1 = vcgtq_f32(widen_high(a), t);
        const uint32x4_t m2 = vcgtq_f32(widen_low(b), t);
        const uint32x4_t m3 = vcgtq_f32(widen_high(b), t);
        if (vmaxvq_u32(vorrq_u32(vorrq_u32(m0, m1), vorrq_u32(m2, m3))) != 0) return i + first_set(m0, m1, m2, m3);
    }
    for (; i < end; ++i) {
        if (fp16_to_fp32(row[i]) > threshold) return i;
    }
    return end;
}

int beat_group_f32_neon(const float* group, float* best) {
    const float32x4_t v = vld1q_f32(group);
    const float g = vmaxvq_f32(v);
    if (!(g > *best)) return -1;
    *best = g;
    return static_cast<int>(lowest_bit(lane_bits(vceqq_f32(v, vdupq_n_f32(g)))));
}

int beat_group_f16_neon(const uint16_t* group, float* best) {
    const uint16x8_t h = vld1q_u16(group);
    const float32x4_t lo = widen_low(h);
    const float32x4_t hi = widen_high(h);
    const float m1 = vmaxvq_f32(lo);
    const float m2 = vmaxvq_f32(hi);
    // A NaN m1 loses to m2, so a NaN among the first four hides only those four.
    const float g = m1 > m2 ? m1 : m2;
    if (!(g > *best)) return -1;
    *best = g;
    const float32x4_t gv = vdupq_n_f32(g);
    const uint32_t bits = lane_bits(vceqq_f32(lo, gv)) | lane_bits(vceqq_f32(hi, gv)) << 4;
    return static_cast<int>(lowest_bit(bits));
}

// flatten pulls the scan into the gathering loop, so a restart after each heap
// replacement is a jump rather than a call.
__attribute__((flatten)) void gather_top_f32_neon(const float* row, size_t n, size_t k, SamplingCandidate* heap) {
    gather_top(row, n, k, heap, find_above_f32_neon);
}

__attribute__((flatten)) void gather_top_f16_neon(const uint16_t* row, size_t n, size_t k,
                                                  SamplingCandidate* heap) {
    gather_top(row, n, k, heap, find_above_f16_neon);
}

__attribute__((flatten)) size_t collect_above_f32_neon(const float* row, size_t n, float threshold, uint32_t* ids,
                                                       size_t limit) {
    return collect_above(row, n, threshold, ids, limit, find_above_f32_neon);
}

__attribute__((flatten)) size_t collect_above_f16_neon(const uint16_t* row, size_t n, float threshold,
                                                       uint32_t* ids, size_t limit) {
    return collect_above(row, n, threshold, ids, limit, find_above_f16_neon);
}

const SamplingKernels kNeon = {
    "neon",
    find_above_f32_neon,
    find_above_f16_neon,
    beat_group_f32_neon,
    beat_group_f16_neon,
    gather_top_f32_neon,
    gather_top_f16_neon,
    collect_above_f32_neon,
    collect_above_f16_neon,
};

}  // namespace

KernelSetList vector_kernel_sets() { return KernelSetList{{&kNeon}, 1}; }

}  // namespace kovran

#endif  // KOVRAN_ARCH_ARM64
