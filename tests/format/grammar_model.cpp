/*
 * Parses a text grammar of "name ::= body" rules into expression trees, then uses the trees both
 * to test whether a string matches the rule named root and to produce random strings that follow
 * it. The constructor runs the steps in order: parse, turn rule names into indexes, find root,
 * compute how deep each rule must nest to finish. Both uses depend on all of these having
 * succeeded. Text is handled as code points inside and as UTF-8 at the edges. Matching tracks sets
 * of possible end positions, with a per-text memo held in the shared state, so one model object
 * can't serve two matches at once.
 */
#include "grammar_model.h"

#include <algorithm>
#include <climits>
#include <map>
#include <set>
#include <utility>
#include <vector>

namespace kovran_test {

namespace {

// Can't collide with a count written in a grammar, since number() rejects anything above 100000.
constexpr uint32_t kUnbounded = UINT32_MAX;

// One node of a parsed rule body; kind decides which of the other fields have meaning. For example
// [a-c]{2,} becomes a repeat node with min 2 and max kUnbounded, whose single kid is a set holding
// the range 0x61 to 0x63.
struct Expr {
    enum class Kind { alternatives, sequence, literal, set, ref, repeat } kind = Kind::sequence;
    std::vector<Expr> kids;
    std::u32string text;                             // literal
    std::vector<std::pair<uint32_t, uint32_t>> ranges;  // set, already negated if it was
    std::string name;                                // ref, until resolved
    // Index into Impl::rules, filled in by resolve(); -1 means the name hasn't been looked up yet.
    int rule = -1;
    uint32_t min = 0, max = 0;  // repeat
};

// Turns UTF-8 into code points. The lead byte gives the length and its low bits, and each
// following byte adds six more: E2 82 AC gives 2, then 0x82, then 0x20AC. Well-formed input is
// expected; a sequence cut off by the end of the text stops there instead of reading past it.
std::u32string decode(std::string_view s) {
    std::u32string out;
    for (size_t i = 0; i < s.size();) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        const size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        uint32_t cp = n == 1 ? c : n == 2 ? (c & 0x1Fu) : n == 3 ? (c & 0x0Fu) : (c & 0x07u);
        for (size_t k = 1; k < n && i + k < s.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3Fu);
        out.push_back(cp);
        i += n;
    }
    return out;
}

// Appends one code point as one to four UTF-8 bytes. 0xE9 falls in the two-byte range and becomes
// C3 A9.
void encode(uint32_t cp, std::string* out) {
    if (cp < 0x80) {
        out->push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// Recursive descent over the decoded text: run() reads definitions, alternatives() the choices and
// sequences, postfix() the repeats, primary() single items and groups, which lead back to
// alternatives(). A method that fails returns false and leaves pos_ near the trouble, which fail()
// later turns into a line and column.
class Parser {
public:
    explicit Parser(std::string_view text) : s_(decode(text)) {}

    bool run(std::vector<std::pair<std::string, Expr>>* rules, std::string* error) {
        skip();
        while (pos_ < s_.size()) {
            std::string name;
            if (!read_name(&name)) return fail("a rule name is expected", error);
            skip();
            // compare() throws if its start lies beyond the end, but pos_ is at most s_.size()
            // here. Near the end it compares a shorter piece, which is simply unequal.
            if (s_.compare(pos_, 3, U"::=") != 0) return fail("'::=' is expected", error);
            pos_ += 3;
            Expr body;
            if (!alternatives(&body)) return fail(why_, error);
            // Unique names are what let resolve() map a name to one index.
            for (const auto& r : *rules) {
                if (r.first == name) return fail("rule '" + name + "' is defined twice", error);
            }
            rules->emplace_back(name, std::move(body));
            skip();
        }
        return true;
    }

private:
    // Works out line and column, both counted from 1, by rescanning the text up to pos_. Columns
    // count code points, not bytes. It returns false so that callers can return its result
    // directly.
    bool fail(const std::string& why, std::string* error) {
        size_t line = 1, column = 1;
        for (size_t i = 0; i < pos_ && i < s_.size(); ++i) {
            if (s_[i] == '\n') {
                ++line;
                column = 1;
            } else {
                ++column;
            }
        }
        *error = "grammar line " + std::to_string(line) + ", column " + std::to_string(column) + ": " + why;
        return false;
    }

    // Passes over blanks, newlines and '#' comments. Newlines carry no meaning in the grammar, so
    // a rule may span several lines. Literals and classes are read without calling this, which
    // keeps a '#' or a space inside them intact.
    void skip() {
        while (pos_ < s_.size()) {
            if (s_[pos_] == '#') {
                while (pos_ < s_.size() && s_[pos_] != '\n') ++pos_;
            } else if (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r') {
                ++pos_;
            } else {
                break;
            }
        }
    }

    static bool name_start(uint32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
    static bool name_char(uint32_t c) { return name_start(c) || (c >= '0' && c <= '9') || c == '_' || c == '-'; }

    bool read_name(std::string* name) {
        if (pos_ >= s_.size() || !name_start(s_[pos_])) return false;
        while (pos_ < s_.size() && name_char(s_[pos_])) name->push_back(static_cast<char>(s_[pos_++]));
        return true;
    }

    // Whether a rule definition ("name ::=") starts here.
    bool at_definition() {
        // This is pure lookahead: the position is restored whatever the answer, so the caller can
        // still read the name as a reference.
        const size_t save = pos_;
        std::string name;
        bool yes = false;
        if (read_name(&name)) {
            skip();
            yes = s_.compare(pos_, 3, U"::=") == 0;
        }
        pos_ = save;
        return yes;
    }

    // Reads sequences separated by '|' and stops, without consuming it, at ')', at the end of the
    // text or at the next definition. It serves both whole rule bodies and groups, so the caller
    // decides whether the stopping point is acceptable.
    bool alternatives(Expr* out) {
        out->kind = Expr::Kind::alternatives;
        for (;;) {
            Expr seq;
            seq.kind = Expr::Kind::sequence;
            for (;;) {
                skip();
                // Rules have no terminator, so a name must be checked for a following '::='. In "a
                // ::= b c ::= d" the body of a is just b, because c starts a new rule.
                if (pos_ >= s_.size() || s_[pos_] == '|' || s_[pos_] == ')' || at_definition()) break;
                Expr item;
                if (!postfix(&item)) return false;
                seq.kids.push_back(std::move(item));
            }
            // Matching nothing has to be written with a repeat such as '?', not with an empty
            // branch like "a | ".
            if (seq.kids.empty()) {
                why_ = "an alternative is empty";
                return false;
            }
            out->kids.push_back(std::move(seq));
            if (pos_ < s_.size() && s_[pos_] == '|') {
                ++pos_;
                continue;
            }
            return true;
        }
    }

    // Reads a decimal count. The limit is tested after each digit, so x can't overflow however
    // long the number is.
    bool number(uint32_t* v) {
        if (pos_ >= s_.size() || s_[pos_] < '0' || s_[pos_] > '9') return false;
        uint64_t x = 0;
        while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') {
            x = x * 10 + (s_[pos_++] - '0');
            if (x > 100000) return false;
        }
        *v = static_cast<uint32_t>(x);
        return true;
    }

    // Wraps an item in a repeat node for each suffix. No blanks are skipped before a suffix, so it
    // must touch its item: in "a *" the star is taken as the start of a new item and fails.
    // Suffixes can stack, with the later one outside.
    bool postfix(Expr* out) {
        Expr item;
        if (!primary(&item)) return false;
        while (pos_ < s_.size()) {
            const uint32_t c = s_[pos_];
            uint32_t min, max;
            if (c == '?') {
                min = 0, max = 1;
                ++pos_;
            } else if (c == '*') {
                min = 0, max = kUnbounded;
                ++pos_;
            } else if (c == '+') {
                min = 1, max = kUnbounded;
                ++pos_;
            } else if (c == '{') {
                ++pos_;
                if (!number(&min)) {
                    why_ = "a repeat count is expected";
                    return false;
                }
                // {3} keeps max equal to min, {3,} leaves it unbounded and {3,5} reads a second
                // number.
                max = min;
                if (pos_ < s_.size() && s_[pos_] == ',') {
                    ++pos_;
                    max = kUnbounded;
                    if (pos_ < s_.size() && s_[pos_] != '}' && !number(&max)) {
                        why_ = "a repeat count is expected";
                        return false;
                    }
                }
                if (pos_ >= s_.size() || s_[pos_] != '}' || max < min) {
                    why_ = "a bad repeat";
                    return false;
                }
                ++pos_;
            } else {
                break;
            }
            // The item built so far becomes the only kid, and the new node takes its place for the
            // next suffix.
            Expr rep;
            rep.kind = Expr::Kind::repeat;
            rep.min = min;
            rep.max = max;
            rep.kids.push_back(std::move(item));
            item = std::move(rep);
        }
        *out = std::move(item);
        return true;
    }

    // Reads exactly n hex digits and fails on the first character that isn't one, or at the end of
    // the text.
    bool hex_digits(size_t n, uint32_t* v) {
        *v = 0;
        for (size_t i = 0; i < n; ++i) {
            if (pos_ >= s_.size()) return false;
            const uint32_t c = s_[pos_++];
            uint32_t d;
            if (c >= '0' && c <= '9') {
                d = c - '0';
            } else if (c >= 'a' && c <= 'f') {
                d = c - 'a' + 10;
            } else if (c >= 'A' && c <= 'F') {
                d = c - 'A' + 10;
            } else {
                return false;
            }
            *v = *v * 16 + d;
        }
        return true;
    }

    // After a backslash, in a literal or a class.
    bool escape(bool in_class, uint32_t* cp) {
        if (pos_ >= s_.size()) return false;
        const uint32_t c = s_[pos_++];
        switch (c) {
            case '\\': *cp = '\\'; return true;
            case '"': *cp = '"'; return true;
            case 'n': *cp = '\n'; return true;
            case 'r': *cp = '\r'; return true;
            case 't': *cp = '\t'; return true;
            case 'u':
                if (pos_ < s_.size() && s_[pos_] == '{') {
                    ++pos_;
                    uint32_t v = 0;
                    size_t digits = 0;
                    while (pos_ < s_.size() && s_[pos_] != '}') {
                        uint32_t d;
                        if (!hex_digits(1, &d)) return false;
                        v = v * 16 + d;
                        ++digits;
                    }
                    // The digit limit also covers overflow: v may have wrapped on a long run of
                    // digits, but such a run is refused here before v is used.
                    if (pos_ >= s_.size() || digits == 0 || digits > 6) return false;
                    ++pos_;
                    *cp = v;
                } else if (!hex_digits(4, cp)) {
                    return false;
                }
                return *cp <= 0x10FFFF && !(*cp >= 0xD800 && *cp <= 0xDFFF);
            default: break;
        }
        // These characters are special inside a class only, so escaping them in a literal is an
        // error.
        if (in_class && (c == ']' || c == '[' || c == '-' || c == '^')) {
            *cp = c;
            return true;
        }
        return false;
    }

    // Reads one item without its suffixes. The caller must ensure pos_ is inside the text, which
    // alternatives() does before calling postfix().
    bool primary(Expr* out) {
        const uint32_t c = s_[pos_];
        if (c == '(') {
            ++pos_;
            if (!alternatives(out)) return false;
            skip();
            if (pos_ >= s_.size() || s_[pos_] != ')') {
                why_ = "')' is expected";
                return false;
            }
            ++pos_;
            return true;
        }
        if (c == '"') {
            ++pos_;
            out->kind = Expr::Kind::literal;
            while (pos_ < s_.size() && s_[pos_] != '"') {
                uint32_t cp = s_[pos_++];
                // On a backslash, escape() overwrites cp with the real character. Handling it here
                // also keeps an escaped quote from ending the literal.
                if (cp == '\\' && !escape(false, &cp)) {
                    why_ = "a bad escape in a literal";
                    return false;
                }
                out->text.push_back(cp);
            }
            if (pos_ >= s_.size() || out->text.empty()) {
                why_ = "a literal is not closed or is empty";
                return false;
            }
            ++pos_;
            return true;
        }
        if (c == '.') {
            ++pos_;
            out->kind = Expr::Kind::set;
            // Any code point except the surrogates, newline included.
            out->ranges = {{0, 0xD7FF}, {0xE000, 0x10FFFF}};
            return true;
        }
        if (c == '[') {
            ++pos_;
            bool negated = false;
            if (pos_ < s_.size() && s_[pos_] == '^') {
                negated = true;
                ++pos_;
            }
            std::vector<std::pair<uint32_t, uint32_t>> ranges;
            while (pos_ < s_.size() && s_[pos_] != ']') {
                uint32_t a = s_[pos_++];
                if (a == '\\' && !escape(true, &a)) {
                    why_ = "a bad escape in a class";
                    return false;
                }
                uint32_t b = a;
                // A '-' forms a range only between two characters. In [a-] it stands right before
                // the bracket and is read as a plain character on the next turn.
                if (pos_ + 1 < s_.size() && s_[pos_] == '-' && s_[pos_ + 1] != ']') {
                    ++pos_;
                    b = s_[pos_++];
                    if (b == '\\' && !escape(true, &b)) {
                        why_ = "a bad escape in a class";
                        return false;
                    }
                    if (b < a) {
                        why_ = "a backwards range";
                        return false;
                    }
                }
                ranges.emplace_back(a, b);
            }
            if (pos_ >= s_.size()) {
                why_ = "a class is not closed";
                return false;
            }
            ++pos_;
            // The negation below walks the ranges from low to high and relies on this order.
            std::sort(ranges.begin(), ranges.end());
            out->kind = Expr::Kind::set;
            if (!negated) {
                out->ranges = ranges;
            } else {
                // Collects the gaps between the ranges, with next as the lowest code point not yet
                // covered. For [^b-d] it adds 0 to 0x61, moves next to 0x65 and finishes with 0x65
                // to 0x10FFFF. Taking the maximum keeps next from moving back when ranges overlap,
                // and the strict comparison avoids subtracting 1 from 0.
                uint32_t next = 0;
                for (const auto& r : ranges) {
                    if (r.first > next) out->ranges.emplace_back(next, r.first - 1);
                    next = std::max(next, r.second + 1);
                }
                if (next <= 0x10FFFF) out->ranges.emplace_back(next, 0x10FFFF);
            }
            return true;
        }
        std::string name;
        if (read_name(&name)) {
            out->kind = Expr::Kind::ref;
            out->name = name;
            return true;
        }
        why_ = "an item is expected";
        return false;
    }

    std::u32string s_;
    size_t pos_ = 0;
    // Reason for the latest failure, without a position; run() passes it to fail().
    std::string why_;
};

}  // namespace

struct GrammarModel::Impl {
    // In order of definition. Expr::rule, root, height and the memo keys all index this list, so
    // it must not change once names are resolved.
    std::vector<std::pair<std::string, Expr>> rules;
    int root = -1;
    bool ok = false;
    std::string error;
    // INT_MAX marks a rule that can't finish, such as one that needs itself in every alternative.
    std::vector<int> height;  // fewest rule levels to finish each rule

    // Matching state for one text.
    std::u32string text;
    // Maps a rule and start position to all end positions. Entries hold for the current text
    // alone.
    std::map<std::pair<int, size_t>, std::set<size_t>> memo;
    // Rules being matched right now, with their start positions; meeting one again means no input
    // was consumed in between.
    std::set<std::pair<int, size_t>> active;
    bool left_recursion = false;

    // Replaces names by rule indexes throughout a tree. It has to run after the whole grammar is
    // parsed, because a rule may refer to one defined later.
    bool resolve(Expr& e) {
        if (e.kind == Expr::Kind::ref) {
            for (size_t i = 0; i < rules.size(); ++i) {
                if (rules[i].first == e.name) e.rule = static_cast<int>(i);
            }
            if (e.rule < 0) {
                error = "rule '" + e.name + "' is not defined";
                return false;
            }
        }
        for (auto& k : e.kids) {
            if (!resolve(k)) return false;
        }
        return true;
    }

    // Fewest nested rule references needed to complete an expression. A sequence needs its deepest
    // kid, a choice can take its shallowest, and a repeat that allows zero rounds needs nothing.
    // INT_MAX passes through unchanged, since adding 1 to it would overflow.
    int expr_height(const Expr& e) const {
        switch (e.kind) {
            case Expr::Kind::literal:
            case Expr::Kind::set: return 0;
            case Expr::Kind::ref: return height[e.rule] == INT_MAX ? INT_MAX : height[e.rule] + 1;
            case Expr::Kind::repeat: return e.min == 0 ? 0 : expr_height(e.kids[0]);
            case Expr::Kind::sequence: {
                int h = 0;
                for (const auto& k : e.kids) h = std::max(h, expr_height(k));
                return h;
            }
            case Expr::Kind::alternatives: {
                int h = INT_MAX;
                for (const auto& k : e.kids) h = std::min(h, expr_height(k));
                return h;
            }
        }
        return INT_MAX;
    }

    // Returns every position where the expression can end when started at the given one; an empty
    // set means no match. Keeping all ends replaces backtracking: for "a"* "a" on the text aa, the
    // star gives 0, 1 and 2, and the last item turns these into 1 and 2.
    std::set<size_t> match(const Expr& e, size_t at) {
        std::set<size_t> out;
        switch (e.kind) {
            case Expr::Kind::literal:
                if (text.compare(at, e.text.size(), e.text) == 0) out.insert(at + e.text.size());
                break;
            case Expr::Kind::set:
                if (at < text.size()) {
                    for (const auto& r : e.ranges) {
                        if (text[at] >= r.first && text[at] <= r.second) {
                            out.insert(at + 1);
                            break;
                        }
                    }
                }
                break;
            case Expr::Kind::ref: return match_rule(e.rule, at);
            case Expr::Kind::alternatives:
                for (const auto& k : e.kids) {
                    const auto r = match(k, at);
                    out.insert(r.begin(), r.end());
                }
                break;
            case Expr::Kind::sequence: {
                std::set<size_t> current = {at};
                for (const auto& k : e.kids) {
                    std::set<size_t> next;
                    for (const size_t p : current) {
                        const auto r = match(k, p);
                        next.insert(r.begin(), r.end());
                    }
                    current = std::move(next);
                    if (current.empty()) break;
                }
                return current;
            }
            case Expr::Kind::repeat: {
                std::set<size_t> current = {at};
                std::set<size_t> seen;
                // After count rounds, current holds the ends reached by exactly that many. They go
                // into the result once the minimum is met.
                for (uint32_t count = 0;; ++count) {
                    if (count >= e.min) {
                        size_t before = out.size();
                        out.insert(current.begin(), current.end());
                        // If a round adds no new end, later rounds can't either, since they would
                        // start from positions already extended. This is what ends an unbounded
                        // repeat whose kid can match nothing.
                        if (count > e.min && out.size() == before) break;
                    }
                    if (count == e.max || current.empty()) break;
                    std::set<size_t> next;
                    for (const size_t p : current) {
                        const auto r = match(e.kids[0], p);
                        next.insert(r.begin(), r.end());
                    }
                    current = std::move(next);
                }
                break;
            }
        }
        return out;
    }

    // Matches a rule by way of the memo, so a rule tried again at the same position costs one
    // lookup.
    std::set<size_t> match_rule(int rule, size_t at) {
        const auto key = std::make_pair(rule, at);
        const auto found = memo.find(key);
        if (found != memo.end()) return found->second;
        // Without this check a left-recursive rule would recurse without end. The empty result
        // makes the enclosing matches incomplete, so accepts() discards the whole answer when the
        // flag is set.
        if (!active.insert(key).second) {
            left_recursion = true;
            return {};
        }
        auto result = match(rules[rule].second, at);
        active.erase(key);
        memo[key] = result;
        return result;
    }

    // Appends a random string for the expression. depth counts nested rule references; once it
    // reaches budget, choices go to the shallowest branches and repeats to their minimum, so each
    // further reference leads to a rule of lower height and the recursion ends. Choices use
    // remainders of rng() instead of library distributions, so a given seed yields the same string
    // with any standard library.
    void generate(const Expr& e, std::mt19937_64& rng, int depth, int budget, std::string* out) {
        switch (e.kind) {
            case Expr::Kind::literal:
                for (const uint32_t cp : e.text) encode(cp, out);
                break;
            case Expr::Kind::set: {
                // Mostly printable ASCII, so that replies look like text.
                std::vector<std::pair<uint32_t, uint32_t>> ascii;
                for (const auto& r : e.ranges) {
                    // Clips each range to 0x20 through 0x7E; ranges wholly outside drop out.
                    const uint32_t a = std::max<uint32_t>(r.first, 0x20), b = std::min<uint32_t>(r.second, 0x7E);
                    if (a <= b) ascii.emplace_back(a, b);
                }
                // Seven times in eight the printable part is used if there is one; otherwise the
                // full set, so that control and non-ASCII characters turn up too.
                const auto& pool = !ascii.empty() && rng() % 8 != 0 ? ascii : e.ranges;
                std::vector<std::pair<uint32_t, uint32_t>> usable;
                for (const auto& r : pool) {
                    // Prefers ranges that don't touch the surrogates, which have no valid UTF-8
                    // form.
                    if (r.second < 0xD800 || r.first > 0xDFFF) usable.push_back(r);
                }
                if (usable.empty()) usable = pool;
                const auto& r = usable[rng() % usable.size()];
                uint32_t cp = r.first + static_cast<uint32_t>(rng() % (uint64_t{r.second} - r.first + 1));
                if (cp >= 0xD800 && cp <= 0xDFFF) cp = 'a';
                encode(cp, out);
                break;
            }
            case Expr::Kind::ref: generate(rules[e.rule].second, rng, depth + 1, budget, out); break;
            case Expr::Kind::sequence:
                for (const auto& k : e.kids) generate(k, rng, depth, budget, out);
                break;
            case Expr::Kind::alternatives: {
                std::vector<const Expr*> choices;
                if (depth < budget) {
                    for (const auto& k : e.kids) {
                        // A branch that can't finish would recurse forever, so it is left out even
                        // while budget remains.
                        if (expr_height(k) != INT_MAX) choices.push_back(&k);
                    }
                } else {
                    int best = INT_MAX;
                    for (const auto& k : e.kids) best = std::min(best, expr_height(k));
                    for (const auto& k : e.kids) {
                        if (expr_height(k) == best) choices.push_back(&k);
                    }
                }
                generate(*choices[rng() % choices.size()], rng, depth, budget, out);
                break;
            }
            case Expr::Kind::repeat: {
                uint32_t count = e.min;
                if (depth < budget && expr_height(e.kids[0]) != INT_MAX) {
                    // Adds up to 4 rounds to an open repeat and up to 6 to a bounded one. For
                    // {2,40} that gives 2 to 8 rounds.
                    const uint64_t spread = e.max == kUnbounded ? 4 : std::min<uint64_t>(e.max - e.min, 6);
                    count += static_cast<uint32_t>(rng() % (spread + 1));
                    // One time in four the exact upper limit is tried, if it is at most 64 above
                    // the minimum, so {2,40} sometimes yields 40 rounds.
                    if (e.max != kUnbounded && e.max - e.min <= 64 && rng() % 4 == 0) count = e.max;
                }
                for (uint32_t i = 0; i < count; ++i) generate(e.kids[0], rng, depth, budget, out);
                break;
            }
        }
    }
};

// Any early return leaves ok false and error set, and the other methods then refuse to work.
GrammarModel::GrammarModel(std::string_view text) : impl_(std::make_unique<Impl>()) {
    Parser parser(text);
    if (!parser.run(&impl_->rules, &impl_->error)) return;
    for (auto& rule : impl_->rules) {
        if (!impl_->resolve(rule.second)) return;
        // The loop variable is a reference into the vector, so the pointer difference is the
        // rule's index.
        if (rule.first == "root") impl_->root = static_cast<int>(&rule - impl_->rules.data());
    }
    if (impl_->root < 0) {
        impl_->error = "there is no rule 'root'";
        return;
    }
    impl_->height.assign(impl_->rules.size(), INT_MAX);
    // Repeats until no height drops. With root ::= a and a ::= "x", the first pass sets a to 0,
    // the second sets root to 1 and the third changes nothing. Heights only fall and can't go
    // below 0, so the loop ends.
    for (bool changed = true; changed;) {
        changed = false;
        for (size_t i = 0; i < impl_->rules.size(); ++i) {
            const int h = impl_->expr_height(impl_->rules[i].second);
            if (h < impl_->height[i]) {
                impl_->height[i] = h;
                changed = true;
            }
        }
    }
    if (impl_->height[impl_->root] == INT_MAX) {
        impl_->error = "rule 'root' matches no string";
        return;
    }
    impl_->ok = true;
}

// Defined here because destroying impl_ needs the complete Impl type.
GrammarModel::~GrammarModel() = default;

bool GrammarModel::ok() const { return impl_->ok; }
const std::string& GrammarModel::error() const { return impl_->error; }

// True if root can cover the whole text, not just a prefix. The matching state is reset first
// because memo entries from another text would give wrong ends. On left recursion the answer is
// false and error() is set, while ok() stays true.
bool GrammarModel::accepts(std::string_view text) {
    if (!impl_->ok) return false;
    impl_->text = decode(text);
    impl_->memo.clear();
    impl_->active.clear();
    impl_->left_recursion = false;
    const auto ends = impl_->match_rule(impl_->root, 0);
    if (impl_->left_recursion) {
        impl_->error = "left recursion";
        return false;
    }
    return ends.count(impl_->text.size()) != 0;
}

// Gives an empty string if the grammar failed to load, which looks the same as a grammar producing
// one; check ok() to tell them apart. The budget is a soft limit, since rules already begun are
// still completed.
std::string GrammarModel::generate(std::mt19937_64& rng, int depth_budget) {
    std::string out;
    if (impl_->ok) impl_->generate(impl_->rules[impl_->root].second, rng, 0, depth_budget, &out);
    return out;
}

}  // namespace kovran_test
