// FormatMatcher: the reply's position in the grammar as a set of parse stacks, stepped
// byte by byte, and the allowed tokens found by walking the vocabulary's trie with it.
//
// A stack is a chain of frames, each a rule instance: the node it is at, its counter (for
// a counted rule) and the frame below it. Frames are interned, so a stack is one number
// and equal stacks are equal numbers. A parser state is the sorted set of the stacks'
// top frames, interned too, with a row of 256 next states filled in as bytes are tried:
// once a state has been seen, stepping it by a byte is one table read.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/format/compiled.h"
#include "common/format/format.h"

namespace kovran {

namespace {

using format::kUnbounded;
using format::Node;
using format::NodeKind;
using format::Rule;
using format::Transition;

// Frame ids with a meaning of their own: the bottom of every reply's stacks (a state that
// holds it is a complete reply), and the unknown rest of a stack when a walk looks at one
// frame alone.
constexpr uint32_t kBottom = 0;
constexpr uint32_t kUnknown = 1;
// State 0 is the empty set: no parse is left.
constexpr int32_t kDead = 0;
constexpr int32_t kNotStepped = -1;

// Live parses kept at once. More are cut to the first ones in frame order, so an
// ambiguous grammar with an explosion of parses still only allows valid tokens (it may
// then leave out some that another parse would have allowed).
constexpr size_t kMaxStacks = 1024;
// Frames visited by one closure, past which it stops; reachable only by grammars with
// thousands of ways to read nothing.
constexpr size_t kMaxClosureWork = 1 << 16;
// Sets of ids at most this large are also given as a list.
constexpr size_t kMaxListedIds = 4096;
// Bytes the interned frames, states and their rows may hold before they are rebuilt from
// the states in use. Counters make new states all the time (a string of 10,000
// characters passes 10,000 counts), so without a bound they would grow with every reply.
constexpr size_t kTableBudget = size_t{16} << 20;

struct Frame {
    uint32_t node, counter, parent;
};

inline uint64_t mix(uint64_t h) {
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ULL;
    h ^= h >> 33;
    return h;
}

inline uint64_t frame_hash(uint32_t node, uint32_t counter, uint32_t parent) {
    return mix((static_cast<uint64_t>(node) << 32 | counter) ^ mix(parent + 0x9e3779b97f4a7c15ULL));
}

// Open addressing over ids of some vector; the caller hashes and compares.
struct IdTable {
    std::vector<uint32_t> slots;  // id + 1, 0 empty
    size_t used = 0;

    void clear() {
        slots.assign(1024, 0);
        used = 0;
    }
};

}  // namespace

struct FormatMatcher::State {
    std::shared_ptr<const FormatGrammar> grammar;
    std::shared_ptr<const FormatVocabulary> vocabulary;
    const FormatGrammar& g;
    const FormatVocabulary::Index& vocab;

    std::vector<Frame> frames;
    IdTable frame_table;
    std::vector<uint32_t> mark;  // per frame: the closure that last visited it
    uint32_t generation = 0;

    // A state's next states: the first byte tried in `one`, then a row of 256 for a
    // state stepped by a second byte value. Most states a counter makes are stepped once.
    struct StateInfo {
        uint32_t begin, size;
        int32_t row;
        int32_t one_byte = -1, one_next = 0;
        uint64_t hash;
    };
    std::vector<StateInfo> states;
    std::vector<uint32_t> pool;  // the frames of every state
    IdTable state_table;
    std::vector<int32_t> rows;  // 256 next states per stepped state

    int32_t initial = kDead;
    int32_t current = kDead;

    std::vector<uint64_t> bits;
    std::vector<int32_t> ids;
    AllowedTokens view;

    // Scratch space.
    std::vector<uint32_t> work;
    std::vector<uint32_t> out;
    std::vector<int32_t> walk_states;

