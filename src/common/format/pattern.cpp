/*
 * Translates a regular expression into a grammar expression for the text between the quotes of a
 * JSON string. The pattern is decoded to code points and parsed by recursive descent: a sequence
 * takes an atom and then its quantifier, and a group recurses into more sequences. Characters stay
 * code point ranges until they are written, so negation and JSON escaping work on numbers and not
 * on text. The parser also adds up how many characters a match can have. Parsing methods share one
 * position and one error message, and a false return ends the whole translation.
 */
#include "common/format/pattern.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "common/format/json.h"

namespace kovran {

namespace {

using Ranges = std::vector<std::pair<uint32_t, uint32_t>>;

constexpr uint32_t kMaxCodePoint = 0x10FFFF;
constexpr uint32_t kRepeatMax = 100000;  // the notation's bound on m and n
// Each open group adds one sequence() and one atom() call to the stack, so this bounds the
// recursion. 64 nested groups are accepted and the next one is an error.
constexpr int kGroupDepthMax = 64;

// Sorting first lets one pass merge a range into the last one written when they overlap or touch:
// a-f, c-h and i become the single range a-i. The result is sorted with a gap between neighbours,
// which complement() and set_expression() rely on.
Ranges normalized(Ranges r) {
    std::sort(r.begin(), r.end());
    Ranges out;
    for (const auto& range : r) {
        if (!out.empty() && range.first <= out.back().second + 1) {
            // The larger end wins because a range can lie wholly inside the one before it: after
            // a-z, c-d must not cut the result down to a-d.
            out.back().second = std::max(out.back().second, range.second);
        } else {
            out.push_back(range);
        }
    }
    return out;
}

// Every scalar value in [0, top] not in `r`; surrogates are never characters.
Ranges complement(const Ranges& r, uint32_t top) {
    Ranges out;
    // `next` is the lowest value not yet covered, and each gap runs from it to just before the
    // next range. The digits with top 0x7F give 0-0x2F and 0x3A-0x7F.
    uint32_t next = 0;
    for (const auto& range : normalized(r)) {
        if (range.first > top) break;
        if (range.first > next) out.emplace_back(next, range.first - 1);
        next = range.second + 1;
    }
    if (next <= top) out.emplace_back(next, top);
    Ranges without_surrogates;
    for (const auto& range : out) {
        if (range.second < 0xD800 || range.first > 0xDFFF) {
            without_surrogates.push_back(range);
            continue;
        }
        // A gap that spans the surrogates is cut in two: 0x202A-0x10FFFF becomes 0x202A-0xD7FF and
        // 0xE000-0x10FFFF. For a gap wholly inside them neither test holds, so nothing is kept.
        if (range.first < 0xD800) without_surrogates.emplace_back(range.first, 0xD7FF);
        if (range.second > 0xDFFF) without_surrogates.emplace_back(0xE000, range.second);
    }
    return without_surrogates;
}

const Ranges kDigit = {{'0', '9'}};
const Ranges kWord = {{'0', '9'}, {'A', 'Z'}, {'_', '_'}, {'a', 'z'}};
// The first range covers code points 9 to 13: tab, line feed, vertical tab, form feed and carriage
// return.
const Ranges kSpace = {{'\t', '\r'}, {' ', ' '}};
const Ranges kLineEnds = {{'\n', '\n'}, {'\r', '\r'}, {0x2028, 0x2029}};

// The lead byte holds the top bits and each later byte six more: 0xE9 becomes C3 A9. The last
// branch takes whatever is left, so the argument must not exceed 0x10FFFF.
std::string utf8(uint32_t cp) {
    std::string out;
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
    return out;
}

// The lead byte alone decides the length, so the text has to be UTF-8 for the numbers to mean
// anything. E2 82 AC has n = 3, starts from 0x2 and gains six bits twice, which gives 0x20AC.
std::vector<uint32_t> code_points(std::string_view text) {
    std::vector<uint32_t> out;
    for (size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        const size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        uint32_t cp = n == 1 ? c : n == 2 ? (c & 0x1Fu) : n == 3 ? (c & 0x0Fu) : (c & 0x07u);
        // The second condition stops a sequence cut short by the end of the text from being read
        // past it.
        for (size_t k = 1; k < n && i + k < text.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3Fu);
        out.push_back(cp);
        i += n;
    }
    return out;
}

// The JSON spelling of one character inside a string, as json_quote() writes it.
std::string json_spelling(uint32_t cp) {
    // json_quote() returns the character between two quotes; the substr below drops the quotes and
    // keeps an escape of any length whole.
    const std::string quoted = json_quote(utf8(cp));
    return quoted.substr(1, quoted.size() - 2);
}

// A space or a bar outside literals, classes and parentheses means the text is several items, and
// a quantifier put after it would bind to the last one alone. So "a" [0-9] needs parentheses,
// while ( "a" | "b" ) does not.
bool needs_parentheses(const std::string& expr) {
    // A quantifier goes on a plain item, never on another quantifier.
    const char last = expr.empty() ? '\0' : expr.back();
    if (last == '?' || last == '*' || last == '+' || last == '}') return true;
    int depth = 0;
    bool in_literal = false;
    for (size_t i = 0; i < expr.size(); ++i) {
        const char c = expr[i];
        if (in_literal) {
            if (c == '\\') {
                // Skips the escaped character, so that an escaped quote is not taken for the end
                // of the literal.
                ++i;
            } else if (c == '"') {
                in_literal = false;
            }
            continue;
        }
        if (c == '"') {
            in_literal = true;
        } else if (c == '[') {
            // A class has no spaces inside except escaped ones; skip to its end.
            for (++i; i < expr.size() && expr[i] != ']'; ++i) {
                if (expr[i] == '\\') ++i;
            }
        } else if (c == '(') {
            ++depth;
        } else if (c == ')') {
            --depth;
        } else if (depth == 0 && (c == ' ' || c == '|')) {
            return true;
        }
    }
    return false;
}

// Picks the shortest spelling: 0 to 1 gives ?, 3 to 3 gives {3}, 2 and up gives {2,}. An empty
// expression stands for the empty text, and repeating it changes nothing, so it comes back empty,
// as does a maximum of 0. Callers treat "" as "no item".
std::string repeated(const std::string& expr, uint32_t min, uint32_t max, bool unbounded) {
    if (expr.empty() || (!unbounded && max == 0)) return "";
    if (!unbounded && min == 1 && max == 1) return expr;
    const std::string item = needs_parentheses(expr) ? "( " + expr + " )" : expr;
    if (unbounded) {
        if (min == 0) return item + "*";
        if (min == 1) return item + "+";
        return item + "{" + std::to_string(min) + ",}";
    }
    if (min == 0 && max == 1) return item + "?";
    if (min == max) return item + "{" + std::to_string(min) + "}";
    return item + "{" + std::to_string(min) + "," + std::to_string(max) + "}";
}

// One character of a JSON string's content out of `set`, each in its JSON spelling.
std::string set_expression(const Ranges& set) {
    // `raw` collects characters that stand for themselves and end up in one class. `escaped`
    // collects those whose JSON spelling is longer than one character, which a class cannot hold,
    // so each becomes a literal of its own. The range 0x0E-0x2027 puts 0x20-0x21, 0x23-0x5B and
    // 0x5D-0x2027 into `raw`.
    Ranges raw;
    std::vector<std::string> escaped;
    for (const auto& range : normalized(set)) {
        for (uint32_t cp = range.first; cp <= std::min<uint32_t>(range.second, 0x1F); ++cp) {
            escaped.push_back(grammar_literal(json_spelling(cp)));
        }
        uint32_t from = std::max<uint32_t>(range.first, 0x20);
        const uint32_t to = range.second;
        // The quote (0x22) has to come before the backslash (0x5C): `from` moves up past each
        // special character found, and the reverse order would miss the quote in a range that
        // holds both.
        for (const uint32_t special : {uint32_t{'"'}, uint32_t{'\\'}}) {
            if (from <= special && special <= to) {
                if (from < special) raw.emplace_back(from, special - 1);
                escaped.push_back(grammar_literal(json_spelling(special)));
                from = special + 1;
            }
        }
        // Nothing is left when the range ended below 0x20 or on a special character.
        if (from <= to) raw.emplace_back(from, to);
    }
    std::vector<std::string> alternatives;
    if (raw.size() == 1 && raw[0].first == raw[0].second) {
        alternatives.push_back(grammar_literal(utf8(raw[0].first)));
    } else if (!raw.empty()) {
        std::string cls = "[";
        for (const auto& range : raw) {
            cls += grammar_class_char(range.first);
            if (range.second != range.first) {
                // Two neighbouring characters are written side by side, as in ab; the dash is used
                // from three characters on.
                if (range.second > range.first + 1) cls += "-";
                cls += grammar_class_char(range.second);
            }
        }
        alternatives.push_back(cls + "]");
    }
    alternatives.insert(alternatives.end(), escaped.begin(), escaped.end());
    // A lone alternative needs no parentheses. There is at least one here, since character_class()
    // refuses an empty set and the other sets are not empty.
    if (alternatives.size() == 1) return alternatives[0];
    std::string out = "(";
    for (size_t i = 0; i < alternatives.size(); ++i) out += (i ? " | " : " ") + alternatives[i];
    return out + " )";
}

// Lengths in characters, saturating far beyond anything a bound can state.
struct Length {
    // When `unbounded` is set, `min` still holds but `max` is no limit and must not be read as
    // one.
    uint64_t min = 0, max = 0;
    bool unbounded = false;
};

// Keeps the arithmetic within 64 bits: 2^40 times the largest quantifier bound, 100000, is still
// below 2^57.
constexpr uint64_t kLengthCap = uint64_t{1} << 40;

Length plus(Length a, const Length& b) {
    a.min = std::min(a.min + b.min, kLengthCap);
    a.max = std::min(a.max + b.max, kLengthCap);
    a.unbounded = a.unbounded || b.unbounded;
    return a;
}

Length either(Length a, const Length& b) {
    a.min = std::min(a.min, b.min);
    a.max = std::max(a.max, b.max);
    a.unbounded = a.unbounded || b.unbounded;
    return a;
}

Length times(Length a, uint32_t min, uint32_t max, bool unbounded) {
    // Repeating an item without characters, as in (?:)*, adds no length, so it must not become
    // unbounded. For an item of 2 to 3 characters repeated exactly 4 times, the lines below give 8
    // to 12.
    const bool empty = a.max == 0 && !a.unbounded;
    a.min = std::min(a.min * min, kLengthCap);
    a.max = std::min(a.max * (unbounded ? 1 : max), kLengthCap);
    a.unbounded = !empty && (a.unbounded || unbounded) && (unbounded || max > 0);
    if (!unbounded && max == 0) a = Length{};
    return a;
}

// Keeps a reference to the rule name it is given, so that string must outlive the object.
// Position, error and length are not reset, so one object serves for one run().
class Translator {
public:
    Translator(std::string_view pattern, const std::string& any) : cps_(code_points(pattern)), any_(any) {}

