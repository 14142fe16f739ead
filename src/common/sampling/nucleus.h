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
#include <vector>

#include "common/sampling/candidate.h"
#include "common/sampling/kernels.h"
#include "common/sampling/stochastic.h"

namespace kovran {

// Whether a mode-1 call with k candidates and this top_p may try the shorter road: the cut
// must run (0 < top_p < 1), the whole list must fit the first sorting window, and k must be
// large enough for the exact heap to be the slower of the two.
bool nucleus_fast_applies(size_t k, float top_p);

enum class NucleusOutcome {
    settled,    // *token is the exact path's token
    undecided,  // the exact path must run; any value drawn is kept in `draws`
};

// The mode-1 token over a row of data_type 8 or 9 with n >= k tokens, k candidates, where
// nucleus_fast_applies(k, top_p). Takes at most one value from `draws`, and only where the
// exact path would take one too. `list` ends holding the kept candidates, heaviest first.
// Throws std::bad_alloc when its storage cannot grow (before any value is drawn).
NucleusOutcome select_nucleus_fast(const SamplingKernels& kernels, const void* row, int32_t data_type, size_t n,
                                   size_t k, float top_p, float temperature, DrawSource draws,
                                   std::vector<SamplingCandidate>& list, int32_t* token);

// A draw source that takes one value from `inner` on first use and repeats it afterwards,
// so that a call which falls back to the exact path still draws exactly once.
struct HeldDraw {
    DrawSource inner;
    bool held = false;
    uint32_t value = 0;
    DrawSource source();
};

}  // namespace kovran
