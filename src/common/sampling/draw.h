// What both sampling paths stand on: where a draw's random value comes from, the walk that
// turns it into a position, the weighing that the walk reads, the largest-logit choice,
// and the per-thread workspace that keeps every list, buffer and generator between calls.
// The exact path (stochastic.cpp) and the shorter top-p road (nucleus.cpp) both call down
// into this file and never into each other.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <type_traits>
#include <vector>

#include "common/sampling/allowed_view.h"
#include "common/sampling/candidate.h"

namespace kovran {

// The nucleus is looked for among this many heaviest entries first. The exact path sorts
// that window, and the shorter road takes only lists that fit in it whole.
constexpr size_t kNucleusWindow = 1024;

// Where a draw takes its one 32-bit value from. Calls use the calling thread's generators;
// tests put a fixed value in their place.
struct DrawSource {
    uint32_t (*next)(void* state);
    void* state;
};

// The two sources of one selection: one serves only the top-k draw (mode 2), the other
// only the weighted draw of the top-p path.
struct DrawSources {
    DrawSource top_k;
    DrawSource weighted;
};

// A draw source that takes one value from `inner` on first use and repeats it afterwards,
// so that a call which leaves the shorter road for the exact path still draws exactly once.
struct HeldDraw {
    DrawSource inner;
    bool held = false;
    uint32_t value = 0;
    DrawSource source();
};

// An MT19937 with a flag that records whether it has been seeded in this thread.
struct ThreadGenerator {
    std::mt19937 engine;
    bool seeded = false;
};

// What a thread keeps for rows of one element type T (float or uint16_t).
template <typename T>
struct ElementBuffers {
    std::vector<SamplingCandidate> candidates;  // the candidate list of every mode but 0
    std::vector<T> sample;                      // the shorter road's sample of the row
    std::vector<T> allowed_values;              // a sparse mask's values, in id order
};

// Everything token selection keeps per thread. It comes into being empty on the thread's
// first call and is released when the thread ends; every buffer keeps its storage between
// calls, so after the first few steps a thread selects tokens without allocating.
struct SamplingWorkspace {
    ElementBuffers<uint16_t> fp16;
    ElementBuffers<float> fp32;
    ThreadGenerator top_k_generator;
    ThreadGenerator weighted_generator;
    // The shorter top-p road: the ids above its threshold, and their packed sort keys with
    // a spare array for the sort.
    std::vector<uint32_t> above_ids;
    std::vector<uint64_t> packed;
    std::vector<uint64_t> spare;
    // The ids of a small allowed set given by its bits alone (allowed_view.h).
    std::vector<int32_t> allowed_ids;
    // How many top-p calls of this thread tried the shorter road, and how many of them it
    // left to the exact path. Nothing in token selection reads them; kovran-bench reports
    // the share.
    uint64_t nucleus_tried = 0;
    uint64_t nucleus_gave_way = 0;

    template <typename T>
    ElementBuffers<T>& buffers() {
        if constexpr (std::is_same_v<T, uint16_t>) {
            return fp16;
        } else {
            return fp32;
        }
    }
};

// The calling thread's workspace.
SamplingWorkspace& thread_workspace();

// Draws from `engine`, one output per draw. An instance with a seed of its own serves both
// sources of a selection from its one generator this way; the engine must outlive the
// selection and be used by one thread at a time.
DrawSource engine_draws(std::mt19937& engine);

// The calling thread's two generators, each seeded from the random device on its first
// draw in the thread and never reseeded.
DrawSources thread_draws();

// One 32-bit value from the random device `device`, or from the clock when the device
// cannot be opened or read. Never throws.
uint32_t random_seed(const char* device) noexcept;

// c = float(u) x 2^-32, in [0, 1]; every u from 2^32 - 128 gives exactly 1.
float draw_fraction(uint32_t u);

// The walk of one draw: x = total x c, less each weight in list order; the first entry
// that brings x to 0 or below, or the last entry when none does. n >= 1.
size_t draw_position(const SamplingCandidate* list, size_t n, float total, uint32_t u);

// Sets every weight to expf((logit - M) / temperature), M the largest logit met walking
// in list order from the first, and returns their sum in list order. The list is not empty.
float weigh_candidates(std::vector<SamplingCandidate>& list, float temperature);

// Whether min_p leaves anything out: only a value in (0, 1) does.
inline bool min_p_active(float min_p) { return min_p > 0.0f && min_p < 1.0f; }

// After the weighing, leaves out every entry whose weight is below min_p x the largest
// weight (the largest met walking in list order from the first), keeping the order of the
// rest, and returns the sum of the kept weights in list order. The largest weight is
// always kept. With min_p inactive the list is untouched and `total` comes back.
float min_p_cut(std::vector<SamplingCandidate>& list, float min_p, float total);

// The id of the largest logit, walking in list order: only a strictly greater logit
// replaces, so ties go to the earlier entry. 0 for an empty list. With a mask, as
// allowed_token gives it for that position.
int32_t largest_logit(const std::vector<SamplingCandidate>& list, const AllowedView& allowed = AllowedView{});

// The id at `position` of a non-empty list gathered under `allowed`, or an allowed stand-in
// where that entry is disallowed. A disallowed entry weighs 0, or NaN when every logit of
// the list weighs NaN, so the walk ends on one only by starting at or below 0 (position 0)
// or by running off the end (the last position); the largest-logit choice only when nothing
// beats the first entry. The stand-in is then what a walk over the allowed entries alone
// would give: the first allowed entry for position 0, the last one for any other, and the
// lowest allowed id when the list holds none (every allowed logit was NaN or minus
// infinity, or stood outside the first k while a NaN held the front).
int32_t allowed_token(const std::vector<SamplingCandidate>& list, size_t position, const AllowedView& allowed);

}  // namespace kovran