    bool run(std::string* out) {
        std::vector<std::string> alternatives;
        bool any_empty = false;
        bool first = true;
        for (;;) {
            bool anchored_start = false, anchored_end = false;
            if (peek() == '^') {
                ++pos_;
                anchored_start = true;
            }
            std::string body;
            Length body_length;
            if (!sequence(&body, 0, &anchored_end, &body_length)) return false;
            // Characters before or after the match count towards the string's length as well, so
            // an open side leaves no upper limit.
            if (!anchored_start || !anchored_end) body_length.unbounded = true;
            length_ = first ? body_length : either(length_, body_length);
            first = false;
            // Unanchored sides take any characters; a lone unanchored side needs only one.
            std::string alternative;
            // With `any` as the rule name, the pattern b gives any* "b" any*, ^b gives "b" any*,
            // and the empty pattern gives a single any*.
            if (!anchored_start) alternative = any_ + "*";
            if (!body.empty()) alternative += (alternative.empty() ? "" : " ") + body;
            if (!anchored_end && (anchored_start || !body.empty())) {
                alternative += (alternative.empty() ? "" : " ") + any_ + "*";
            }
            if (alternative.empty()) {
                // ^$ accepts just the empty text, for which there is no expression to list. The
                // flag makes join() mark the whole result as optional instead.
                any_empty = true;
            } else {
                alternatives.push_back(alternative);
            }
            if (at_end()) break;
            if (peek() == '|') {
                ++pos_;
                continue;
            }
            // sequence() returns true at the end, before '|' or before ')'. The first two are
            // handled above, so a ')' without an open group is what remains.
            return fail("unbalanced ')'");
        }
        *out = join(alternatives, any_empty);
        return true;
    }

