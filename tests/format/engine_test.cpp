// The response-format engine: the notation as a table of grammars with the strings each
// accepts and refuses, every compile error's text, and the matcher's allowed tokens
// against a plain reference (each token tried on its own) over small vocabularies.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <cstdint>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "common/format/compiled.h"
#include "common/format/format.h"
#include "format_grammars.h"
#include "vocabulary_file.h"

namespace {

using kovran::AllowedTokens;
using kovran::compile_grammar;
using kovran::FormatGrammar;
using kovran::FormatMatcher;
using kovran::FormatVocabulary;

// Uses EXPECT because the ASSERT macros of gtest need a function that returns void. A failure is
// reported and null comes back, which is why callers that go on to build a matcher mostly assert
// on the result first.
std::shared_ptr<const FormatGrammar> compile_ok(const std::string& text) {
    std::string error;
    auto g = compile_grammar(text, &error);
    EXPECT_NE(g, nullptr) << text << "\n" << error;
    return g;
}

// One id per byte value: id b is the byte b.
std::shared_ptr<const FormatVocabulary> byte_vocabulary() {
    std::vector<std::string> texts;
    // The count-and-character constructor makes byte 0 a text of one byte; built from a C string
    // it would be empty.
    for (int b = 0; b < 256; ++b) texts.emplace_back(1, static_cast<char>(b));
    return std::make_shared<FormatVocabulary>(texts, std::vector<int32_t>{});
}

// True when s as a whole is a match: every byte must be taken and the grammar must be able to stop
// after the last one. For the grammar "abc", the input "abd" fails the first condition and "ab"
// only the second.
bool accepts(const std::shared_ptr<const FormatGrammar>& g, const std::string& s) {
    FormatMatcher m(g, byte_vocabulary());
    return m.advance_bytes(s) && m.complete();
}

// Both lists hold whole strings, so a mere beginning of a match belongs in refused: "ab" is
// refused by the grammar "abc" although its bytes can be taken.
struct NotationCase {
    const char* name;
    std::string grammar;
    std::vector<std::string> accepted;
    std::vector<std::string> refused;
};

// Some rows rest on less obvious rules. A round that matches nothing still counts, so ("a"?){2,3}
// accepts the empty string. A character means well-formed UTF-8, so the any_character row refuses
// a lone continuation byte, an encoded surrogate, an overlong form and a value beyond U+10FFFF.
TEST(FormatNotation, AcceptsAndRefuses) {
    // Exactly the cap of the large_bound row, so the refused string with one more character shows
    // that the limit is enforced to the unit.
    const std::string ten_thousand(10000, 'x');
    const NotationCase cases[] = {
        {"literal", R"g(root ::= "abc")g", {"abc"}, {"", "ab", "abcd", "abd"}},
        {"alternatives", R"g(root ::= "a" | "bc" | "")g", {"", "a", "bc"}, {"b", "ac", "abc"}},
        {"groups", R"g(root ::= "x" ( "a" | "b" "c" ) "y")g", {"xay", "xbcy"}, {"xy", "xby", "xacy"}},
        {"optional_star_plus", R"g(root ::= "a"? "b"* "c"+)g", {"c", "ac", "abbbcc", "bc"}, {"", "a", "ab", "aac", "ca"}},
        {"exactly", R"g(root ::= "a"{3})g", {"aaa"}, {"aa", "aaaa"}},
        {"at_least", R"g(root ::= "a"{2,})g", {"aa", std::string(50, 'a')}, {"", "a"}},
        {"between", R"g(root ::= ("ab"){1,3})g", {"ab", "abab", "ababab"}, {"", "a", "aba", "abababab"}},
        {"nested_counts", R"g(root ::= ("a"{2}){2,3})g", {"aaaa", "aaaaaa"}, {"aa", "aaaaa", "aaaaaaaa"}},
        {"count_of_nullable", R"g(root ::= ("a"?){2,3})g", {"", "a", "aa", "aaa"}, {"aaaa"}},
        {"count_then_overlap", R"g(root ::= [a-z]{0,3} [a-z])g", {"a", "abcd"}, {"", "abcde"}},
        {"class_and_negation", R"g(root ::= [a-c] [^a-c])g", {"ax", "c\xC3\xA9", "b\xF0\x9F\x98\x80"}, {"aa", "xa", "a"}},
        {"any_character", R"g(root ::= .)g", {"a", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", std::string(1, '\0')},
         {"", "ab", "\x80", "\xED\xA0\x80", "\xC0\xAF", "\xF4\x90\x80\x80"}},
        {"unicode_ranges", R"g(root ::= [α-ω]+)g", {"\xCE\xB1", "\xCE\xB1\xCF\x89"}, {"a", "\xCE\x91"}},
        {"literal_escapes", R"g(root ::= "\\\"\n\r\t\u00e9\u{1F600}")g", {"\\\"\n\r\t\xC3\xA9\xF0\x9F\x98\x80"}, {"\\"}},
        {"class_escapes", R"g(root ::= [\]\[\-\^\\]+)g", {"]", "[-^\\"}, {"a"}},
        {"dash_at_the_edges", R"g(root ::= [-a] [a-])g", {"-a", "a-"}, {"b-"}},
        {"comments_and_lines", "# the start\nroot ::= item # first\n  item\nitem ::= \"x\"\n  | \"y\"\n", {"xy", "yy"}, {"x"}},
        {"recursion", R"g(root ::= "(" root ")" | "")g", {"", "()", "(())"}, {"(()", "())"}},
        {"names", R"g(root ::= a-b_1
a-b_1 ::= "z")g", {"z"}, {""}},
        {"large_bound", R"g(root ::= "\"" [^"]{0,10000} "\"")g", {"\"\"", "\"" + ten_thousand + "\""},
         {"\"" + ten_thousand + "x\"", "\"\"\""}},
        {"stacked_counts", R"g(root ::= "a"{2}{3})g", {"aaaaaa"}, {"aaaa", "aaaaaaa"}},
        {"empty_negated_class", R"g(root ::= [^] "" | "")g", {"", "x", "\xC3\xA9"}, {"xy"}},
        {"dead_alternative_pruned", "root ::= \"a\" | loop\nloop ::= \"b\" loop", {"a"}, {"b", "bb"}},
    };
    for (const NotationCase& c : cases) {
        auto g = compile_ok(c.grammar);
        ASSERT_NE(g, nullptr) << c.name;
        for (const std::string& s : c.accepted) EXPECT_TRUE(accepts(g, s)) << c.name << ": " << s;
        for (const std::string& s : c.refused) EXPECT_FALSE(accepts(g, s)) << c.name << ": " << s;
    }
}

