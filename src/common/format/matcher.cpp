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
#include <deque>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/format/compiled.h"
#include "common/format/format.h"
#include "common/sampling/arch.h"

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
// A frame at this node is where the frame that a walk starts from ended, after `counter`
// rounds when it is a counted rule's (its parent is kUnknown).
constexpr uint32_t kExitNode = UINT32_MAX - 1;
// A counter with this bit counts rounds from where a walk started, with no bound: the
// walk records how many rounds each token takes, and the bounds are applied afterwards
// for the counter the reply actually has. So one walk serves every count.
constexpr uint32_t kRelative = 0x80000000u;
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
// Frames one token may end at once that the mask follows; deeper, the frames below are
// not looked at (only ever reachable by grammars that nest frames which end without
// reading, thousands deep).
constexpr uint32_t kMaxLevelDepth = 1000;
// Sets of ids at most this large are also given as a list.
constexpr size_t kMaxListedIds = 4096;
// Ids a count's bound may add as lists to the nearest set below it: a set is 19 KB at
// 151,936 ids, a list of this many ids 8 KB that the merge reads in a few microseconds.
constexpr size_t kBoundListIds = 2048;
// Bytes the interned frames, states and their rows may hold before they are rebuilt from
// the states in use. Counters make new states all the time (a string of 10,000
// characters passes 10,000 counts), so without a bound they would grow with every reply.
constexpr size_t kTableBudget = size_t{16} << 20;
// Within one walk of the trie the tables may grow further before they are rebuilt, every
// so many trie nodes, from the states on the walk's path.
constexpr size_t kWalkTableBudget = size_t{64} << 20;
constexpr uint32_t kWalkCheckEvery = 4096;
// Bytes the walks' results may hold before they are dropped and found again as needed.
constexpr size_t kLevelBudget = size_t{64} << 20;

struct Frame {
    uint32_t node, counter, parent;
};

size_t count_bits_portable(const uint64_t* w, size_t n) {
    size_t count = 0;
    for (size_t k = 0; k < n; ++k) count += static_cast<size_t>(__builtin_popcountll(w[k]));
    return count;
}

#if KOVRAN_ARCH_X86_64
// x86-64's baseline has no population count instruction; the compiler's fallback costs a
// few microseconds per mask, so the instruction is used where the processor has it.
__attribute__((target("popcnt"))) size_t count_bits_popcnt(const uint64_t* w, size_t n) {
    size_t count = 0;
    for (size_t k = 0; k < n; ++k) count += static_cast<size_t>(__builtin_popcountll(w[k]));
    return count;
}
#endif

