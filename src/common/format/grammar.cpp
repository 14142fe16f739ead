// compile_grammar: the notation of docs/formats.md parsed into rules, checked (every name
// defined once, a root, no left recursion, a language that is not empty), and built into
// the byte-level graph of compiled.h.
#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/format/compiled.h"
#include "common/format/format.h"

namespace kovran {

// Counts capacity() rather than size(), because spare room in a vector is memory held too. The
// names are added in their own loop since sizeof(Rule) does not cover text a string keeps on the
// heap.
size_t FormatGrammar::memory_bytes() const {
    size_t n = sizeof(*this) + nodes.capacity() * sizeof(format::Node) +
               transitions.capacity() * sizeof(format::Transition) + successors.capacity() * sizeof(uint32_t) +
               rules.capacity() * sizeof(format::Rule);
    for (const format::Rule& r : rules) n += r.name.capacity();
    return n;
}

namespace {

using format::kUnbounded;
using format::Node;
using format::NodeKind;
using format::Rule;
using format::Transition;

// Largest number accepted inside `{m,n}`. It stays far below kUnbounded, so a written bound cannot
// be mistaken for "no limit".
constexpr uint32_t kBoundMax = 100000;
constexpr uint32_t kLastScalar = 0x10FFFF;
// Groups and repetitions nest at most this deep, so that neither the parser nor the
// builder can run out of stack on a hostile text.
constexpr int kNestingMax = 200;

// Thrown by the parser and by the checks after it, and caught in compile_grammar. The offset is a
// byte index into the grammar text, which position() turns into a line and column.
struct Failure {
    size_t offset;
    std::string why;
};

using Ranges = std::vector<std::pair<uint32_t, uint32_t>>;  // code points, inclusive

// One node of the parsed tree; `kind` decides which of the other fields mean something. The
// default is a seq without kids, which matches the empty string, and that is how an empty
// alternative such as `"a" |` is represented.
struct Expr {
    enum Kind { literal, cls, ref, seq, alt, repeat } kind = seq;
    std::string bytes;  // literal
    Ranges ranges;      // cls: sorted, disjoint, no surrogates, not empty
    uint32_t rule = 0;  // ref, once resolved
    std::string name;   // ref
    size_t offset = 0;  // where the item starts in the text
    // For repeat: the rounds allowed, with max equal to kUnbounded for `*`, `+` and `{m,}`. A
    // repeat holds its body as kids[0].
    uint32_t min = 0, max = 0;
    std::vector<Expr> kids;
};

// A rule as written. Its offset is that of the name, so that an error about the rule as a whole
// points at its definition.
struct RuleText {
    std::string name;
    size_t offset;
    Expr body;
};

// Plain ASCII comparisons, so the result does not depend on the locale and a byte of a multi-byte
// character is not a letter.
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_name_char(char c) { return is_letter(c) || (c >= '0' && c <= '9') || c == '_' || c == '-'; }

// Names a character inside an error message. The messages put it between apostrophes, so an
// apostrophe is shown as U+0027, as are control and non-ASCII values by their own numbers.
std::string show_char(uint32_t cp) {
    char buf[16];
    if (cp >= 0x20 && cp < 0x7F && cp != '\'') {
        buf[0] = static_cast<char>(cp);
        buf[1] = 0;
    } else {
        std::snprintf(buf, sizeof buf, "U+%04X", cp);
    }
    return buf;
}

// Appends the UTF-8 form of cp. It does not check cp: callers pass values up to U+10FFFF with
// surrogates already rejected or cut out. For U+00E9 it writes 0xC0 | 3 and 0x80 | 0x29, the bytes
// C3 A9.
void put_utf8(uint32_t cp, std::string& out) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Sorted, merged, without surrogates (which UTF-8 text cannot hold).
Ranges normalize(Ranges r) {
    std::sort(r.begin(), r.end());
    Ranges merged;
    for (auto [lo, hi] : r) {
        // The + 1 joins ranges that merely touch as well as those that overlap: a-f, c-h and i-k
        // become the single range a-k. It cannot wrap, since code points end at 0x10FFFF.
        if (!merged.empty() && lo <= merged.back().second + 1) {
            merged.back().second = std::max(merged.back().second, hi);
        } else {
            merged.emplace_back(lo, hi);
        }
    }
    Ranges out;
    for (auto [lo, hi] : merged) {
        // A range that misses the surrogates is kept whole. One that spans them is cut in two, so
        // 0-10FFFF becomes 0-D7FF and E000-10FFFF, and one lying inside them disappears.
        if (hi < 0xD800 || lo > 0xDFFF) {
            out.emplace_back(lo, hi);
            continue;
        }
        if (lo < 0xD800) out.emplace_back(lo, 0xD7FF);
        if (hi > 0xDFFF) out.emplace_back(0xE000, hi);
    }
    return out;
}

// Needs sorted, disjoint ranges, as normalize() returns them, and collects the gaps between them.
// For b-d the gaps are 0 to a and e to 10FFFF. The surrogates were cut out of the input and so
// turn up here as a gap, which is why the result goes through normalize() again.
Ranges complement(const Ranges& r) {
    Ranges out;
    uint32_t next = 0;
    for (auto [lo, hi] : r) {
        // The test skips an empty gap and also keeps lo - 1 from wrapping when the first range
        // starts at 0.
        if (lo > next) out.emplace_back(next, lo - 1);
        next = hi + 1;
    }
    if (next <= kLastScalar) out.emplace_back(next, kLastScalar);
    return normalize(out);
}

// Recursive descent over the text: parse_alt reads alternatives through parse_seq, which reads
// items through parse_primary, which returns to parse_alt for a group. i_ is the shared read
// position, and an error leaves by throwing Failure. The parser keeps a view, so the text must
// outlive it.
class Parser {
public:
    explicit Parser(std::string_view text) : s_(text) {}

