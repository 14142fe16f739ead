// FormatVocabulary: every id's bytes kept once, and the usable ones as a trie in byte order.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <string>
#include <vector>

#include "common/format/compiled.h"
#include "common/format/format.h"

namespace kovran {

FormatVocabulary::FormatVocabulary(std::vector<std::string> texts, const std::vector<int32_t>& excluded)
    : index_(std::make_unique<Index>()) {
    Index& ix = *index_;
    ix.width = texts.size();
    ix.usable.assign(ix.width, 1);
    for (int32_t id : excluded)
        if (id >= 0 && static_cast<size_t>(id) < ix.width) ix.usable[static_cast<size_t>(id)] = 0;
    ix.text_offset.reserve(ix.width + 1);
    size_t total = 0;
    for (const std::string& t : texts) total += t.size();
    ix.text_bytes.reserve(total);
    for (size_t id = 0; id < ix.width; ++id) {
        ix.text_offset.push_back(static_cast<uint32_t>(ix.text_bytes.size()));
        ix.text_bytes += texts[id];
        if (texts[id].empty() || texts[id].size() > UINT16_MAX) ix.usable[id] = 0;
    }
    ix.text_offset.push_back(static_cast<uint32_t>(ix.text_bytes.size()));

    // Byte order: first by the leading eight bytes as one number (zero-padded, which
    // keeps the order of texts that differ there), then by the whole text within each run
    // of equal numbers. Comparing numbers is several times faster than comparing texts.
    std::vector<std::pair<uint64_t, int32_t>> keyed;
    for (size_t id = 0; id < ix.width; ++id) {
        if (!ix.usable[id]) continue;
        uint64_t key = 0;
        for (size_t k = 0; k < 8; ++k)
            key = key << 8 | (k < texts[id].size() ? static_cast<uint8_t>(texts[id][k]) : 0u);
        keyed.emplace_back(key, static_cast<int32_t>(id));
    }
    std::sort(keyed.begin(), keyed.end());
    std::vector<int32_t> order;
    order.reserve(keyed.size());
    for (const auto& entry : keyed) order.push_back(entry.second);
    for (size_t from = 0; from < keyed.size();) {
        size_t to = from + 1;
        while (to < keyed.size() && keyed[to].first == keyed[from].first) ++to;
        if (to - from > 1) {
            std::sort(order.begin() + static_cast<std::ptrdiff_t>(from), order.begin() + static_cast<std::ptrdiff_t>(to),
                      [&](int32_t a, int32_t b) {
                          const int c = texts[static_cast<size_t>(a)].compare(texts[static_cast<size_t>(b)]);
                          return c != 0 ? c < 0 : a < b;
                      });
        }
        from = to;
    }

    // Sorted texts give the trie in pre-order: each text shares its longest common prefix
    // with the one before it, and opens a node for each byte after that.
    std::vector<uint32_t> path = {0};  // the nodes of the previous text's path, root first
    ix.trie.emplace_back();
    std::vector<uint32_t> owner;  // per token slot: its node
    const std::string* previous = nullptr;
    for (int32_t id : order) {
        const std::string& t = texts[static_cast<size_t>(id)];
        size_t common = 0;
        if (previous != nullptr) {
            const size_t most = std::min(previous->size(), t.size());
            while (common < most && (*previous)[common] == t[common]) ++common;
        }
        while (path.size() > common + 1) {
            ix.trie[path.back()].end = static_cast<uint32_t>(ix.trie.size());
            path.pop_back();
        }
        for (size_t k = common; k < t.size(); ++k) {
            path.push_back(static_cast<uint32_t>(ix.trie.size()));
            Index::Node n;
            n.byte = static_cast<uint8_t>(t[k]);
            n.depth = static_cast<uint16_t>(k + 1);
            ix.trie.push_back(n);
        }
        owner.push_back(path.back());
        ix.token_ids.push_back(id);
        ix.max_token_bytes = std::max(ix.max_token_bytes, t.size());
        previous = &t;
    }
    while (!path.empty()) {
        ix.trie[path.back()].end = static_cast<uint32_t>(ix.trie.size());
        path.pop_back();
    }
    // Tokens come in node order, so each node's tokens are one run of token_ids.
    ix.trie.emplace_back();  // closes the last node's run
    ix.trie.shrink_to_fit();
    std::vector<uint32_t> count(ix.trie.size() + 1, 0);
    for (uint32_t node : owner) ++count[node + 1];
    uint32_t sum = 0;
    for (size_t k = 0; k < ix.trie.size(); ++k) {
        sum += count[k];
        ix.trie[k].token_begin = sum;
    }
}

FormatVocabulary::~FormatVocabulary() = default;

size_t FormatVocabulary::width() const { return index_->width; }

size_t FormatVocabulary::memory_bytes() const {
    const Index& ix = *index_;
    return sizeof(Index) + ix.trie.capacity() * sizeof(Index::Node) + ix.token_ids.capacity() * 4 + ix.text_bytes.capacity() +
           ix.text_offset.capacity() * 4 + ix.usable.capacity();
}

}  // namespace kovran
