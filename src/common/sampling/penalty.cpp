/*
 * Trims the settings' id list to its leading ascending run inside the row, returned as a pointer
 * and count into the caller's own array.
 */
#include "common/sampling/penalty.h"

#include <cmath>

namespace kovran {

Penalties penalties_for(const SamplingSettings& settings, size_t n) {
    const float penalty = settings.repeat_penalty;
    // Negated so that a NaN penalty is turned away too.
    if (!(penalty > 1.0f) || std::isinf(penalty) || settings.penalized_ids == nullptr) return Penalties{};
    const int32_t* ids = settings.penalized_ids;
    const int32_t* end = ids + settings.penalized_count;
    while (ids != end && *ids < 0) ++ids;
    const int32_t* last = ids;
    while (last != end && static_cast<size_t>(*last) < n && (last == ids || *last > last[-1])) ++last;
    return Penalties{ids, static_cast<size_t>(last - ids), penalty};
}

}  // namespace kovran