    std::vector<RuleText> parse() {
        std::vector<RuleText> rules;
        std::map<std::string, size_t> seen;
        skip_space();
        while (i_ < s_.size()) {
            const size_t at = i_;
            // This can fail only for the first rule. A body stops at the end of the text, at a
            // stray ')' (rejected below) or at the next definition, so later rounds start on a
            // letter.
            if (!is_letter(s_[i_])) fail(at, "expected a rule name");
            std::string name = read_name();
            skip_space();
            if (s_.substr(i_, 3) != "::=") fail(i_, "expected '::=' after rule name '" + name + "'");
            i_ += 3;
            Expr body = parse_alt(0);
            if (i_ < s_.size() && s_[i_] == ')') fail(i_, "unexpected ')'");
            // Checked after the body is parsed, so a syntax error in a repeated rule is reported
            // before the repetition itself.
            if (seen.count(name) != 0) fail(at, "rule '" + name + "' is defined twice");
            // Has to come before the push_back below, which moves the name away.
            seen[name] = rules.size();
            rules.push_back({std::move(name), at, std::move(body)});
        }
        return rules;
    }

private:
    [[noreturn]] void fail(size_t offset, std::string why) { throw Failure{offset, std::move(why)}; }

    // Skips comments too, from '#' to the end of the line. Newlines count as plain space, so a
    // rule may run over several lines.
    void skip_space() {
        while (i_ < s_.size()) {
            const char c = s_[i_];
            if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
                ++i_;
            } else if (c == '#') {
                while (i_ < s_.size() && s_[i_] != '\n') ++i_;
            } else {
                break;
            }
        }
    }

    std::string read_name() {
        const size_t from = i_;
        while (i_ < s_.size() && is_name_char(s_[i_])) ++i_;
        return std::string(s_.substr(from, i_ - from));
    }

    // Whether a rule definition (`name ::=`) starts at i_.
    bool at_definition() {
        // Looks ahead with the ordinary readers and then puts i_ back, so the caller still sees
        // the name unread.
        const size_t save = i_;
        read_name();
        skip_space();
        const bool yes = s_.substr(i_, 3) == "::=";
        i_ = save;
        return yes;
    }

    // Returns at the end of the text, at ')' or at the next definition, and leaves it to the
    // caller to judge whether that is acceptable there. `depth` counts the groups around this
    // point.
    Expr parse_alt(int depth) {
        if (depth > kNestingMax) fail(i_, "groups are nested more than " + std::to_string(kNestingMax) + " deep");
        Expr alt;
        alt.kind = Expr::alt;
        alt.offset = i_;
        alt.kids.push_back(parse_seq(depth));
        while (i_ < s_.size() && s_[i_] == '|') {
            ++i_;
            alt.kids.push_back(parse_seq(depth));
        }
        // A lone alternative is returned without a wrapper, which keeps the tree, and the
        // recursion over it later, shallower.
        if (alt.kids.size() == 1) return std::move(alt.kids[0]);
        return alt;
    }

    // May return a seq without kids, which matches the empty string; `()` and `"a" | | "b"` are
    // therefore accepted.
    Expr parse_seq(int depth) {
        Expr seq;
        seq.kind = Expr::seq;
        skip_space();
        seq.offset = i_;
        for (;;) {
            skip_space();
            if (i_ >= s_.size() || s_[i_] == '|' || s_[i_] == ')') break;
            // Nothing marks the end of a rule, so a name counts as a reference unless '::='
            // follows it. In `a ::= b c ::= "x"` the body of a is just b. Inside a group the same
            // stop makes a missing ')' show up as an error at the next rule's name.
            if (is_letter(s_[i_]) && at_definition()) break;
            Expr item = parse_primary(depth);
            int stacked = 0;
            // Suffixes stack from the inside out: `x+?` becomes an optional repeat whose body is
            // the repeat x+.
            for (;;) {
                skip_space();
                if (i_ >= s_.size()) break;
                const char c = s_[i_];
                if (c != '?' && c != '*' && c != '+' && c != '{') break;
                if (++stacked + depth > kNestingMax) fail(i_, "repetitions are nested too deeply");
                Expr rep;
                rep.kind = Expr::repeat;
                rep.offset = item.offset;
                parse_quantifier(rep);
                // The item moves into the new repeat before the repeat takes its place. Its offset
                // was copied above, so errors still point at the start of the item.
                rep.kids.push_back(std::move(item));
                item = std::move(rep);
            }
            seq.kids.push_back(std::move(item));
        }
        if (seq.kids.size() == 1) return std::move(seq.kids[0]);
        return seq;
    }