    const std::string& error() const { return error_; }
    const Length& length() const { return length_; }

private:
    bool at_end() const { return pos_ >= cps_.size(); }
    // Past the end this gives 0, so callers can compare characters without a bounds check. A NUL
    // in the pattern reads as 0 too, which is why loops ask at_end() and not for a 0.
    uint32_t peek(size_t ahead = 0) const { return pos_ + ahead < cps_.size() ? cps_[pos_ + ahead] : 0; }
    bool fail(std::string why) {
        error_ = std::move(why);
        return false;
    }

    // Parentheses go around two or more alternatives, so the result can stand inside a longer
    // sequence. The optional mark is added through repeated(), which also copes with a single
    // alternative that already ends in a quantifier.
    static std::string join(const std::vector<std::string>& alternatives, bool any_empty) {
        if (alternatives.empty()) return "";
        std::string out;
        if (alternatives.size() == 1) {
            out = alternatives[0];
        } else {
            out = "(";
            for (size_t i = 0; i < alternatives.size(); ++i) out += (i ? " | " : " ") + alternatives[i];
            out += " )";
        }
        return any_empty ? repeated(out, 0, 1, false) : out;
    }

    // Items up to '|', ')' or the end. At the top level (depth 0) a final '$' is an anchor.
    bool sequence(std::string* out, int depth, bool* anchored_end, Length* length) {
        *length = Length{};
        std::vector<std::string> items;
        std::string literal;  // JSON spelling of unquantified literal characters in a row
        auto flush = [&]() {
            if (!literal.empty()) items.push_back(grammar_literal(literal));
            literal.clear();
        };
        while (!at_end() && peek() != '|' && peek() != ')') {
            const uint32_t c = peek();
            if (c == '$') {
                ++pos_;
                const bool last = at_end() || peek() == '|';
                if (depth != 0 || !last) return fail("'$' is supported only at the end of the pattern or of a top-level alternative");
                *anchored_end = true;
                break;
            }
            if (c == '^') return fail("'^' is supported only at the start of the pattern or of a top-level alternative");
            std::string expr;
            Ranges single;
            bool is_char = false;
            Length item_length{1, 1, false};
            if (!atom(&expr, &single, &is_char, depth, &item_length)) return false;
            uint32_t min = 1, max = 1;
            bool unbounded = false, quantified = false;
            if (!quantifier(&min, &max, &unbounded, &quantified)) return false;
            *length = plus(*length, times(item_length, min, max, unbounded));
            // An unquantified single character joins the run of literals. In ab+ the a waits in
            // `literal`, while b+ becomes an item of its own.
            if (is_char && !quantified && single.size() == 1 && single[0].first == single[0].second) {
                literal += json_spelling(single[0].first);
                continue;
            }
            // The characters collected so far come before this item, so they have to be written
            // first.
            flush();
            if (is_char) expr = set_expression(single);
            const std::string item = repeated(expr, min, max, unbounded);
            if (!item.empty()) items.push_back(item);
        }
        flush();
        out->clear();
        for (const auto& item : items) *out += (out->empty() ? "" : " ") + item;
        return true;
    }

