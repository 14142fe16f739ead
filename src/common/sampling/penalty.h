// The repeat penalty as a view of the row. The runtime's logits are never written and the
// row is never copied: the few penalized ids form a short ascending list, scans run on the
// row between them, and each penalized logit is recomputed where a step reads it. Every
// result is that of the same selection on a patched copy of the row.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/sampling/settings.h"

namespace kovran {

struct Penalties {
    const int32_t* ids = nullptr;  // ascending, each within the row
    size_t count = 0;
    float penalty = 1.0f;

    bool active() const { return count != 0; }
    // A penalized logit in single precision; a NaN stays NaN and a zero keeps its sign.
    float apply(float v) const { return v > 0.0f ? v / penalty : v * penalty; }
};

// The penalties of one selection over a row of n tokens: none unless the penalty is above
// 1 and finite. Ids below 0 or from n up are left out. A list that does not ascend is read
// only as far as it does, so that no step can be sent outside the row.
Penalties penalties_for(const SamplingSettings& settings, size_t n);

// Walks the penalized ids alongside an ascending scan of the row. The scan may pass over
// stretches of the row: a penalized logit is never above the row's own value, and is NaN
// exactly where that is, so a stretch the scan may pass over on the row it may pass over
// on the patched copy too.
class PenaltyCursor {
public:
    explicit PenaltyCursor(const Penalties& penalties)
        : penalties_(penalties), next_(penalties.ids), end_(penalties.ids + penalties.count) {}

    // Passes every id below `begin`; then whether a penalized id lies in [begin, end).
    bool any_in(size_t begin, size_t end) {
        while (next_ != end_ && static_cast<size_t>(*next_) < begin) ++next_;
        return next_ != end_ && static_cast<size_t>(*next_) < end;
    }
    // Whether index i is penalized; passes every id up to i. Indexes ascend.
    bool take(size_t i) {
        if (!any_in(i, i + 1)) return false;
        ++next_;
        return true;
    }
    // The value at index i as the selection reads it: `v` (the row's own), penalized if i is.
    float value(size_t i, float v) { return take(i) ? penalties_.apply(v) : v; }
    float apply(float v) const { return penalties_.apply(v); }

private:
    Penalties penalties_;
    const int32_t* next_;
    const int32_t* end_;
};

}  // namespace kovran