    State(std::shared_ptr<const FormatGrammar> gr, std::shared_ptr<const FormatVocabulary> vo)
        : grammar(std::move(gr)), vocabulary(std::move(vo)), g(*grammar), vocab(vocabulary->index()) {
        reset_tables();
        bits.assign((vocab.width + 63) / 64, 0);
        walk_states.resize(vocab.max_token_bytes + 2);
        initial = start_state();
        current = initial;
    }

    void reset_tables() {
        frames.clear();
        frames.push_back({UINT32_MAX, 0, 0});  // kBottom
        frames.push_back({UINT32_MAX, 1, 0});  // kUnknown
        frame_table.clear();
        mark.assign(2, 0);
        states.clear();
        pool.clear();
        state_table.clear();
        rows.clear();
        states.push_back({0, 0, -1, -1, 0, 0});  // kDead
    }

    // ---- Frames.

    uint32_t find_frame(uint32_t node, uint32_t counter, uint32_t parent) const {
        const size_t mask = frame_table.slots.size() - 1;
        for (size_t i = frame_hash(node, counter, parent) & mask;; i = (i + 1) & mask) {
            const uint32_t s = frame_table.slots[i];
            if (s == 0) return UINT32_MAX;
            const Frame& f = frames[s - 1];
            if (f.node == node && f.counter == counter && f.parent == parent) return s - 1;
        }
    }

    uint32_t frame(uint32_t node, uint32_t counter, uint32_t parent) {
        size_t mask = frame_table.slots.size() - 1;
        for (size_t i = frame_hash(node, counter, parent) & mask;; i = (i + 1) & mask) {
            const uint32_t s = frame_table.slots[i];
            if (s == 0) break;
            const Frame& f = frames[s - 1];
            if (f.node == node && f.counter == counter && f.parent == parent) return s - 1;
        }
        const auto id = static_cast<uint32_t>(frames.size());
        frames.push_back({node, counter, parent});
        mark.push_back(0);
        if (++frame_table.used * 2 > frame_table.slots.size()) {
            frame_table.slots.assign(frame_table.slots.size() * 2, 0);
            mask = frame_table.slots.size() - 1;
            for (uint32_t k = 2; k < frames.size(); ++k) {
                const Frame& f = frames[k];
                size_t i = frame_hash(f.node, f.counter, f.parent) & mask;
                while (frame_table.slots[i] != 0) i = (i + 1) & mask;
                frame_table.slots[i] = k + 1;
            }
        } else {
            size_t i = frame_hash(node, counter, parent) & mask;
            while (frame_table.slots[i] != 0) i = (i + 1) & mask;
            frame_table.slots[i] = id + 1;
        }
        return id;
    }

    // ---- States.

    static uint64_t set_hash(const uint32_t* f, size_t n) {
        uint64_t h = 0x84222325cbf29ce4ULL ^ n;
        for (size_t k = 0; k < n; ++k) h = mix(h ^ f[k]) + k;
        return h;
    }

    // Interns a sorted, duplicate-free set of top frames.
    int32_t intern(const std::vector<uint32_t>& tops) {
        if (tops.empty()) return kDead;
        const uint64_t h = set_hash(tops.data(), tops.size());
        size_t mask = state_table.slots.size() - 1;
        for (size_t i = h & mask;; i = (i + 1) & mask) {
            const uint32_t s = state_table.slots[i];
            if (s == 0) break;
            const StateInfo& st = states[s - 1];
            if (st.hash == h && st.size == tops.size() &&
                std::memcmp(&pool[st.begin], tops.data(), tops.size() * sizeof(uint32_t)) == 0) {
                return static_cast<int32_t>(s - 1);
            }
        }
        const auto id = static_cast<uint32_t>(states.size());
        states.push_back({static_cast<uint32_t>(pool.size()), static_cast<uint32_t>(tops.size()), -1, -1, 0, h});
        pool.insert(pool.end(), tops.begin(), tops.end());
        if (++state_table.used * 2 > state_table.slots.size()) {
            state_table.slots.assign(state_table.slots.size() * 2, 0);
            mask = state_table.slots.size() - 1;
            for (uint32_t k = 1; k < states.size(); ++k) {
                size_t i = states[k].hash & mask;
                while (state_table.slots[i] != 0) i = (i + 1) & mask;
                state_table.slots[i] = k + 1;
            }
        } else {
            size_t i = h & mask;
            while (state_table.slots[i] != 0) i = (i + 1) & mask;
            state_table.slots[i] = id + 1;
        }
        return static_cast<int32_t>(id);
    }