    uint32_t read_bound() {
        const size_t at = i_;
        if (i_ >= s_.size() || s_[i_] < '0' || s_[i_] > '9') fail(at, "expected a number in the repetition");
        uint64_t v = 0;
        while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') {
            // Cannot overflow: v is at most kBoundMax before the multiplication, and the test
            // below stops a longer run of digits as soon as it passes the bound.
            v = v * 10 + static_cast<uint64_t>(s_[i_] - '0');
            if (v > kBoundMax) fail(at, "repetition bound is more than " + std::to_string(kBoundMax));
            ++i_;
        }
        return static_cast<uint32_t>(v);
    }

    // Called with i_ on one of `?`, `*`, `+` or `{`, and fills min and max. `{3}` gives 3 and 3,
    // `{3,}` gives 3 and kUnbounded, and `{3,5}` gives 3 and 5. The minimum is required, and no
    // spaces are accepted between the braces.
    void parse_quantifier(Expr& rep) {
        const char c = s_[i_];
        const size_t at = i_++;
        if (c == '?') {
            rep.min = 0, rep.max = 1;
        } else if (c == '*') {
            rep.min = 0, rep.max = kUnbounded;
        } else if (c == '+') {
            rep.min = 1, rep.max = kUnbounded;
        } else {
            rep.min = read_bound();
            rep.max = rep.min;
            if (i_ < s_.size() && s_[i_] == ',') {
                ++i_;
                rep.max = (i_ < s_.size() && s_[i_] == '}') ? kUnbounded : read_bound();
            }
            if (i_ >= s_.size() || s_[i_] != '}') fail(i_, "expected '}' to close the repetition");
            ++i_;
            if (rep.min > rep.max) {
                fail(at, "repetition {" + std::to_string(rep.min) + "," + std::to_string(rep.max) +
                             "}: the minimum is larger than the maximum");
            }
        }
    }

    Expr parse_primary(int depth) {
        Expr e;
        e.offset = i_;
        const char c = s_[i_];
        if (c == '"') {
            e.kind = Expr::literal;
            parse_literal(e);
        } else if (c == '[') {
            e.kind = Expr::cls;
            parse_class(e);
        } else if (c == '.') {
            ++i_;
            e.kind = Expr::cls;
            // normalize() takes the surrogates out, leaving two ranges.
            e.ranges = normalize({{0, kLastScalar}});
        } else if (c == '(') {
            const size_t at = i_++;
            // The whole Expr is replaced by the group's content, so the offset is set again below
            // to point at the '('.
            e = parse_alt(depth + 1);
            e.offset = at;
            skip_space();
            if (i_ >= s_.size() || s_[i_] != ')') fail(i_, "expected ')'");
            ++i_;
        } else if (is_letter(c)) {
            e.kind = Expr::ref;
            e.name = read_name();
        } else {
            const uint32_t cp = static_cast<uint8_t>(c);
            fail(i_, "unexpected character '" + show_char(cp) + "'");
        }
        return e;
    }

    // One character of a literal or class, raw UTF-8 or an escape; `in_class` adds the
    // class escapes.
    uint32_t read_char(bool in_class) {
        // Where the character starts. Errors about an escape use it, since i_ has moved past the
        // backslash by then.
        const size_t at = i_;
        const auto b = static_cast<uint8_t>(s_[i_]);
        if (b == '\\') {
            if (i_ + 1 >= s_.size()) fail(at, "unfinished escape");
            const char e = s_[i_ + 1];
            i_ += 2;
            switch (e) {
                case '\\': return '\\';
                case '"': return '"';
                case 'n': return '\n';
                case 'r': return '\r';
                case 't': return '\t';
                case 'u': return read_unicode_escape(at);
                default: break;
            }
            // These four have a meaning of their own in a class, so a class needs a way to write
            // them plainly. In a literal they need no escape, and one is rejected.
            if (in_class && (e == ']' || e == '[' || e == '-' || e == '^')) return static_cast<uint8_t>(e);
            fail(at, "unknown escape '\\" + show_char(static_cast<uint8_t>(e)) + "'");
        }
        return read_utf8(at);
    }

