#include "common/sampling/arch.h"

#if KOVRAN_ARCH_X86_64

#include <cpuid.h>
#include <immintrin.h>

#include "floor.h"

namespace kovran_bench {
namespace {

KOVRAN_TARGET_AVX2_F16C inline __m256 load8(const float* p) { return _mm256_loadu_ps(p); }
KOVRAN_TARGET_AVX2_F16C inline __m256 load8(const uint16_t* p) {
    return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

// Four independent accumulators so that the adds do not wait on each other and the loads
// set the pace.
template <typename T>
KOVRAN_TARGET_AVX2_F16C float sum_avx2(const T* row, size_t n) {
    __m256 a0 = _mm256_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
    size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        a0 = _mm256_add_ps(a0, load8(row + i));
        a1 = _mm256_add_ps(a1, load8(row + i + 8));
        a2 = _mm256_add_ps(a2, load8(row + i + 16));
        a3 = _mm256_add_ps(a3, load8(row + i + 24));
    }
    __m256 a = _mm256_add_ps(_mm256_add_ps(a0, a1), _mm256_add_ps(a2, a3));
    alignas(32) float lanes[8];
    _mm256_store_ps(lanes, a);
    float s = 0.0f;
    for (float v : lanes) s += v;
    return s + plain_sum(row + i, n - i);
}

bool has_avx2_f16c() {
    __builtin_cpu_init();
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    return __builtin_cpu_supports("avx2") && __get_cpuid(1, &eax, &ebx, &ecx, &edx) != 0 && (ecx & bit_F16C) != 0;
}

}  // namespace

float floor_sum_f32(const float* row, size_t n) {
    static const bool avx2 = has_avx2_f16c();
    return avx2 ? sum_avx2(row, n) : plain_sum(row, n);
}

float floor_sum_f16(const uint16_t* row, size_t n) {
    static const bool avx2 = has_avx2_f16c();
    return avx2 ? sum_avx2(row, n) : plain_sum(row, n);
}

}  // namespace kovran_bench

#endif