// The error is compared as a whole, so a change of wording, line or column in the compiler needs a
// change here.
struct ErrorCase {
    std::string grammar;
    std::string error;
};

// Lines and columns count from 1, and columns count characters, not bytes: in the row with a
// two-byte é inside the literal, the '@' is at column 14, where counting bytes would give 15. Left
// recursion is also found behind something that may be empty: in the row with "y"? before root,
// the error points at column 12, where root stands.
TEST(FormatNotation, ErrorTexts) {
    const ErrorCase cases[] = {
        {R"g(root ::= value)g", "grammar line 1, column 10: rule 'value' is not defined"},
        {"root ::= a\n\na ::= \"x\"\n  b", "grammar line 4, column 3: rule 'b' is not defined"},
        {"root ::= \"a\"\nroot ::= \"b\"", "grammar line 2, column 1: rule 'root' is defined twice"},
        {R"g(a ::= "x")g", "grammar line 1, column 1: rule 'root' is not defined"},
        {"", "grammar line 1, column 1: rule 'root' is not defined"},
        {"# only a comment\n", "grammar line 1, column 1: rule 'root' is not defined"},
        {R"g(root ::= root "a" | "b")g",
         "grammar line 1, column 10: rule 'root' can reach itself before matching a character (left recursion)"},
        {"root ::= a \"x\"\na ::= \"y\"? root",
         "grammar line 2, column 12: rule 'root' can reach itself before matching a character (left recursion)"},
        {R"g(root ::= "a" root)g", "grammar line 1, column 1: rule 'root' matches no string: every way through it recurses without end"},
        {R"g(root ::= "a"{3,2})g", "grammar line 1, column 13: repetition {3,2}: the minimum is larger than the maximum"},
        {R"g(root ::= "a"{100001})g", "grammar line 1, column 14: repetition bound is more than 100000"},
        {R"g(root ::= "a"{1,100001})g", "grammar line 1, column 16: repetition bound is more than 100000"},
        {R"g(root ::= "a"{2)g", "grammar line 1, column 15: expected '}' to close the repetition"},
        {R"g(root ::= "a"{x})g", "grammar line 1, column 14: expected a number in the repetition"},
        {R"g(root ::= [^\u{0}-\u{10FFFF}])g", "grammar line 1, column 10: the character class matches no character"},
        {R"g(root ::= [])g", "grammar line 1, column 10: the character class matches no character"},
        {R"g(root ::= [z-a])g", "grammar line 1, column 11: range z-a is reversed"},
        {R"g(root ::= [abc)g", "grammar line 1, column 10: unterminated character class"},
        {R"g(root ::= "abc)g", "grammar line 1, column 10: unterminated literal"},
        {R"g(root ::= "\q")g", "grammar line 1, column 11: unknown escape '\\q'"},
        {R"g(root ::= "\u12")g", "grammar line 1, column 11: \\u needs four hex digits"},
        {R"g(root ::= "\u{}")g", "grammar line 1, column 11: \\u{...} needs one to six hex digits and '}'"},
        {R"g(root ::= "\uD800")g", "grammar line 1, column 11: U+D800 is a surrogate, not a character"},
        {R"g(root ::= "\u{110000}")g", "grammar line 1, column 11: U+110000 is beyond U+10FFFF"},
        {"root ::= \"\xFF\"", "grammar line 1, column 11: invalid UTF-8"},
        {"root ::= \"\xC3\"", "grammar line 1, column 11: invalid UTF-8"},
        {R"g(root ::= "a" ))g", "grammar line 1, column 14: unexpected ')'"},
        {R"g(root ::= ( "a")g", "grammar line 1, column 15: expected ')'"},
        {R"g(root ::= "a" @)g", "grammar line 1, column 14: unexpected character '@'"},
        {R"g(root "a")g", "grammar line 1, column 6: expected '::=' after rule name 'root'"},
        {R"g(::= "a")g", "grammar line 1, column 1: expected a rule name"},
        {"root ::= \"\xC3\xA9\" @", "grammar line 1, column 14: unexpected character '@'"},
        {"root ::= " + std::string(300, '(') + "\"a\"" + std::string(300, ')'),
         "grammar line 1, column 211: groups are nested more than 200 deep"},
    };
    for (const ErrorCase& c : cases) {
        // Starts as a text that no row expects, so a compile that fails without writing its error
        // is caught.
        std::string error = "unchanged";
        EXPECT_EQ(compile_grammar(c.grammar, &error), nullptr) << c.grammar;
        EXPECT_EQ(error, c.error) << c.grammar;
    }
}

// ---- The byte stepper against a plain recogniser, on random grammars.

// A grammar written for the test: rules refer only to later rules, so there is no
// recursion and every rule can finish, and the plain recogniser below can try every way.
struct RandomExpr {
    // The kind decides which of the other fields count: text for literal and cls, negated for cls,
    // rule for ref, kids for alt, seq and repeat, min and max for repeat. A repeat has exactly one
    // kid.
    enum Kind { literal, cls, alt, seq, repeat, ref } kind = literal;
    std::string text;  // literal; the class's characters
    bool negated = false;
    std::vector<RandomExpr> kids;
    int min = 0, max = 0;  // max -1: unbounded
    int rule = 0;
};

