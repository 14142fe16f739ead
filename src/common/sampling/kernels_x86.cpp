// x86-64 kernels: an SSE2 set every x86-64 CPU runs, and an AVX2 + F16C set chosen at run
// time. Neither MAXPS nor VMAXPS propagates NaN (each returns its second operand when
// either is NaN), so the group steps find NaN lanes explicitly with CMPUNORDPS, and the
// scans compare with an ordered predicate, which is false for NaN as the reference is.
// Half-precision scans compare the stored bits as integers (ordered_bits.h) and widen
// nothing; only a group step or a heap entry widens the values it takes.
#include "common/sampling/arch.h"

#if KOVRAN_ARCH_X86_64

#include <cpuid.h>
#include <immintrin.h>

#include "common/sampling/fp16.h"
#include "common/sampling/gather.h"
#include "common/sampling/kernels.h"
#include "common/sampling/ordered_bits.h"

namespace kovran {
namespace {

inline size_t lowest_bit(uint32_t bits) { return static_cast<size_t>(__builtin_ctz(bits)); }

// ---- SSE2 ------------------------------------------------------------------------------

// Four halves (zero-extended into 32-bit lanes) to singles with integer operations only:
// normals and infinities by moving the fields, subnormals as their exact integer fraction
// times 2^-24. No subnormal single is ever an operand, so DAZ cannot change the result.
inline __m128 widen_halves_sse2(__m128i h) {
    const __m128i exponent = _mm_and_si128(h, _mm_set1_epi32(0x7c00));
    const __m128i magnitude = _mm_and_si128(h, _mm_set1_epi32(0x7fff));
    const __m128i sign = _mm_slli_epi32(_mm_and_si128(h, _mm_set1_epi32(0x8000)), 16);
    const __m128i rebias = _mm_set1_epi32(112 << 23);
    __m128i normal = _mm_add_epi32(_mm_slli_epi32(magnitude, 13), rebias);
    // Exponent 31 must become 255: rebias once more.
    const __m128i inf_nan = _mm_cmpeq_epi32(exponent, _mm_set1_epi32(0x7c00));
    normal = _mm_add_epi32(normal, _mm_and_si128(inf_nan, rebias));
    const __m128 small = _mm_mul_ps(_mm_cvtepi32_ps(magnitude), _mm_set1_ps(0x1p-24f));
    const __m128i is_small = _mm_cmpeq_epi32(exponent, _mm_setzero_si128());
    const __m128i bits =
        _mm_or_si128(_mm_and_si128(is_small, _mm_castps_si128(small)), _mm_andnot_si128(is_small, normal));
    return _mm_castsi128_ps(_mm_or_si128(bits, sign));
}

inline void widen8_sse2(const uint16_t* p, __m128* lo, __m128* hi) {
    const __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    *lo = widen_halves_sse2(_mm_unpacklo_epi16(h, _mm_setzero_si128()));
    *hi = widen_halves_sse2(_mm_unpackhi_epi16(h, _mm_setzero_si128()));
}

// Largest lane of a vector that holds no NaN.
inline float hmax_sse2(__m128 v) {
    __m128 m = _mm_max_ps(v, _mm_shuffle_ps(v, v, _MM_SHUFFLE(1, 0, 3, 2)));
    m = _mm_max_ps(m, _mm_shuffle_ps(m, m, _MM_SHUFFLE(2, 3, 0, 1)));
    return _mm_cvtss_f32(m);
}

// The group value of four lanes: NaN when any lane is NaN, else the largest.
inline float group_max_sse2(__m128 v) {
    if (_mm_movemask_ps(_mm_cmpunord_ps(v, v)) != 0) return __builtin_nanf("");
    return hmax_sse2(v);
}

inline int lowest_equal_sse2(__m128 lo, __m128 hi, float g) {
    const __m128 gv = _mm_set1_ps(g);
    const uint32_t bits = static_cast<uint32_t>(_mm_movemask_ps(_mm_cmpeq_ps(lo, gv))) |
                          static_cast<uint32_t>(_mm_movemask_ps(_mm_cmpeq_ps(hi, gv))) << 4;
    return static_cast<int>(lowest_bit(bits));
}

inline int beat_group_f16_from(__m128 lo, __m128 hi, float* best) {
    const float m1 = group_max_sse2(lo);
    const float m2 = group_max_sse2(hi);
    const float g = m1 > m2 ? m1 : m2;
    if (!(g > *best)) return -1;
    *best = g;
    return lowest_equal_sse2(lo, hi, g);
}

int beat_group_f32_sse2(const float* group, float* best) {
    const __m128 v = _mm_loadu_ps(group);
    const float g = group_max_sse2(v);
    if (!(g > *best)) return -1;
    *best = g;
    return static_cast<int>(lowest_bit(static_cast<uint32_t>(_mm_movemask_ps(_mm_cmpeq_ps(v, _mm_set1_ps(g))))));
}

int beat_group_f16_sse2(const uint16_t* group, float* best) {
    __m128 lo, hi;
    widen8_sse2(group, &lo, &hi);
    return beat_group_f16_from(lo, hi, best);
}

KOVRAN_LINE_ALIGNED
size_t find_above_f32_sse2(const float* row, size_t begin, size_t end, float threshold) {
    const __m128 t = _mm_set1_ps(threshold);
    size_t i = begin;
    for (; i + 16 <= end; i += 16) {
        // Four named loads: an array of vectors filled in a loop went through the stack.
        const __m128 m0 = _mm_cmpgt_ps(_mm_loadu_ps(row + i), t);
        const __m128 m1 = _mm_cmpgt_ps(_mm_loadu_ps(row + i + 4), t);
        const __m128 m2 = _mm_cmpgt_ps(_mm_loadu_ps(row + i + 8), t);
        const __m128 m3 = _mm_cmpgt_ps(_mm_loadu_ps(row + i + 12), t);
        if (_mm_movemask_ps(_mm_or_ps(_mm_or_ps(m0, m1), _mm_or_ps(m2, m3))) != 0) {
            const uint32_t bits = static_cast<uint32_t>(_mm_movemask_ps(m0)) |
                                  static_cast<uint32_t>(_mm_movemask_ps(m1)) << 4 |
                                  static_cast<uint32_t>(_mm_movemask_ps(m2)) << 8 |
                                  static_cast<uint32_t>(_mm_movemask_ps(m3)) << 12;
            return i + lowest_bit(bits);
        }
    }
    for (; i < end; ++i) {
        if (row[i] > threshold) return i;
    }
    return end;
}

// Halves against a threshold key in one signed 16-bit compare per lane: the bits as they
// are when the key is not negative; for a negative key the unsigned form of ordered_bits.h,
// bits < 0x8000 - key, which is (bits ^ 0x7fff) > key - 1 read as signed. `bound` is key or
// key - 1 accordingly. A block's lanes are folded with a signed maximum first, so a block
// without a passing lane costs one compare.
template <bool Negative>
inline __m128i keyed_sse2(__m128i h) {
    return Negative ? _mm_xor_si128(h, _mm_set1_epi16(0x7fff)) : h;
}

// The lanes of eight halves that pass and are not NaN: all ones in each, or as a mask with
// two bits a lane.
template <bool Negative>
inline __m128i passing_sse2_lanes(__m128i h, __m128i bound) {
    const __m128i pass = _mm_cmpgt_epi16(keyed_sse2<Negative>(h), bound);
    return _mm_andnot_si128(_mm_cmpgt_epi16(h, _mm_set1_epi16(kHalfInfinity)), pass);
}
template <bool Negative>
inline uint32_t passing_sse2(__m128i h, __m128i bound) {
    return static_cast<uint32_t>(_mm_movemask_epi8(passing_sse2_lanes<Negative>(h, bound)));
}

inline __m128i load8_halves(const uint16_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

template <bool Negative>
size_t find_above_halves_sse2(const uint16_t* row, size_t begin, size_t end, int16_t bound_key, float threshold) {
    const __m128i bound = _mm_set1_epi16(bound_key);
    size_t i = begin;
    for (; i + 32 <= end; i += 32) {
        const __m128i h0 = load8_halves(row + i), h1 = load8_halves(row + i + 8);
        const __m128i h2 = load8_halves(row + i + 16), h3 = load8_halves(row + i + 24);
        const __m128i top = _mm_max_epi16(_mm_max_epi16(keyed_sse2<Negative>(h0), keyed_sse2<Negative>(h1)),
                                          _mm_max_epi16(keyed_sse2<Negative>(h2), keyed_sse2<Negative>(h3)));
        if (_mm_movemask_epi8(_mm_cmpgt_epi16(top, bound)) == 0) continue;
        // Only a NaN with the sign bit clear can pass here without being greater.
        const uint64_t bits = static_cast<uint64_t>(passing_sse2<Negative>(h0, bound)) |
                              static_cast<uint64_t>(passing_sse2<Negative>(h1, bound)) << 16 |
                              static_cast<uint64_t>(passing_sse2<Negative>(h2, bound)) << 32 |
                              static_cast<uint64_t>(passing_sse2<Negative>(h3, bound)) << 48;
        if (bits != 0) return i + static_cast<size_t>(__builtin_ctzll(bits)) / 2;
    }
    for (; i + 8 <= end; i += 8) {
        const uint32_t bits = passing_sse2<Negative>(load8_halves(row + i), bound);
        if (bits != 0) return i + lowest_bit(bits) / 2;
    }
    for (; i < end; ++i) {
        if (fp16_to_fp32(row[i]) > threshold) return i;
    }
    return end;
}

KOVRAN_LINE_ALIGNED
size_t find_above_f16_sse2(const uint16_t* row, size_t begin, size_t end, float threshold) {
    if (threshold != threshold) return end;  // nothing is greater than NaN
    const int32_t key = half_floor_key(threshold);
    if (key >= 0) return find_above_halves_sse2<false>(row, begin, end, static_cast<int16_t>(key), threshold);
    return find_above_halves_sse2<true>(row, begin, end, static_cast<int16_t>(key - 1), threshold);
}

// ---- AVX2 + F16C -----------------------------------------------------------------------

KOVRAN_TARGET_AVX2_F16C inline uint32_t above_mask_avx2(__m256 v, __m256 t) {
    return static_cast<uint32_t>(_mm256_movemask_ps(_mm256_cmp_ps(v, t, _CMP_GT_OQ)));
}

KOVRAN_TARGET_AVX2_F16C inline __m256 load8_avx2(const float* p) { return _mm256_loadu_ps(p); }

// 32 values per step: four compares folded into one test, so a block without a value
// above the threshold costs one branch.
KOVRAN_LINE_ALIGNED
KOVRAN_TARGET_AVX2_F16C size_t find_above_f32_avx2(const float* row, size_t begin, size_t end, float threshold) {
    const __m256 t = _mm256_set1_ps(threshold);
    size_t i = begin;
    for (; i + 32 <= end; i += 32) {
        const __m256 m0 = _mm256_cmp_ps(load8_avx2(row + i), t, _CMP_GT_OQ);
        const __m256 m1 = _mm256_cmp_ps(load8_avx2(row + i + 8), t, _CMP_GT_OQ);
        const __m256 m2 = _mm256_cmp_ps(load8_avx2(row + i + 16), t, _CMP_GT_OQ);
        const __m256 m3 = _mm256_cmp_ps(load8_avx2(row + i + 24), t, _CMP_GT_OQ);
        const __m256 any = _mm256_or_ps(_mm256_or_ps(m0, m1), _mm256_or_ps(m2, m3));
        if (!_mm256_testz_ps(any, any)) {
            const uint32_t bits = static_cast<uint32_t>(_mm256_movemask_ps(m0)) |
                                  static_cast<uint32_t>(_mm256_movemask_ps(m1)) << 8 |
                                  static_cast<uint32_t>(_mm256_movemask_ps(m2)) << 16 |
                                  static_cast<uint32_t>(_mm256_movemask_ps(m3)) << 24;
            return i + lowest_bit(bits);
        }
    }
    for (; i + 8 <= end; i += 8) {
        const uint32_t bits = above_mask_avx2(load8_avx2(row + i), t);
        if (bits != 0) return i + lowest_bit(bits);
    }
    for (; i < end; ++i) {
        if (row[i] > threshold) return i;
    }
    return end;
}

// Sixteen halves a vector, in the two forms of the SSE2 scan above.
template <bool Negative>
KOVRAN_TARGET_AVX2_F16C inline __m256i keyed_avx2(__m256i h) {
    return Negative ? _mm256_xor_si256(h, _mm256_set1_epi16(0x7fff)) : h;
}

// The lanes of sixteen halves that pass and are not NaN, all ones in each.
template <bool Negative>
KOVRAN_TARGET_AVX2_F16C inline __m256i passing_avx2(__m256i h, __m256i bound) {
    const __m256i pass = _mm256_cmpgt_epi16(keyed_avx2<Negative>(h), bound);
    return _mm256_andnot_si256(_mm256_cmpgt_epi16(h, _mm256_set1_epi16(kHalfInfinity)), pass);
}

KOVRAN_TARGET_AVX2_F16C inline __m256i load16_halves(const uint16_t* p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

KOVRAN_TARGET_AVX2_F16C inline uint64_t passing_bits_avx2(__m256i passing) {
    return static_cast<uint32_t>(_mm256_movemask_epi8(passing));
}

// 64 halves (128 bytes, as many as 32 singles) per step.
template <bool Negative>
KOVRAN_TARGET_AVX2_F16C size_t find_above_halves_avx2(const uint16_t* row, size_t begin, size_t end,
                                                      int16_t bound_key, float threshold) {
    const __m256i bound = _mm256_set1_epi16(bound_key);
    size_t i = begin;
    for (; i + 64 <= end; i += 64) {
        const __m256i h0 = load16_halves(row + i), h1 = load16_halves(row + i + 16);
        const __m256i h2 = load16_halves(row + i + 32), h3 = load16_halves(row + i + 48);
        const __m256i top = _mm256_max_epi16(_mm256_max_epi16(keyed_avx2<Negative>(h0), keyed_avx2<Negative>(h1)),
                                             _mm256_max_epi16(keyed_avx2<Negative>(h2), keyed_avx2<Negative>(h3)));
        const __m256i any = _mm256_cmpgt_epi16(top, bound);
        if (_mm256_testz_si256(any, any)) continue;
        // Only a NaN with the sign bit clear can pass here without being greater.
        const uint64_t low = passing_bits_avx2(passing_avx2<Negative>(h0, bound)) |
                             passing_bits_avx2(passing_avx2<Negative>(h1, bound)) << 32;
        if (low != 0) return i + static_cast<size_t>(__builtin_ctzll(low)) / 2;
        const uint64_t high = passing_bits_avx2(passing_avx2<Negative>(h2, bound)) |
                              passing_bits_avx2(passing_avx2<Negative>(h3, bound)) << 32;
        if (high != 0) return i + 32 + static_cast<size_t>(__builtin_ctzll(high)) / 2;
    }
    for (; i + 16 <= end; i += 16) {
        const uint64_t bits = passing_bits_avx2(passing_avx2<Negative>(load16_halves(row + i), bound));
        if (bits != 0) return i + static_cast<size_t>(__builtin_ctzll(bits)) / 2;
    }
    for (; i + 8 <= end; i += 8) {
        const uint32_t bits = passing_sse2<Negative>(load8_halves(row + i), _mm256_castsi256_si128(bound));
        if (bits != 0) return i + lowest_bit(bits) / 2;
    }
    for (; i < end; ++i) {
        if (fp16_to_fp32(row[i]) > threshold) return i;
    }
    return end;
}

KOVRAN_LINE_ALIGNED
KOVRAN_TARGET_AVX2_F16C size_t find_above_f16_avx2(const uint16_t* row, size_t begin, size_t end,
                                                   float threshold) {
    if (threshold != threshold) return end;  // nothing is greater than NaN
    const int32_t key = half_floor_key(threshold);
    if (key >= 0) return find_above_halves_avx2<false>(row, begin, end, static_cast<int16_t>(key), threshold);
    return find_above_halves_avx2<true>(row, begin, end, static_cast<int16_t>(key - 1), threshold);
}

KOVRAN_TARGET_AVX2_F16C int beat_group_f16_avx2(const uint16_t* group, float* best) {
    const __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(group));
    return beat_group_f16_from(_mm_cvtph_ps(h), _mm_cvtph_ps(_mm_unpackhi_epi64(h, h)), best);
}

// flatten pulls the scan into the gathering loop, so a restart after each heap
// replacement is a jump rather than a call.
KOVRAN_LINE_ALIGNED
__attribute__((flatten)) void gather_top_f32_sse2(const float* row, size_t n, size_t k, SamplingCandidate* heap) {
    gather_top(row, n, k, heap, find_above_f32_sse2);
}

KOVRAN_LINE_ALIGNED
__attribute__((flatten)) void gather_top_f16_sse2(const uint16_t* row, size_t n, size_t k,
                                                  SamplingCandidate* heap) {
    gather_top(row, n, k, heap, find_above_f16_sse2);
}

KOVRAN_LINE_ALIGNED
KOVRAN_TARGET_AVX2_F16C __attribute__((flatten)) void gather_top_f32_avx2(const float* row, size_t n, size_t k,
                                                                         SamplingCandidate* heap) {
    gather_top(row, n, k, heap, find_above_f32_avx2);
}

KOVRAN_LINE_ALIGNED
KOVRAN_TARGET_AVX2_F16C __attribute__((flatten)) void gather_top_f16_avx2(const uint16_t* row, size_t n, size_t k,
                                                                         SamplingCandidate* heap) {
    gather_top(row, n, k, heap, find_above_f16_avx2);
}

KOVRAN_LINE_ALIGNED
__attribute__((flatten)) void gather_top_penalized_f32_sse2(const float* row, size_t n, size_t k,
                                                            const Penalties& penalties, SamplingCandidate* heap) {
    gather_top_penalized(row, n, k, penalties, heap, find_above_f32_sse2);
}

KOVRAN_LINE_ALIGNED
__attribute__((flatten)) void gather_top_penalized_f16_sse2(const uint16_t* row, size_t n, size_t k,
                                                            const Penalties& penalties, SamplingCandidate* heap) {
    gather_top_penalized(row, n, k, penalties, heap, find_above_f16_sse2);
}

KOVRAN_LINE_ALIGNED
KOVRAN_TARGET_AVX2_F16C __attribute__((flatten)) void gather_top_penalized_f32_avx2(const float* row, size_t n,
                                                                                   size_t k,
                                                                                   const Penalties& penalties,
                                                                                   SamplingCandidate* heap) {
    gather_top_penalized(row, n, k, penalties, heap, find_above_f32_avx2);
}

KOVRAN_LINE_ALIGNED
KOVRAN_TARGET_AVX2_F16C __attribute__((flatten)) void gather_top_penalized_f16_avx2(const uint16_t* row, size_t n,
                                                                                   size_t k,
                                                                                   const Penalties& penalties,
                                                                                   SamplingCandidate* heap) {
    gather_top_penalized(row, n, k, penalties, heap, find_above_f16_avx2);
}

KOVRAN_LINE_ALIGNED
__attribute__((flatten)) void gather_top_masked_f32_sse2(const float* row, size_t n, size_t k,
                                                         const Penalties& penalties, const AllowedView& allowed,
                                                         SamplingCandidate* heap) {
    gather_top_masked(row, n, k, penalties, allowed, heap, find_above_f32_sse2);
}

KOVRAN_LINE_ALIGNED
__attribute__((flatten)) void gather_top_masked_f16_sse2(const uint16_t* row, size_t n, size_t k,
                                                         const Penalties& penalties, const AllowedView& allowed,
                                                         SamplingCandidate* heap) {
    gather_top_masked(row, n, k, penalties, allowed, heap, find_above_f16_sse2);
}

KOVRAN_LINE_ALIGNED
KOVRAN_TARGET_AVX2_F16C __attribute__((flatten)) void gather_top_masked_f32_avx2(const float* row, size_t n, size_t k,
                                                                                const Penalties& penalties,
                                                                                const AllowedView& allowed,
                                                                                SamplingCandidate* heap) {
    gather_top_masked(row, n, k, penalties, allowed, heap, find_above_f32_avx2);
}

KOVRAN_LINE_ALIGNED
KOVRAN_TARGET_AVX2_F16C __attribute__((flatten)) void gather_top_masked_f16_avx2(const uint16_t* row, size_t n,
                                                                                size_t k, const Penalties& penalties,
                                                                                const AllowedView& allowed,
                                                                                SamplingCandidate* heap) {
    gather_top_masked(row, n, k, penalties, allowed, heap, find_above_f16_avx2);
}

KOVRAN_LINE_ALIGNED
__attribute__((flatten)) size_t collect_above_f32_sse2(const float* row, size_t n, float threshold, uint32_t* ids,
                                                       size_t limit) {
    return collect_above(row, n, threshold, ids, limit, find_above_f32_sse2);
}

KOVRAN_LINE_ALIGNED
__attribute__((flatten)) size_t collect_above_f16_sse2(const uint16_t* row, size_t n, float threshold,
                                                       uint32_t* ids, size_t limit) {
    return collect_above(row, n, threshold, ids, limit, find_above_f16_sse2);
}

// For each 8-lane mask, its set lanes packed to the front (the rest 0).
struct LanePacks {
    uint8_t lanes[256][8];
};
constexpr LanePacks make_lane_packs() {
    LanePacks p{};
    for (unsigned mask = 0; mask < 256; ++mask) {
        unsigned n = 0;
        for (unsigned lane = 0; lane < 8; ++lane) {
            if (mask & (1u << lane)) p.lanes[mask][n++] = static_cast<uint8_t>(lane);
        }
    }
    return p;
}
constexpr LanePacks kLanePacks = make_lane_packs();

// Values above the threshold are spread thinly and unpredictably over the row, so a branch
// per found value would cost a misprediction each time. Instead every block of 8 in a step
// that finds any stores its packed ids unconditionally and advances the count by how many
// there were.
KOVRAN_TARGET_AVX2_F16C inline size_t store_lanes(uint32_t* ids, size_t count, uint32_t bits, __m256i base) {
    const __m128i packed = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(kLanePacks.lanes[bits]));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(ids + count), _mm256_add_epi32(_mm256_cvtepu8_epi32(packed), base));
    return count + static_cast<size_t>(__builtin_popcount(bits));
}

// The values of a row that are above a threshold, 32, 8 or 1 at a time, as masks whose bit
// k stands for the value at i + k. A step of 32 with no value above costs one branch.
struct SinglesAbove {
    const float* row;
    __m256 t;
    float threshold;

