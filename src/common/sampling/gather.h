// The bounded gathering loop of modes 1 and 2, shared by every kernel set. Each set
// instantiates it with its own scan inlined, so that restarting the scan after each heap
// replacement costs no call.
#pragma once

#include <cstddef>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "common/sampling/allowed_view.h"
#include "common/sampling/candidate.h"
#include "common/sampling/fp16.h"
#include "common/sampling/heap.h"
#include "common/sampling/ordered_bits.h"
#include "common/sampling/penalty.h"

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

// Heaps of up to kFastHeap entries are kept on the stack as separate key and id arrays while
// the row is scanned; above that the stack arrays would grow too large.
constexpr size_t kFastHeap = 512;

// A logit that is not NaN as an integer with the same order: a > b exactly when
// order_key(a) > order_key(b). -0 and +0 compare equal as floats, so both map to 0.
inline int32_t order_key(float f) {
    int32_t b;
    std::memcpy(&b, &f, sizeof b);
    if (b == INT32_MIN) b = 0;
    return b ^ ((b >> 31) & 0x7fffffff);
}

// The float of an order key (a -0 comes back as +0, which compares the same).
inline float order_value(int32_t k) {
    const int32_t b = k ^ ((k >> 31) & 0x7fffffff);
    float f;
    std::memcpy(&f, &b, sizeof f);
    return f;
}

// Above every key: the right child stands in for "no right child", and is never taken.
constexpr int32_t kNoEntry = INT32_MAX;

// How the replacements read a logit: as the row holds it, or through the penalties. A
// penalized logit is never above the row's own (penalty.h), so the scan on the row still
// finds every token that may get in; a hit at a penalized id may then fall back to the
// front or below it and stay out.
template <typename T>
struct RowValues {
    static constexpr bool kHitMayStayOut = false;
    const T* row;
    float operator()(size_t i) const { return logit_value(row[i]); }
    // The logit an entry holds when the gathering ends; its bits, the sign of a zero
    // included, come from the row.
    float stored(size_t id, int32_t) const { return logit_value(row[id]); }
};

template <typename T>
struct PenalizedValues {
    static constexpr bool kHitMayStayOut = true;
    const T* row;
    PenaltyCursor cursor;  // ids are read in ascending order
    float operator()(size_t i) { return cursor.value(i, logit_value(row[i])); }
    // Every key but 0 gives its logit back bit for bit. A key of 0 is a zero of either sign:
    // a penalty keeps the row's sign (a positive logit that underflows becomes +0).
    float stored(size_t id, int32_t key) const {
        return key != 0 ? order_value(key) : std::copysign(0.0f, logit_value(row[id]));
    }
};

// Logits through the penalties and a mask: a disallowed id reads as minus infinity, which
// is never above the front, so a scan hit there stays out as a penalized one may.
template <typename T>
struct MaskedValues {
    static constexpr bool kHitMayStayOut = true;
    const T* row;
    PenaltyCursor cursor;
    const AllowedView* allowed;
    float operator()(size_t i) {
        return allowed->allows(i) ? cursor.value(i, logit_value(row[i])) : -INFINITY;
    }
    // Minus infinity has a key of its own, so a zero key is an allowed zero (see above).
    float stored(size_t id, int32_t key) const {
        return key != 0 ? order_value(key) : std::copysign(0.0f, logit_value(row[id]));
    }
};

// A sparse set's stand-in for the row scan: the next allowed id from `begin` whose row value
// is above the threshold. The patched copy's scan finds these ids and no others (each other
// id is minus infinity there), less the penalized ones whose penalty takes them down, which
// the replacements then leave out. Calls come with ascending `begin`.
template <typename T>
struct AllowedIdScan {
    const int32_t* next;
    const int32_t* end;
    size_t operator()(const T* row, size_t begin, size_t n, float threshold) {
        while (next != end && static_cast<size_t>(*next) < begin) ++next;
        const AboveThreshold above(threshold);
        for (; next != end; ++next) {
            const auto id = static_cast<size_t>(*next);
            if (above(row[id])) return id;
        }
        return n;
    }
};

// The same over the sparse set's gathered values: the set's own scan runs over them, and
// position j stands for id ids[j] (positions ascend with ids).
template <typename T, typename Scan>
struct GatheredScan {
    const T* values;
    const int32_t* ids;
    size_t count;
    size_t pos;
    Scan scan;
    size_t operator()(const T*, size_t begin, size_t n, float threshold) {
        while (pos < count && static_cast<size_t>(ids[pos]) < begin) ++pos;
        pos = scan(values, pos, count, threshold);
        return pos < count ? static_cast<size_t>(ids[pos]) : n;
    }
};

