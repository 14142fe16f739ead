#include "sampling_reference.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "common/sampling/fp16.h"
#include "common/sampling/heap.h"
#include "common/sampling/kernels.h"
#include "common/sampling/stochastic.h"

namespace kovran {

template <typename T>
int32_t select_greedy_reference(const T* row, int32_t vocab_size) {
    if (vocab_size <= 0) return 0;
    const size_t n = static_cast<size_t>(vocab_size);
    constexpr size_t group = kGroupSize<T>;
    const SamplingKernels& scalar = scalar_kernels();
    float best = -INFINITY;
    size_t best_index = 0;
    size_t i = 0;
    for (; i + group <= n; i += group) {
        const int lane = beat_group(scalar, row + i, &best);
        if (lane >= 0) best_index = i + static_cast<size_t>(lane);
    }
    for (; i < n; ++i) {
        const float v = logit_value(row[i]);
        if (v > best) {
            best = v;
            best_index = i;
        }
    }
    return static_cast<int32_t>(best_index);
}

template <typename T>
void gather_candidates_reference(const T* row, int32_t vocab_size, const SamplingSettings& settings,
                       std::vector<SamplingCandidate>& list) {
    constexpr auto by_logit = &SamplingCandidate::logit;
    constexpr size_t whole = sizeof(SamplingCandidate);
    list.clear();
    const size_t n = static_cast<size_t>(std::max(vocab_size, 0));
    const size_t k = candidate_limit(settings.sampling_mode, settings.top_k, vocab_size);
    for (size_t i = 0; i < n; ++i) {
        const SamplingCandidate candidate{static_cast<int32_t>(i), logit_value(row[i]), 0.0f};
        if (!keeps_top(settings.sampling_mode)) {
            list.push_back(candidate);
        } else if (list.size() < k) {
            list.push_back(candidate);
            heap_push<by_logit, whole>(list.data(), list.size());
        } else if (candidate.logit > list[0].logit) {
            heap_pop<by_logit, whole>(list.data(), k);
            list[k - 1] = candidate;
            heap_push<by_logit, whole>(list.data(), k);
        }
    }
}

template int32_t select_greedy_reference(const float*, int32_t);
template int32_t select_greedy_reference(const uint16_t*, int32_t);
template void gather_candidates_reference(const float*, int32_t, const SamplingSettings&,
                                std::vector<SamplingCandidate>&);
template void gather_candidates_reference(const uint16_t*, int32_t, const SamplingSettings&,
                                std::vector<SamplingCandidate>&);

}  // namespace kovran
