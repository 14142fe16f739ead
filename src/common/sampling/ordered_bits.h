// Half-precision logits compared through their stored bits. Sign and magnitude read as a
// signed number order the values that are not NaN exactly as their comparison does, with
// both zeros equal, so a vector scan can test "greater than the threshold" with integer
// compares on the row as it lies in memory, without widening a single half.
//
// A scan against a threshold t that is not NaN uses the key of the largest half not above
// t, and one of two forms, so that it never needs the keys of the row's values:
//  - key >= 0: v passes when its bits, read as a signed integer, are greater than the key.
//    Negative values have the sign bit set and therefore never pass.
//  - key < 0: every value with the sign bit clear passes, and a negative one when its
//    magnitude is below -key; both at once: v passes when its bits, read as an unsigned
//    integer, are below (sign bit) - key. With only signed compares at hand the same test
//    is (bits ^ 0x7fff) > key - 1, read as signed.
// In either form a NaN with the sign bit clear passes and one with the sign bit set does
// not; a scan removes the first kind before it reports a position, so the result is that
// of the ordered comparison, under which a NaN is never greater.
#pragma once

#include <cstdint>
#include <cstring>

namespace kovran {

// The bits of +infinity. Halves above it, read as signed integers, are the NaNs with the
// sign bit clear.
constexpr int32_t kHalfInfinity = 0x7c00;

// Sign and magnitude as a signed number: both zeros are 0, and for halves a and b that are
// not NaN, fp16_to_fp32(a) > fp16_to_fp32(b) exactly when half_key(a) > half_key(b).
inline int32_t half_key(uint16_t h) { return (h & 0x8000u) != 0 ? -static_cast<int32_t>(h & 0x7fffu) : h; }

// The key of the largest half whose value is at most t; t is not NaN. For every half h that
// is not NaN, fp16_to_fp32(h) > t exactly when half_key(h) > half_floor_key(t). Integer
// arithmetic only, so no floating-point mode (flush to zero, rounding) can change it.
inline int32_t half_floor_key(float t) {
    uint32_t b;
    std::memcpy(&b, &t, sizeof b);
    const uint32_t magnitude = b & 0x7fffffffu;
    // The magnitude in half bits rounded toward zero, and whether that was exact.
    uint32_t down;
    bool exact;
    if (magnitude >= 0x7f800000u) {
        down = kHalfInfinity;
        exact = true;
    } else if (magnitude >= 0x47800000u) {  // 2^16 and above: past the largest finite half
        down = kHalfInfinity - 1;
        exact = false;
    } else if (magnitude >= 0x38800000u) {  // 2^-14 and above: a normal half, rebias and cut
        down = (magnitude - (112u << 23)) >> 13;
        exact = (magnitude & 0x1fffu) == 0;
    } else {
        // Half subnormals are multiples of 2^-24; the magnitude is m x 2^(e - 150) with the
        // implicit bit in m for a normal single, so in units of 2^-24 it is m >> (126 - e).
        const uint32_t e = magnitude >> 23;
        const uint32_t m = e == 0 ? magnitude : (magnitude & 0x7fffffu) | 0x800000u;
        const uint32_t shift = e == 0 ? 125u : 126u - e;  // at least 14
        down = shift >= 32 ? 0 : m >> shift;
        exact = shift >= 32 ? m == 0 : (m & ((1u << shift) - 1)) == 0;
    }
    if ((b >> 31) == 0) return static_cast<int32_t>(down);
    // Below a negative t the largest half has the magnitude rounded away from zero.
    return -static_cast<int32_t>(down + (exact ? 0 : 1));
}

// The ordered test "greater than t" of single logits, as find_above makes it; halves are
// tested on their stored bits, so a loop over scattered ids widens none of them. A NaN is
// never greater, and nothing is greater than a NaN t.
class AboveThreshold {
public:
    explicit AboveThreshold(float t) : t_(t), key_(t != t ? kHalfInfinity : half_floor_key(t)) {}
    bool operator()(float v) const { return v > t_; }
    bool operator()(uint16_t h) const {
        return (h & 0x7fffu) <= static_cast<uint32_t>(kHalfInfinity) && half_key(h) > key_;
    }

private:
    float t_;
    int32_t key_;
};

}  // namespace kovran
