#include "common/sampling/allowed_view.h"

#include <algorithm>
#include <new>

namespace kovran {
namespace {

// An id list at most this share of the row is walked instead of scanning the row: walking
// costs a load or two per id, a scan a fraction of one per logit.
constexpr size_t kSparseShare = 8;

}  // namespace

size_t AllowedView::lowest() const {
    if (ids != nullptr) return static_cast<size_t>(ids[0]);
    size_t word = 0;
    while (bits[word] == 0) ++word;
    return word * 64 + static_cast<size_t>(__builtin_ctzll(bits[word]));
}

AllowedView allowed_for(const SamplingSettings& settings, size_t n, std::vector<int32_t>* listed) {
    const AllowedTokens* mask = settings.allowed;
    if (mask == nullptr || mask->bits == nullptr) return AllowedView{};
    AllowedView view;
    view.bits = mask->bits;
    view.width = std::min(mask->width, n);
    view.ids = mask->ids;
    if (mask->width <= n) {
        view.count = mask->count;
    } else if (mask->ids != nullptr) {
        view.count = static_cast<size_t>(std::lower_bound(mask->ids, mask->ids + mask->count, static_cast<int64_t>(n),
                                                          [](int32_t id, int64_t end) { return id < end; }) -
                                         mask->ids);
    } else {
        // A mask wider than the row: count what lies within it.
        size_t count = 0;
        for (size_t w = 0; w < n / 64; ++w) count += static_cast<size_t>(__builtin_popcountll(mask->bits[w]));
        if (n % 64 != 0) {
            const uint64_t within = mask->bits[n / 64] & ((uint64_t{1} << (n % 64)) - 1);
            count += static_cast<size_t>(__builtin_popcountll(within));
        }
        view.count = count;
    }
    const bool few = view.count <= view.width / kSparseShare;
    if (few && view.ids == nullptr && listed != nullptr) {
        try {
            listed->resize(view.count);
        } catch (const std::bad_alloc&) {
            // Read beside the row scan instead: slower for a small set, but the same tokens.
            return view;
        }
        size_t j = 0;
        for (size_t w = 0; w * 64 < view.width && j < view.count; ++w) {
            for (uint64_t b = view.bits[w]; b != 0 && j < view.count; b &= b - 1) {
                const size_t id = w * 64 + static_cast<size_t>(__builtin_ctzll(b));
                if (id >= view.width) break;
                (*listed)[j++] = static_cast<int32_t>(id);
            }
        }
        listed->resize(j);
        view.count = j;
        view.ids = listed->data();
    }
    view.sparse = view.ids != nullptr && few;
    return view;
}

}  // namespace kovran
