#include "common/sampling/greedy.h"

#include <cmath>
#include <type_traits>

#include "common/sampling/fp16.h"

namespace kovran {
namespace {

// The group step of a row of T over a patched copy of one group.
template <typename T>
int beat_patched_group(const SamplingKernels& kernels, const float* values, float* best) {
    if constexpr (std::is_same_v<T, float>) {
        return beat_group(kernels, values, best);
    } else {
        return beat_widened_half_group(values, best);
    }
}

}  // namespace

// Groups are visited only where a value beats the best so far: a group without such a
// value cannot have a group value above the best, so skipping it changes nothing. A
// penalized value never beats the best where the row's own value does not, so the scan
// runs on the row, and only a visited group that holds a penalized id is stepped on a
// local copy with its penalized values.
template <typename T>
int32_t select_greedy(const SamplingKernels& kernels, const T* row, size_t n, const Penalties& penalties) {
    constexpr size_t group_size = kGroupSize<T>;
    const size_t whole = n - n % group_size;
    float best = -INFINITY;
    size_t best_index = 0;
    PenaltyCursor penalized(penalties);
    size_t pos = 0;
    while (pos < whole) {
        const size_t hit = find_above(kernels, row, pos, whole, best);
        if (hit >= whole) break;
        const size_t group = hit - hit % group_size;
        int lane;
        if (penalized.any_in(group, group + group_size)) {
            float values[group_size];
            for (size_t k = 0; k < group_size; ++k) values[k] = penalized.value(group + k, logit_value(row[group + k]));
            lane = beat_patched_group<T>(kernels, values, &best);
        } else {
            lane = beat_group(kernels, row + group, &best);
        }
        if (lane >= 0) best_index = group + static_cast<size_t>(lane);
        pos = group + group_size;
    }
    for (size_t i = whole; i < n; ++i) {
        const float v = penalized.value(i, logit_value(row[i]));
        if (v > best) {
            best = v;
            best_index = i;
        }
    }
    return static_cast<int32_t>(best_index);
}

template int32_t select_greedy(const SamplingKernels&, const float*, size_t, const Penalties&);
template int32_t select_greedy(const SamplingKernels&, const uint16_t*, size_t, const Penalties&);

}  // namespace kovran
