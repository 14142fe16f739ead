/*
 * Turns a logits row into a token in stages that share one candidate list: gather, weigh, cut,
 * choose. Penalties and the mask enter the logits while gathering, so the weights already reflect
 * them. Each cut shortens the list in place and returns a new total, which the next stage must use
 * in place of the old one. Top-k branches off right after gathering, with its own random source
 * and no top_p cut. At temperature 0 or below the largest logit is taken and no random value is
 * drawn.
 */
#include "common/sampling/stochastic.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "common/sampling/fp16.h"
#include "common/sampling/gather.h"
#include "common/sampling/heap.h"
#include "common/sampling/penalty.h"
#include "kovran.h"

namespace kovran {
namespace {

constexpr auto kByWeight = &SamplingCandidate::weight;
constexpr size_t kWhole = sizeof(SamplingCandidate);

// Top-p keeps this many candidates unless top_k asks for 16 or more.
constexpr int32_t kTopPCandidates = 256;
constexpr int32_t kTopPMinTopK = 16;

// Appends the whole row with weights still 0; the caller has reserved n entries, so no append
// reallocates.
template <typename T>
void gather_all(const T* row, size_t n, std::vector<SamplingCandidate>& list) {
    for (size_t i = 0; i < n; ++i) list.push_back(SamplingCandidate{static_cast<int32_t>(i), logit_value(row[i]), 0.0f});
}

}  // namespace

bool keeps_top(int32_t sampling_mode) {
    return sampling_mode == VYR_LLM_SAMPLING_TOP_P || sampling_mode == VYR_LLM_SAMPLING_TOP_K;
}

size_t candidate_limit(int32_t sampling_mode, int32_t top_k, int32_t vocab_size) {
    if (vocab_size <= 0) return 0;
    if (!keeps_top(sampling_mode)) return static_cast<size_t>(vocab_size);
    // In top-p mode a top_k of 15 gives 256 and one of 16 gives 16; in top-k mode 0 or a negative
    // value gives 1. The row size then caps the result.
    const int32_t cap =
        (sampling_mode == VYR_LLM_SAMPLING_TOP_P && top_k < kTopPMinTopK) ? kTopPCandidates : std::max(top_k, 1);
    return static_cast<size_t>(std::min(cap, vocab_size));
}

template <typename T>
void gather_candidates(const SamplingKernels& kernels, const T* row, int32_t vocab_size,
                       const SamplingSettings& settings, const Penalties& penalties,
                       std::vector<SamplingCandidate>& list, const AllowedView& allowed) {
    list.clear();
    const size_t n = static_cast<size_t>(std::max(vocab_size, 0));
    const size_t k = candidate_limit(settings.sampling_mode, settings.top_k, vocab_size);
    // The storage is claimed here, before any random value is drawn, so a caller that catches
    // std::bad_alloc can still fall back to another choice.
    list.reserve(k);
    if (!keeps_top(settings.sampling_mode)) {
        gather_all(row, n, list);
        // Every token in id order: the list position of a token is its id.
        for (size_t j = 0; j < penalties.count; ++j) {
            // In bounds because penalties_for keeps only ids from 0 up to n.
            SamplingCandidate& c = list[static_cast<size_t>(penalties.ids[j])];
            c.logit = penalties.apply(c.logit);
        }
        // These modes keep every token anyway; the disallowed ones simply weigh nothing.
        if (allowed.active()) {
            for (SamplingCandidate& c : list) {
                if (!allowed.allows(static_cast<size_t>(c.id))) c.logit = -INFINITY;
            }
        }
        return;
    }
    list.resize(k);  // within the reserved storage; entries start as {0, 0, 0}
    // Tested before the penalties because this overload takes both; the two below serve an
    // unmasked row.
    if (allowed.active()) {
        gather_top(kernels, row, n, k, penalties, allowed, list.data());
        return;
    }
    if (!penalties.active()) {
        gather_top(kernels, row, n, k, list.data());
        return;
    }
    gather_top(kernels, row, n, k, penalties, list.data());
}

void partial_sort_by_weight(SamplingCandidate* list, size_t w, size_t n) {
    // The root is the lightest entry of the window. A later entry gets in only by being strictly
    // heavier, so one of equal weight stays out. Popping then moves the lightest to the back each
    // time, which leaves the window in descending order.
    heap_make<kByWeight, kWhole>(list, w);
    for (size_t i = w; i < n; ++i) {
        if (list[i].weight > list[0].weight) {
            std::swap(list[i], list[0]);
            heap_sift_down<kByWeight, kWhole>(list, 0, w);
        }
    }
    for (size_t m = w; m >= 2; --m) heap_pop<kByWeight, kWhole>(list, m);
}

float nucleus_cut(std::vector<SamplingCandidate>& list, float top_p, float total) {
    const size_t n = list.size();
    if (n == 0) return total;
    // With weights 0.5, 0.3, 0.2, a total of 1 and top_p 0.7, the sum passes 0.7 at the second
    // entry: two are kept and 0.8 is returned.
    const float threshold = top_p * total;
    size_t w = std::min(n, kNucleusWindow);
    size_t kept = n;
    float sum = 0.0f;
    for (;;) {
        partial_sort_by_weight(list.data(), w, n);
        // Starts over for each window, since the wider one is sorted afresh over all n entries.
        sum = 0.0f;
        size_t count = 0;
        while (count < w) {
            sum += list[count].weight;
            ++count;
            if (sum >= threshold) break;
        }
        if (sum >= threshold) {
            kept = count;
            break;
        }
        // Rounding can leave even the full sum short of the threshold; everything is kept then,
        // and the loop ends.
        if (w == n) {
            kept = n;
            break;
        }
        w = std::min(n, 2 * w);
    }
    list.erase(list.begin() + static_cast<std::ptrdiff_t>(kept), list.end());
    return sum;
}

int32_t draw_top_k(std::vector<SamplingCandidate>& list, float temperature, float min_p, DrawSource draws,
                   const AllowedView& allowed) {
    if (list.empty()) return 0;
    // Decided before weighing, so the list is still whole and the random source is not advanced.
    if (temperature <= 0.0f) return largest_logit(list, allowed);
    const float total = min_p_cut(list, min_p, weigh_candidates(list, temperature));
    // With no positive weight to draw by, the first entry is proposed without using a random
    // value.
    if (total <= 0.0f) return allowed_token(list, 0, allowed);
    return allowed_token(list, draw_position(list.data(), list.size(), total, draws.next(draws.state)), allowed);
}

// Unlike draw_top_k, neither weighs nor cuts: `total` must be the sum for the list as it now
// stands.
int32_t draw_weighted(const std::vector<SamplingCandidate>& list, float total, DrawSource draws,
                      const AllowedView& allowed) {
    if (list.empty()) return 0;
    if (total <= 0.0f) return allowed_token(list, 0, allowed);
    return allowed_token(list, draw_position(list.data(), list.size(), total, draws.next(draws.state)), allowed);
}

template <typename T>
int32_t select_stochastic(const SamplingKernels& kernels, DrawSources draws, const T* row, int32_t vocab_size,
                          const SamplingSettings& settings, const Penalties& penalties,
                          std::vector<SamplingCandidate>& list, const AllowedView& allowed) {
    gather_candidates(kernels, row, vocab_size, settings, penalties, list, allowed);
    const float temperature = settings.temperature;
    if (settings.sampling_mode == VYR_LLM_SAMPLING_TOP_K) {
        return draw_top_k(list, temperature, settings.min_p, draws.top_k, allowed);
    }

    // A NaN temperature is not above 0 either, and weighs with 1 as well.
    const float t = temperature > 0.0f ? temperature : 1.0f;
    float total = weigh_candidates(list, t);
    // At temperature <= 0 the token is the largest logit, whatever min_p would leave out;
    // skipping the cut there also keeps the order in which equal largest weights sort.
    if (!(temperature <= 0.0f)) total = min_p_cut(list, settings.min_p, total);
    const float top_p = settings.top_p;
    // A top_p of 0 or less, of 1 or more, or NaN skips the cut and leaves the list and total
    // alone.
    if (top_p > 0.0f && top_p < 1.0f && total > 0.0f) total = nucleus_cut(list, top_p, total);
    // The list may already have been shortened and reordered by the nucleus cut, which runs at
    // these temperatures too, on weights taken at 1.
    if (temperature <= 0.0f) return largest_logit(list, allowed);
    return draw_weighted(list, total, draws.weighted, allowed);
}

// The template bodies live in this source file, so each row type used elsewhere needs its
// instantiation here: float for fp32, uint16_t for fp16.
template void gather_candidates(const SamplingKernels&, const float*, int32_t, const SamplingSettings&,
                                const Penalties&, std::vector<SamplingCandidate>&, const AllowedView&);
template void gather_candidates(const SamplingKernels&, const uint16_t*, int32_t, const SamplingSettings&,
                                const Penalties&, std::vector<SamplingCandidate>&, const AllowedView&);
template int32_t select_stochastic(const SamplingKernels&, DrawSources, const float*, int32_t,
                                   const SamplingSettings&, const Penalties&, std::vector<SamplingCandidate>&,
                                   const AllowedView&);
template int32_t select_stochastic(const SamplingKernels&, DrawSources, const uint16_t*, int32_t,
                                   const SamplingSettings&, const Penalties&, std::vector<SamplingCandidate>&,
                                   const AllowedView&);

}  // namespace kovran
