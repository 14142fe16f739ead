// The bounded gathering loop of modes 1 and 2, shared by every kernel set. Each set
// instantiates it with its own scan inlined, so that restarting the scan after each heap
// replacement costs no call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/sampling/candidate.h"
#include "common/sampling/fp16.h"
#include "common/sampling/heap.h"

namespace kovran {
namespace gather_detail {

constexpr auto kByLogit = &SamplingCandidate::logit;
// Every weight is 0 while candidates are gathered, so only id and logit move (see heap.h).
constexpr size_t kIdAndLogit = 8;
static_assert(offsetof(SamplingCandidate, id) == 0 && offsetof(SamplingCandidate, logit) == 4 &&
                  offsetof(SamplingCandidate, weight) == kIdAndLogit,
              "id and logit lead the entry");

inline void place(SamplingCandidate* slot, size_t id, float logit) {
    const SamplingCandidate c{static_cast<int32_t>(id), logit, 0.0f};
    std::memcpy(slot, &c, kIdAndLogit);
}

}  // namespace gather_detail

// Gathers the k highest logits of row[0, n) into heap[0, k) as a min-heap on logit, with
// the earlier token kept on equal logits; 1 <= k <= n. `heap` holds k entries whose
// weights are 0. scan(row, begin, end, threshold) is the set's find_above.
template <typename T, typename Scan>
inline void gather_top(const T* row, size_t n, size_t k, SamplingCandidate* heap, Scan scan) {
    using namespace gather_detail;
    if (k == 0) return;
    size_t i = 0;
    for (; i < k; ++i) {
        place(&heap[i], i, logit_value(row[i]));
        heap_push<kByLogit, kIdAndLogit>(heap, i + 1);
    }
    // With the heap full only a logit above the front gets in, and the front never falls,
    // so whole blocks at or below it are passed over without touching the heap.
    while (i < n) {
        i = scan(row, i, n, heap[0].logit);
        if (i >= n) break;
        // Pop, overwrite the vacated last slot, push: the arrangement the draw later walks.
        heap_pop<kByLogit, kIdAndLogit>(heap, k);
        place(&heap[k - 1], i, logit_value(row[i]));
        heap_push<kByLogit, kIdAndLogit>(heap, k);
        ++i;
    }
}

}  // namespace kovran