    const uint32_t* tops_of(int32_t s) const { return pool.data() + states[static_cast<size_t>(s)].begin; }
    size_t size_of(int32_t s) const { return states[static_cast<size_t>(s)].size; }

    bool holds(int32_t s, uint32_t f) const {
        const uint32_t* t = tops_of(s);
        return std::binary_search(t, t + size_of(s), f);
    }

    // ---- Closure: from frames about to be at a node, every frame that reads a byte next
    // (or kBottom, kUnknown), added to `out`.

    void begin_closure() {
        if (++generation == 0) {
            std::fill(mark.begin(), mark.end(), 0);
            generation = 1;
        }
        out.clear();
    }

    void close(uint32_t start) {
        work.clear();
        work.push_back(start);
        size_t budget = kMaxClosureWork;
        while (!work.empty() && budget-- > 0) {
            const uint32_t f = work.back();
            work.pop_back();
            if (mark[f] == generation) continue;
            mark[f] = generation;
            if (f == kBottom || f == kUnknown) {
                out.push_back(f);
                continue;
            }
            const Frame fr = frames[f];
            const Node& n = g.nodes[fr.node];
            switch (n.kind) {
                case NodeKind::bytes: out.push_back(f); break;
                case NodeKind::split:
                    for (uint32_t k = n.last; k-- > n.first;) work.push_back(frame(g.successors[k], fr.counter, fr.parent));
                    break;
                case NodeKind::call: {
                    const Rule& callee = g.rules[n.callee];
                    // A call whose return ends a plain rule needs no frame of its own: the
                    // callee can return straight to the frame below.
                    const Node& next = g.nodes[n.next];
                    const bool tail = next.kind == NodeKind::end && !g.rules[next.rule].counted;
                    const uint32_t ret = tail ? fr.parent : frame(n.next, fr.counter, fr.parent);
                    if (callee.counted && callee.min == 0) work.push_back(ret);
                    work.push_back(frame(callee.start, 0, ret));
                    break;
                }
                case NodeKind::end: {
                    const Rule& r = g.rules[n.rule];
                    if (!r.counted) {
                        work.push_back(fr.parent);
                        break;
                    }
                    const uint64_t done = static_cast<uint64_t>(fr.counter) + 1;
                    if (done >= r.min) work.push_back(fr.parent);
                    if (r.max == kUnbounded || done < r.max) {
                        const auto kept = static_cast<uint32_t>(r.max == kUnbounded ? std::min<uint64_t>(done, r.min) : done);
                        // A round that read nothing gives a count that can only allow less than
                        // the count it started from (such a body's minimum is 0), so it is not
                        // taken again.
                        if (r.nullable_body) {
                            const uint32_t same = find_frame(r.start, fr.counter, fr.parent);
                            if (same != UINT32_MAX && mark[same] == generation) break;
                        }
                        work.push_back(frame(r.start, kept, fr.parent));
                    }
                    break;
                }
            }
        }
    }

    int32_t finish_closure() {
        std::sort(out.begin(), out.end());
        out.erase(std::unique(out.begin(), out.end()), out.end());
        if (out.size() > kMaxStacks) out.resize(kMaxStacks);
        return intern(out);
    }

