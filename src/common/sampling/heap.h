// The array heap that orders candidate lists: positions from 0, parent (p - 1) / 2,
// children 2p + 1 and 2p + 2, smallest key at the front. The draw walks lists in storage
// order, so the arrangement these steps leave is part of the result. The standard library's
// heap algorithms arrange entries differently (its pop takes the right child on equal keys
// and sinks the hole to a leaf first) and must not stand in for them.
#pragma once

#include <cstddef>
#include <cstring>

namespace kovran {

// `Key` is the ordering field (SamplingCandidate::logit or ::weight). Comparisons are
// written as "a's key is greater than b's", which is false for NaN either way round.
//
// `Bytes` is how much of an entry moves. While candidates are gathered every weight is 0,
// so only the leading id and logit need to move; moving them as one 8-byte word also keeps
// every load of an entry the same width as the store that wrote it, which the processor
// forwards without a stall.
template <auto Key, size_t Bytes, typename T>
inline void heap_sift_down(T* a, size_t p, size_t n) {
    static_assert(Bytes <= sizeof(T), "an entry moves at most whole");
    T entry{};
    std::memcpy(&entry, &a[p], Bytes);
    const float key = entry.*Key;
    for (;;) {
        size_t child = 2 * p + 1;
        if (child >= n) break;
        // The right child only when the left one's key is greater: ties keep the left.
        if (child + 1 < n && a[child].*Key > a[child + 1].*Key) ++child;
        if (a[child].*Key > key) break;
        std::memcpy(&a[p], &a[child], Bytes);
        p = child;
    }
    std::memcpy(&a[p], &entry, Bytes);
}

// The entry at n - 1, just appended, moves up past every parent with a greater key.
template <auto Key, size_t Bytes, typename T>
inline void heap_push(T* a, size_t n) {
    size_t p = n - 1;
    T entry{};
    std::memcpy(&entry, &a[p], Bytes);
    while (p > 0) {
        const size_t parent = (p - 1) / 2;
        if (!(a[parent].*Key > entry.*Key)) break;
        std::memcpy(&a[p], &a[parent], Bytes);
        p = parent;
    }
    std::memcpy(&a[p], &entry, Bytes);
}

// The front changes places with the entry at n - 1; the first n - 1 are a heap again.
template <auto Key, size_t Bytes, typename T>
inline void heap_pop(T* a, size_t n) {
    T front{};
    std::memcpy(&front, &a[0], Bytes);
    std::memcpy(&a[0], &a[n - 1], Bytes);
    std::memcpy(&a[n - 1], &front, Bytes);
    heap_sift_down<Key, Bytes>(a, 0, n - 1);
}

template <auto Key, size_t Bytes, typename T>
inline void heap_make(T* a, size_t n) {
    if (n < 2) return;
    for (size_t p = (n - 2) / 2 + 1; p-- > 0;) heap_sift_down<Key, Bytes>(a, p, n);
}

}  // namespace kovran
