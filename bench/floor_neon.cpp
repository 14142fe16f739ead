/*
 * On ARM64, read_bytes takes whole 64-byte blocks through NEON registers and hands what remains to
 * read_bytes_plain.
 */
#include "common/sampling/arch.h"

#if KOVRAN_ARCH_ARM64

#include <arm_neon.h>

#include "floor.h"

namespace kovran_bench {

// 64 bytes a step into four independent accumulators, so the loads set the pace.
uint64_t read_bytes(const void* data, size_t bytes) {
    const auto* p = static_cast<const unsigned char*>(data);
    uint8x16_t a0 = vdupq_n_u8(0), a1 = a0, a2 = a0, a3 = a0;
    size_t i = 0;
    for (; i + 64 <= bytes; i += 64) {
        a0 = vorrq_u8(a0, vld1q_u8(p + i));
        a1 = vorrq_u8(a1, vld1q_u8(p + i + 16));
        a2 = vorrq_u8(a2, vld1q_u8(p + i + 32));
        a3 = vorrq_u8(a3, vld1q_u8(p + i + 48));
    }
    const uint64x2_t a = vreinterpretq_u64_u8(vorrq_u8(vorrq_u8(a0, a1), vorrq_u8(a2, a3)));
    // i is now the largest multiple of 64 within bytes: 100 bytes leave 36 for the plain loop, and
    // 40 skip the vectors.
    return (vgetq_lane_u64(a, 0) | vgetq_lane_u64(a, 1)) | read_bytes_plain(p + i, bytes - i);
}

}  // namespace kovran_bench

#endif