size_t count_bits(const uint64_t* w, size_t n) {
#if KOVRAN_ARCH_X86_64
    static const bool has_popcnt = __builtin_cpu_supports("popcnt");
    if (has_popcnt) return count_bits_popcnt(w, n);
#endif
    return count_bits_portable(w, n);
}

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
        slots = std::vector<uint32_t>(1024, 0);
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

    uint32_t relative_cap = 0;
    int32_t initial = kDead;
    int32_t current = kDead;

    std::vector<uint64_t> bits;
    std::vector<int32_t> ids;
    AllowedTokens view;

    // Scratch space.
    std::vector<uint32_t> work;
    std::vector<uint32_t> out;
    std::vector<int32_t> walk_states;
    std::vector<int32_t*> pinned;  // states a caller of a walk holds across it

    State(std::shared_ptr<const FormatGrammar> gr, std::shared_ptr<const FormatVocabulary> vo)
        : grammar(std::move(gr)), vocabulary(std::move(vo)), g(*grammar), vocab(vocabulary->index()) {
        reset_tables();
        bits.assign(std::max<size_t>(1, (vocab.width + 63) / 64), 0);  // never null, even for no ids
        ids.reserve(64);  // so that even an empty list has an address
        walk_states.resize(vocab.max_token_bytes + 2);
        relative_cap = static_cast<uint32_t>(vocab.max_token_bytes) + 2;
        initial = start_state();
        current = initial;
    }

    // Fresh tables; the old ones' memory is given back, not kept for reuse.
    void reset_tables() {
        frames = {};
        mark = {};
        states = {};
        pool = {};
        rows = {};
        summary_of = {};
        summaries = {};
        frames.push_back({UINT32_MAX, 0, 0});  // kBottom
        frames.push_back({UINT32_MAX, 1, 0});  // kUnknown
        frame_table.clear();
        mark.assign(2, 0);
        states.clear();
        pool.clear();
        state_table.clear();
        rows.clear();
        states.push_back({0, 0, -1, -1, 0, 0});  // kDead
        summary_of.clear();
        summaries.clear();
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
            if (f == kBottom || f == kUnknown || frames[f].node == kExitNode) {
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
                    if ((fr.counter & kRelative) != 0) {
                        const uint32_t done = (fr.counter & ~kRelative) + 1;
                        work.push_back(frame(kExitNode, done, kUnknown));
                        // No token has more rounds than bytes, and one that read nothing.
                        if (done > relative_cap) break;
                        if (r.nullable_body) {
                            const uint32_t same = find_frame(r.start, fr.counter, fr.parent);
                            if (same != UINT32_MAX && mark[same] == generation) break;
                        }
                        work.push_back(frame(r.start, kRelative | done, fr.parent));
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
            if (fr.node == kExitNode) continue;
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
        std::vector<int32_t*> keep = {&initial, &current};
        if (also != nullptr) keep.push_back(also);
        compact(keep);
    }

    // Rebuilds the tables with only what the states in `keep` hold, and renumbers those
    // states. A frame's parent is always interned before it, so one pass in id order
    // renumbers the frames.
    void compact(const std::vector<int32_t*>& keep) {
        ++table_generation;
        std::vector<uint32_t> live;
        std::vector<std::vector<uint32_t>> tops;
        for (int32_t* s : keep) {
            tops.emplace_back(tops_of(*s), tops_of(*s) + size_of(*s));
            for (uint32_t top : tops.back())
                for (uint32_t f = top; f > kUnknown; f = frames[f].parent) live.push_back(f);
        }
        std::sort(live.begin(), live.end());
        live.erase(std::unique(live.begin(), live.end()), live.end());
        const std::vector<Frame> old_frames = frames;
        reset_tables();
        std::vector<std::pair<uint32_t, uint32_t>> renumbered = {{kBottom, kBottom}, {kUnknown, kUnknown}};
        auto new_id = [&](uint32_t old) {
            return std::lower_bound(renumbered.begin(), renumbered.end(), std::make_pair(old, uint32_t{0}))->second;
        };
        for (uint32_t f : live) {
            const Frame& fr = old_frames[f];
            renumbered.emplace_back(f, frame(fr.node, fr.counter, new_id(fr.parent)));
        }
        for (size_t k = 0; k < keep.size(); ++k) {
            std::vector<uint32_t> t;
            for (uint32_t f : tops[k]) t.push_back(new_id(f));
            std::sort(t.begin(), t.end());
            *keep[k] = intern(t);
        }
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
    //
    // The tokens one stack allows are found a frame at a time. A walk of the trie from the
    // top frame alone, with the rest of the stack unknown, finds the tokens that stay
    // inside it (allowed whatever lies below) and the trie nodes where it ends with bytes
    // still to come; only those go on to a walk from the frame below, and so on down. A
    // walk depends only on where it starts (the trie nodes, the frame's node), never on
    // the frames below or on the counter, so each is done once and kept: a counted frame
    // is walked with a counter that starts at 0 and has no bound, each token noting how
    // many rounds it takes, and the bounds are applied per step to that list.

    // What a walk found, for one frame.
    struct Level {
        // Tokens accepted while the frame goes on, by the rounds the frame must still be
        // able to begin (0 for a frame that is not counted), sorted by that number.
        // Stored as the ids alone, with inside_upto[h] the number of them whose need is at
        // most h: a pair per token would cost three times the bytes.
        std::vector<int32_t> inside_ids;
        std::vector<uint32_t> inside_upto;  // max_need + 1 entries
        size_t inside_count = 0;
        uint32_t max_need = 0;
        // All inside tokens, when that is many. A level of a frame that is not counted then
        // keeps no list, since every mask takes them all.
        std::vector<uint64_t> inside_bits;
        // Where the frame ended, by its round count j (0 when it is not counted): the
        // tokens that end there, and the trie nodes with more bytes to come.
        struct Exit {
            uint32_t j;
            std::vector<int32_t> ended;
            std::vector<uint32_t> pending;
        };
        std::vector<Exit> exits;  // by j
        uint32_t min_j = 0, max_j = 0;
        std::vector<int32_t> ended_all;
        std::vector<uint64_t> ended_bits;
        // Whether some exit has pending nodes. Their union is only read by the walk of the
        // level below, which is kept, so it is found there rather than stored.
        bool any_pending = false;
        std::vector<std::pair<uint32_t, std::vector<uint64_t>>> inside_by_need;  // bitsets for a bound
        // For a large level, the inside tokens of need at most h and the ended ones of j at
        // most h, for every h up to max(max_need, max_j): the set of a bound k <= h,
        // bound_sets[bound_of[h]] (k = bound_at[bound_of[h]]), and the tokens of need or j
        // in (k, h] as lists. A new set is kept only where the lists would pass
        // kBoundListIds, so the long tokens of the high bounds cost no set of their own.
        std::vector<uint32_t> bound_of;
        std::vector<uint32_t> bound_at;
        std::vector<std::vector<uint64_t>> bound_sets;
    };
    std::deque<Level> levels;  // a deque, so that pointers into a level stay valid
    struct LevelKey {
        uint32_t source, tag, node;
        bool operator==(const LevelKey& o) const { return source == o.source && tag == o.tag && node == o.node; }
    };
    struct LevelKeyHash {
        size_t operator()(const LevelKey& k) const {
            return static_cast<size_t>(mix((static_cast<uint64_t>(k.source) << 32 | k.tag) ^ mix(k.node)));
        }
    };
    std::unordered_map<LevelKey, uint32_t, LevelKeyHash> level_index;
    size_t level_bytes = 0;
    // The inside tokens of the level being walked, with their needs.
    std::vector<std::pair<uint32_t, int32_t>> inside_scratch;
    static constexpr uint32_t kFromRoot = UINT32_MAX;

    // Per state of a walk: the least `need` of its stacks that go on, and the round
    // counts at which the starting frame has ended.
    struct Summary {
        uint32_t need = UINT32_MAX;
        std::vector<uint32_t> exits;
    };
    std::vector<int32_t> summary_of;  // per state: index into summaries, -1 not yet
    std::vector<Summary> summaries;

    const Summary& summary(int32_t s) {
        if (summary_of.size() < states.size()) summary_of.resize(states.size(), -1);
        if (summary_of[static_cast<size_t>(s)] >= 0) return summaries[static_cast<size_t>(summary_of[static_cast<size_t>(s)])];
        Summary sum;
        for (size_t k = 0; k < size_of(s); ++k) {
            const uint32_t f = tops_of(s)[k];
            if (f == kUnknown) {
                sum.exits.push_back(0);
                continue;
            }
            if (f == kBottom) continue;
            if (frames[f].node == kExitNode) {
                sum.exits.push_back(frames[f].counter);
                continue;
            }
            uint32_t b = f;
            while (frames[b].parent != kUnknown && frames[b].parent != kBottom) b = frames[b].parent;
            const uint32_t c = frames[b].counter;
            sum.need = std::min(sum.need, (c & kRelative) != 0 ? (c & ~kRelative) + 1 : 0);
        }
        std::sort(sum.exits.begin(), sum.exits.end());
        sum.exits.erase(std::unique(sum.exits.begin(), sum.exits.end()), sum.exits.end());
        summary_of[static_cast<size_t>(s)] = static_cast<int32_t>(summaries.size());
        summaries.push_back(std::move(sum));
        return summaries.back();
    }

    // Walks the trie below `from` from state `start`, into the level being built.
    void walk_into(uint32_t from, int32_t start, Level& L, std::vector<int32_t>& exit_of_j) {
        auto exit_for = [&](uint32_t j) -> Level::Exit& {
            if (exit_of_j.size() <= j) exit_of_j.resize(j + 1, -1);
            if (exit_of_j[j] < 0) {
                exit_of_j[j] = static_cast<int32_t>(L.exits.size());
                L.exits.push_back({j, {}, {}});
            }
            return L.exits[static_cast<size_t>(exit_of_j[j])];
        };
        const FormatVocabulary::Index::Node* trie = vocab.trie.data();
        const uint32_t base = trie[from].depth + 1u;
        walk_states[0] = start;
        uint32_t until_check = kWalkCheckEvery;
        for (uint32_t i = from + 1; i < trie[from].end;) {
            const FormatVocabulary::Index::Node& n = trie[i];
            const uint32_t d = n.depth - base;
            if (--until_check == 0) {
                // A walk through a grammar whose states never repeat would grow the tables
                // without end; the states on the current path are all it still needs.
                until_check = kWalkCheckEvery;
                if (table_bytes() > kWalkTableBudget) {
                    std::vector<int32_t*> keep = {&initial, &current};
                    for (int32_t* extra : pinned) keep.push_back(extra);
                    for (uint32_t k = 0; k <= d; ++k) keep.push_back(&walk_states[k]);
                    compact(keep);
                }
            }
            const int32_t next = step(walk_states[d], n.byte);
            if (next == kDead) {
                i = n.end;
                continue;
            }
            const Summary& sum = summary(next);
            const uint32_t t0 = n.token_begin, t1 = trie[i + 1].token_begin;
            if (sum.need != UINT32_MAX)
                for (uint32_t k = t0; k < t1; ++k) inside_scratch.emplace_back(sum.need, vocab.token_ids[k]);
            for (uint32_t j : sum.exits) {
                Level::Exit& e = exit_for(j);
                for (uint32_t k = t0; k < t1; ++k) e.ended.push_back(vocab.token_ids[k]);
                if (n.end > i + 1) e.pending.push_back(i);
            }
            walk_states[d + 1] = next;
            ++i;
        }
    }

    // The level for frame node `node` (its frame counted or not), reached from the
    // pending nodes of source level `source` (exit `tag` - 1, or all of them for tag 0),
    // or from the root of the trie.
    uint32_t level(uint32_t source, uint32_t tag, uint32_t node) {
        const LevelKey key{source, tag, node};
        const auto it = level_index.find(key);
        if (it != level_index.end()) return it->second;

        const bool counted = g.rules[g.nodes[node].rule].counted;
        const uint32_t counter = counted ? kRelative : 0;
        Level L;
        inside_scratch.clear();
        std::vector<int32_t> exit_of_j;
        if (source == kFromRoot) {
            walk_into(0, intern({frame(node, counter, kUnknown)}), L, exit_of_j);
        } else {
            begin_closure();
            close(frame(node, counter, kUnknown));
            int32_t start = finish_closure();
            pinned.push_back(&start);
            const Level& src = levels[source];
            const std::vector<uint32_t> from = tag == 0 ? all_pending(src) : src.exits[tag - 1].pending;
            const Summary sum = summary(start);
            for (uint32_t u : from) {
                // The frame may end before reading: the pending node passes on as it is.
                for (uint32_t j : sum.exits) {
                    if (exit_of_j.size() <= j) exit_of_j.resize(j + 1, -1);
                    if (exit_of_j[j] < 0) {
                        exit_of_j[j] = static_cast<int32_t>(L.exits.size());
                        L.exits.push_back({j, {}, {}});
                    }
                    L.exits[static_cast<size_t>(exit_of_j[j])].pending.push_back(u);
                }
                walk_into(u, start, L, exit_of_j);
            }
            pinned.pop_back();
        }
        finish_level(L, counted);
        const auto id = static_cast<uint32_t>(levels.size());
        levels.push_back(std::move(L));
        level_index.emplace(key, id);
        return id;
    }

    // Every exit's pending nodes, each once, in trie order.
    std::vector<uint32_t> all_pending(const Level& L) const {
        if (L.exits.size() == 1) return L.exits[0].pending;
        std::vector<uint64_t> seen((vocab.nodes() + 63) / 64, 0);
        for (const Level::Exit& e : L.exits)
            for (uint32_t u : e.pending) seen[u >> 6] |= uint64_t{1} << (u & 63);
        std::vector<uint32_t> all;
        for (size_t w = 0; w < seen.size(); ++w)
            for (uint64_t x = seen[w]; x != 0; x &= x - 1)
                all.push_back(static_cast<uint32_t>(w * 64 + static_cast<size_t>(__builtin_ctzll(x))));
        return all;
    }

    // Sorting would cost more than the walk: the needs are small numbers and the nodes
    // and ids have fixed ranges, so counts and bitmaps put them in order.
    void finish_level(Level& L, bool counted) {
        const std::vector<std::pair<uint32_t, int32_t>>& inside = inside_scratch;
        uint32_t most = 0;
        for (const auto& entry : inside) most = std::max(most, entry.first);
        std::vector<uint32_t> at(most + 2, 0);
        for (const auto& entry : inside) ++at[entry.first + 1];
        for (size_t k = 1; k < at.size(); ++k) at[k] += at[k - 1];
        L.inside_upto.assign(at.begin() + 1, at.end());
        L.inside_count = inside.size();
        L.max_need = most;
        const size_t dense = vocab.width / 32;
        if (inside.size() > dense) {
            L.inside_bits.assign(bits.size(), 0);
            for (const auto& entry : inside) L.inside_bits[static_cast<size_t>(entry.second) >> 6] |= uint64_t{1} << (entry.second & 63);
        }
        if (counted || L.inside_bits.empty()) {
            L.inside_ids.resize(inside.size());
            for (const auto& entry : inside) L.inside_ids[at[entry.first]++] = entry.second;
        }
        // Its memory is given back: a walk of a wide level needs megabytes that the other
        // walks do not.
        std::vector<std::pair<uint32_t, int32_t>>().swap(inside_scratch);
        std::sort(L.exits.begin(), L.exits.end(), [](const Level::Exit& a, const Level::Exit& b) { return a.j < b.j; });
        if (!L.exits.empty()) L.min_j = L.exits.front().j, L.max_j = L.exits.back().j;
        size_t ended = 0, pending = 0;
        for (const Level::Exit& e : L.exits) ended += e.ended.size(), pending += e.pending.size();
        if (ended > dense) {
            L.ended_bits.assign(bits.size(), 0);
            for (const Level::Exit& e : L.exits)
                for (int32_t id : e.ended) L.ended_bits[static_cast<size_t>(id) >> 6] |= uint64_t{1} << (id & 63);
        } else {
            for (const Level::Exit& e : L.exits) L.ended_all.insert(L.ended_all.end(), e.ended.begin(), e.ended.end());
            std::sort(L.ended_all.begin(), L.ended_all.end());
            L.ended_all.erase(std::unique(L.ended_all.begin(), L.ended_all.end()), L.ended_all.end());
        }
        L.any_pending = pending > 0;
        level_bytes += sizeof(Level) + L.inside_upto.capacity() * 4 + L.inside_ids.capacity() * 4 + L.inside_bits.capacity() * 8 +
                       L.ended_all.capacity() * 4 + L.ended_bits.capacity() * 8;
        for (const Level::Exit& e : L.exits) level_bytes += sizeof(e) + e.ended.capacity() * 4 + e.pending.capacity() * 4;
    }

    // The parts of a mask, gathered first and merged in one pass over the words: the
    // bitsets ORed together and counted, then the listed ids that are not in them yet.
    struct Parts {
        std::vector<const uint64_t*> sets;
        std::vector<std::pair<const int32_t*, size_t>> lists;
        void clear() {
            sets.clear();
            lists.clear();
        }
    };
    Parts parts;

    void add_list(Parts& p, const std::vector<int32_t>& list, size_t n) {
        if (n > 0) p.lists.emplace_back(list.data(), n);
    }
    void add_set(Parts& p, const std::vector<uint64_t>& set) {
        if (!set.empty()) p.sets.push_back(set.data());
    }

    // Merges the parts into `into` (bits.size() words) and returns how many bits are set.
    size_t merge(const Parts& p, uint64_t* into) const {
        const size_t n = bits.size();
        size_t count = 0;
        if (p.sets.empty()) {
            std::fill(into, into + n, 0);
        } else if (p.sets.size() == 1) {
            std::copy(p.sets[0], p.sets[0] + n, into);
            count = count_bits(into, n);
        } else {
            std::copy(p.sets[0], p.sets[0] + n, into);
            for (size_t k = 1; k < p.sets.size(); ++k) {
                const uint64_t* in = p.sets[k];
                for (size_t w = 0; w < n; ++w) into[w] |= in[w];
            }
            count = count_bits(into, n);
        }
        for (const auto& [list, size] : p.lists) {
            for (size_t k = 0; k < size; ++k) {
                const auto id = static_cast<size_t>(list[k]);
                const uint64_t bit = uint64_t{1} << (id & 63);
                count += (into[id >> 6] & bit) == 0 ? 1 : 0;
                into[id >> 6] |= bit;
            }
        }
        return count;
    }

    // The inside tokens of level `id` whose need is at most h.
    void add_inside(Parts& p, uint32_t id, uint64_t h) {
        Level& L = levels[id];
        if (h >= L.max_need) {
            if (!L.inside_bits.empty()) {
                add_set(p, L.inside_bits);
            } else {
                add_list(p, L.inside_ids, L.inside_ids.size());
            }
            return;
        }
        const size_t n = L.inside_upto[h];  // h < max_need here
        if (n <= kMaxListedIds) {
            add_list(p, L.inside_ids, n);
            return;
        }
        for (const auto& [bound, b] : L.inside_by_need) {
            if (bound == h) {
                add_set(p, b);
                return;
            }
        }
        std::vector<uint64_t> b(bits.size(), 0);
        for (size_t k = 0; k < n; ++k) b[static_cast<size_t>(L.inside_ids[k]) >> 6] |= uint64_t{1} << (L.inside_ids[k] & 63);
        L.inside_by_need.emplace_back(static_cast<uint32_t>(h), std::move(b));
        level_bytes += bits.size() * 8;
        add_set(p, L.inside_by_need.back().second);
    }

    // What frame f allows when its count does not let every token of its level through:
    // cached by the level, the count's effect and the frame below, since the same string
    // field at the same count comes back in reply after reply.
    struct WindowKey {
        uint32_t level;
        uint64_t lo, h;
        uint32_t parent;
        bool operator==(const WindowKey& o) const {
            return level == o.level && lo == o.lo && h == o.h && parent == o.parent;
        }
    };
    struct WindowKeyHash {
        size_t operator()(const WindowKey& k) const {
            return static_cast<size_t>(mix(mix(static_cast<uint64_t>(k.level) << 32 | k.parent) ^ mix(k.lo) ^ (k.h * 31)));
        }
    };
    struct Window {
        std::vector<uint64_t> set;
        std::vector<int32_t> list;
    };
    std::unordered_map<WindowKey, Window, WindowKeyHash> windows;

    // Every token stack frame f allows, given the level source it is reached from.
    // The current stacks copied out of the frame table, so that a walk that rebuilds the
    // table (which renumbers frames) cannot change them under the mask being assembled.
    struct SnapFrame {
        uint32_t node, counter;
        uint32_t parent;  // index into snap, or kNoParent below the last frame
        uint32_t id;      // the frame's id when copied
    };
    static constexpr uint32_t kNoParent = UINT32_MAX;
    std::vector<SnapFrame> snap;
    std::unordered_map<uint32_t, uint32_t> snap_index;
    uint64_t table_generation = 0, windows_generation = 0;

    // Copies the chain from f down to the first frame already copied (or the bottom),
    // then links it from the bottom up.
    uint32_t snapshot(uint32_t top) {
        std::vector<uint32_t>& chain = work;
        chain.clear();
        uint32_t below = kNoParent;
        for (uint32_t f = top; f > kUnknown; f = frames[f].parent) {
            const auto it = snap_index.find(f);
            if (it != snap_index.end()) {
                below = it->second;
                break;
            }
            chain.push_back(f);
        }
        for (size_t k = chain.size(); k-- > 0;) {
            const uint32_t f = chain[k];
            const auto at = static_cast<uint32_t>(snap.size());
            snap.push_back({frames[f].node, frames[f].counter, below, f});
            snap_index.emplace(f, at);
            below = at;
        }
        return below;
    }

    void add_frame(Parts& p, uint32_t source, uint32_t tag, uint32_t f, uint32_t depth = 0) {
        const SnapFrame fr = snap[f];
        const uint32_t id = level(source, tag, fr.node);
        const Rule& r = g.rules[g.nodes[fr.node].rule];
        uint64_t lo = 0, h = UINT64_MAX;
        if (r.counted) {
            lo = r.min > fr.counter ? r.min - fr.counter : 0;
            if (r.max != kUnbounded) h = r.max - fr.counter;
        }
        // A token that ends more than kMaxLevelDepth frames at once is left out rather
        // than followed down a stack of any depth.
        const bool below = fr.parent != kNoParent && depth < kMaxLevelDepth;
        const Level& L = levels[id];
        const bool every_exit = L.exits.empty() || (lo <= L.min_j && h >= L.max_j);
        if (every_exit && h >= L.max_need) {
            add_inside(p, id, h);
            if (!L.ended_bits.empty()) {
                add_set(p, L.ended_bits);
            } else {
                add_list(p, L.ended_all, L.ended_all.size());
            }
            if (below && L.any_pending) add_frame(p, id, 0, fr.parent, depth + 1);
            return;
        }
        // Counts with the same effect on this level share one entry. What the level holds
        // itself depends on the count alone; what the frames below add is cached per frame
        // below, and is small (the tokens that end the frame and go on).
        const uint64_t lo_e = lo <= L.min_j ? 0 : std::min<uint64_t>(lo, L.max_j + 1);
        const uint64_t top = std::max(L.max_need, L.max_j);
        const uint64_t h_e = std::min<uint64_t>(h, top);
        add_own(p, id, lo, h, lo_e, h_e);
        if (!below) return;
        const WindowKey key{id, lo_e, h_e, snap[fr.parent].id};
        auto hit = windows.find(key);
        if (hit == windows.end()) {
            Parts mine;
            for (const Level::Exit& e : L.exits) {
                if (e.j < lo || e.j > h || e.pending.empty()) continue;
                add_frame(mine, id, static_cast<uint32_t>(&e - L.exits.data()) + 1, fr.parent, depth + 1);
            }
            std::vector<uint64_t> b(bits.size());
            const size_t n = merge(mine, b.data());
            Window w;
            if (n > kMaxListedIds) {
                w.set = std::move(b);
            } else {
                for (size_t k = 0; k < b.size(); ++k)
                    for (uint64_t x = b[k]; x != 0; x &= x - 1) w.list.push_back(static_cast<int32_t>(k * 64 + static_cast<size_t>(__builtin_ctzll(x))));
            }
            level_bytes += w.set.capacity() * 8 + w.list.capacity() * 4 + sizeof(WindowKey) + 64;
            hit = windows.emplace(key, std::move(w)).first;
        }
        add_set(p, hit->second.set);
        add_list(p, hit->second.list, hit->second.list.size());
    }

    // The tokens level `id` accepts by itself for a count with bounds lo..h.
    void add_own(Parts& p, uint32_t id, uint64_t lo, uint64_t h, uint64_t lo_e, uint64_t h_e) {
        Level& L = levels[id];
        size_t ended = 0;
        for (const Level::Exit& e : L.exits) ended += e.ended.size();
        if (lo_e == 0 && L.inside_count + ended > kMaxListedIds) {
            if (L.bound_of.empty()) build_by_bound(L);
            add_bound(p, L, static_cast<uint32_t>(h_e));
            return;
        }
        add_inside(p, id, h);
        for (const Level::Exit& e : L.exits)
            if (e.j >= lo && e.j <= h) add_list(p, e.ended, e.ended.size());
    }

    // The tokens of need or j in (k, h] of a level, which its lists hold in order.
    void add_bound(Parts& p, const Level& L, uint32_t h) {
        const uint32_t slot = L.bound_of[h];
        const uint32_t k = L.bound_at[slot];
        add_set(p, L.bound_sets[slot]);
        if (k == h) return;
        if (L.inside_ids.size() == L.inside_count) {
            const size_t from = L.inside_upto[std::min(k, L.max_need)];
            const size_t to = h <= L.max_need ? L.inside_upto[h] : L.inside_ids.size();
            if (to > from) p.lists.emplace_back(L.inside_ids.data() + from, to - from);
        }
        for (const Level::Exit& e : L.exits)
            if (e.j > k && e.j <= h) add_list(p, e.ended, e.ended.size());
    }

    void build_by_bound(Level& L) {
        const size_t top = std::max(L.max_need, L.max_j);
        L.bound_of.assign(top + 1, 0);
        L.bound_at.clear();
        L.bound_sets.clear();
        std::vector<uint64_t> b(bits.size(), 0);
        // A level without its list holds tokens of need 0 only.
        if (L.inside_ids.size() != L.inside_count) b = L.inside_bits;
        size_t next_inside = 0, listed = 0;
        for (size_t h = 0; h <= top; ++h) {
            const size_t upto = std::min(h <= L.max_need ? L.inside_upto[h] : L.inside_ids.size(), L.inside_ids.size());
            size_t added = upto - next_inside;
            for (const Level::Exit& e : L.exits)
                if (e.j == h) added += e.ended.size();
            for (; next_inside < upto; ++next_inside) {
                const auto id = static_cast<size_t>(L.inside_ids[next_inside]);
                b[id >> 6] |= uint64_t{1} << (id & 63);
            }
            for (const Level::Exit& e : L.exits) {
                if (e.j != h) continue;
                for (int32_t id : e.ended) b[static_cast<size_t>(id) >> 6] |= uint64_t{1} << (id & 63);
            }
            if (h == 0 || listed + added > kBoundListIds) {
                L.bound_sets.push_back(b);
                L.bound_at.push_back(static_cast<uint32_t>(h));
                listed = 0;
            } else {
                listed += added;
            }
            L.bound_of[h] = static_cast<uint32_t>(L.bound_sets.size() - 1);
        }
        const size_t bytes = L.bound_of.capacity() * 4 + L.bound_at.capacity() * 4 + L.bound_sets.size() * bits.size() * 8;
        level_bytes += bytes;
    }

    const AllowedTokens& allowed() {
        compact_if_full();
        if (level_bytes > kLevelBudget) {
            levels.clear();
            level_index.clear();
            windows.clear();
            level_bytes = 0;
        }
        // Windows are keyed by frame ids, which a rebuilt table gives out afresh.
        if (windows_generation != table_generation) {
            windows.clear();
            windows_generation = table_generation;
        }
        snap.clear();
        snap_index.clear();
        std::vector<uint32_t> tops;
        for (size_t k = 0; k < size_of(current); ++k)
            if (tops_of(current)[k] != kBottom) tops.push_back(snapshot(tops_of(current)[k]));
        parts.clear();
        for (uint32_t f : tops) add_frame(parts, kFromRoot, 0, f);
        publish(merge(parts, bits.data()));
        return view;
    }

    void publish(size_t count) {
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
               work.capacity() * 4 + out.capacity() * 4 + walk_states.capacity() * 4 + level_bytes +
               summaries.capacity() * sizeof(Summary) + summary_of.capacity() * 4;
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
