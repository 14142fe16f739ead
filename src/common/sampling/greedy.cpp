#include "common/sampling/greedy.h"

#include <cmath>
#include <type_traits>

#include "common/sampling/fp16.h"
#include "common/sampling/ordered_bits.h"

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

// With a mask the scan still runs on the row where the set is dense: a disallowed value
// reads as minus infinity, which never beats the best, so a group without a row value above
// the best cannot win on the patched copy either. A visited group holding a disallowed or a
// penalized id is stepped on a local copy. A sparse set visits only the groups of its ids:
// every other group is minus infinity throughout and cannot win.
template <typename T>
int32_t select_greedy(const SamplingKernels& kernels, const T* row, size_t n, const Penalties& penalties,
                      const AllowedView& allowed) {
    constexpr size_t group_size = kGroupSize<T>;
    constexpr uint32_t kWholeGroup = (1u << group_size) - 1u;
    const size_t whole = n - n % group_size;
    float best = -INFINITY;
    size_t best_index = 0;
    PenaltyCursor penalized(penalties);
    auto patched = [&](size_t i, uint32_t lanes, size_t k) {
        return ((lanes >> k) & 1u) != 0 ? penalized.value(i, logit_value(row[i])) : -INFINITY;
    };
    auto step_patched = [&](size_t group, uint32_t lanes) {
        float values[group_size];
        for (size_t k = 0; k < group_size; ++k) values[k] = patched(group + k, lanes, k);
        const int lane = beat_patched_group<T>(kernels, values, &best);
        if (lane >= 0) best_index = group + static_cast<size_t>(lane);
    };
    size_t tail = whole;
    if (allowed.sparse) {
        const int32_t* const ids = allowed.ids;
        size_t below = allowed.count;  // ids below `whole`
        while (below > 0 && static_cast<size_t>(ids[below - 1]) >= whole) --below;
        // A group can win only where one of its allowed values is above the best on the
        // row; the scan (or the plain test) passes over every other id.
        const T* values = allowed.gathered<T>();
        AboveThreshold above(best);
        size_t j = 0;
        while (j < below) {
            if (values != nullptr) {
                j = find_above(kernels, values, j, below, best);
                if (j >= below) break;
            } else if (!above(row[ids[j]])) {
                ++j;
                continue;
            }
            const auto id = static_cast<size_t>(ids[j]);
            const size_t group = id - id % group_size;
            step_patched(group, allowed.group_bits(group, group_size));
            above = AboveThreshold(best);
            while (j < below && static_cast<size_t>(ids[j]) < group + group_size) ++j;
        }
        // The single values from here up that the set allows.
        tail = below < allowed.count ? static_cast<size_t>(ids[below]) : n;
    } else {
        size_t pos = 0;
        while (pos < whole) {
            const size_t hit = find_above(kernels, row, pos, whole, best);
            if (hit >= whole) break;
            const size_t group = hit - hit % group_size;
            const uint32_t lanes = allowed.group_bits(group, group_size);
            if (lanes == kWholeGroup && !penalized.any_in(group, group + group_size)) {
                const int lane = beat_group(kernels, row + group, &best);
                if (lane >= 0) best_index = group + static_cast<size_t>(lane);
            } else {
                step_patched(group, lanes);
            }
            pos = group + group_size;
        }
    }
    for (size_t i = tail; i < n; ++i) {
        if (!allowed.allows(i)) continue;
        const float v = penalized.value(i, logit_value(row[i]));
        if (v > best) {
            best = v;
            best_index = i;
        }
    }
    // Only "nothing above minus infinity" leaves a disallowed index: any group or single
    // value that wins is above it, and a disallowed one never is.
    return static_cast<int32_t>(allowed.allows(best_index) ? best_index : allowed.lowest());
}

template int32_t select_greedy(const SamplingKernels&, const float*, size_t, const Penalties&);
template int32_t select_greedy(const SamplingKernels&, const uint16_t*, size_t, const Penalties&);
template int32_t select_greedy(const SamplingKernels&, const float*, size_t, const Penalties&, const AllowedView&);
template int32_t select_greedy(const SamplingKernels&, const uint16_t*, size_t, const Penalties&,
                               const AllowedView&);

}  // namespace kovran