// Draws one node and, through recursion, its kids. From depth 3 on only the first three picks are
// left (literal, class, reference), none of which has kids, so the tree is bounded. rule is the
// index of the rule being written and rules is how many there will be.
RandomExpr random_expr(std::mt19937& rng, int depth, int rule, int rules) {
    RandomExpr e;
    const int pick = static_cast<int>(rng() % (depth >= 3 ? 3 : 6));
    auto letters = [&](size_t n) {
        std::string t;
        for (size_t k = 0; k < n; ++k) t += static_cast<char>('a' + rng() % 3);
        return t;
    };
    // The last rule has no later rule to refer to, so a reference drawn there becomes a literal.
    // This also keeps the modulus in the reference branch above zero.
    if (pick == 0 || (pick == 2 && rule + 1 >= rules)) {
        e.kind = RandomExpr::literal;
        e.text = letters(rng() % 3);
    } else if (pick == 1) {
        e.kind = RandomExpr::cls;
        // At least one letter, because an empty class is a compile error, whereas the literal
        // above may well be empty.
        e.text = letters(1 + rng() % 2);
        e.negated = rng() % 4 == 0;
    } else if (pick == 2) {
        e.kind = RandomExpr::ref;
        // The target lies strictly after the current rule, which is what rules out recursion. For
        // rule 1 of 4 the modulus is 2, so the result is 2 or 3.
        e.rule = rule + 1 + static_cast<int>(rng() % static_cast<unsigned>(rules - rule - 1));
    } else if (pick == 3 || pick == 4) {
        e.kind = pick == 3 ? RandomExpr::alt : RandomExpr::seq;
        const int n = 2 + static_cast<int>(rng() % 2);
        for (int k = 0; k < n; ++k) e.kids.push_back(random_expr(rng, depth + 1, rule, rules));
    } else {
        e.kind = RandomExpr::repeat;
        // Holds the pairs that render writes as ?, * and +, as well as {0,0}, which matches only
        // the empty string. The modulus in the next line has to follow the length of this table.
        static const int kBounds[][2] = {{0, 1}, {0, -1}, {1, -1}, {2, 2}, {0, 2}, {1, 3}, {2, -1}, {3, 5}, {0, 0}};
        const auto& b = kBounds[rng() % 9];
        e.min = b[0], e.max = b[1];
        e.kids.push_back(random_expr(rng, depth + 1, rule, rules));
    }
    return e;
}

// Writes the tree in the notation under test. Sequences, alternatives and repeated bodies get
// their own parentheses, so precedence cannot change the structure that ends walks. An alt of the
// literal a and rule 2 becomes ( "a" | r2 ).
std::string render(const RandomExpr& e) {
    switch (e.kind) {
        case RandomExpr::literal: return "\"" + e.text + "\"";
        case RandomExpr::cls: return std::string("[") + (e.negated ? "^" : "") + e.text + "]";
        // Rule 0 is defined under the name root, but no reference needs that name, since
        // references start at rule 1.
        case RandomExpr::ref: return "r" + std::to_string(e.rule);
        case RandomExpr::alt:
        case RandomExpr::seq: {
            std::string out = "(";
            for (size_t k = 0; k < e.kids.size(); ++k) {
                if (k > 0) out += e.kind == RandomExpr::alt ? " |" : "";
                out += " " + render(e.kids[k]);
            }
            return out + " )";
        }
        case RandomExpr::repeat: {
            const std::string body = "( " + render(e.kids[0]) + " )";
            if (e.min == 0 && e.max == 1) return body + "?";
            if (e.min == 0 && e.max == -1) return body + "*";
            if (e.min == 1 && e.max == -1) return body + "+";
            // The unbounded cases have to be dealt with before the last line, which would
            // otherwise print the -1 as a bound.
            if (e.max == -1) return body + "{" + std::to_string(e.min) + ",}";
            return body + "{" + std::to_string(e.min) + "," + std::to_string(e.max) + "}";
        }
    }
    return "";
}

// Where a match of e starting at pos can end in s; kPastEnd stands for "ran out of input
// part way", which for a prefix means it can still be completed.
constexpr size_t kPastEnd = SIZE_MAX;

// Follows every way to match and collects all the places where one can end, with no attempt to be
// fast. It terminates because references lead only to later rules. For ( "a" | "ab" ) at position
// 0, the input "ab" gives {1, 2}, while the input "a" gives {1, kPastEnd}.
std::set<size_t> ends(const RandomExpr& e, const std::vector<RandomExpr>& rules, const std::string& s, size_t pos) {
    switch (e.kind) {
        case RandomExpr::literal:
            for (size_t k = 0; k < e.text.size(); ++k) {
                // Tested before the byte is read. What was read so far agrees with the literal, so
                // longer input could still complete it. An empty literal skips the loop and ends
                // where it began, even at the end of the input.
                if (pos + k == s.size()) return {kPastEnd};
                if (s[pos + k] != e.text[k]) return {};
            }
            return {pos + e.text.size()};
        case RandomExpr::cls:
            if (pos == s.size()) return {kPastEnd};
            // A byte is taken when being listed and being negated differ. Comparing single bytes
            // is enough, as the inputs of this test hold only the letters a, b and c.
            return ((e.text.find(s[pos]) != std::string::npos) != e.negated) ? std::set<size_t>{pos + 1} : std::set<size_t>{};
        case RandomExpr::ref: return ends(rules[static_cast<size_t>(e.rule)], rules, s, pos);
        case RandomExpr::alt: {
            std::set<size_t> out;
            for (const RandomExpr& k : e.kids) {
                const std::set<size_t> more = ends(k, rules, s, pos);
                out.insert(more.begin(), more.end());
            }
            return out;
        }
        case RandomExpr::seq: {
            // at holds every position reachable after the kids handled so far, and the next kid is
            // tried from each of them. If a kid fits nowhere the set becomes empty and stays
            // empty, which means no match.
            std::set<size_t> at = {pos};
            for (const RandomExpr& k : e.kids) {
                std::set<size_t> next;
                for (size_t p : at) {
                    // Once past the end, a way stays there: no input is left to contradict the
                    // later kids, and each of them can be matched by some string. Calling ends
                    // with kPastEnd as a position would read outside the string.
                    const std::set<size_t> more = p == kPastEnd ? std::set<size_t>{kPastEnd} : ends(k, rules, s, p);
                    next.insert(more.begin(), more.end());
                }
                at = next;
            }
            return at;
        }
        case RandomExpr::repeat: {
            std::set<size_t> out, at = {pos};
            for (int round = 0;; ++round) {
                // The positions after this many rounds are ends only once the minimum is met.
                // Round 0 stands for no repetition at all, so with a minimum of 0 the start
                // position is an end too.
                if (round >= e.min) out.insert(at.begin(), at.end());
                // An unbounded repeat has max -1, which round never equals, so it needs another
                // way to stop. A round that matches nothing adds no new position, so a number of
                // rounds a little above the input length already finds every end. The minimum must
                // still be reached, or its ends would be missing.
                if (round == e.max || (round > static_cast<int>(s.size()) + 2 && round >= e.min)) break;
                std::set<size_t> next;
                for (size_t p : at) {
                    const std::set<size_t> more = p == kPastEnd ? std::set<size_t>{kPastEnd} : ends(e.kids[0], rules, s, p);
                    next.insert(more.begin(), more.end());
                }
                // No way into another round. The ends collected so far stand, and if the minimum
                // was not reached there are none.
                if (next.empty()) break;
                at = next;
            }
            if (at.count(kPastEnd) != 0) out.insert(kPastEnd);
            return out;
        }
    }
    return {};
}

