// Reads typed values from a fuzz input, front to back. Past the end every read gives
// zero or empty, so a short input is still a complete test case. Written here rather
// than taken from libFuzzer so that the corpus replay builds with any compiler.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace kovran_fuzz {

class Input {
public:
    Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}

    size_t remaining() const { return size_ - pos_; }

    uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }

    bool flag() { return (byte() & 1) != 0; }

    // Little-endian, zero-padded past the end.
    template <typename T>
    T pod() {
        T value{};
        const size_t n = remaining() < sizeof(T) ? remaining() : sizeof(T);
        std::memcpy(&value, data_ + pos_, n);
        pos_ += n;
        return value;
    }

    // A value in [lo, hi] from one or four bytes, so that small ranges cost one byte.
    int32_t in_range(int32_t lo, int32_t hi) {
        const uint64_t span = static_cast<uint64_t>(static_cast<int64_t>(hi) - lo) + 1;
        const uint64_t raw = span <= 256 ? byte() : pod<uint32_t>();
        return static_cast<int32_t>(lo + static_cast<int64_t>(raw % span));
    }

    // A length-prefixed run of bytes (two length bytes), cut to what is left and to max.
    std::string bytes(size_t max) {
        size_t n = pod<uint16_t>();
        if (n > max) n = max;
        if (n > remaining()) n = remaining();
        std::string out(reinterpret_cast<const char*>(data_ + pos_), n);
        pos_ += n;
        return out;
    }

    // The same, up to the first NUL: a C string.
    std::string text(size_t max) {
        std::string s = bytes(max);
        const size_t nul = s.find('\0');
        if (nul != std::string::npos) s.resize(nul);
        return s;
    }

    // Everything not read yet.
    std::string rest() {
        std::string out(reinterpret_cast<const char*>(data_ + pos_), remaining());
        pos_ = size_;
        return out;
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
};

// A broken property: report it and abort, so libFuzzer keeps the input as a crash and the
// corpus replay fails.
[[noreturn]] inline void fail(const char* what, int line) {
    std::fprintf(stderr, "fuzz check failed at line %d: %s\n", line, what);
    std::abort();
}

}  // namespace kovran_fuzz

#define FUZZ_CHECK(cond) ((cond) ? (void)0 : ::kovran_fuzz::fail(#cond, __LINE__))