// The replacements of gather_top for a NaN-free heap of 2 <= k <= kFastHeap entries. They
// leave the arrangement of heap.h's pop, overwrite and push, entry for entry, with less work:
//  - keys (as order_key integers) and ids live in separate stack arrays;
//  - the pop runs the hole down the smaller-child path to the bottom, then lets the sinking
//    entry climb back. The path does not depend on that entry, and its keys never fall in a
//    NaN-free heap, so the entry ends where the sift-down would have stopped; being the
//    last leaf, it seldom climbs far.
//  - children are picked without a branch, and the four grandchildren are loaded before the
//    pick, so a level waits on a compare rather than on a load;
//  - the old front, which the pop parks in the last slot only for the push to overwrite,
//    is never stored.
// `values` (RowValues or PenalizedValues above) reads the logit of every hit of the scan.
template <typename T, typename Scan, typename Values>
inline void replace_fast(const T* row, size_t i, size_t n, size_t k, SamplingCandidate* heap, Scan scan,
                         Values values) {
    int32_t keys[2 * kFastHeap];  // 0 to k - 1 the heap, then kNoEntry up to 2 (k - 1) + 1
    int32_t ids[kFastHeap];
    const size_t m = k - 1;  // the pop's sift-down works within the first m entries
    for (size_t j = 0; j < k; ++j) {
        keys[j] = order_key(heap[j].logit);
        ids[j] = heap[j].id;
    }
    for (size_t j = k; j < 2 * m + 2; ++j) keys[j] = kNoEntry;
    // Levels 0 to depth - 1 of the first m entries are full; depth holds the rest.
    const unsigned depth = 63u - static_cast<unsigned>(__builtin_clzll(m));
    float front = heap[0].logit;
    while (i < n) {
        i = scan(row, i, n, front);
        if (i >= n) break;
        float logit = 0.0f;
        if constexpr (Values::kHitMayStayOut) {
            logit = values(i);
            if (!(logit > front)) {
                ++i;
                continue;
            }
        }
        const int32_t sink_key = keys[m];
        const int32_t sink_id = ids[m];
        keys[m] = kNoEntry;  // outside the first m: a missing right child
        size_t p = 0;
        if (depth >= 1) {
            int32_t left = keys[1], right = keys[2];
            for (unsigned level = 1; level < depth; ++level) {
                // Children of both children, contiguous, read before the choice.
                uint64_t low, high;
                std::memcpy(&low, keys + 4 * p + 3, sizeof low);
                std::memcpy(&high, keys + 4 * p + 5, sizeof high);
                const bool take_right = left > right;
                const size_t child = 2 * p + 1 + take_right;
                keys[p] = take_right ? right : left;
                ids[p] = ids[child];
                const uint64_t pair = low ^ ((low ^ high) & (0 - static_cast<uint64_t>(take_right)));
                left = static_cast<int32_t>(static_cast<uint32_t>(pair));
                right = static_cast<int32_t>(static_cast<uint32_t>(pair >> 32));
                p = child;
            }
            if (2 * p + 1 < m) {
                const bool take_right = left > right;
                const size_t child = 2 * p + 1 + take_right;
                keys[p] = take_right ? right : left;
                ids[p] = ids[child];
                p = child;
            }
        }
        while (p > 0) {
            const size_t parent = (p - 1) / 2;
            if (!(keys[parent] > sink_key)) break;
            keys[p] = keys[parent];
            ids[p] = ids[parent];
            p = parent;
        }
        keys[p] = sink_key;
        ids[p] = sink_id;
        // The push of the new entry from the last slot.
        if constexpr (!Values::kHitMayStayOut) logit = values(i);
        const int32_t key = order_key(logit);
        p = m;
        while (p > 0) {
            const size_t parent = (p - 1) / 2;
            if (!(keys[parent] > key)) break;
            keys[p] = keys[parent];
            ids[p] = ids[parent];
            p = parent;
        }
        keys[p] = key;
        ids[p] = static_cast<int32_t>(i);
        front = order_value(keys[0]);
        ++i;
    }
    for (size_t j = 0; j < k; ++j) {
        const auto id = static_cast<size_t>(ids[j]);
        place(&heap[j], id, values.stored(id, keys[j]));
    }
}