    uint32_t read_unicode_escape(size_t at) {
        uint32_t cp = 0;
        int digits = 0;
        const bool braced = i_ < s_.size() && s_[i_] == '{';
        if (braced) ++i_;
        const int most = braced ? 6 : 4;
        while (digits < most && i_ < s_.size()) {
            const char h = s_[i_];
            uint32_t v;
            if (h >= '0' && h <= '9') {
                v = static_cast<uint32_t>(h - '0');
            } else if (h >= 'a' && h <= 'f') {
                v = static_cast<uint32_t>(h - 'a' + 10);
            } else if (h >= 'A' && h <= 'F') {
                v = static_cast<uint32_t>(h - 'A' + 10);
            } else {
                break;
            }
            cp = cp * 16 + v;
            ++digits, ++i_;
        }
        if (braced) {
            if (digits == 0 || i_ >= s_.size() || s_[i_] != '}') fail(at, "\\u{...} needs one to six hex digits and '}'");
            ++i_;
        } else if (digits != 4) {
            fail(at, "\\u needs four hex digits");
        }
        // Six digits can reach FFFFFF, so the upper limit has to be checked. Surrogates are
        // refused because put_utf8 would otherwise write bytes that are not valid UTF-8.
        if (cp > kLastScalar) fail(at, show_char(cp) + " is beyond U+10FFFF");
        if (cp >= 0xD800 && cp <= 0xDFFF) fail(at, show_char(cp) + " is a surrogate, not a character");
        return cp;
    }

    // Decodes one character strictly. For C3 A9 the lead byte gives 3, and (3 << 6) | 0x29 is
    // U+00E9. i_ moves only after the whole sequence has been checked.
    uint32_t read_utf8(size_t at) {
        const auto b = static_cast<uint8_t>(s_[i_]);
        int n;
        // The allowed range of the second byte. Four lead bytes narrow it: E0 and F0 to refuse
        // forms longer than needed, ED to refuse surrogates, F4 to stay within U+10FFFF. The leads
        // C0 and C1 could only start overlong forms and fail outright.
        uint32_t cp, lo = 0x80, hi = 0xBF;
        if (b < 0x80) {
            ++i_;
            return b;
        } else if (b >= 0xC2 && b <= 0xDF) {
            n = 1, cp = b & 0x1F;
        } else if (b >= 0xE0 && b <= 0xEF) {
            n = 2, cp = b & 0x0F;
            if (b == 0xE0) lo = 0xA0;
            if (b == 0xED) hi = 0x9F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            n = 3, cp = b & 0x07;
            if (b == 0xF0) lo = 0x90;
            if (b == 0xF4) hi = 0x8F;
        } else {
            fail(at, "invalid UTF-8");
        }
        for (int k = 1; k <= n; ++k) {
            if (i_ + k >= s_.size()) fail(at, "invalid UTF-8");
            const auto c = static_cast<uint8_t>(s_[i_ + k]);
            if (c < (k == 1 ? lo : 0x80) || c > (k == 1 ? hi : 0xBF)) fail(at, "invalid UTF-8");
            cp = (cp << 6) | (c & 0x3F);
        }
        i_ += static_cast<size_t>(n) + 1;
        return cp;
    }

    void parse_literal(Expr& e) {
        const size_t at = i_++;
        for (;;) {
            if (i_ >= s_.size()) fail(at, "unterminated literal");
            // An escaped quote does not get here, since read_char takes the backslash and the
            // quote together. A raw newline is accepted as an ordinary character.
            if (s_[i_] == '"') break;
            put_utf8(read_char(false), e.bytes);
        }
        ++i_;
    }

    void parse_class(Expr& e) {
        const size_t at = i_++;
        bool negated = false;
        // '^' negates only as the first character; further on it stands for itself.
        if (i_ < s_.size() && s_[i_] == '^') negated = true, ++i_;
        Ranges ranges;
        for (;;) {
            if (i_ >= s_.size()) fail(at, "unterminated character class");
            if (s_[i_] == ']') break;
            const size_t item = i_;
            const uint32_t lo = read_char(true);
            uint32_t hi = lo;
            // A '-' forms a range only when something other than ']' follows, so in `[a-]` it is a
            // plain hyphen.
            if (i_ + 1 < s_.size() && s_[i_] == '-' && s_[i_ + 1] != ']') {
                ++i_;
                hi = read_char(true);
                if (hi < lo) fail(item, "range " + show_char(lo) + "-" + show_char(hi) + " is reversed");
            }
            ranges.emplace_back(lo, hi);
        }
        ++i_;
        e.ranges = normalize(std::move(ranges));
        if (negated) e.ranges = complement(e.ranges);
        // Tested after the complement, so it catches `[]` as well as a negated class that excludes
        // everything, while `[^]` matches every character. The builder relies on this: without
        // ranges build_seqs would return `next`, and the class would match the empty string.
        if (e.ranges.empty()) fail(at, "the character class matches no character");
    }

    std::string_view s_;
    size_t i_ = 0;
};

// What the checks and the builder need to know of each rule and expression.
struct Analysis {
    // Nullable: can match the empty string. Productive: can match some finite string. compile()
    // fills both by repeated passes, and the functions below read them for references while they
    // are still being filled.
    std::vector<char> nullable, productive;  // per rule