    KOVRAN_TARGET_AVX2_F16C uint32_t step32(size_t i) const {
        const __m256 m0 = _mm256_cmp_ps(load8_avx2(row + i), t, _CMP_GT_OQ);
        const __m256 m1 = _mm256_cmp_ps(load8_avx2(row + i + 8), t, _CMP_GT_OQ);
        const __m256 m2 = _mm256_cmp_ps(load8_avx2(row + i + 16), t, _CMP_GT_OQ);
        const __m256 m3 = _mm256_cmp_ps(load8_avx2(row + i + 24), t, _CMP_GT_OQ);
        const __m256 any = _mm256_or_ps(_mm256_or_ps(m0, m1), _mm256_or_ps(m2, m3));
        if (_mm256_testz_ps(any, any)) return 0;
        return static_cast<uint32_t>(_mm256_movemask_ps(m0)) | static_cast<uint32_t>(_mm256_movemask_ps(m1)) << 8 |
               static_cast<uint32_t>(_mm256_movemask_ps(m2)) << 16 |
               static_cast<uint32_t>(_mm256_movemask_ps(m3)) << 24;
    }
    static constexpr bool kWideSteps = false;  // 32 singles are 128 bytes already
    KOVRAN_TARGET_AVX2_F16C uint32_t block8(size_t i) const { return above_mask_avx2(load8_avx2(row + i), t); }
    bool one(size_t i) const { return row[i] > threshold; }
};

template <bool Negative>
struct HalvesAbove {
    const uint16_t* row;
    __m256i bound;
    float threshold;

