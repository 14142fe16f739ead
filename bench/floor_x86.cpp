/*
 * On x86-64, read_bytes picks an AVX2 or an SSE2 loop from a CPU check made at its first call.
 * Both loops OR whole blocks into four registers, fold them into one 64-bit word and pass the tail
 * to read_bytes_plain. They return the same word, since both tails start at a multiple of 8.
 */
#include "common/sampling/arch.h"

#if KOVRAN_ARCH_X86_64

#include <cpuid.h>
#include <immintrin.h>

#include "floor.h"

namespace kovran_bench {
namespace {

// 128 bytes a step into four independent accumulators, so the loads set the pace.
__attribute__((target("avx2"))) uint64_t read_bytes_avx2(const unsigned char* p, size_t bytes) {
    __m256i a0 = _mm256_setzero_si256(), a1 = a0, a2 = a0, a3 = a0;
    size_t i = 0;
    // Only full blocks enter: 300 bytes take two steps, i ends at 256, and 44 bytes go to the
    // plain loop.
    for (; i + 128 <= bytes; i += 128) {
        a0 = _mm256_or_si256(a0, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i)));
        a1 = _mm256_or_si256(a1, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 32)));
        a2 = _mm256_or_si256(a2, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 64)));
        a3 = _mm256_or_si256(a3, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 96)));
    }
    const __m256i a = _mm256_or_si256(_mm256_or_si256(a0, a1), _mm256_or_si256(a2, a3));
    const __m128i b = _mm_or_si128(_mm256_castsi256_si128(a), _mm256_extracti128_si256(a, 1));
    // The move reads only the low 64 bits, so unpackhi first brings the upper half down to be ORed
    // in.
    return static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_or_si128(b, _mm_unpackhi_epi64(b, b)))) |
           read_bytes_plain(p + i, bytes - i);
}

// The same with SSE2, which every x86-64 CPU has.
uint64_t read_bytes_sse2(const unsigned char* p, size_t bytes) {
    __m128i a0 = _mm_setzero_si128(), a1 = a0, a2 = a0, a3 = a0;
    size_t i = 0;
    for (; i + 64 <= bytes; i += 64) {
        a0 = _mm_or_si128(a0, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)));
        a1 = _mm_or_si128(a1, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 16)));
        a2 = _mm_or_si128(a2, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 32)));
        a3 = _mm_or_si128(a3, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 48)));
    }
    const __m128i b = _mm_or_si128(_mm_or_si128(a0, a1), _mm_or_si128(a2, a3));
    return static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_or_si128(b, _mm_unpackhi_epi64(b, b)))) |
           read_bytes_plain(p + i, bytes - i);
}

bool has_avx2() {
    // Fills in the CPU data that the next call reads, which matters if this runs before
    // constructors have.
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
}

}  // namespace

uint64_t read_bytes(const void* data, size_t bytes) {
    static const bool avx2 = has_avx2();
    const auto* p = static_cast<const unsigned char*>(data);
    // The AVX2 loop is compiled for that target whatever the file's flags, so calling it on a CPU
    // without AVX2 would be an illegal instruction.
    return avx2 ? read_bytes_avx2(p, bytes) : read_bytes_sse2(p, bytes);
}

}  // namespace kovran_bench

#endif
