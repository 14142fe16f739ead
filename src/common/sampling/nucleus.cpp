#include "common/sampling/nucleus.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "common/sampling/fp16.h"
#include "common/sampling/gather.h"
#include "common/sampling/penalty.h"

namespace kovran {
namespace {

// Below this the exact heap takes few replacements and is the faster road.
constexpr size_t kMinCandidates = 64;
// The threshold is the kSampleRank-th highest of a sample of one in every
// k / kSampleStrideDivisor tokens, so that about 2k tokens lie above it.
constexpr size_t kSampleRank = 16;
constexpr size_t kSampleStrideDivisor = 8;
constexpr size_t kSampleRun = 8;
// Past this many tokens above the threshold the row is too flat for the road to pay.
constexpr size_t kMaxAboveFactor = 8;

bool is_nan(float v) { return v != v; }
bool is_nan(uint16_t h) { return (h & 0x7fffu) > 0x7c00u; }

// Ascending in the logit's order, as unsigned integers.
uint32_t ordered_bits(float logit) {
    return static_cast<uint32_t>(gather_detail::order_key(logit)) ^ 0x80000000u;
}

// The sorted entries: the complement of ordered_bits above, then the token id and a flag
// for a penalized logit, so that ascending order is descending logit, then ascending id
// among equal logits. Ids are below 2^31, so id and flag fit the low 32 bits.
uint64_t pack(float logit, size_t id, bool penalized) {
    return static_cast<uint64_t>(~ordered_bits(logit)) << 32 | static_cast<uint64_t>(id) << 1 |
           static_cast<uint64_t>(penalized);
}
uint32_t id_of(uint64_t e) { return static_cast<uint32_t>(e) >> 1; }
bool penalized_of(uint64_t e) { return (e & 1u) != 0; }
uint32_t key_of(uint64_t e) { return static_cast<uint32_t>(e >> 32); }

// Ascending order of packed entries (descending logit, then ascending id). The entries
// come in id order; a counting pass spreads them over up to kBuckets buckets of equal key
// width, which the many entries just above the threshold share out thinly, and an
// insertion pass orders each bucket, which moves little because buckets are small.
constexpr size_t kBuckets = 2048;

void sort_packed(std::vector<uint64_t>& a, std::vector<uint64_t>& spare) {
    const size_t c = a.size();
    uint32_t low = UINT32_MAX, high = 0;
    for (uint64_t e : a) {
        low = std::min(low, key_of(e));
        high = std::max(high, key_of(e));
    }
    const uint32_t range = high - low;
    const unsigned width = range == 0 ? 0u : 32u - static_cast<unsigned>(__builtin_clz(range));
    const unsigned shift = width > 11 ? width - 11 : 0u;
    const size_t used = (range >> shift) + 1;
    uint32_t count[kBuckets + 1];
    std::memset(count, 0, (used + 1) * sizeof count[0]);
    for (uint64_t e : a) ++count[((key_of(e) - low) >> shift) + 1];
    uint32_t start = 0;
    for (size_t b = 1; b <= used; ++b) {
        start += count[b];
        count[b] = start;
    }
    spare.resize(c);
    for (uint64_t e : a) spare[count[(key_of(e) - low) >> shift]++] = e;
    for (size_t i = 1; i < c; ++i) {
        const uint64_t e = spare[i];
        size_t j = i;
        for (; j > 0 && spare[j - 1] > e; --j) spare[j] = spare[j - 1];
        spare[j] = e;
    }
    a.swap(spare);
}

// A threshold with, for most rows, about 2k tokens above it: the kSampleRank-th highest
// of a sample of runs of kSampleRun tokens spread evenly over the row (runs rather than
// single tokens, so that the sample reads a fraction of the row's cache lines). -inf when
// the row is too short for a sample to help. Only the speed depends on it; a threshold
// with fewer than k tokens above it is caught later.
template <typename T>
float sample_threshold(const SamplingKernels& kernels, const T* row, size_t n, size_t k, std::vector<T>& sample) {
    const size_t gap = kSampleRun * (k / kSampleStrideDivisor);
    const size_t runs = n / gap;
    const size_t m = runs * kSampleRun;
    if (m < 4 * kSampleRank) return -INFINITY;
    sample.resize(m);
    for (size_t r = 0; r < runs; ++r) std::memcpy(&sample[r * kSampleRun], row + r * gap, kSampleRun * sizeof(T));
    SamplingCandidate heap[kSampleRank] = {};
    gather_top(kernels, sample.data(), m, kSampleRank, heap);
    return heap[0].logit;
}

// The same for a sparse set's gathered values, which are often too few for that sample:
// then the r-th highest of every s-th value, with s and r chosen for about 2k values above
// it (-inf when there are at most 2k values, all of which the collection can then hold).
// `heap` is scratch storage.
template <typename T>
float gathered_threshold(const SamplingKernels& kernels, const T* values, size_t count, size_t k,
                         std::vector<T>& sample, std::vector<SamplingCandidate>& heap) {
    constexpr size_t kMaxSample = 512;
    if (count <= 2 * k) return -INFINITY;
    const size_t gap = kSampleRun * (k / kSampleStrideDivisor);
    if (count / gap * kSampleRun >= 4 * kSampleRank) return sample_threshold(kernels, values, count, k, sample);
    const size_t stride = std::max<size_t>(1, count / kMaxSample);
    const size_t m = count / stride;
    const size_t rank = std::max<size_t>(1, std::min(m, 2 * k / stride));
    sample.resize(m);
    for (size_t j = 0; j < m; ++j) sample[j] = values[j * stride];
    heap.assign(rank, SamplingCandidate{0, 0.0f, 0.0f});
    gather_top(kernels, sample.data(), m, rank, heap.data());
    return heap[0].logit;
}

// The largest float at or below d, and the smallest at or above it.
float float_below(double d) {
    float f = static_cast<float>(d);
    if (static_cast<double>(f) > d) f = std::nextafter(f, -INFINITY);
    return f;
}
float float_above(double d) {
    float f = static_cast<float>(d);
    if (static_cast<double>(f) < d) f = std::nextafter(f, INFINITY);
    return f;
}

}  // namespace

bool nucleus_fast_applies(size_t k, float top_p) {
    return top_p > 0.0f && top_p < 1.0f && k >= kMinCandidates && k <= kNucleusWindow;
}

template <typename T>
NucleusOutcome select_nucleus_fast(const SamplingKernels& kernels, DrawSource draws, const T* row, size_t n, size_t k,
                                   const SamplingSettings& settings, const Penalties& penalties,
                                   SamplingWorkspace& workspace, int32_t* token,
                                   const AllowedView& allowed) {
    const float top_p = settings.top_p;
    const float temperature = settings.temperature;
    std::vector<SamplingCandidate>& list = workspace.buffers<T>().candidates;
    // Penalties leave NaN where it was and never raise a logit (penalty.h): the NaN test
    // and the threshold below hold on the patched copy as they do on the row.
    PenaltyCursor penalized(penalties);
    // The exact heap takes the first k tokens unseen, NaN or not; later ones only above
    // its front, which a NaN never is. Under a mask a disallowed NaN reads as minus infinity.
    if (!allowed.active()) {
        for (size_t i = 0; i < k; ++i) {
            if (is_nan(row[i])) return NucleusOutcome::undecided;
        }
    } else {
        for (size_t i = 0; i < k; ++i) {
            if (is_nan(row[i]) && allowed.allows(i)) return NucleusOutcome::undecided;
        }
    }

    // Every token above the threshold, in id order. A sparse mask's values, gathered into a
    // short row of their own, take a threshold of their own and the same scan; position j
    // there is id ids[j], and positions ascend with ids. A disallowed id reads as minus infinity on the
    // patched copy, never above the threshold: a dense mask's scan of the row finds every
    // id above it on that copy, and a few more that the mask then leaves out.
    std::vector<uint32_t>& ids = workspace.above_ids;
    std::vector<uint64_t>& above = workspace.packed;
    std::vector<uint64_t>& spare = workspace.spare;
    const T* scanned = row;
    size_t scanned_count = n;
    float threshold;
    if (allowed.sparse) {
        scanned = allowed.gathered<T>();
        scanned_count = allowed.count;
        if (scanned == nullptr) {
            std::vector<T>& gathered = workspace.buffers<T>().allowed_values;
            gathered.resize(allowed.count);
            for (size_t j = 0; j < allowed.count; ++j) gathered[j] = row[allowed.ids[j]];
            scanned = gathered.data();
        }
        threshold = gathered_threshold(kernels, scanned, scanned_count, k, workspace.buffers<T>().sample, list);
    } else {
        threshold = sample_threshold(kernels, row, n, k, workspace.buffers<T>().sample);
    }
    if (is_nan(threshold)) return NucleusOutcome::undecided;
    const size_t limit = kMaxAboveFactor * k;
    ids.resize(limit + kCollectSlack);
    const size_t count = collect_above(kernels, scanned, scanned_count, threshold, ids.data(), limit);
    if (count > limit) return NucleusOutcome::undecided;
    if (allowed.sparse) {
        for (size_t j = 0; j < count; ++j) ids[j] = static_cast<uint32_t>(allowed.ids[ids[j]]);
    }
    const bool filter = allowed.active() && !allowed.sparse;
    // Every token whose logit, penalized where it is, lies above the threshold: those the
    // scan found, less the penalized ones their penalty takes down to it.
    above.resize(count);
    size_t kept_above = 0;
    for (size_t j = 0; j < count; ++j) {
        const uint32_t id = ids[j];
        if (filter && !allowed.allows(id)) continue;
        float logit = logit_value(row[id]);
        const bool is_penalized = penalized.take(id);
        if (is_penalized) {
            logit = penalized.apply(logit);
            if (!(logit > threshold)) continue;
        }
        above[kept_above++] = pack(logit, id, is_penalized);
    }
    above.resize(kept_above);
    // Fewer than k means the k-th highest logit may lie at or below the threshold.
    if (above.size() < k) return NucleusOutcome::undecided;
    sort_packed(above, spare);

    // The exact heap ends with the k highest logits: every token above the k-th highest,
    // and as many of the tokens equal to it as fit. When more are equal than fit, which of
    // them stayed depends on the heap's history.
    const uint32_t boundary = key_of(above[k - 1]);
    const bool boundary_open = above.size() > k && key_of(above[k]) == boundary;

    list.resize(k);
    for (size_t j = 0; j < k; ++j) {
        const uint32_t id = id_of(above[j]);
        const float logit = logit_value(row[id]);
        list[j] = SamplingCandidate{static_cast<int32_t>(id), penalized_of(above[j]) ? penalized.apply(logit) : logit,
                                    0.0f};
    }
    // The same weights as the exact path's, entry for entry; their sum in heap order is
    // not known, but lies within the rounding bound of recursive summation in any order.
    const float t = temperature > 0.0f ? temperature : 1.0f;
    weigh_candidates(list, t);
    // min_p keeps the m heaviest, here a prefix of the list; where it runs at all (a draw
    // follows), it leaves the exact path's list in heap order with the same m entries.
    size_t m = k;
    if (!(temperature <= 0.0f) && min_p_active(settings.min_p)) {
        const float floor = settings.min_p * list[0].weight;
        m = 0;
        while (m < k && !(list[m].weight < floor)) ++m;
        for (size_t j = m; j < k; ++j) {
            if (!(list[j].weight < floor)) return NucleusOutcome::undecided;
        }
    }
    // Four running sums only to shorten the chain; the bound below covers their rounding.
    double sums[4] = {};
    for (size_t j = 0; j < m; ++j) sums[j % 4] += list[j].weight;
    const double exact_sum = (sums[0] + sums[1]) + (sums[2] + sums[3]);
    if (exact_sum != exact_sum) return NucleusOutcome::undecided;
    const double unit = 0x1p-24;
    const double gamma = static_cast<double>(m - 1) * unit / (1.0 - static_cast<double>(m - 1) * unit);
    const double slack = gamma + static_cast<double>(m) * 0x1p-52;
    const float low_cut = top_p * float_below(exact_sum * (1.0 - slack));
    const float high_cut = top_p * float_above(exact_sum * (1.0 + slack));

    // The cut of the lowest threshold the heap-order sum could give; it must also be the
    // cut of the highest. Reaching the end of the list keeps every entry either way.
    float kept_sum = 0.0f;
    size_t kept = 0;
    while (kept < m) {
        kept_sum += list[kept].weight;
        ++kept;
        if (kept_sum >= low_cut) break;
    }
    if (kept < m && !(kept_sum >= high_cut)) return NucleusOutcome::undecided;

    // A position whose weight no other entry shares (equal weights sit side by side here)
    // holds the same token in both lists.
    auto settled_at = [&](size_t j) {
        const float w = list[j].weight;
        if (j > 0 && list[j - 1].weight == w) return false;
        if (j + 1 < m && list[j + 1].weight == w) return false;
        return !(boundary_open && key_of(above[j]) == boundary);
    };
    // At temperature <= 0 the largest kept logit: the first entry, unless another weighs as
    // much (that one could lead the exact list, and be all of it).
    const size_t chosen =
        temperature <= 0.0f ? 0 : draw_position(list.data(), kept, kept_sum, draws.next(draws.state));
    if (!settled_at(chosen)) return NucleusOutcome::undecided;
    list.resize(kept);
    *token = list[chosen].id;
    return NucleusOutcome::settled;
}

template NucleusOutcome select_nucleus_fast(const SamplingKernels&, DrawSource, const float*, size_t, size_t,
                                            const SamplingSettings&, const Penalties&, SamplingWorkspace&, int32_t*,
                                            const AllowedView&);
template NucleusOutcome select_nucleus_fast(const SamplingKernels&, DrawSource, const uint16_t*, size_t, size_t,
                                            const SamplingSettings&, const Penalties&, SamplingWorkspace&, int32_t*,
                                            const AllowedView&);

}  // namespace kovran