    // When no quantifier follows, this succeeds and leaves the caller's defaults of exactly one in
    // place.
    bool quantifier(uint32_t* min, uint32_t* max, bool* unbounded, bool* quantified) {
        const uint32_t c = peek();
        if (c == '?') {
            *min = 0;
            *max = 1;
        } else if (c == '*') {
            *min = 0;
            *unbounded = true;
        } else if (c == '+') {
            *min = 1;
            *unbounded = true;
        } else if (c == '{') {
            ++pos_;
            // count() fails in two ways: it sets error_ itself when the number is too large, and
            // leaves it empty when there is no digit. The general message must not cover up the
            // first.
            if (!count(min)) return error_.empty() ? fail("'{' must start a quantifier {m}, {m,} or {m,n}") : false;
            *max = *min;
            if (peek() == ',') {
                ++pos_;
                if (peek() == '}') {
                    *unbounded = true;
                } else if (!count(max)) {
                    return error_.empty() ? fail("'{' must start a quantifier {m}, {m,} or {m,n}") : false;
                }
            }
            if (peek() != '}') return fail("'{' must start a quantifier {m}, {m,} or {m,n}");
            if (!*unbounded && *max < *min) return fail("a quantifier {m,n} has m greater than n");
        } else {
            return true;
        }
        // Steps over the last character of the quantifier, be it ?, *, + or the closing brace.
        ++pos_;
        *quantified = true;
        if (peek() == '?') ++pos_;  // lazy: the same strings
        const uint32_t next = peek();
        if (next == '*' || next == '+' || next == '?' || next == '{') return fail("a quantifier follows a quantifier");
        return true;
    }

