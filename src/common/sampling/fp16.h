// Half-precision logits, widened exactly as IEEE 754 defines the two formats.
#pragma once

#include <cstdint>
#include <cstring>

namespace kovran {

inline float fp16_to_fp32(uint16_t h) {
    const uint32_t sign = static_cast<uint32_t>(h & 0x8000u) << 16;
    const uint32_t exponent = (h >> 10) & 0x1fu;
    uint32_t fraction = h & 0x3ffu;
    uint32_t bits;
    if (exponent == 0x1fu) {
        // Infinities stay infinite; a NaN keeps its payload and therefore stays a NaN.
        bits = sign | 0x7f800000u | (fraction << 13);
    } else if (exponent != 0) {
        bits = sign | ((exponent + 112u) << 23) | (fraction << 13);
    } else if (fraction == 0) {
        bits = sign;
    } else {
        // A subnormal half, fraction x 2^-24, is a normal single: shift its leading one up to
        // the implicit position and lower the exponent by the shift.
        uint32_t shift = 0;
        while ((fraction & 0x400u) == 0) {
            fraction <<= 1;
            ++shift;
        }
        bits = sign | ((113u - shift) << 23) | ((fraction & 0x3ffu) << 13);
    }
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

// A logit as single precision, whichever element type holds it.
inline float logit_value(float v) { return v; }
inline float logit_value(uint16_t h) { return fp16_to_fp32(h); }

}  // namespace kovran
