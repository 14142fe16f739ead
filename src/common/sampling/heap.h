// The array heap that orders candidate lists: positions from 0, parent (p - 1) / 2,
// children 2p + 1 and 2p + 2, smallest key at the front. The draw walks lists in storage
// order, so the arrangement these steps leave is part of the result. The standard library's
// heap algorithms arrange entries differently (its pop sinks the hole to a leaf first) and
// must not stand in for them.
#pragma once

#include <cstddef>
#include <utility>

namespace kovran {

// `Key` is the ordering field (SamplingCandidate::logit or ::weight). Comparisons are
// written as "a's key is greater than b's", which is false for NaN either way round.
template <auto Key, typename T>
inline void heap_sift_down(T* a, size_t p, size_t n) {
    const T entry = a[p];
    const float key = entry.*Key;
    for (;;) {
        size_t child = 2 * p + 1;
        if (child >= n) break;
        // The right child only when the left one's key is greater: ties keep the left.
        if (child + 1 < n && a[child].*Key > a[child + 1].*Key) ++child;
        if (a[child].*Key > key) break;
        a[p] = a[child];
        p = child;
    }
    a[p] = entry;
}

// The entry at n - 1, just appended, moves up past every parent with a greater key.
template <auto Key, typename T>
inline void heap_push(T* a, size_t n) {
    size_t p = n - 1;
    const T entry = a[p];
    while (p > 0) {
        const size_t parent = (p - 1) / 2;
        if (!(a[parent].*Key > entry.*Key)) break;
        a[p] = a[parent];
        p = parent;
    }
    a[p] = entry;
}

// The front changes places with the entry at n - 1; the first n - 1 are a heap again.
template <auto Key, typename T>
inline void heap_pop(T* a, size_t n) {
    std::swap(a[0], a[n - 1]);
    heap_sift_down<Key>(a, 0, n - 1);
}

template <auto Key, typename T>
inline void heap_make(T* a, size_t n) {
    if (n < 2) return;
    for (size_t p = (n - 2) / 2 + 1; p-- > 0;) heap_sift_down<Key>(a, p, n);
}

}  // namespace kovran