    bool nullable_expr(const Expr& e) const {
        switch (e.kind) {
            case Expr::literal: return e.bytes.empty();
            case Expr::cls: return false;
            case Expr::ref: return nullable[e.rule] != 0;
            case Expr::seq:
                for (const Expr& k : e.kids)
                    if (!nullable_expr(k)) return false;
                return true;
            case Expr::alt:
                for (const Expr& k : e.kids)
                    if (nullable_expr(k)) return true;
                return false;
            // Zero rounds match nothing; otherwise the rounds must all match nothing, which they
            // can when the body can.
            case Expr::repeat: return e.min == 0 || nullable_expr(e.kids[0]);
        }
        return false;
    }

    bool productive_expr(const Expr& e) const {
        switch (e.kind) {
            case Expr::literal:
            case Expr::cls: return true;
            case Expr::ref: return productive[e.rule] != 0;
            case Expr::seq:
                for (const Expr& k : e.kids)
                    if (!productive_expr(k)) return false;
                return true;
            case Expr::alt:
                for (const Expr& k : e.kids)
                    if (productive_expr(k)) return true;
                return false;
            // A repeat that may run zero rounds has a match even when its body has none.
            case Expr::repeat: return e.min == 0 || e.max == 0 || productive_expr(e.kids[0]);
        }
        return false;
    }
};

// Turns the names into rule numbers throughout the tree. This must come before the analysis, which
// indexes its vectors by e.rule.
void resolve(Expr& e, const std::map<std::string, uint32_t>& index) {
    if (e.kind == Expr::ref) {
        const auto it = index.find(e.name);
        if (it == index.end()) throw Failure{e.offset, "rule '" + e.name + "' is not defined"};
        e.rule = it->second;
    }
    for (Expr& k : e.kids) resolve(k, index);
}

// The references a rule can reach before it has read a byte, with where each is written.
void first_refs(const Expr& e, const Analysis& a, std::vector<std::pair<uint32_t, size_t>>& out) {
    switch (e.kind) {
        case Expr::literal:
        case Expr::cls: return;
        case Expr::ref: out.emplace_back(e.rule, e.offset); return;
        case Expr::seq:
            for (const Expr& k : e.kids) {
                first_refs(k, a, out);
                // A later item is reachable without reading only while those before it can match
                // nothing. For `b? c "x" d`, with c not nullable, this collects b and c and stops
                // there.
                if (!a.nullable_expr(k)) return;
            }
            return;
        case Expr::alt:
            for (const Expr& k : e.kids) first_refs(k, a, out);
            return;
        case Expr::repeat:
            if (e.max > 0) first_refs(e.kids[0], a, out);
            return;
    }
}

// Expects the finished nullable flags, since first_refs decides with them how far into a sequence
// to look. An edge here means "can be entered before a byte is read", so a cycle of edges would
// let a rule enter itself without progress. `a ::= "x" a` has no such edge and passes.
void check_left_recursion(const std::vector<RuleText>& rules, const Analysis& a) {
    const size_t n = rules.size();
    std::vector<std::vector<std::pair<uint32_t, size_t>>> edges(n);
    for (size_t r = 0; r < n; ++r) first_refs(rules[r].body, a, edges[r]);
    // Iterative depth-first search; a reference back to a rule on the current path closes
    // a cycle that reads nothing.
    std::vector<uint8_t> color(n, 0);  // 0 new, 1 on the path, 2 done
    // Each entry is a rule and the index of its next edge to follow. An explicit stack keeps a
    // long chain of rules from using up the call stack.
    std::vector<std::pair<uint32_t, size_t>> stack;
    for (uint32_t start = 0; start < n; ++start) {
        if (color[start] != 0) continue;
        stack.emplace_back(start, 0);
        color[start] = 1;
        while (!stack.empty()) {
            // These are references into the stack, so the emplace_back below invalidates them. The
            // edge index is advanced before that, and neither is used afterwards.
            auto& [r, next] = stack.back();
            if (next == edges[r].size()) {
                color[r] = 2;
                stack.pop_back();
                continue;
            }
            const auto [to, offset] = edges[r][next++];
            if (color[to] == 1) {
                throw Failure{offset, "rule '" + rules[to].name +
                                          "' can reach itself before matching a character (left recursion)"};
            }
            if (color[to] == 0) {
                color[to] = 1;
                stack.emplace_back(to, 0);
            }
        }
    }
}

// Builds the graph, back to front: build(e, next) returns the node where e starts, e's
// every way through leading on to `next`. Only productive parts are built, so every
// position of the graph can still reach its rule's end.
class Builder {
public:
    Builder(FormatGrammar& g, const std::vector<RuleText>& rules, const Analysis& a) : g_(g), rules_(rules), a_(a) {}