    // 32 lanes of passing or not as 32 bits: packing to bytes interleaves the 128-bit halves
    // of a and b, and the permute puts the 64-bit quarters back in index order.
    KOVRAN_TARGET_AVX2_F16C static uint32_t bits32(__m256i a, __m256i b) {
        return static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_permute4x64_epi64(_mm256_packs_epi16(a, b), 0xd8)));
    }

    KOVRAN_TARGET_AVX2_F16C uint32_t step32(size_t i) const {
        const __m256i h0 = load16_halves(row + i), h1 = load16_halves(row + i + 16);
        const __m256i top = _mm256_max_epi16(keyed_avx2<Negative>(h0), keyed_avx2<Negative>(h1));
        const __m256i any = _mm256_cmpgt_epi16(top, bound);
        if (_mm256_testz_si256(any, any)) return 0;
        return bits32(passing_avx2<Negative>(h0, bound), passing_avx2<Negative>(h1, bound));
    }
    static constexpr bool kWideSteps = true;
    // Whether any of the 64 halves from i passes (a NaN with the sign bit clear may).
    KOVRAN_TARGET_AVX2_F16C bool any64(size_t i) const {
        const __m256i top =
            _mm256_max_epi16(_mm256_max_epi16(keyed_avx2<Negative>(load16_halves(row + i)),
                                              keyed_avx2<Negative>(load16_halves(row + i + 16))),
                             _mm256_max_epi16(keyed_avx2<Negative>(load16_halves(row + i + 32)),
                                              keyed_avx2<Negative>(load16_halves(row + i + 48))));
        const __m256i any = _mm256_cmpgt_epi16(top, bound);
        return !_mm256_testz_si256(any, any);
    }
    KOVRAN_TARGET_AVX2_F16C uint32_t block8(size_t i) const {
        const __m128i lanes = passing_sse2_lanes<Negative>(load8_halves(row + i), _mm256_castsi256_si128(bound));
        return static_cast<uint32_t>(_mm_movemask_epi8(_mm_packs_epi16(lanes, lanes))) & 0xffu;
    }
    bool one(size_t i) const { return fp16_to_fp32(row[i]) > threshold; }
};

