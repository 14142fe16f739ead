// The exact path of every sampling mode but 0: candidate gathering into the thread's list,
// temperature weighing, the nucleus cut and the random draw.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/sampling/candidate.h"
#include "common/sampling/draw.h"
#include "common/sampling/kernels.h"
#include "common/sampling/penalty.h"
#include "common/sampling/settings.h"

namespace kovran {

// How many candidates a call keeps: K for the top-p and top-k modes, the whole row for
// other modes.
size_t candidate_limit(int32_t sampling_mode, int32_t top_k, int32_t vocab_size);

// Whether the mode keeps only the K highest logits (top-p and top-k) rather than every token.
bool keeps_top(int32_t sampling_mode);

// Empties `list` and gathers the candidates of row[0, vocab_size) of T into it: for the
// top-p and top-k modes the K highest logits as a min-heap on logit (earlier tokens win
// ties), for other modes every token in id order. The logits of `penalties`, the step's
// penalties_for(settings, vocab_size), are taken as their penalized values. vocab_size >= 1.
// Throws std::bad_alloc when the list cannot grow.
// With `allowed` active, every id it leaves out is taken as minus infinity as well.
template <typename T>
void gather_candidates(const SamplingKernels& kernels, const T* row, int32_t vocab_size,
                       const SamplingSettings& settings, const Penalties& penalties,
                       std::vector<SamplingCandidate>& list, const AllowedView& allowed = AllowedView{});

// Orders the first w entries by descending weight as a partial sort over all n entries
// does, with the heap steps of heap.h. 1 <= w <= n.
void partial_sort_by_weight(SamplingCandidate* list, size_t w, size_t n);

// Cuts the weighted list to the smallest heaviest prefix whose weights reach
// top_p x total, widening the sorted window from kNucleusWindow by doubling as needed.
// Returns the kept weights' sum, accumulated in sorted order.
float nucleus_cut(std::vector<SamplingCandidate>& list, float top_p, float total);

// Top-k: the largest logit at temperature <= 0, else a weighted draw over the list after
// the min_p cut. The token passes through allowed_token.
int32_t draw_top_k(std::vector<SamplingCandidate>& list, float temperature, float min_p, DrawSource draws,
                   const AllowedView& allowed = AllowedView{});

// The top-p path's draw over weights already set, with their total; the token passes
// through allowed_token.
int32_t draw_weighted(const std::vector<SamplingCandidate>& list, float total, DrawSource draws,
                      const AllowedView& allowed = AllowedView{});

// The token for every sampling mode but 0 from row[0, vocab_size) of T, vocab_size >= 1,
// by the exact path, with `list` as the candidate list and `penalties` those of the step
// (penalties_for(settings, vocab_size)), and `allowed` its view of the mask
// (allowed_for(settings, vocab_size)), active only with count > 0. Throws std::bad_alloc
// when the list cannot grow, before any value is drawn.
template <typename T>
int32_t select_stochastic(const SamplingKernels& kernels, DrawSources draws, const T* row, int32_t vocab_size,
                          const SamplingSettings& settings, const Penalties& penalties,
                          std::vector<SamplingCandidate>& list, const AllowedView& allowed = AllowedView{});

}  // namespace kovran