    void build_rules() {
        // The named rules come first, so that a rule's number in the graph equals its index in
        // rules_, which is what e.rule holds. Counted repetitions are appended behind them.
        for (size_t r = 0; r < rules_.size(); ++r) {
            Rule rule;
            rule.name = rules_[r].name;
            g_.rules.push_back(rule);
        }
        for (uint32_t r = 0; r < rules_.size(); ++r) {
            rule_ = r;
            // The end node is made first, because build() needs to know where the body leads.
            const uint32_t end = add(NodeKind::end);
            g_.rules[r].end = end;
            // build() may append counted rules and so move g_.rules. In an assignment the right
            // side is evaluated before the left (since C++17), so the element is looked up after
            // that. An unproductive rule gets its end as a placeholder start; no call to it is
            // built.
            g_.rules[r].start = a_.productive[r] ? build(rules_[r].body, end) : end;
        }
    }

private:
    // Tags the node with the rule being built and returns its index. Nodes are referred to by
    // index throughout, because a later push_back may move the vector.
    uint32_t add(NodeKind kind) {
        Node n;
        n.kind = kind;
        n.rule = rule_;
        g_.nodes.push_back(n);
        return static_cast<uint32_t>(g_.nodes.size() - 1);
    }

    uint32_t add_split(const std::vector<uint32_t>& to) {
        const uint32_t id = add(NodeKind::split);
        set_split(id, to);
        return id;
    }

    // Separate from add_split because a loop's split must exist before its body is built, while
    // its successors are known only afterwards. The list is appended in one go, so [first, last)
    // stays contiguous even though other nodes are built in between.
    void set_split(uint32_t id, const std::vector<uint32_t>& to) {
        g_.nodes[id].first = static_cast<uint32_t>(g_.successors.size());
        g_.successors.insert(g_.successors.end(), to.begin(), to.end());
        g_.nodes[id].last = static_cast<uint32_t>(g_.successors.size());
    }

    uint32_t add_bytes(const std::vector<Transition>& ts) {
        const uint32_t id = add(NodeKind::bytes);
        g_.nodes[id].first = static_cast<uint32_t>(g_.transitions.size());
        g_.transitions.insert(g_.transitions.end(), ts.begin(), ts.end());
        g_.nodes[id].last = static_cast<uint32_t>(g_.transitions.size());
        return id;
    }

    uint32_t add_call(uint32_t callee, uint32_t next) {
        const uint32_t id = add(NodeKind::call);
        g_.nodes[id].callee = callee;
        g_.nodes[id].next = next;
        return id;
    }

    // Must be called with a productive expression. `next` may be shared by several ways through.
    // An expression that reads nothing, such as an empty literal, returns `next` itself and adds
    // no node.
    uint32_t build(const Expr& e, uint32_t next) {
        switch (e.kind) {
            case Expr::literal: {
                uint32_t n = next;
                // Runs from the last byte to the first, since a node must know its successor: for
                // "ab" the node for b is made first, then the one for a that leads to it, which is
                // returned.
                for (size_t k = e.bytes.size(); k-- > 0;) {
                    const auto b = static_cast<uint8_t>(e.bytes[k]);
                    n = add_bytes({Transition{b, b, n}});
                }
                return n;
            }
            case Expr::cls: return build_class(e.ranges, next);
            case Expr::ref: return add_call(e.rule, next);
            case Expr::seq: {
                uint32_t n = next;
                for (size_t k = e.kids.size(); k-- > 0;) n = build(e.kids[k], n);
                return n;
            }
            case Expr::alt: {
                std::vector<uint32_t> starts;
                // Alternatives that can match no string are left out. At least one remains,
                // because the alt itself is productive.
                for (const Expr& k : e.kids)
                    if (a_.productive_expr(k)) starts.push_back(build(k, next));
                return starts.size() == 1 ? starts[0] : add_split(starts);
            }
            case Expr::repeat: return build_repeat(e, next);
        }
        return next;
    }

    // Picks the cheapest form for the bounds. `{0}`, and an optional body that matches no string,
    // add nothing; `{1}` is the body itself; `?` is a split; `*`, `+`, `{0,}` and `{1,}` are
    // loops. The rest, such as `{2,5}` or `{2,}`, become counted rules.
    uint32_t build_repeat(const Expr& e, uint32_t next) {
        const Expr& body = e.kids[0];
        if (e.max == 0 || (e.min == 0 && !a_.productive_expr(body))) return next;
        if (e.min == 1 && e.max == 1) return build(body, next);
        if (e.min == 0 && e.max == 1) return add_split({build(body, next), next});
        if (e.max == kUnbounded && e.min <= 1) {
            // x* and x+: a loop through a branch node.
            const uint32_t loop = add(NodeKind::split);
            const uint32_t start = build(body, loop);
            // The body leads back to the split, which offers another round or the way out. x* is
            // entered at the split, x+ at the body, so that one round is read first. When the body
            // can match nothing, the loop can be walked without reading a byte.
            set_split(loop, {start, next});
            return e.min == 0 ? loop : start;
        }
        // x{m,n}: a counted rule. A body that can match nothing can make up any missing
        // rounds by matching nothing, so its minimum is 0.
        Rule rule;
        rule.counted = true;
        rule.nullable_body = a_.nullable_expr(body);
        rule.min = rule.nullable_body ? 0 : e.min;
        rule.max = e.max;
        // The number is taken before the push and stays valid while nested repetitions in the body
        // append rules of their own.
        const uint32_t id = static_cast<uint32_t>(g_.rules.size());
        g_.rules.push_back(rule);
        const uint32_t outer = rule_;
        // Nodes of the body belong to the counted rule, not to the one around it. The outer number
        // is restored once the body is built, so that the call node below is tagged with the outer
        // rule.
        rule_ = id;
        const uint32_t end = add(NodeKind::end);
        const uint32_t start = build(body, end);
        rule_ = outer;
        // Looked up by index only now: building the body may have moved g_.rules.
        g_.rules[id].end = end;
        g_.rules[id].start = start;
        return add_call(id, next);
    }

