// Stochastic sampling (every mode but 0): candidate gathering into per-thread lists,
// temperature weighing, the nucleus cut and the random draw.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/sampling/candidate.h"
#include "common/sampling/kernels.h"

namespace kovran {

// The calling thread's list for rows of `data_type`: fp16_candidates or fp32_candidates.
// It lives until the thread ends and keeps its storage between calls.
std::vector<SamplingCandidate>& candidate_list(int32_t data_type);

// How many candidates a call keeps: K for modes 1 and 2, the whole row for other modes.
size_t candidate_limit(int32_t sampling_mode, int32_t top_k, int32_t vocab_size);

// Empties `list` and gathers the row's candidates into it: for modes 1 and 2 the K highest
// logits as a min-heap on logit (earlier tokens win ties), for other modes every token in
// id order. vocab_size >= 1. Throws std::bad_alloc when the list cannot grow.
void gather_candidates(const SamplingKernels& kernels, const void* row, int32_t data_type, int32_t vocab_size,
                       int32_t sampling_mode, int32_t top_k, std::vector<SamplingCandidate>& list);

// The same result token by token, without vector kernels.
void gather_candidates_reference(const void* row, int32_t data_type, int32_t vocab_size, int32_t sampling_mode,
                                 int32_t top_k, std::vector<SamplingCandidate>& list);

// Where a draw takes its one 32-bit value from. Calls use the calling thread's generators;
// tests put a fixed value in their place.
struct DrawSource {
    uint32_t (*next)(void* state);
    void* state;
};
// The calling thread's MT19937 generators, one serving draw_top_k and one draw_weighted,
// each seeded from the random device on its first draw in the thread.
DrawSource thread_top_k_draws();
DrawSource thread_weighted_draws();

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

// Orders the first w entries by descending weight as a partial sort over all n entries
// does, with the heap steps of heap.h. 1 <= w <= n.
void partial_sort_by_weight(SamplingCandidate* list, size_t w, size_t n);

// Cuts the weighted list to the smallest heaviest prefix whose weights reach
// top_p x total, widening the sorted window from 1024 by doubling as needed.
// Returns the kept weights' sum, accumulated in sorted order.
float nucleus_cut(std::vector<SamplingCandidate>& list, float top_p, float total);

// The id of the largest logit, walking in list order: only a strictly greater logit
// replaces, so ties go to the earlier entry. 0 for an empty list.
int32_t largest_logit(const std::vector<SamplingCandidate>& list);

// Mode 2: the largest logit at temperature <= 0, else a weighted draw over the list.
int32_t draw_top_k(std::vector<SamplingCandidate>& list, float temperature, DrawSource draws);

// The top-p path's draw over weights already set, with their total.
int32_t draw_weighted(const std::vector<SamplingCandidate>& list, float total, DrawSource draws);

// The token for every sampling mode but 0 from a row of data_type 8 or 9 with
// vocab_size >= 1. Falls back to greedy selection when the list cannot grow.
int32_t select_stochastic(const void* row, int32_t data_type, int32_t vocab_size, int32_t sampling_mode,
                          int32_t top_k, float top_p, float temperature);

// The same with a chosen kernel set and draw sources.
int32_t select_stochastic_with(const SamplingKernels& kernels, DrawSource top_k_draws, DrawSource weighted_draws,
                               const void* row, int32_t data_type, int32_t vocab_size, int32_t sampling_mode,
                               int32_t top_k, float top_p, float temperature);

}  // namespace kovran