TEST(FormatMatcherTest, StepperAgreesWithAPlainRecogniserOnRandomGrammars) {
    std::mt19937 rng(11);
    std::vector<std::string> inputs = {""};
    // Extends earlier entries by one letter, which yields every string over a, b and c of up to
    // five letters: 1 + 3 + 9 + 27 + 81 + 243 = 364. The length test keeps longer strings out.
    for (size_t n = 0; n < inputs.size() && inputs.size() < 364; ++n)
        if (inputs[n].size() < 5)
            for (char c : {'a', 'b', 'c'}) inputs.push_back(inputs[n] + c);
    auto v = byte_vocabulary();
    for (int trial = 0; trial < 150; ++trial) {
        const int count = 1 + static_cast<int>(rng() % 4);
        std::vector<RandomExpr> rules;
        std::string text;
        for (int r = 0; r < count; ++r) {
            rules.push_back(random_expr(rng, 0, r, count));
            // Rule names must agree with what render writes for references: r1, r2 and so on, with
            // root for index 0.
            text += (r == 0 ? std::string("root") : "r" + std::to_string(r)) + " ::= " + render(rules.back()) + "\n";
        }
        auto g = compile_ok(text);
        ASSERT_NE(g, nullptr);
        // One matcher serves all inputs of a grammar, so the comparison also depends on restart
        // clearing whatever the previous input left, including a refused one.
        FormatMatcher m(g, v);
        for (const std::string& s : inputs) {
            const std::set<size_t> e = ends(rules[0], rules, s, 0);
            const bool whole = e.count(s.size()) != 0;
            // The matcher should take the bytes exactly when they begin some match. A complete
            // match counts as a beginning too. An end short of s.size() counts for neither, as
            // bytes would be left over.
            const bool prefix = whole || e.count(kPastEnd) != 0;
            m.restart();
            ASSERT_EQ(m.advance_bytes(s), prefix) << text << "on '" << s << "'";
            // Whether the reply is complete is compared only when the bytes were taken; after a
            // refusal the matcher does not stand at the end of s.
            if (prefix) {
                ASSERT_EQ(m.complete(), whole) << text << "on '" << s << "'";
            }
        }
    }
}

// ---- The matcher against the reference.

// Small vocabularies with tokens that cross rule boundaries, split UTF-8 characters and
// repeat each other's bytes.
std::vector<std::string> small_texts() {
    // The position of a text is its token id. The test of random replies excludes id 2, the
    // closing brace, so a text inserted before it would change which token is excluded.
    std::vector<std::string> t = {"",   "{",    "}",    "{\"", "\"",  "\":",  "\",",   "\"}",  ",",    ":",
                                  " ",  "\n",   "a",    "b",   "ab",  "abc",  "name",  "\"a",  "1",    "12",
                                  "0",  "-",    ".",    "5e",  "e",   "[",    "]",     "[{",   "}]",   "},{",
                                  "tr", "true", "null", "x",   "\\",  "\\n",  "\xC3",  "\xA9", "\xC3\xA9", "\xE2\x82",
                                  "\xAC", "\xE2\x82\xAC", "a\xC3", "\"\"", "1,", "\x80", "\xFF", "  ", "\t",
                                  "aaaa", "abcabc", "\"}]", "\"},{\"", "cab", "ba\"", "{\"k\":\"", "\"]", "1\"", "01"};
    return t;
}

// Every usable id that the reference says may come next: the prefix, then the token's
// bytes, on a fresh matcher.
std::set<int32_t> reference_allowed(const std::shared_ptr<const FormatGrammar>& g,
                                    const std::shared_ptr<const FormatVocabulary>& v, const std::vector<std::string>& texts,
                                    const std::string& prefix, const std::set<int32_t>& excluded) {
    std::set<int32_t> out;
    FormatMatcher m(g, v);
    for (size_t id = 0; id < texts.size(); ++id) {
        // These ids are dropped here because the check below works on bytes alone and cannot know
        // that an id is excluded.
        if (texts[id].empty() || excluded.count(static_cast<int32_t>(id)) != 0) continue;
        // The previous candidate may have moved the matcher, so each one starts again from the
        // beginning and replays the prefix.
        m.restart();
        if (m.advance_bytes(prefix) && m.advance_bytes(texts[id])) out.insert(static_cast<int32_t>(id));
    }
    return out;
}

// Reads the bits and not the list of ids, since the list is null for large sets.
std::set<int32_t> as_set(const AllowedTokens& a) {
    std::set<int32_t> out;
    for (size_t id = 0; id < a.width; ++id)
        if (a.allows(id)) out.insert(static_cast<int32_t>(id));
    return out;
}

// Checks that bits, count and list describe the same set. The listed ids are all allowed, strictly
// rising and as many as the set bits, so none can be missing or repeated. A failed ASSERT leaves
// only this helper; the calling test goes on.
void expect_consistent(const AllowedTokens& a, size_t width) {
    ASSERT_EQ(a.width, width);
    ASSERT_NE(a.bits, nullptr);
    size_t count = 0;
    for (size_t id = 0; id < width; ++id) count += a.allows(id) ? 1 : 0;
    EXPECT_EQ(a.count, count);
    ASSERT_NE(a.ids, nullptr);  // every set of these vocabularies is small
    for (size_t k = 0; k < a.count; ++k) {
        EXPECT_TRUE(a.allows(static_cast<size_t>(a.ids[k])));
        if (k > 0) {
            EXPECT_LT(a.ids[k - 1], a.ids[k]);
        }
    }
}