    // Testing the limit after each digit keeps `v` small however long the number is, so it cannot
    // overflow.
    bool count(uint32_t* value) {
        if (!(peek() >= '0' && peek() <= '9')) return false;
        uint64_t v = 0;
        while (peek() >= '0' && peek() <= '9') {
            v = v * 10 + (peek() - '0');
            if (v > kRepeatMax) {
                error_ = "a quantifier bound is greater than " + std::to_string(kRepeatMax);
                return false;
            }
            ++pos_;
        }
        *value = static_cast<uint32_t>(v);
        return true;
    }

    // One atom: a group (as *expr) or one character out of a set (as *set, *is_char).
    bool atom(std::string* expr, Ranges* set, bool* is_char, int depth, Length* length) {
        const uint32_t c = peek();
        if (c == '*' || c == '+' || c == '?') return fail(std::string("'") + static_cast<char>(c) + "' has nothing to repeat");
        if (c == '{') return fail("'{' has nothing to repeat");
        if (c == '(') {
            if (depth + 1 > kGroupDepthMax) return fail("groups nest deeper than " + std::to_string(kGroupDepthMax));
            ++pos_;
            if (peek() == '?') {
                if (peek(1) == ':') {
                    pos_ += 2;
                } else if (peek(1) == '=' || peek(1) == '!') {
                    return fail("lookahead is not supported");
                } else if (peek(1) == '<' && (peek(2) == '=' || peek(2) == '!')) {
                    return fail("lookbehind is not supported");
                } else if (peek(1) == '<' || peek(1) == 'P') {
                    return fail("named groups are not supported");
                } else {
                    return fail("'(?' is supported only as '(?:'");
                }
            }
            std::vector<std::string> alternatives;
            bool any_empty = false;
            bool first = true;
            for (;;) {
                std::string body;
                // '$' inside a group is an error in sequence(), so this flag stays false.
                bool unused = false;
                Length body_length;
                if (!sequence(&body, depth + 1, &unused, &body_length)) return false;
                *length = first ? body_length : either(*length, body_length);
                first = false;
                if (body.empty()) {
                    any_empty = true;
                } else {
                    alternatives.push_back(body);
                }
                if (peek() == '|') {
                    ++pos_;
                    continue;
                }
                if (peek() != ')') return fail("a group is not closed");
                ++pos_;
                break;
            }
            *expr = join(alternatives, any_empty);
            return true;
        }
        *is_char = true;
        if (c == '[') return character_class(set);
        if (c == '.') {
            ++pos_;
            *set = complement(kLineEnds, kMaxCodePoint);
            return true;
        }
        if (c == '\\') {
            ++pos_;
            return escape(set, false);
        }
        if (c == ')') return fail("unbalanced ')'");
        ++pos_;
        *set = {{c, c}};
        return true;
    }

