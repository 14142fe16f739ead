// The floor: one read of a row's bytes and nothing else. No selection that looks at every
// logit can take less time, so every other benchmark is read as a multiple of this one.
// The bytes are loaded as integer vectors and combined with OR, which costs one cycle a
// vector and leaves nothing for the compiler to drop: the result depends on every byte.
// No value is converted, so half and single rows cost exactly what their bytes cost.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace kovran_bench {

// The OR of every byte of data[0, bytes), spread over the bytes of a 64-bit word.
uint64_t read_bytes(const void* data, size_t bytes);

// Words at a time, for the leftovers of the vector loops and for architectures without
// vector instructions (where the floor is then only as fast as this loop).
inline uint64_t read_bytes_plain(const unsigned char* p, size_t bytes) {
    uint64_t acc = 0;
    size_t i = 0;
    for (; i + 8 <= bytes; i += 8) {
        uint64_t w;
        std::memcpy(&w, p + i, sizeof w);
        acc |= w;
    }
    for (; i < bytes; ++i) acc |= p[i];
    return acc;
}

}  // namespace kovran_bench