// The first k ids enter the heap unseen, each at the value `values` gives it. Returns
// whether one of them is NaN.
template <typename Values>
inline bool fill_heap(size_t k, SamplingCandidate* heap, Values& values) {
    bool nan = false;
    for (size_t i = 0; i < k; ++i) {
        const float logit = values(i);
        nan |= logit != logit;
        place(&heap[i], i, logit);
        heap_push<kByLogit, kIdAndLogit>(heap, i + 1);
    }
    return nan;
}

// After fill_heap: each later id whose value is above the front replaces it, among the ids
// `hits` stops at (every id above the front is one of them).
template <typename T, typename Hits, typename Values>
inline void replace_above(const T* row, size_t n, size_t k, bool nan, SamplingCandidate* heap, Hits hits,
                          Values& values) {
    size_t i = k;
    if (!nan && k >= 2 && k <= kFastHeap) {
        replace_fast(row, i, n, k, heap, hits, values);
        return;
    }
    for (; i < n; ++i) {
        i = hits(row, i, n, heap[0].logit);
        if (i >= n) break;
        const float logit = values(i);
        if (!(logit > heap[0].logit)) continue;
        heap_pop<kByLogit, kIdAndLogit>(heap, k);
        place(&heap[k - 1], i, logit);
        heap_push<kByLogit, kIdAndLogit>(heap, k);
    }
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
    bool nan = false;
    for (; i < k; ++i) {
        const float logit = logit_value(row[i]);
        nan |= logit != logit;
        place(&heap[i], i, logit);
        heap_push<kByLogit, kIdAndLogit>(heap, i + 1);
    }
    // Only the first k tokens can bring a NaN into the heap: no later logit gets in without
    // beating the front. Without one, the faster replacements give the same arrangement.
    if (!nan && k >= 2 && k <= kFastHeap) {
        replace_fast(row, i, n, k, heap, scan, RowValues<T>{row});
        return;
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

// gather_top on a patched copy of the row: the k highest logits with every id of
// `penalties` taken at its penalized value, arranged entry for entry as gather_top leaves
// them on that copy. The scan runs on the row (see RowValues above).
template <typename T, typename Scan>
inline void gather_top_penalized(const T* row, size_t n, size_t k, const Penalties& penalties,
                                 SamplingCandidate* heap, Scan scan) {
    using namespace gather_detail;
    if (k == 0) return;
    PenalizedValues<T> values{row, PenaltyCursor(penalties)};
    const bool nan = fill_heap(k, heap, values);
    replace_above(row, n, k, nan, heap, scan, values);
}

// gather_top on a patched copy of the row with the penalties applied and every id the view
// leaves out at minus infinity, arranged entry for entry as gather_top leaves them there:
// the first k ids enter unseen, disallowed ones as minus infinity, and each later id whose
// patched logit is above the front replaces it. A sparse view walks its id list in place of
// the scan; otherwise the scan runs on the row (see MaskedValues).
template <typename T, typename Scan>
inline void gather_top_masked(const T* row, size_t n, size_t k, const Penalties& penalties,
                              const AllowedView& allowed, SamplingCandidate* heap, Scan scan) {
    using namespace gather_detail;
    if (k == 0) return;
    MaskedValues<T> values{row, PenaltyCursor(penalties), &allowed};
    const bool nan = fill_heap(k, heap, values);
    auto replace = [&](auto hits) { replace_above(row, n, k, nan, heap, hits, values); };
    if (allowed.sparse && allowed.values != nullptr) {
        replace(GatheredScan<T, Scan>{allowed.gathered<T>(), allowed.ids, allowed.count, 0, scan});
    } else if (allowed.sparse) {
        replace(AllowedIdScan<T>{allowed.ids, allowed.ids + allowed.count});
    } else {
        replace(scan);
    }
}

// The ids above `threshold` one scan at a time: the contract of collect_above (kernels.h)
// for sets without a faster way to pack them.
template <typename T, typename Scan>
inline size_t collect_above(const T* row, size_t n, float threshold, uint32_t* ids, size_t limit, Scan scan) {
    size_t count = 0;
    for (size_t i = scan(row, 0, n, threshold); i < n; i = scan(row, i + 1, n, threshold)) {
        if (count == limit) return limit + 1;
        ids[count++] = static_cast<uint32_t>(i);
    }
    return count;
}

}  // namespace kovran
