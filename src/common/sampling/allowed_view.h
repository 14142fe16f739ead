// The allowed tokens of one selection as a view of the row, the way penalty.h views the
// repeat penalty: every path reads a disallowed id as minus infinity without writing the
// runtime's buffer or copying the row, and chooses the token the same selection chooses on
// a patched copy whose disallowed ids are minus infinity (the penalties applied as ever to
// the allowed ones). Dense sets are read through their bits beside the usual scans of the
// row: a disallowed value is never above anything, so every stretch a scan passes over on
// the row it may pass over on the patched copy, and a hit at a disallowed id simply stays
// out. Sparse sets are read through their ascending id list, and their values are gathered
// once per step for the vector scans, so that their cost follows the number of ids rather
// than the width of the row.
//
// The patched copy may itself choose a disallowed id, where no allowed value can win: in
// greedy selection when nothing is above minus infinity (every allowed value NaN-hidden or
// minus infinity: the copy gives id 0); in the draw when its value starts at or below 0
// (the first entry of the list) or runs off the end of the list (the last entry, after a
// NaN weight); in the largest-logit choice when nothing beats the first entry; and when no
// allowed id is in the list at all (all of them NaN or minus infinity beyond the first k,
// or kept out by a NaN at the heap's front). A disallowed id is never chosen: greedy then
// takes the lowest allowed id; the sampling modes take what a walk over the list's allowed
// entries alone gives, the first of them for position 0 and the last for any other, and
// the lowest allowed id when the list holds none (draw.h, allowed_token). A mask that
// allows no id of the row leaves no choice, and the selection gives the end-of-turn token.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/sampling/allowed.h"
#include "common/sampling/settings.h"

namespace kovran {

struct AllowedView {
    const uint64_t* bits = nullptr;  // null: every id of the row is allowed
    size_t width = 0;                // ids from here up are disallowed; at most the row
    size_t count = 0;                // allowed ids below width
    const int32_t* ids = nullptr;    // when not null: those count ids, ascending
    bool sparse = false;             // read through ids rather than beside a row scan
    // When not null (sparse views only): the row's values at ids, in the row's element
    // type, gathered once for the step so that the vector scans can run over them.
    const void* values = nullptr;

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
    template <typename T>
    const T* gathered() const {
        return static_cast<const T*>(values);
    }
};

// The view of settings.allowed over a row of n tokens: inactive without a mask. Ids from
// the narrower of the mask and the row up are disallowed. count 0 means nothing in the
// row may be chosen.
// A set small enough to be sparse but given by its bits alone is listed into `listed` when
// that is not null (and the list can be had), so that it is read as sparse too.
AllowedView allowed_for(const SamplingSettings& settings, size_t n, std::vector<int32_t>* listed = nullptr);

}  // namespace kovran
