// A shorter road to the top-p token for mode 1.
//
// The exact path keeps the candidates in a heap whose arrangement comes from thousands of
// order-dependent replacements. Once the nucleus is cut, though, the token depends on that
// arrangement only in three places: the rounding of the weight sum taken in heap order,
// the order among equal weights, and which of several equal logits at the boundary made it
// into the list. This path gathers the same candidates by a threshold and a bucket sort,
// proves that none of the three can change the token, and otherwise leaves the call to the
// exact path with the same random value.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/sampling/draw.h"
#include "common/sampling/kernels.h"
#include "common/sampling/penalty.h"
#include "common/sampling/settings.h"

namespace kovran {

// Whether a top-p call with k candidates and this top_p may try the shorter road: the cut
// must run (0 < top_p < 1), the whole list must fit the first sorting window, and k must be
// large enough for the exact heap to be the slower of the two.
bool nucleus_fast_applies(size_t k, float top_p);

enum class NucleusOutcome {
    settled,    // *token is the exact path's token
    undecided,  // the exact path must run; any value drawn is kept in `draws`
};

// The top-p token over row[0, n) of T, k candidates, where nucleus_fast_applies(k,
// settings.top_p) and n >= k, with `penalties` those of the step (penalties_for(settings,
// n)) and `allowed` its view of the mask (allowed_for(settings, n), count >= k when
// active). Takes at most one value from `draws`, and only where the
// exact path would take one too. Works in `workspace`, whose candidate list for T ends
// holding the kept candidates, heaviest first. Throws std::bad_alloc when its storage
// cannot grow (before any value is drawn).
template <typename T>
NucleusOutcome select_nucleus_fast(const SamplingKernels& kernels, DrawSource draws, const T* row, size_t n, size_t k,
                                   const SamplingSettings& settings, const Penalties& penalties,
                                   SamplingWorkspace& workspace, int32_t* token,
                                   const AllowedView& allowed = AllowedView{});

}  // namespace kovran