    int32_t start_state() {
        begin_closure();
        close(frame(g.rules[g.root].start, 0, kBottom));
        return finish_closure();
    }

    int32_t step(int32_t s, uint8_t b) {
        StateInfo* st = &states[static_cast<size_t>(s)];
        if (st->row >= 0) {
            const int32_t cached = rows[static_cast<size_t>(st->row) * 256 + b];
            if (cached != kNotStepped) return cached;
        } else if (st->one_byte == b) {
            return st->one_next;
        }
        begin_closure();
        for (uint32_t k = 0; k < size_of(s); ++k) {
            const uint32_t f = tops_of(s)[k];
            if (f == kBottom || f == kUnknown) continue;
            const Frame fr = frames[f];
            const Node& n = g.nodes[fr.node];
            for (uint32_t t = n.first; t < n.last; ++t) {
                const Transition& tr = g.transitions[t];
                if (b >= tr.lo && b <= tr.hi) close(frame(tr.to, fr.counter, fr.parent));
            }
        }
        const int32_t next = finish_closure();
        st = &states[static_cast<size_t>(s)];  // intern() may have moved the vector
        if (st->row < 0 && st->one_byte < 0) {
            st->one_byte = b;
            st->one_next = next;
            return next;
        }
        if (st->row < 0) {
            st->row = static_cast<int32_t>(rows.size() / 256);
            rows.resize(rows.size() + 256, kNotStepped);
            rows[static_cast<size_t>(st->row) * 256 + static_cast<size_t>(st->one_byte)] = st->one_next;
        }
        rows[static_cast<size_t>(st->row) * 256 + b] = next;
        return next;
    }

    size_t table_bytes() const {
        return frames.size() * sizeof(Frame) + frame_table.slots.size() * 4 + mark.size() * 4 +
               states.size() * sizeof(StateInfo) + pool.size() * 4 + state_table.slots.size() * 4 + rows.size() * 4;
    }

    // Rebuilds the tables with only what the current and the initial state hold. A
    // frame's parent is always interned before it, so one pass in id order renumbers.
    void compact_if_full(int32_t* also = nullptr) {
        if (table_bytes() <= kTableBudget) return;
        const int32_t extra = also != nullptr ? *also : kDead;
        std::vector<uint32_t> keep;
        for (int32_t s : {initial, current, extra}) {
            for (size_t k = 0; k < size_of(s); ++k) {
                for (uint32_t f = tops_of(s)[k]; f > kUnknown; f = frames[f].parent) keep.push_back(f);
            }
        }
        std::sort(keep.begin(), keep.end());
        keep.erase(std::unique(keep.begin(), keep.end()), keep.end());
        const std::vector<Frame> old_frames = frames;
        auto old_tops = [&](int32_t s) { return std::vector<uint32_t>(tops_of(s), tops_of(s) + size_of(s)); };
        const std::vector<uint32_t> initial_tops = old_tops(initial), current_tops = old_tops(current),
                                    extra_tops = old_tops(extra);
        reset_tables();
        std::vector<std::pair<uint32_t, uint32_t>> renumbered = {{kBottom, kBottom}, {kUnknown, kUnknown}};
        auto new_id = [&](uint32_t old) {
            return std::lower_bound(renumbered.begin(), renumbered.end(), std::make_pair(old, uint32_t{0}))->second;
        };
        for (uint32_t f : keep) {
            const Frame& fr = old_frames[f];
            renumbered.emplace_back(f, frame(fr.node, fr.counter, new_id(fr.parent)));
        }
        auto reintern = [&](const std::vector<uint32_t>& tops) {
            std::vector<uint32_t> t;
            for (uint32_t f : tops) t.push_back(new_id(f));
            std::sort(t.begin(), t.end());
            return intern(t);
        };
        initial = reintern(initial_tops);
        current = reintern(current_tops);
        if (also != nullptr) *also = reintern(extra_tops);
    }

