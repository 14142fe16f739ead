/*
 * Portable kernels that handle one value at a time, plus the choice of the kernel set in use. The
 * scans return the first index above a threshold, and the gathering and collecting entry points
 * pass the scan for their element type to the shared templates of gather.h. The group steps raise
 * a running maximum and report which lane raised it. All are reached through a table of function
 * pointers, which active_kernels() returns when no vector set is listed.
 */
#include <cmath>

#include "common/sampling/arch.h"
#include "common/sampling/fp16.h"
#include "common/sampling/gather.h"
#include "common/sampling/kernels.h"

namespace kovran {
namespace {

size_t find_above_f32_scalar(const float* row, size_t begin, size_t end, float threshold) {
    for (size_t i = begin; i < end; ++i) {
        // False for a NaN value or a NaN threshold, so neither ever yields a hit; an empty range
        // falls through to `end`.
        if (row[i] > threshold) return i;
    }
    return end;
}

size_t find_above_f16_scalar(const uint16_t* row, size_t begin, size_t end, float threshold) {
    for (size_t i = begin; i < end; ++i) {
        if (fp16_to_fp32(row[i]) > threshold) return i;
    }
    return end;
}

// The largest of four values, or NaN when any of them is NaN.
float max4(const float* v) {
    float m = v[0];
    // Starts at 0, not 1, so that a NaN in v[0] is caught too.
    for (int k = 0; k < 4; ++k) {
        if (std::isnan(v[k])) return v[k];
        if (v[k] > m) m = v[k];
    }
    return m;
}

// Ties go to the lowest index. Callers pass a g taken from v that has already compared greater
// than *best, so it is not NaN and a match exists.
int lowest_equal(const float* v, int count, float g) {
    for (int k = 0; k < count; ++k) {
        if (v[k] == g) return k;
    }
    return -1;
}

int beat_group_f32_scalar(const float* group, float* best) {
    const float g = max4(group);
    // Written as a negation so that a NaN maximum is rejected along with ties and smaller values,
    // leaving *best untouched.
    if (!(g > *best)) return -1;
    *best = g;
    return lowest_equal(group, 4, g);
}

int beat_group_f16_scalar(const uint16_t* group, float* best) {
    float v[8];
    for (int k = 0; k < 8; ++k) v[k] = fp16_to_fp32(group[k]);
    return beat_widened_half_group(v, best);
}

void gather_top_f32_scalar(const float* row, size_t n, size_t k, SamplingCandidate* heap) {
    gather_top(row, n, k, heap, find_above_f32_scalar);
}

void gather_top_f16_scalar(const uint16_t* row, size_t n, size_t k, SamplingCandidate* heap) {
    gather_top(row, n, k, heap, find_above_f16_scalar);
}

void gather_top_penalized_f32_scalar(const float* row, size_t n, size_t k, const Penalties& penalties,
                                     SamplingCandidate* heap) {
    gather_top_penalized(row, n, k, penalties, heap, find_above_f32_scalar);
}

void gather_top_penalized_f16_scalar(const uint16_t* row, size_t n, size_t k, const Penalties& penalties,
                                     SamplingCandidate* heap) {
    gather_top_penalized(row, n, k, penalties, heap, find_above_f16_scalar);
}

void gather_top_masked_f32_scalar(const float* row, size_t n, size_t k, const Penalties& penalties,
                                  const AllowedView& allowed, SamplingCandidate* heap) {
    gather_top_masked(row, n, k, penalties, allowed, heap, find_above_f32_scalar);
}

void gather_top_masked_f16_scalar(const uint16_t* row, size_t n, size_t k, const Penalties& penalties,
                                  const AllowedView& allowed, SamplingCandidate* heap) {
    gather_top_masked(row, n, k, penalties, allowed, heap, find_above_f16_scalar);
}

size_t collect_above_f32_scalar(const float* row, size_t n, float threshold, uint32_t* ids, size_t limit) {
    return collect_above(row, n, threshold, ids, limit, find_above_f32_scalar);
}

size_t collect_above_f16_scalar(const uint16_t* row, size_t n, float threshold, uint32_t* ids, size_t limit) {
    return collect_above(row, n, threshold, ids, limit, find_above_f16_scalar);
}

const SamplingKernels kScalar = {
    "scalar",
    find_above_f32_scalar,
    find_above_f16_scalar,
    beat_group_f32_scalar,
    beat_group_f16_scalar,
    gather_top_f32_scalar,
    gather_top_f16_scalar,
    gather_top_penalized_f32_scalar,
    gather_top_penalized_f16_scalar,
    gather_top_masked_f32_scalar,
    gather_top_masked_f16_scalar,
    collect_above_f32_scalar,
    collect_above_f16_scalar,
};

}  // namespace

int beat_widened_half_group(const float* values, float* best) {
    const float m1 = max4(values);
    const float m2 = max4(values + 4);
    // A NaN m1 loses to m2, so a NaN among the first four hides only those four.
    const float g = m1 > m2 ? m1 : m2;
    // A NaN among the last four makes g NaN, because m1 > NaN is false, and so rejects all eight
    // values even if m1 beats *best.
    if (!(g > *best)) return -1;
    *best = g;
    return lowest_equal(values, 8, g);
}

const SamplingKernels& scalar_kernels() { return kScalar; }

#if !KOVRAN_HAVE_VECTOR_KERNELS
KernelSetList vector_kernel_sets() { return KernelSetList{{}, 0}; }
#endif

const SamplingKernels& active_kernels() {
    // Chosen once, on the first call; later calls reuse the pointer.
    static const SamplingKernels* const chosen = [] {
        const KernelSetList list = vector_kernel_sets();
        // The last set listed wins, so lists must run from least to most preferred: with SSE2 and
        // then AVX2, count is 2 and sets[1] is taken.
        return list.count > 0 ? list.sets[list.count - 1] : &kScalar;
    }();
    return *chosen;
}

}  // namespace kovran
