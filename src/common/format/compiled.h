// The compiled forms the matcher reads: a grammar as a graph of byte-level positions
// (compile_grammar), and the vocabulary as a trie of token bytes (FormatVocabulary).
//
// A grammar is a set of rules, each a graph of nodes from its start node to its end node.
// A node either reads one byte (a list of byte ranges, each with the node it leads to),
// branches without reading (a list of next nodes), calls a rule (and continues at its
// return node when the rule ends), or ends its rule. A counted repetition `x{m,n}` is a
// rule of its own whose instance carries how many times its body has matched, so a large
// bound costs one counter instead of n copies of x.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/format/format.h"

namespace kovran {
namespace format {

enum class NodeKind : uint8_t {
    bytes,  // reads one byte: transitions [first, last)
    split,  // continues at each of successors [first, last) without reading
    call,   // enters rule `callee`, then continues at `next`
    end,    // ends the rule that holds it
};

struct Node {
    NodeKind kind = NodeKind::end;
    uint32_t rule = 0;  // the rule this node belongs to
    uint32_t first = 0, last = 0;
    uint32_t callee = 0, next = 0;
};

struct Transition {
    uint8_t lo = 0, hi = 0;  // the byte range, inclusive
    uint32_t to = 0;
};

inline constexpr uint32_t kUnbounded = UINT32_MAX;

struct Rule {
    std::string name;  // empty for a counted repetition
    uint32_t start = 0, end = 0;
    // A counted rule `body{min,max}` loops from its end back to its start while fewer than
    // max rounds are done, and may end once min are. With an unbounded max the counter
    // stops at min, since no larger count changes what may follow.
    bool counted = false;
    bool nullable_body = false;
    uint32_t min = 0, max = 0;
};

}  // namespace format

class FormatGrammar {
public:
    std::vector<format::Node> nodes;
    std::vector<format::Transition> transitions;
    std::vector<uint32_t> successors;
    std::vector<format::Rule> rules;
    uint32_t root = 0;

    size_t memory_bytes() const;
};

// Tokens in byte order as a trie, stored in pre-order: node i's subtree is
// [i, trie[i].end), its first child (when it has one) is i + 1, and the tokens whose bytes
// are exactly the path to i are token_ids[trie[i].token_begin, trie[i + 1].token_begin).
// Node 0 is the root (the empty prefix, no tokens); a last node past the others closes the
// token ranges. Only ids that may ever be allowed are in it (none longer than 65,535
// bytes). One record per node, so that a walk reads one stream of memory.
struct FormatVocabulary::Index {
    struct Node {
        uint32_t end = 0;
        uint32_t token_begin = 0;
        uint16_t depth = 0;
        uint8_t byte = 0;
    };
    size_t width = 0;
    std::vector<Node> trie;
    std::vector<int32_t> token_ids;
    size_t max_token_bytes = 0;

    // Every id's bytes, and whether it may ever be allowed.
    std::string text_bytes;
    std::vector<uint32_t> text_offset;  // width + 1 entries
    std::vector<uint8_t> usable;

    std::string_view text(int32_t id) const {
        return std::string_view(text_bytes).substr(text_offset[id], text_offset[id + 1] - text_offset[id]);
    }
    size_t nodes() const { return trie.size() - 1; }
};

}  // namespace kovran