template <typename Above>
KOVRAN_TARGET_AVX2_F16C size_t collect_above_avx2(const Above& above, size_t n, uint32_t* ids, size_t limit) {
    static_assert(kCollectSlack >= 8, "a block stores 8 ids");
    size_t count = 0;
    size_t i = 0;
    // Four blocks per step; the count is checked once per step, and no step starts with
    // more than limit - 24 found, so at most limit + 8 are stored. Most steps find nothing
    // and store nothing; one branch a step that finds something costs less than storing
    // every block.
    // Halves first take 64 at a time (128 bytes, as many as a step of singles), with the
    // same bound: at most 56 are found before the last block of the step.
    if constexpr (Above::kWideSteps) {
        for (; i + 64 <= n && count + 56 <= limit; i += 64) {
            if (!above.any64(i)) continue;
            for (unsigned half = 0; half < 64; half += 32) {
                const uint32_t bits = above.step32(i + half);
                if (bits == 0) continue;
#pragma GCC unroll 4
                for (unsigned block = 0; block < 32; block += 8) {
                    count = store_lanes(ids, count, (bits >> block) & 0xffu,
                                        _mm256_set1_epi32(static_cast<int>(i + half + block)));
                }
            }
        }
    }
    for (; i + 32 <= n && count + 24 <= limit; i += 32) {
        const uint32_t bits = above.step32(i);
        if (bits == 0) continue;
#pragma GCC unroll 4
        for (unsigned block = 0; block < 32; block += 8) {
            count = store_lanes(ids, count, (bits >> block) & 0xffu, _mm256_set1_epi32(static_cast<int>(i + block)));
        }
    }
    for (; i + 8 <= n && count <= limit; i += 8) {
        count = store_lanes(ids, count, above.block8(i), _mm256_set1_epi32(static_cast<int>(i)));
    }
    if (count > limit) return limit + 1;
    for (; i < n; ++i) {
        if (above.one(i)) {
            if (count == limit) return limit + 1;
            ids[count++] = static_cast<uint32_t>(i);
        }
    }
    return count;
}

