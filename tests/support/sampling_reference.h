// Whole selections written plainly, token by token and group by group, for the tests and
// the fuzz targets to hold the library's faster paths against. Not part of the library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/sampling/candidate.h"
#include "common/sampling/draw.h"
#include "common/sampling/settings.h"

namespace kovran {

// The greedy token of row[0, vocab_size) of T (float or uint16_t), every group stepped by
// the scalar kernel set in turn. vocab_size <= 0 gives 0.
template <typename T>
int32_t select_greedy_reference(const T* row, int32_t vocab_size);

// The same for a row of T given by its single-precision values (a patched copy), in groups
// of 4 for singles and of 8 with the half-precision group rule for halves.
template <typename T>
int32_t select_greedy_reference(const std::vector<float>& values);

// The candidate list of the exact path, gathered token by token with the heap steps moving
// whole entries. vocab_size >= 1.
template <typename T>
void gather_candidates_reference(const T* row, int32_t vocab_size, const SamplingSettings& settings,
                                 std::vector<SamplingCandidate>& list);

// The row's values in single precision with the repeat penalty of `settings` written into
// the copy, and every id its mask leaves out at minus infinity: what a penalized or masked
// selection must behave as if it read.
template <typename T>
std::vector<float> patched_copy(const T* row, size_t n, const SamplingSettings& settings);

// A draw source that always yields `u` and counts the values taken, so that a faster path
// can be held to the same number of generator outputs as the definition.
struct CountingDraws {
    uint32_t u = 0;
    int calls = 0;
    static uint32_t next(void* state) {
        auto* self = static_cast<CountingDraws*>(state);
        ++self->calls;
        return self->u;
    }
    DrawSource source() { return DrawSource{next, this}; }
    DrawSources both() { return DrawSources{source(), source()}; }
};

// The token of any mode as the plain definition gives it, on a patched copy of the row:
// greedy group by group, or the exact path step by step (token-by-token gathering, the
// weighing, the min_p cut written out here, the nucleus cut and the walk), drawing from
// `draws` as choose_token does. Under a mask, a disallowed choice of the copy gives way to
// the allowed stand-in of allowed_view.h, written out here again.
template <typename T>
int32_t choose_token_reference(const T* row, int32_t vocab_size, const SamplingSettings& settings, DrawSources draws);

}  // namespace kovran
