// Whole selections written plainly, token by token and group by group, for the tests and
// the fuzz targets to hold the library's faster paths against. Not part of the library.
#pragma once

#include <cstdint>
#include <vector>

#include "common/sampling/candidate.h"
#include "common/sampling/settings.h"

namespace kovran {

// The greedy token of row[0, vocab_size) of T (float or uint16_t), every group stepped by
// the scalar kernel set in turn. vocab_size <= 0 gives 0.
template <typename T>
int32_t select_greedy_reference(const T* row, int32_t vocab_size);

// The candidate list of the exact path, gathered token by token with the heap steps moving
// whole entries. vocab_size >= 1.
template <typename T>
void gather_candidates_reference(const T* row, int32_t vocab_size, const SamplingSettings& settings,
                                 std::vector<SamplingCandidate>& list);

}  // namespace kovran