// EverySplitOfAValidStringIsAllowed picks the first three grammars by index and pairs them with
// fixed strings, so their order matters.
const char* const kJsonLike[] = {
    // An object with typed properties, an enum, a capped string and a number.
    R"g(root ::= "{" ws "\"name\":" ws str "," ws "\"kind\":" ws kind "," ws "\"n\":" ws num ws "}"
kind ::= "\"a\"" | "\"ab\"" | "\"b\""
str ::= "\"" chr{0,5} "\""
chr ::= [^"\\] | "\\" ["\\n]
num ::= "-"? ("0" | [1-9] [0-9]{0,3}) ("." [0-9]+)? ([eE] [-+]? [0-9]+)?
ws ::= [ \t\n]{0,2})g",
    // Arrays of objects, recursion.
    R"g(root ::= value
value ::= object | array | "\"" [a-c\u00e9\u20ac]* "\"" | "true" | "null" | [0-9]+
object ::= "{" ( pair ( "," pair )* )? "}"
pair ::= "\"" [a-z]{1,4} "\":" value
array ::= "[" ( value ( "," value ){0,3} )? "]")g",
    // Ambiguous on purpose: several parses live at once.
    R"g(root ::= ( "a" | "ab" | "abc" )* "c"? ( [a-c]{0,2} "b" )?)g",
    R"g(root ::= x x
x ::= [a-c\u00e9]{1,3} | "ab")g",
    // Counted arrays of objects whose strings have a minimum and a maximum, and a counted
    // body of several bytes that tokens cross.
    R"g(root ::= "[" ( obj ( "," obj ){0,2} )? "]"
obj ::= "{\"k\":" s "}"
s ::= "\"" [a-c]{2,4} "\"")g",
    R"g(root ::= ( "ab" | "c" ){1,3} ( "," [0-9]{2,3} ){0,2})g",
};

TEST(FormatMatcherTest, AllowedEqualsTheReferenceOnRandomReplies) {
    const std::vector<std::string> texts = small_texts();
    const std::set<int32_t> excluded = {2};  // "}" stands for an end token
    auto v = std::make_shared<FormatVocabulary>(texts, std::vector<int32_t>(excluded.begin(), excluded.end()));
    std::mt19937 rng(7);
    for (const char* text : kJsonLike) {
        auto g = compile_ok(text);
        ASSERT_NE(g, nullptr);
        FormatMatcher m(g, v);
        // Each reply is a random walk of at most 40 tokens. Every step compares the whole allowed
        // set with the reference and then takes one member of it, so the prefix always remains one
        // that the grammar can continue from or stop at.
        for (int reply = 0; reply < 30; ++reply) {
            m.restart();
            std::string prefix;
            for (int step = 0; step < 40; ++step) {
                const AllowedTokens& a = m.allowed();
                expect_consistent(a, texts.size());
                const std::set<int32_t> got = as_set(a);
                ASSERT_EQ(got, reference_allowed(g, v, texts, prefix, excluded)) << text << "\nprefix: " << prefix;
                // No token fits any more. Leaving here also keeps the modulus of the random pick
                // above zero.
                if (got.empty()) break;
                // A reply that could stop does so one time in four, so walks also go on beyond the
                // first place where they may end.
                if (m.complete() && rng() % 4 == 0) break;
                auto it = got.begin();
                std::advance(it, static_cast<long>(rng() % got.size()));
                ASSERT_TRUE(m.advance(*it));
                prefix += texts[static_cast<size_t>(*it)];
            }
        }
    }
}

// The sweeps over a real vocabulary take minutes under the sanitizers and qemu; there the
// small vocabularies above serve, and the host build runs these.
bool sweeps_real_vocabulary() {
#if defined(KOVRAN_TESTS_SLOW_BUILD)
    return false;
#else
    return true;
#endif
}

// The qwen3 vocabulary (fetched by scripts/setup.sh), for the sweeps that use it.
class RealVocabulary : public ::testing::Test {
protected:
    void SetUp() override {
        // Checked before the file is read, so slow builds skip that work as well. GTEST_SKIP
        // returns from SetUp and gtest then leaves out the test body, so the tests can rely on v
        // being set.
        if (!sweeps_real_vocabulary()) GTEST_SKIP() << "the host build sweeps the real vocabulary";
        kovran_bench::VocabularyFile file = kovran_bench::read_vocabulary_file(KOVRAN_SOURCE_DIR, "qwen3");
        if (!file.loaded) GTEST_SKIP() << "models/vocab/qwen3.tokens is not fetched";
        texts = std::move(file.texts);
        skip = std::set<int32_t>(file.excluded.begin(), file.excluded.end());
        // Built from the member because the texts have been moved out of file; the excluded ids
        // there are still intact. skip holds the same ids as a set for quick lookup.
        v = std::make_shared<FormatVocabulary>(texts, file.excluded);
    }

    std::vector<std::string> texts;
    std::shared_ptr<FormatVocabulary> v;
    std::set<int32_t> skip;  // the special tokens
};

// The benchmark's JSON-shaped grammars with a real vocabulary: long tokens, tokens that
// cross several rules at once, byte-level pieces of characters.
TEST_F(RealVocabulary, AllowedEqualsTheReference) {
    std::mt19937 rng(5);
    for (const auto& grammar : kovran_bench::kFormatGrammars) {
        auto g = compile_ok(grammar.text);
        ASSERT_NE(g, nullptr);
        // m walks along the reply, while reference is restarted for every token and replays the
        // prefix. With a single matcher the trials would lose the place of the walk.
        FormatMatcher m(g, v), reference(g, v);
        std::string prefix;
        // Few steps, because each one tries every token of the vocabulary on its own.
        for (int step = 0; step < 10; ++step) {
            const AllowedTokens& a = m.allowed();
            size_t count = 0;
            for (size_t id = 0; id < texts.size(); ++id) {
                bool ok = false;
                if (!texts[id].empty() && skip.count(static_cast<int32_t>(id)) == 0) {
                    reference.restart();
                    ok = reference.advance_bytes(prefix) && reference.advance_bytes(texts[id]);
                }
                ASSERT_EQ(a.allows(id), ok) << grammar.name << ": after '" << prefix << "', token " << id << " '"
                                            << texts[id] << "'";
                count += ok ? 1 : 0;
            }
            ASSERT_EQ(a.count, count);
            if (count == 0) break;
            // Mostly the longest allowed token, to get deep quickly; sometimes any.
            std::vector<int32_t> ids;
            for (size_t id = 0; id < texts.size(); ++id)
                if (a.allows(id)) ids.push_back(static_cast<int32_t>(id));
            // ids cannot be empty here, as a count of zero has already left the loop.
            int32_t pick = ids[rng() % ids.size()];
            // Half of the steps move on to the longest token. The strict comparison keeps the
            // current pick on a tie, so the result is the first of the longest ids unless the
            // random one was already as long.
            if (rng() % 2 == 0)
                for (int32_t id : ids)
                    if (texts[static_cast<size_t>(id)].size() > texts[static_cast<size_t>(pick)].size()) pick = id;
            ASSERT_TRUE(m.advance(pick));
            prefix += texts[static_cast<size_t>(pick)];
        }
    }
}

