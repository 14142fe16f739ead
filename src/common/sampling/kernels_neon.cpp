// arm64 kernels. FMAX and FMAXV propagate NaN, which is exactly what a group needs: a NaN
// lane makes the group's maximum NaN. The single-precision scans use FCMGT, false for NaN
// as the reference. The half-precision scans compare the stored bits as integers
// (ordered_bits.h) and widen nothing; only a group step or a heap entry widens the values
// it takes.
#include "common/sampling/arch.h"

#if KOVRAN_ARCH_ARM64

#include <arm_neon.h>

#include "common/sampling/fp16.h"
#include "common/sampling/gather.h"
#include "common/sampling/kernels.h"
#include "common/sampling/ordered_bits.h"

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

KOVRAN_LINE_ALIGNED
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

// Halves against a threshold key in the two forms of ordered_bits.h: bits > key as signed
// integers when the key is not negative, else bits < 0x8000 - key as unsigned ones.
// `bound` is key or 0x8000 - key accordingly. A block is folded with one maximum (or
// minimum) across its lanes first, so a block without a passing lane costs one compare.
template <bool Negative>
inline uint16x8_t pass_halves(uint16x8_t h, uint16x8_t bound) {
    return Negative ? vcltq_u16(h, bound) : vcgtq_s16(vreinterpretq_s16_u16(h), vreinterpretq_s16_u16(bound));
}

template <bool Negative>
inline bool block_passes(uint16x8_t h0, uint16x8_t h1, uint16x8_t h2, uint16x8_t h3, uint16_t bound) {
    if (Negative) return vminvq_u16(vminq_u16(vminq_u16(h0, h1), vminq_u16(h2, h3))) < bound;
    const int16x8_t top = vmaxq_s16(vmaxq_s16(vreinterpretq_s16_u16(h0), vreinterpretq_s16_u16(h1)),
                                    vmaxq_s16(vreinterpretq_s16_u16(h2), vreinterpretq_s16_u16(h3)));
    return vmaxvq_s16(top) > static_cast<int16_t>(bound);
}

// The lanes of eight halves that pass and are not NaN, one byte of all ones each.
template <bool Negative>
inline uint64_t passing_bytes(uint16x8_t h, uint16x8_t bound) {
    const uint16x8_t nan = vcgtq_s16(vreinterpretq_s16_u16(h), vdupq_n_s16(kHalfInfinity));
    return vget_lane_u64(vreinterpret_u64_u8(vmovn_u16(vbicq_u16(pass_halves<Negative>(h, bound), nan))), 0);
}

inline size_t lowest_byte(uint64_t bytes) { return static_cast<size_t>(__builtin_ctzll(bytes)) / 8; }

template <bool Negative>
size_t find_above_halves_neon(const uint16_t* row, size_t begin, size_t end, uint16_t bound_bits, float threshold) {
    const uint16x8_t bound = vdupq_n_u16(bound_bits);
    size_t i = begin;
    for (; i + 32 <= end; i += 32) {
        const uint16x8_t h0 = vld1q_u16(row + i), h1 = vld1q_u16(row + i + 8);
        const uint16x8_t h2 = vld1q_u16(row + i + 16), h3 = vld1q_u16(row + i + 24);
        if (!block_passes<Negative>(h0, h1, h2, h3, bound_bits)) continue;
        // Only a NaN with the sign bit clear can pass here without being greater.
        uint64_t bytes = passing_bytes<Negative>(h0, bound);
        if (bytes != 0) return i + lowest_byte(bytes);
        bytes = passing_bytes<Negative>(h1, bound);
        if (bytes != 0) return i + 8 + lowest_byte(bytes);
        bytes = passing_bytes<Negative>(h2, bound);
        if (bytes != 0) return i + 16 + lowest_byte(bytes);
        bytes = passing_bytes<Negative>(h3, bound);
        if (bytes != 0) return i + 24 + lowest_byte(bytes);
    }
    for (; i + 8 <= end; i += 8) {
        const uint64_t bytes = passing_bytes<Negative>(vld1q_u16(row + i), bound);
        if (bytes != 0) return i + lowest_byte(bytes);
    }
    for (; i < end; ++i) {
        if (fp16_to_fp32(row[i]) > threshold) return i;
    }
    return end;
}

KOVRAN_LINE_ALIGNED
size_t find_above_f16_neon(const uint16_t* row, size_t begin, size_t end, float threshold) {
    if (threshold != threshold) return end;  // nothing is greater than NaN
    const int32_t key = half_floor_key(threshold);
    if (key >= 0) return find_above_halves_neon<false>(row, begin, end, static_cast<uint16_t>(key), threshold);
    return find_above_halves_neon<true>(row, begin, end, static_cast<uint16_t>(0x8000 - key), threshold);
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
KOVRAN_LINE_ALIGNED
__attribute__((flatten)) void gather_top_f32_neon(const float* row, size_t n, size_t k, SamplingCandidate* heap) {
    gather_top(row, n, k, heap, find_above_f32_neon);
}

KOVRAN_LINE_ALIGNED
__attribute__((flatten)) void gather_top_f16_neon(const uint16_t* row, size_t n, size_t k,
                                                  SamplingCandidate* heap) {
    gather_top(row, n, k, heap, find_above_f16_neon);
}

KOVRAN_LINE_ALIGNED
__attribute__((flatten)) void gather_top_penalized_f32_neon(const float* row, size_t n, size_t k,
                                                            const Penalties& penalties, SamplingCandidate* heap) {
    gather_top_penalized(row, n, k, penalties, heap, find_above_f32_neon);
}

KOVRAN_LINE_ALIGNED
__attribute__((flatten)) void gather_top_penalized_f16_neon(const uint16_t* row, size_t n, size_t k,
                                                            const Penalties& penalties, SamplingCandidate* heap) {
    gather_top_penalized(row, n, k, penalties, heap, find_above_f16_neon);
}

KOVRAN_LINE_ALIGNED
__attribute__((flatten)) void gather_top_masked_f32_neon(const float* row, size_t n, size_t k,
                                                         const Penalties& penalties, const AllowedView& allowed,
                                                         SamplingCandidate* heap) {
    gather_top_masked(row, n, k, penalties, allowed, heap, find_above_f32_neon);
}

KOVRAN_LINE_ALIGNED
__attribute__((flatten)) void gather_top_masked_f16_neon(const uint16_t* row, size_t n, size_t k,
                                                         const Penalties& penalties, const AllowedView& allowed,
                                                         SamplingCandidate* heap) {
    gather_top_masked(row, n, k, penalties, allowed, heap, find_above_f16_neon);
}

KOVRAN_LINE_ALIGNED
__attribute__((flatten)) size_t collect_above_f32_neon(const float* row, size_t n, float threshold, uint32_t* ids,
                                                       size_t limit) {
    return collect_above(row, n, threshold, ids, limit, find_above_f32_neon);
}

KOVRAN_LINE_ALIGNED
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
    gather_top_penalized_f32_neon,
    gather_top_penalized_f16_neon,
    gather_top_masked_f32_neon,
    gather_top_masked_f16_neon,
    collect_above_f32_neon,
    collect_above_f16_neon,
};

}  // namespace

KernelSetList vector_kernel_sets() { return KernelSetList{{&kNeon}, 1}; }

}  // namespace kovran

#endif  // KOVRAN_ARCH_ARM64