KOVRAN_LINE_ALIGNED
KOVRAN_TARGET_AVX2_F16C size_t collect_above_f32_avx2(const float* row, size_t n, float threshold, uint32_t* ids,
                                                      size_t limit) {
    return collect_above_avx2(SinglesAbove{row, _mm256_set1_ps(threshold), threshold}, n, ids, limit);
}

KOVRAN_LINE_ALIGNED
KOVRAN_TARGET_AVX2_F16C size_t collect_above_f16_avx2(const uint16_t* row, size_t n, float threshold,
                                                      uint32_t* ids, size_t limit) {
    if (threshold != threshold) return 0;  // nothing is greater than NaN
    const int32_t key = half_floor_key(threshold);
    if (key >= 0) {
        return collect_above_avx2(HalvesAbove<false>{row, _mm256_set1_epi16(static_cast<int16_t>(key)), threshold}, n,
                                  ids, limit);
    }
    return collect_above_avx2(HalvesAbove<true>{row, _mm256_set1_epi16(static_cast<int16_t>(key - 1)), threshold}, n,
                              ids, limit);
}

const SamplingKernels kSse2 = {
    "sse2",
    find_above_f32_sse2,
    find_above_f16_sse2,
    beat_group_f32_sse2,
    beat_group_f16_sse2,
    gather_top_f32_sse2,
    gather_top_f16_sse2,
    gather_top_penalized_f32_sse2,
    gather_top_penalized_f16_sse2,
    gather_top_masked_f32_sse2,
    gather_top_masked_f16_sse2,
    collect_above_f32_sse2,
    collect_above_f16_sse2,
};

