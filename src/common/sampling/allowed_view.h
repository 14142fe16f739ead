// The allowed tokens of one selection as a view of the row, the way penalty.h views the
// repeat penalty: every path reads a disallowed id as minus infinity without writing the
// runtime's buffer or copying the row. Dense sets are read through their bits beside a
// scan of the row; sparse sets through their ascending id list, so that their cost follows
// the number of ids rather than the width of the row.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/sampling/allowed.h"
#include "common/sampling/settings.h"

namespace kovran {

struct AllowedView {
    const uint64_t* bits = nullptr;  // null: every id of the row is allowed
    size_t width = 0;                // ids from here up are disallowed; at most the row
    size_t count = 0;                // allowed ids below width
    const int32_t* ids = nullptr;    // when not null: those count ids, ascending
    bool sparse = false;             // read through ids rather than beside a row scan

    bool active() const { return bits != nullptr; }
    bool allows(size_t id) const { return id < width && ((bits[id >> 6] >> (id & 63)) & 1u) != 0; }
    // Bit k set when id first + k is allowed, for `lanes` ids (at most 8) from `first`, a
    // multiple of `lanes`, so that they share one word.
    uint32_t group_bits(size_t first, unsigned lanes) const {
        if (first >= width) return 0;
        uint32_t b = static_cast<uint32_t>(bits[first >> 6] >> (first & 63)) & ((1u << lanes) - 1u);
        if (width - first < lanes) b &= (1u << (width - first)) - 1u;
        return b;
    }
    // The lowest allowed id; count > 0.
    size_t lowest() const;
};

// The view of settings.allowed over a row of n tokens: inactive without a mask. Ids from
// the narrower of the mask and the row up are disallowed. count 0 means nothing in the
// row may be chosen.
AllowedView allowed_for(const SamplingSettings& settings, size_t n);

}  // namespace kovran
