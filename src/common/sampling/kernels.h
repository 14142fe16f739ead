// The inner loops of token selection, once as a plain scalar reference and once per
// vector instruction set. Every set gives exactly the reference's answers; the tests run
// each set the CPU supports against the reference on the same rows.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/sampling/allowed_view.h"
#include "common/sampling/candidate.h"
#include "common/sampling/penalty.h"

namespace kovran {

struct SamplingKernels {
    const char* name;
    // The first index in [begin, end) whose value is greater than `threshold`, or `end`.
    // The comparison is ordered: a NaN value is never greater, and nothing is greater than
    // a NaN threshold. Half-precision values compare after fp16_to_fp32.
    size_t (*find_above_f32)(const float* row, size_t begin, size_t end, float threshold);
    size_t (*find_above_f16)(const uint16_t* row, size_t begin, size_t end, float threshold);
    // One group step of greedy selection over 4 singles or 8 halves. When the group's value
    // is greater than *best, stores that value in *best and returns the lowest position in
    // the group holding it; otherwise returns -1 and leaves *best alone.
    int (*beat_group_f32)(const float* group, float* best);
    int (*beat_group_f16)(const uint16_t* group, float* best);
    // The k highest logits of row[0, n) as a min-heap in heap[0, k) (see gather.h), with
    // this set's scan inlined; 1 <= k <= n, weights of the k entries 0.
    void (*gather_top_f32)(const float* row, size_t n, size_t k, SamplingCandidate* heap);
    void (*gather_top_f16)(const uint16_t* row, size_t n, size_t k, SamplingCandidate* heap);
    // The same on the row with the logits of `penalties` taken at their penalized values,
    // as gather_top leaves them on a patched copy (penalties active).
    void (*gather_top_penalized_f32)(const float* row, size_t n, size_t k, const Penalties& penalties,
                                     SamplingCandidate* heap);
    void (*gather_top_penalized_f16)(const uint16_t* row, size_t n, size_t k, const Penalties& penalties,
                                     SamplingCandidate* heap);
    // The same on the row with the penalties applied (active or not) and every id `allowed`
    // (active) leaves out at minus infinity, as gather_top leaves them on that patched copy.
    void (*gather_top_masked_f32)(const float* row, size_t n, size_t k, const Penalties& penalties,
                                  const AllowedView& allowed, SamplingCandidate* heap);
    void (*gather_top_masked_f16)(const uint16_t* row, size_t n, size_t k, const Penalties& penalties,
                                  const AllowedView& allowed, SamplingCandidate* heap);
    // The ids of every value in row[0, n) greater than `threshold` (compared as find_above
    // does), ascending, into ids[0, count); returns count. Past `limit` values it stops and
    // returns limit + 1, ids then unspecified. `ids` has room for limit + kCollectSlack.
    size_t (*collect_above_f32)(const float* row, size_t n, float threshold, uint32_t* ids, size_t limit);
    size_t (*collect_above_f16)(const uint16_t* row, size_t n, float threshold, uint32_t* ids, size_t limit);
};

// Vector sets store whole vectors of ids and may write this far past the last one.
constexpr size_t kCollectSlack = 8;

// The portable reference, which defines every result.
const SamplingKernels& scalar_kernels();

// The vector sets this build carries that the running CPU can execute, slowest first.
// Empty on architectures without vector kernels.
struct KernelSetList {
    const SamplingKernels* sets[4];
    size_t count;
};
KernelSetList vector_kernel_sets();

// The fastest set for this CPU, chosen once per process.
const SamplingKernels& active_kernels();

// The members of a set by element type, so that code written once over T (float or
// uint16_t) picks the right one by overload.
inline size_t find_above(const SamplingKernels& k, const float* row, size_t begin, size_t end, float threshold) {
    return k.find_above_f32(row, begin, end, threshold);
}
inline size_t find_above(const SamplingKernels& k, const uint16_t* row, size_t begin, size_t end, float threshold) {
    return k.find_above_f16(row, begin, end, threshold);
}
inline int beat_group(const SamplingKernels& k, const float* group, float* best) {
    return k.beat_group_f32(group, best);
}
inline int beat_group(const SamplingKernels& k, const uint16_t* group, float* best) {
    return k.beat_group_f16(group, best);
}
inline void gather_top(const SamplingKernels& k, const float* row, size_t n, size_t top, SamplingCandidate* heap) {
    k.gather_top_f32(row, n, top, heap);
}
inline void gather_top(const SamplingKernels& k, const uint16_t* row, size_t n, size_t top, SamplingCandidate* heap) {
    k.gather_top_f16(row, n, top, heap);
}
inline void gather_top(const SamplingKernels& k, const float* row, size_t n, size_t top, const Penalties& penalties,
                       SamplingCandidate* heap) {
    k.gather_top_penalized_f32(row, n, top, penalties, heap);
}
inline void gather_top(const SamplingKernels& k, const uint16_t* row, size_t n, size_t top,
                       const Penalties& penalties, SamplingCandidate* heap) {
    k.gather_top_penalized_f16(row, n, top, penalties, heap);
}
inline void gather_top(const SamplingKernels& k, const float* row, size_t n, size_t top, const Penalties& penalties,
                       const AllowedView& allowed, SamplingCandidate* heap) {
    k.gather_top_masked_f32(row, n, top, penalties, allowed, heap);
}
inline void gather_top(const SamplingKernels& k, const uint16_t* row, size_t n, size_t top,
                       const Penalties& penalties, const AllowedView& allowed, SamplingCandidate* heap) {
    k.gather_top_masked_f16(row, n, top, penalties, allowed, heap);
}
inline size_t collect_above(const SamplingKernels& k, const float* row, size_t n, float threshold, uint32_t* ids,
                            size_t limit) {
    return k.collect_above_f32(row, n, threshold, ids, limit);
}
inline size_t collect_above(const SamplingKernels& k, const uint16_t* row, size_t n, float threshold, uint32_t* ids,
                            size_t limit) {
    return k.collect_above_f16(row, n, threshold, ids, limit);
}

// The group step of beat_group_f16 over eight halves already widened to single precision,
// which may then hold values no half can (a penalized logit). Scalar; it is also the inner
// step of the scalar set's beat_group_f16.
int beat_widened_half_group(const float* values, float* best);

// Values per greedy group: one vector register of singles or of halves.
template <typename T>
constexpr size_t kGroupSize = sizeof(T) == 2 ? 8 : 4;

}  // namespace kovran