// A group of four singles is one SSE register already; only the scans and the half
// conversion gain from the wider set.
const SamplingKernels kAvx2 = {
    "avx2",
    find_above_f32_avx2,
    find_above_f16_avx2,
    beat_group_f32_sse2,
    beat_group_f16_avx2,
    gather_top_f32_avx2,
    gather_top_f16_avx2,
    gather_top_penalized_f32_avx2,
    gather_top_penalized_f16_avx2,
    gather_top_masked_f32_avx2,
    gather_top_masked_f16_avx2,
    collect_above_f32_avx2,
    collect_above_f16_avx2,
};

// __builtin_cpu_supports("avx2") also confirms that the OS saves the YMM registers. Not
// every compiler knows "f16c" there, so that bit is read from CPUID leaf 1 directly.
bool cpu_has_avx2_f16c() {
    __builtin_cpu_init();
    if (!__builtin_cpu_supports("avx2")) return false;
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    return __get_cpuid(1, &eax, &ebx, &ecx, &edx) != 0 && (ecx & bit_F16C) != 0;
}

}  // namespace

KernelSetList vector_kernel_sets() {
    static const bool avx2 = cpu_has_avx2_f16c();
    KernelSetList list{{&kSse2}, 1};
    if (avx2) list.sets[list.count++] = &kAvx2;
    return list;
}

}  // namespace kovran

#endif  // KOVRAN_ARCH_X86_64