    int32_t step_bytes(int32_t s, std::string_view bytes) {
        for (char c : bytes) {
            s = step(s, static_cast<uint8_t>(c));
            if (s == kDead) return kDead;
            compact_if_full(&s);
        }
        return s;
    }

    // ---- The mask.

    void set_bit(int32_t id) { bits[static_cast<size_t>(id) >> 6] |= uint64_t{1} << (id & 63); }

    // Marks every token of the trie below node `from` whose bytes lead on from state s.
    void walk(uint32_t from, int32_t s) {
        const uint32_t base = vocab.depth[from] + 1;
        walk_states[0] = s;
        for (uint32_t i = from + 1; i < vocab.end[from];) {
            const uint32_t d = vocab.depth[i] - base;
            const int32_t next = step(walk_states[d], vocab.byte[i]);
            if (next == kDead) {
                i = vocab.end[i];
                continue;
            }
            for (uint32_t k = vocab.token_begin[i]; k < vocab.token_begin[i + 1]; ++k) set_bit(vocab.token_ids[k]);
            walk_states[d + 1] = next;
            ++i;
        }
    }

    const AllowedTokens& allowed() {
        compact_if_full();
        std::fill(bits.begin(), bits.end(), 0);
        walk(0, current);
        publish();
        return view;
    }

    void publish() {
        size_t count = 0;
        for (uint64_t w : bits) count += static_cast<size_t>(__builtin_popcountll(w));
        ids.clear();
        view.ids = nullptr;
        if (count <= kMaxListedIds) {
            for (size_t w = 0; w < bits.size(); ++w) {
                for (uint64_t x = bits[w]; x != 0; x &= x - 1) ids.push_back(static_cast<int32_t>(w * 64 + static_cast<size_t>(__builtin_ctzll(x))));
            }
            view.ids = ids.data();
        }
        view.bits = bits.data();
        view.width = vocab.width;
        view.count = count;
    }

    bool complete() const { return holds(current, kBottom); }

    bool can_continue() const {
        const uint32_t* t = tops_of(current);
        for (size_t k = 0; k < size_of(current); ++k)
            if (t[k] != kBottom && t[k] != kUnknown) return true;
        return false;
    }

    size_t memory_bytes() const {
        return sizeof(*this) + frames.capacity() * sizeof(Frame) + frame_table.slots.capacity() * 4 +
               mark.capacity() * 4 + states.capacity() * sizeof(StateInfo) + pool.capacity() * 4 +
               state_table.slots.capacity() * 4 + rows.capacity() * 4 + bits.capacity() * 8 + ids.capacity() * 4 +
               work.capacity() * 4 + out.capacity() * 4 + walk_states.capacity() * 4;
    }
};

FormatMatcher::FormatMatcher(std::shared_ptr<const FormatGrammar> grammar, std::shared_ptr<const FormatVocabulary> vocabulary)
    : state_(std::make_unique<State>(std::move(grammar), std::move(vocabulary))) {}

FormatMatcher::~FormatMatcher() = default;

void FormatMatcher::restart() { state_->current = state_->initial; }

const AllowedTokens& FormatMatcher::allowed() { return state_->allowed(); }

bool FormatMatcher::advance(int32_t id) {
    const FormatVocabulary::Index& v = state_->vocab;
    if (id < 0 || static_cast<size_t>(id) >= v.width || !v.usable[static_cast<size_t>(id)]) return false;
    return advance_bytes(v.text(id));
}

bool FormatMatcher::advance_bytes(std::string_view bytes) {
    const int32_t next = state_->step_bytes(state_->current, bytes);
    if (next == kDead) return false;
    state_->current = next;
    return true;
}

bool FormatMatcher::complete() const { return state_->complete(); }

bool FormatMatcher::can_continue() const { return state_->can_continue(); }

size_t FormatMatcher::memory_bytes() const { return state_->memory_bytes(); }

}  // namespace kovran
