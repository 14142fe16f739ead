#include "common/sampling/greedy.h"

#include <cmath>
#include <cstddef>

#include "common/sampling/fp16.h"

namespace kovran {
namespace {

float value_at(const void* row, int32_t data_type, size_t i) {
    return data_type == kDataTypeFp16 ? logit_value(static_cast<const uint16_t*>(row)[i])
                                      : logit_value(static_cast<const float*>(row)[i]);
}

// The group value: the largest of four, or NaN when any of them is NaN.
float max4(const float* v) {
    float m = v[0];
    for (int k = 0; k < 4; ++k) {
        if (std::isnan(v[k])) return v[k];
        if (v[k] > m) m = v[k];
    }
    return m;
}

// Groups are visited only where a value beats the best so far: a group without such a
// value cannot have a group value above the best, so skipping it changes nothing.
template <typename T, size_t Group, typename Find, typename Beat>
int32_t greedy_scan(const T* row, size_t n, Find find_above, Beat beat_group) {
    const size_t whole = n - n % Group;
    float best = -INFINITY;
    size_t best_index = 0;
    size_t pos = 0;
    while (pos < whole) {
        const size_t hit = find_above(row, pos, whole, best);
        if (hit >= whole) break;
        const size_t group = hit - hit % Group;
        const int lane = beat_group(row + group, &best);
        if (lane >= 0) best_index = group + static_cast<size_t>(lane);
        pos = group + Group;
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

}  // namespace

int32_t select_greedy_with(const SamplingKernels& kernels, const void* row, int32_t data_type, int32_t vocab_size) {
    if (vocab_size <= 0) return 0;
    const size_t n = static_cast<size_t>(vocab_size);
    if (data_type == kDataTypeFp16) {
        return greedy_scan<uint16_t, 8>(static_cast<const uint16_t*>(row), n, kernels.find_above_f16,
                                        kernels.beat_group_f16);
    }
    return greedy_scan<float, 4>(static_cast<const float*>(row), n, kernels.find_above_f32, kernels.beat_group_f32);
}

int32_t select_greedy(const void* row, int32_t data_type, int32_t vocab_size) {
    return select_greedy_with(active_kernels(), row, data_type, vocab_size);
}

int32_t select_greedy_reference(const void* row, int32_t data_type, int32_t vocab_size) {
    if (vocab_size <= 0) return 0;
    const size_t n = static_cast<size_t>(vocab_size);
    const size_t group = data_type == kDataTypeFp16 ? 8 : 4;
    float best = -INFINITY;
    size_t best_index = 0;
    size_t i = 0;
    for (; i + group <= n; i += group) {
        float v[8];
        for (size_t k = 0; k < group; ++k) v[k] = value_at(row, data_type, i + k);
        float g = max4(v);
        if (group == 8) {
            const float m1 = g;
            const float m2 = max4(v + 4);
            g = m1 > m2 ? m1 : m2;
        }
        if (g > best) {
            best = g;
            for (size_t k = 0; k < group; ++k) {
                if (v[k] == g) {
                    best_index = i + k;
                    break;
                }
            }
        }
    }
    for (; i < n; ++i) {
        const float v = value_at(row, data_type, i);
        if (v > best) {
            best = v;
            best_index = i;
        }
    }
    return static_cast<int32_t>(best_index);
}

}  // namespace kovran