    // A character class as a small deterministic automaton over the UTF-8 bytes of its
    // characters.
    uint32_t build_class(const Ranges& ranges, uint32_t next) {
        std::vector<Seq> seqs;
        // For U+00E9-U+0101 this yields two sequences, C3 [A9-BF] and C4 [80-81], which build_seqs
        // joins under one first node.
        for (auto [lo, hi] : ranges) split_utf8(lo, hi, seqs);
        return build_seqs(seqs, 0, next);
    }

    using Seq = std::vector<std::pair<uint8_t, uint8_t>>;  // byte ranges, one per byte

    // `len` must be the length of cp's UTF-8 form. split_utf8 calls this once both ends of a run
    // have the same length.
    static void encode(uint32_t cp, int len, uint8_t* out) {
        std::string s;
        put_utf8(cp, s);
        for (int k = 0; k < len; ++k) out[k] = static_cast<uint8_t>(s[static_cast<size_t>(k)]);
    }

    static int utf8_length(uint32_t cp) { return cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4; }

    // Splits [lo, hi] into runs whose UTF-8 forms are products of byte ranges.
    static void split_utf8(uint32_t lo, uint32_t hi, std::vector<Seq>& out) {
        static const uint32_t kLengthEnds[] = {0x7F, 0x7FF, 0xFFFF, kLastScalar};
        for (uint32_t end : kLengthEnds) {
            // Cuts at the first length boundary inside the range; the recursion finds the others.
            // a-U+0800 becomes a-7F, 80-7FF and 800-800.
            if (lo <= end && hi > end) {
                split_utf8(lo, end, out);
                split_utf8(end + 1, hi, out);
                return;
            }
        }
        const int len = utf8_length(lo);
        for (int k = 1; k < len; ++k) {
            // m covers the bits held by the last k bytes. When the ends differ above those bits,
            // the run is a product of byte ranges only if these bytes span their full range, so lo
            // must have zeros there and hi ones. For E9-101 with m = 3F, lo & m is 29, and the
            // range is cut into E9-FF and 100-101.
            const uint32_t m = (1u << (6 * k)) - 1;
            if ((lo & ~m) != (hi & ~m)) {
                if ((lo & m) != 0) {
                    split_utf8(lo, lo | m, out);
                    split_utf8((lo | m) + 1, hi, out);
                    return;
                }
                // lo is aligned by now, so the partial block at the top is split off: 100-181
                // becomes 100-17F and 180-181.
                if ((hi & m) != m) {
                    split_utf8(lo, (hi & ~m) - 1, out);
                    split_utf8(hi & ~m, hi, out);
                    return;
                }
            }
        }
        uint8_t a[4], b[4];
        encode(lo, len, a);
        encode(hi, len, b);
        Seq seq;
        for (int k = 0; k < len; ++k) seq.emplace_back(a[k], b[k]);
        out.push_back(seq);
    }