// A capped string over a real vocabulary takes its large sets from the sets kept per bound
// plus lists of the tokens between bounds; counts from the first to the cap, with a
// minimum too, check that path against the reference.
TEST_F(RealVocabulary, EveryCountOfACappedString) {
    // length goes beyond the cap of the string so that the loop is sure to meet it. With a cap of
    // 30, the sets for 0 to 30 letters are compared, and the "e" tried after the last one is
    // refused and ends the loop.
    const struct {
        const char* text;
        int length;
    } cases[] = {
        {R"g(root ::= "{\"a\":\"" [^"\\\u0000-\u001f]{0,150} "\",\"b\":1}")g", 152},
        {R"g(root ::= "[\"" ([a-z ] | "\\n"){12,30} "\"]")g", 31},
    };
    for (const auto& c : cases) {
        auto g = compile_ok(c.text);
        ASSERT_NE(g, nullptr) << c.text;
        FormatMatcher m(g, v), reference(g, v);
        std::string prefix;
        // Index 10 is the first character inside the first literal, after root ::= and its opening
        // quote, and it tells the two grammars apart. The same bytes go into prefix, because the
        // reference has to replay the whole reply and not just the string's contents.
        ASSERT_TRUE(m.advance_bytes(c.text[10] == '{' ? "{\"a\":\"" : "[\""));
        prefix = c.text[10] == '{' ? "{\"a\":\"" : "[\"";
        for (int count = 0; count <= c.length; ++count) {
            const AllowedTokens& a = m.allowed();
            // Counts far from the cap take every token, the last hundred or so the sets and
            // lists of their bounds; a sample of them and all of the last few keep the
            // test short.
            if (count % 4 != 0 && c.length - count > 20) {
                // Still well below the cap, so the letter must be accepted. With length 31 the
                // counts 0, 4, 8 and 11 to 30 are compared and the others pass through here.
                ASSERT_TRUE(m.advance_bytes("e"));
                prefix += "e";
                continue;
            }
            size_t allowed = 0;
            for (size_t id = 0; id < texts.size(); ++id) {
                bool ok = false;
                if (!texts[id].empty() && skip.count(static_cast<int32_t>(id)) == 0) {
                    reference.restart();
                    ok = reference.advance_bytes(prefix) && reference.advance_bytes(texts[id]);
                }
                ASSERT_EQ(a.allows(id), ok) << c.text << ": after '" << prefix << "', token " << id << " '" << texts[id] << "'";
                allowed += ok ? 1 : 0;
            }
            ASSERT_EQ(a.count, allowed);
            if (!m.advance_bytes("e")) break;  // the cap: nothing more of the string
            prefix += "e";
        }
    }
}

// Every way to cut a string of the language into tokens is allowed, token by token.
TEST(FormatMatcherTest, EverySplitOfAValidStringIsAllowed) {
    const struct {
        const char* grammar;
        std::string text;
    } cases[] = {
        {kJsonLike[0], "{\"name\":\"a\\n\xC3\xA9\",\"kind\":\"ab\",\"n\":-12.5e3}"},
        {kJsonLike[1], "[{\"ab\":[1,\"\xE2\x82\xAC\"]},true]"},
        {kJsonLike[2], "abcabb"},
    };
    for (const auto& c : cases) {
        auto g = compile_ok(c.grammar);
        ASSERT_NE(g, nullptr);
        ASSERT_TRUE(accepts(g, c.text));
        // Cuts at up to 9 places, chosen from the string's positions, in every combination.
        const std::string& s = c.text;
        std::vector<size_t> places;
        // Starts at 1 and stays below the size, so no cut yields an empty piece. "abcabb" has step
        // 1 and five places. The first string has 40 bytes and step 4, and its cut at 13 falls
        // between the two bytes of é.
        for (size_t k = 1; k < s.size(); k += std::max<size_t>(1, s.size() / 9)) places.push_back(k);
        std::vector<std::string> texts;
        std::vector<std::vector<std::string>> splits;
        // Each bit of pick decides about one place. For "abcabb", pick 5 has bits 0 and 2 set and
        // cuts at 1 and 3, giving "a", "bc" and "abb"; pick 0 leaves the string whole.
        for (uint32_t pick = 0; pick < (1u << places.size()); ++pick) {
            std::vector<std::string> pieces;
            size_t from = 0;
            for (size_t p = 0; p < places.size(); ++p) {
                if ((pick >> p) & 1) {
                    pieces.push_back(s.substr(from, places[p] - from));
                    from = places[p];
                }
            }
            // The rest after the last cut, never empty because every place lies inside the string.
            pieces.push_back(s.substr(from));
            texts.insert(texts.end(), pieces.begin(), pieces.end());
            splits.push_back(pieces);
        }
        // Sorting and removing duplicates gives each distinct piece exactly one id, its index,
        // which the binary search below relies on. The vocabulary must be built after this, or its
        // ids would not match the positions.
        std::sort(texts.begin(), texts.end());
        texts.erase(std::unique(texts.begin(), texts.end()), texts.end());
        auto v = std::make_shared<FormatVocabulary>(texts, std::vector<int32_t>{});
        FormatMatcher m(g, v);
        for (const auto& pieces : splits) {
            m.restart();
            for (const std::string& piece : pieces) {
                // The search always finds the piece itself, because every piece of every split was
                // put into texts.
                const auto id = static_cast<int32_t>(std::lower_bound(texts.begin(), texts.end(), piece) - texts.begin());
                ASSERT_TRUE(m.allowed().allows(static_cast<size_t>(id))) << c.text << " at piece " << piece;
                ASSERT_TRUE(m.advance(id));
            }
            EXPECT_TRUE(m.complete());
        }
    }
}

TEST(FormatMatcherTest, ExcludedAndEmptyIdsAreNeverAllowed) {
    {
        // With no tokens at all the set is empty but still has a bits pointer, and every id is
        // refused. Feeding bytes does not depend on the vocabulary and goes on working.
        FormatMatcher none(compile_ok(R"g(root ::= "a")g"), std::make_shared<FormatVocabulary>(std::vector<std::string>{}, std::vector<int32_t>{}));
        const AllowedTokens& a = none.allowed();
        EXPECT_NE(a.bits, nullptr);
        EXPECT_EQ(a.width, 0u);
        EXPECT_EQ(a.count, 0u);
        EXPECT_FALSE(none.advance(0));
        EXPECT_TRUE(none.advance_bytes("a"));
    }
    const std::vector<std::string> texts = {"a", "", "a", "b", "ab"};
    // Exclusion goes by id, not by text: id 2 is excluded while id 0, with the same "a", stays
    // allowed. Id 1 drops out because its text is empty. 99 and -1 lie outside the five texts and
    // must have no effect.
    auto v = std::make_shared<FormatVocabulary>(texts, std::vector<int32_t>{2, 4, 99, -1});
    auto g = compile_ok(R"g(root ::= [ab]+)g");
    FormatMatcher m(g, v);
    EXPECT_EQ(as_set(m.allowed()), (std::set<int32_t>{0, 3}));
    EXPECT_EQ(m.allowed().count, 2u);
    EXPECT_FALSE(m.advance(1));
    EXPECT_FALSE(m.advance(2));
    EXPECT_FALSE(m.advance(4));
    // One past the last id, then a negative one: both must be refused and not used as an index.
    EXPECT_FALSE(m.advance(5));
    EXPECT_FALSE(m.advance(-1));
    EXPECT_TRUE(m.advance(0));
    // The text "ab" belongs to an excluded id, yet its bytes may still be fed directly.
    EXPECT_TRUE(m.advance_bytes("ab"));
}

// Texts that share long prefixes, hold zero bytes or equal each other all find their
// place in the trie.
TEST(FormatMatcherTest, EveryTextHasItsPlace) {
    // Texts with zero bytes are given with their length, since a plain literal would end at the
    // first zero. "ab" appears twice, as ids 3 and 9.
    const std::vector<std::string> texts = {std::string("a\0", 2), "a", std::string("a\0\0b", 4), "ab", "a\x01",
                                            std::string(1, '\0'), "abcdefghij", "abcdefghi", "abcdefghik", "ab",
                                            "abcdefghijk"};
    auto v = std::make_shared<FormatVocabulary>(texts, std::vector<int32_t>{});
    FormatMatcher any(compile_ok(R"g(root ::= .*)g"), v);
    // The grammar takes any characters, so a text that had lost its place or been merged away
    // would lower the count.
    EXPECT_EQ(any.allowed().count, texts.size());
    FormatMatcher word(compile_ok(R"g(root ::= "abcdefghi" "j"?)g"), v);
    // Exactly the texts that begin "abcdefghij": "a", both ids of "ab", the nine letters and the
    // ten. Those with a k differ only in their last byte and must stay out.
    EXPECT_EQ(as_set(word.allowed()), (std::set<int32_t>{1, 3, 6, 7, 9}));
}

TEST(FormatMatcherTest, CompleteAndCanContinue) {
    // complete tells whether the reply may stop here and can_continue whether more may follow.
    // After "a" both hold, after "ab" only the first. In the byte vocabulary a character code is
    // also its token id, which is why the expected sets contain letters.
    auto g = compile_ok(R"g(root ::= "a" "b"?)g");
    FormatMatcher m(g, byte_vocabulary());
    EXPECT_FALSE(m.complete());
    EXPECT_TRUE(m.can_continue());
    EXPECT_FALSE(m.advance_bytes("b"));  // refused and nothing changed
    ASSERT_TRUE(m.advance_bytes("a"));
    EXPECT_TRUE(m.complete());
    EXPECT_TRUE(m.can_continue());
    EXPECT_EQ(as_set(m.allowed()), (std::set<int32_t>{'b'}));
    ASSERT_TRUE(m.advance_bytes("b"));
    EXPECT_TRUE(m.complete());
    EXPECT_FALSE(m.can_continue());
    EXPECT_EQ(m.allowed().count, 0u);
    m.restart();
    EXPECT_FALSE(m.complete());
    EXPECT_EQ(as_set(m.allowed()), (std::set<int32_t>{'a'}));
}

// Byte-level tokens: a character may come in pieces, and a piece that cannot begin or
// continue a character of the class is refused.
TEST(FormatMatcherTest, TokensThatSplitCharacters) {
    const std::vector<std::string> texts = {"\xC3", "\xA9", "\xC3\xA9", "\xE2", "\x82\xAC", "\xA9\xC3", "e", "\xED"};
    auto v = std::make_shared<FormatVocabulary>(texts, std::vector<int32_t>{});
    auto g = compile_ok(R"g(root ::= [é€e]{0,3})g");
    FormatMatcher m(g, v);
    // Ids 0 and 3 are only the first bytes of é and €, allowed because a later token can finish
    // them. Id 7 starts no character of this class.
    EXPECT_EQ(as_set(m.allowed()), (std::set<int32_t>{0, 2, 3, 6}));
    ASSERT_TRUE(m.advance(0));  // half of é
    EXPECT_FALSE(m.complete());
    EXPECT_EQ(as_set(m.allowed()), (std::set<int32_t>{1, 5}));
    ASSERT_TRUE(m.advance(5));  // its end and half of the next é
    // The same set as before, though one character is now finished and the second begun. Id 5
    // would finish the second and begin the third, which {0,3} still allows.
    EXPECT_EQ(as_set(m.allowed()), (std::set<int32_t>{1, 5}));
    ASSERT_TRUE(m.advance(1));
    EXPECT_TRUE(m.complete());
    EXPECT_EQ(as_set(m.allowed()), (std::set<int32_t>{0, 2, 3, 6}));
    ASSERT_TRUE(m.advance(3));  // the third character, begun
    // A refused token must not disturb the half-read €, which the next check confirms: only its
    // remaining two bytes fit.
    EXPECT_FALSE(m.advance(7));
    EXPECT_EQ(as_set(m.allowed()), (std::set<int32_t>{4}));
    ASSERT_TRUE(m.advance(4));
    EXPECT_TRUE(m.complete());
    EXPECT_FALSE(m.can_continue());
}

// Large sets come as bits alone, with the count still exact.
TEST(FormatMatcherTest, LargeSetsHaveNoList) {
    std::vector<std::string> texts;
    for (int a = 'a'; a <= 'z'; ++a)
        for (int b = 0; b < 256; ++b) texts.push_back(std::string(1, static_cast<char>(a)) + static_cast<char>(b));
    // Ids follow the loops: letter index times 256 plus the second byte. The excluded id 0 is
    // therefore "a" with a zero byte, and ids 128 and 0xC2 used below are "a" with that byte.
    auto v = std::make_shared<FormatVocabulary>(texts, std::vector<int32_t>{0});
    auto g = compile_ok(R"g(root ::= [a-z]{0,40})g");
    FormatMatcher m(g, v);
    const AllowedTokens& a = m.allowed();
    // Only pairs of two letters fit, 26 * 26 = 676, and a set of this size still comes with its
    // list of ids.
    EXPECT_EQ(a.count, size_t{26 * 26});
    EXPECT_NE(a.ids, nullptr);
    // A letter, then any character: every second byte below 0x80 or a lead byte from
    // 0xC2 to 0xF4 (the start of a character), id 0 excluded.
    auto wide = compile_ok(R"g(root ::= [a-z] .*)g");
    FormatMatcher w(wide, v);
    const AllowedTokens& all = w.allowed();
    // There are 51 lead bytes from 0xC2 to 0xF4, so each letter has 128 + 51 = 179 partners: 26 *
    // 179 = 4654, less the excluded id.
    EXPECT_EQ(all.count, size_t{26 * (128 + 0xF4 - 0xC2 + 1) - 1});
    EXPECT_EQ(all.ids, nullptr);
    EXPECT_TRUE(all.allows(1));
    EXPECT_FALSE(all.allows(0));
    EXPECT_FALSE(all.allows(128));  // "a\x80"
    EXPECT_TRUE(all.allows(0xC2));
}

// A large bound is a counter, not copies: the grammar stays small and the count exact.
TEST(FormatMatcherTest, LargeBoundsStaySmall) {
    auto g = compile_ok(R"g(root ::= "\"" [^"\\]{0,100000} "\"" ("x"{99999,100000})?)g");
    ASSERT_NE(g, nullptr);
    // The bounds add up to 200000 repetitions, so a grammar that copied its body for each one
    // could not stay within 16 KiB.
    EXPECT_LT(g->memory_bytes(), size_t{16384});
    FormatMatcher m(g, byte_vocabulary());
    // Fills the string exactly to its cap, so that the next character has to be refused while the
    // closing quote still fits.
    ASSERT_TRUE(m.advance_bytes("\"" + std::string(100000, 'y')));
    EXPECT_FALSE(m.advance_bytes("y"));
    ASSERT_TRUE(m.advance_bytes("\""));
    EXPECT_TRUE(m.complete());
    // The optional tail can stop at its minimum, 99999, takes one more to reach 100000 and refuses
    // the one after that.
    ASSERT_TRUE(m.advance_bytes(std::string(99999, 'x')));
    EXPECT_TRUE(m.complete());
    ASSERT_TRUE(m.advance_bytes("x"));
    EXPECT_FALSE(m.advance_bytes("x"));
}

// A token may end many frames at once: here "z" ends every counted frame the a's opened.
TEST(FormatMatcherTest, ATokenThatEndsHundredsOfFrames) {
    auto g = compile_ok(R"g(root ::= x "z"
x ::= "a" ( x ){0,2})g");
    const std::vector<std::string> texts = {"a", "z", "az", "b"};
    auto v = std::make_shared<FormatVocabulary>(texts, std::vector<int32_t>{});
    FormatMatcher m(g, v);
    // Each "a" after the first is a child of an earlier x with room for it, so many nestings are
    // possible at once, the deepest with 900 open rules. As every count may stop at zero, "z" is
    // allowed all the same.
    ASSERT_TRUE(m.advance_bytes(std::string(900, 'a')));
    EXPECT_EQ(as_set(m.allowed()), (std::set<int32_t>{0, 1, 2}));
    ASSERT_TRUE(m.advance(1));
    EXPECT_TRUE(m.complete());
}

// Counters make new parser states all the time; past a budget the matcher rebuilds its
// tables from the states in use, and must go on exactly where it was.
TEST(FormatMatcherTest, TablesRebuiltMidReplyKeepThePlace) {
    auto g = compile_ok(R"g(root ::= "a"{0,100000} "b"{0,100000} "c"{0,100000} "d")g");
    const std::vector<std::string> texts = {"a", "b", "c", "d", "aa", "bb", "cd", "dd"};
    auto v = std::make_shared<FormatVocabulary>(texts, std::vector<int32_t>{});
    FormatMatcher m(g, v);
    // Leaves room for exactly one more "c". This is why the single "c" and "cd" are allowed and
    // "cc" is refused; a count lost or doubled along the way would change that set.
    ASSERT_TRUE(m.advance_bytes(std::string(100000, 'a') + std::string(100000, 'b') + std::string(99999, 'c')));
    // The limit of 32 MiB has to hold after nearly 300000 counted steps, so the tables cannot keep
    // growing with the reply.
    EXPECT_LT(m.memory_bytes(), size_t{32} << 20);
    EXPECT_EQ(as_set(m.allowed()), (std::set<int32_t>{2, 3, 6}));
    EXPECT_FALSE(m.advance_bytes("cc"));
    // "cd" uses up the last place in the count and ends the reply in a single token.
    ASSERT_TRUE(m.advance(6));
    EXPECT_TRUE(m.complete());
    m.restart();
    // From the start each count may be zero, so every token fits except "dd", as the grammar ends
    // after one "d".
    EXPECT_EQ(as_set(m.allowed()), (std::set<int32_t>{0, 1, 2, 3, 4, 5, 6}));
}

}  // namespace