    // The position stays after the last good digit on failure. The surrogate pair case in escape()
    // restores it; the other callers give up.
    bool hex(size_t digits, uint32_t* value) {
        *value = 0;
        for (size_t i = 0; i < digits; ++i) {
            const uint32_t c = peek();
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
            *value = *value * 16 + d;
            ++pos_;
        }
        return true;
    }

    // After a backslash: one character or a shorthand class. In a class (`in_class`)
    // \b is a backspace and the negated shorthands are refused.
    bool escape(Ranges* set, bool in_class) {
        if (at_end()) return fail("the pattern ends with '\\'");
        const uint32_t c = peek();
        ++pos_;
        auto one = [set](uint32_t cp) {
            *set = {{cp, cp}};
            return true;
        };
        switch (c) {
            case 'd': *set = kDigit; return true;
            case 'w': *set = kWord; return true;
            case 's': *set = kSpace; return true;
            case 'D':
            case 'W':
            case 'S':
                if (in_class) return fail(std::string("'\\") + static_cast<char>(c) + "' inside a class is not supported");
                *set = complement(c == 'D' ? kDigit : c == 'W' ? kWord : kSpace, 0x7F);
                return true;
            case 't': return one('\t');
            case 'n': return one('\n');
            case 'r': return one('\r');
            case 'f': return one('\f');
            case 'v': return one('\v');
            case 'b':
                if (in_class) return one('\b');
                return fail("word boundaries ('\\b') are not supported");
            case 'B': return fail("word boundaries ('\\B') are not supported");
            case '0':
                if (peek() >= '0' && peek() <= '9') return fail("octal escapes are not supported");
                return one(0);
            case 'x': {
                uint32_t v;
                if (!hex(2, &v)) return fail("'\\x' needs two hex digits");
                return one(v);
            }
            case 'u': {
                uint32_t v;
                if (!hex(4, &v)) return fail("'\\u' needs four hex digits");
                // Two escapes in a row can spell one character: D83D and DE00 give 0x10000 + (0x3D
                // << 10) + 0x200 = 0x1F600.
                if (v >= 0xD800 && v <= 0xDBFF && peek() == '\\' && peek(1) == 'u') {
                    const size_t save = pos_;
                    pos_ += 2;
                    uint32_t low;
                    if (hex(4, &low) && low >= 0xDC00 && low <= 0xDFFF) return one(0x10000 + ((v - 0xD800) << 10) + (low - 0xDC00));
                    // The second escape is no low surrogate, so the position goes back and the
                    // first one is reported as standing alone.
                    pos_ = save;
                }
                if (v >= 0xD800 && v <= 0xDFFF) return fail("a lone surrogate is not a character");
                return one(v);
            }
            default: break;
        }
        if (c >= '1' && c <= '9') return fail("backreferences are not supported");
        // Escaped ASCII punctuation stands for itself. A letter not handled above is an error, as
        // reading it as a plain letter could hide a feature that is not supported.
        if (c < 0x80 && !((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return one(c);
        std::string shown = utf8(c);
        return fail("the escape '\\" + shown + "' is not supported");
    }

    bool class_member(Ranges* set, bool* shorthand) {
        if (peek() == '\\') {
            ++pos_;
            // Remembered before escape() moves past it: the ranges alone do not tell a shorthand
            // from a single character, and the caller needs to know.
            const uint32_t c = peek();
            if (!escape(set, true)) return false;
            *shorthand = c == 'd' || c == 'w' || c == 's';
            return true;
        }
        if (peek() == '[' && (peek(1) == ':' || peek(1) == '=' || peek(1) == '.')) {
            return fail("POSIX classes are not supported");
        }
        *set = {{peek(), peek()}};
        ++pos_;
        return true;
    }

    bool character_class(Ranges* out) {
        ++pos_;
        bool negated = false;
        if (peek() == '^') {
            negated = true;
            ++pos_;
        }
        if (peek() == ']') return fail("']' first in a class is read differently by different engines; escape it");
        Ranges members;
        bool has_shorthand = false;
        for (;;) {
            if (at_end()) return fail("a class is not closed");
            if (peek() == ']') {
                ++pos_;
                break;
            }
            Ranges first;
            bool first_shorthand = false;
            if (!class_member(&first, &first_shorthand)) return false;
            // A '-' right before the closing bracket, as in [a-], is no range; the next turn of
            // the loop reads it as an ordinary member.
            if (peek() == '-' && peek(1) != ']' && pos_ + 1 < cps_.size()) {
                ++pos_;
                Ranges last;
                bool last_shorthand = false;
                if (!class_member(&last, &last_shorthand)) return false;
                if (first_shorthand || last_shorthand) return fail("a range in a class has a class at one end");
                // Shorthands were ruled out above, so both sets hold one character and their first
                // entry is all there is.
                if (last[0].first < first[0].first) return fail("a range in a class runs backwards");
                members.emplace_back(first[0].first, last[0].first);
                continue;
            }
            has_shorthand = has_shorthand || first_shorthand;
            members.insert(members.end(), first.begin(), first.end());
        }
        // A negated class with a shorthand inside keeps to ASCII, where every engine
        // agrees on what the shorthand holds.
        *out = negated ? complement(members, has_shorthand ? 0x7F : kMaxCodePoint) : normalized(members);
        if (out->empty()) return fail("a class matches no character");
        return true;
    }

    std::vector<uint32_t> cps_;
    size_t pos_ = 0;
    const std::string& any_;
    std::string error_;
    Length length_;
};

}  // namespace

std::string grammar_class_char(uint32_t cp) {
    static const char kHex[] = "0123456789abcdef";
    if (cp > 0x20 && cp < 0x7F) {
        const char c = static_cast<char>(cp);
        if (c == ']' || c == '[' || c == '-' || c == '^' || c == '\\' || c == '"') return std::string("\\") + c;
        return std::string(1, c);
    }
    std::string hex;
    do {
        hex.insert(hex.begin(), kHex[cp & 15]);
        cp >>= 4;
    } while (cp != 0);
    return "\\u{" + hex + "}";
}

std::string grammar_literal(std::string_view bytes) {
    std::string out = "\"";
    for (const uint32_t cp : code_points(bytes)) {
        // Inside a literal only the quote and the backslash need a backslash; a space, a dash or a
        // bracket is written as it is.
        if (cp == '"' || cp == '\\') {
            out.push_back('\\');
            out.push_back(static_cast<char>(cp));
        } else if (cp >= 0x20 && cp < 0x7F) {
            out.push_back(static_cast<char>(cp));
        } else {
            out += grammar_class_char(cp);
        }
    }
    return out + "\"";
}

bool pattern_grammar(std::string_view pattern, const std::string& any_char_rule, std::string* expression,
                     std::string* error, PatternLengths* lengths) {
    Translator translator(pattern, any_char_rule);
    // run() sets its result as the last step, so after an error *expression and *lengths keep what
    // they held before.
    if (!translator.run(expression)) {
        *error = translator.error();
        return false;
    }
    if (lengths != nullptr) {
        lengths->min = translator.length().min;
        lengths->max = translator.length().max;
        lengths->bounded = !translator.length().unbounded;
    }
    return true;
}

}  // namespace kovran