    // The automaton reading byte `at` onwards of every sequence in `seqs` (all of the
    // same length: a lead byte fixes the length).
    uint32_t build_seqs(const std::vector<Seq>& seqs, size_t at, uint32_t next) {
        // Past the last byte the character is complete, and the path goes on to whatever follows
        // the class.
        if (seqs.empty() || at >= seqs[0].size()) return next;
        // Cut the byte range into pieces on which every sequence is either on or off, then
        // join neighbouring pieces that lead to the same rest.
        std::vector<int> cuts;
        for (const Seq& s : seqs) {
            cuts.push_back(s[at].first);
            // One past the end, so that a piece runs from one cut to just before the next. For the
            // lead bytes C3 and C4 the cuts are C3, C4 and C5, giving the pieces C3-C3 and C4-C4.
            cuts.push_back(s[at].second + 1);
        }
        std::sort(cuts.begin(), cuts.end());
        cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
        std::vector<Transition> ts;
        std::vector<std::vector<size_t>> members_of;
        std::vector<uint32_t> targets;
        for (size_t c = 0; c + 1 < cuts.size(); ++c) {
            const int lo = cuts[c], hi = cuts[c + 1] - 1;
            // The sequences whose range at this byte covers the piece. The cuts include both ends
            // of every range, so a range covers a piece wholly or not at all.
            std::vector<size_t> members;
            for (size_t k = 0; k < seqs.size(); ++k)
                if (seqs[k][at].first <= lo && seqs[k][at].second >= hi) members.push_back(k);
            // A gap between the ranges: no transition is made, so a byte there does not match.
            if (members.empty()) continue;
            // Pieces are joined only when they touch as well as having the same members; otherwise
            // the bytes in the gap would be let in.
            if (!ts.empty() && members_of.back() == members && ts.back().hi + 1 == lo) {
                ts.back().hi = static_cast<uint8_t>(hi);
                continue;
            }
            uint32_t target = next;
            if (at + 1 < seqs[members[0]].size()) {
                // Same members, same rest: reuse the automaton built for them.
                bool found = false;
                for (size_t k = 0; k < members_of.size(); ++k) {
                    if (members_of[k] == members) {
                        target = targets[k];
                        found = true;
                        break;
                    }
                }
                if (!found) {
                    // Only the members of this piece are carried on. Since pieces do not overlap,
                    // a byte selects at most one transition, which keeps the automaton
                    // deterministic.
                    std::vector<Seq> rest;
                    for (size_t k : members) rest.push_back(seqs[k]);
                    target = build_seqs(rest, at + 1, next);
                }
            }
            ts.push_back(Transition{static_cast<uint8_t>(lo), static_cast<uint8_t>(hi), target});
            members_of.push_back(members);
            targets.push_back(target);
        }
        // The node is added last, after the nodes its transitions point to.
        return add_bytes(ts);
    }

    FormatGrammar& g_;
    const std::vector<RuleText>& rules_;
    const Analysis& a_;
    uint32_t rule_ = 0;
};

// Counts lines and columns from 1. Continuation bytes (10xxxxxx) are skipped, so a column is a
// character and not a byte: right after a leading é the column is 2, though the offset is also 2
// bytes in. An offset at the end of the text gives the place just past the last character.
std::string position(std::string_view text, size_t offset) {
    size_t line = 1, column = 1;
    for (size_t k = 0; k < offset && k < text.size(); ++k) {
        const auto c = static_cast<uint8_t>(text[k]);
        if (c == '\n') {
            ++line, column = 1;
        } else if ((c & 0xC0) != 0x80) {
            ++column;
        }
    }
    return "grammar line " + std::to_string(line) + ", column " + std::to_string(column);
}

// The order of the steps matters: names are resolved before the analysis follows references, and
// the analysis is complete before the left recursion check and the builder read it. Errors leave
// as Failure.
std::shared_ptr<const FormatGrammar> compile(std::string_view text) {
    std::vector<RuleText> rules = Parser(text).parse();
    std::map<std::string, uint32_t> index;
    for (uint32_t r = 0; r < rules.size(); ++r) index[rules[r].name] = r;
    for (RuleText& r : rules) resolve(r.body, index);
    const auto root = index.find("root");
    if (root == index.end()) throw Failure{0, "rule 'root' is not defined"};

    Analysis a;
    a.nullable.assign(rules.size(), 0);
    a.productive.assign(rules.size(), 0);
    // Repeats until a pass changes nothing. Flags only go from 0 to 1, so this ends. With `a ::=
    // b` and `b ::= "x"`, the first pass finds b productive and the second finds a. A rule such as
    // `a ::= "x" a` needs itself to be productive first and stays 0.
    for (bool changed = true; changed;) {
        changed = false;
        for (size_t r = 0; r < rules.size(); ++r) {
            if (!a.nullable[r] && a.nullable_expr(rules[r].body)) a.nullable[r] = 1, changed = true;
            if (!a.productive[r] && a.productive_expr(rules[r].body)) a.productive[r] = 1, changed = true;
        }
    }
    check_left_recursion(rules, a);
    // Only root has to match something. Another rule that matches no string is accepted, and the
    // builder leaves out the parts that depend on it.
    if (!a.productive[root->second]) {
        throw Failure{rules[root->second].offset,
                      "rule 'root' matches no string: every way through it recurses without end"};
    }

    auto g = std::make_shared<FormatGrammar>();
    Builder(*g, rules, a).build_rules();
    g->root = root->second;
    return g;
}

}  // namespace

// Only Failure is caught, so std::bad_alloc passes through to the caller. `error` may be null;
// when given, it is cleared on success so that no older message remains.
std::shared_ptr<const FormatGrammar> compile_grammar(std::string_view text, std::string* error) {
    try {
        auto g = compile(text);
        if (error != nullptr) error->clear();
        return g;
    } catch (const Failure& f) {
        if (error != nullptr) *error = position(text, f.offset) + ": " + f.why;
        return nullptr;
    }
}

}  // namespace kovran
