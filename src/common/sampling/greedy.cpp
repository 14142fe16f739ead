#include "common/sampling/greedy.h"

#include <cmath>

#include "common/sampling/fp16.h"

namespace kovran {

// Groups are visited only where a value beats the best so far: a group without such a
// value cannot have a group value above the best, so skipping it changes nothing.
template <typename T>
int32_t select_greedy(const SamplingKernels& kernels, const T* row, size_t n) {
    constexpr size_t group_size = kGroupSize<T>;
    const size_t whole = n - n % group_size;
    float best = -INFINITY;
    size_t best_index = 0;
    size_t pos = 0;
    while (pos < whole) {
        const size_t hit = find_above(kernels, row, pos, whole, best);
        if (hit >= whole) break;
        const size_t group = hit - hit % group_size;
        const int lane = beat_group(kernels, row + group, &best);
        if (lane >= 0) best_index = group + static_cast<size_t>(lane);
        pos = group + group_size;
    }
    for (size_t i = whole; i < n; ++i) {
        const float v = logit_value(row[i]);
        if (v > best) {
            best = v;
            best_index = i;
        }
    }
    return static_cast<int32_t>(best_index);
}

template int32_t select_greedy(const SamplingKernels&, const float*, size_t);
template int32_t select_greedy(const SamplingKernels&, const uint16_t*, size_t);

}  // namespace kovran
