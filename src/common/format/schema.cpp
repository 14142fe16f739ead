// JSON Schema to grammar, in four passes over one table of nodes:
//   read     every schema object reachable from the root becomes a node (a $ref names the
//            node of its target, so recursion is a cycle in the table, never a deep walk);
//   flatten  allOf and $ref with siblings are merged into one node, and the siblings of an
//            anyOf/oneOf into each of its branches;
//   check    contradictions that leave a schema with no value are reported, and enum
//            values are checked against the other keywords;
//   emit     a fixpoint finds which nodes have any value at all (a recursive schema may
//            have none), then each reachable node becomes one rule.
// docs/json-schema.md describes what each keyword becomes.
#include "common/format/schema.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "common/format/json.h"
#include "common/format/pattern.h"
#include "kovran.h"

namespace kovran {

namespace {

constexpr int64_t kMagnitudeMax = 9999999999999999;  // 16 digits
constexpr uint64_t kCountMax = 100000;               // the notation's bound on {m,n}
// The largest value of the type, so that std::min and std::max combine limits without a special
// case for "none".
constexpr uint64_t kUnbounded = UINT64_MAX;
constexpr size_t kNodesMax = 20000;
// flatten() calls itself for the parts of a schema, so a long chain of $ref uses one stack frame
// per link. This caps it.
constexpr int kFlattenDepthMax = 200;

// Node ids of the two boolean schemas.
constexpr int kAny = 0;
// The constructor creates both nodes before any other, so the ids 0 and 1 are fixed. merged()
// depends on that: the first changes nothing in a merge and the second wins over everything.
constexpr int kNever = 1;

enum TypeBits : unsigned {
    kNull = 1,
    kBoolean = 2,
    kObject = 4,
    kArray = 8,
    kString = 16,
    kInteger = 32,   // numbers with no fractional part
    kFraction = 64,  // the other numbers; "number" is both bits
    kAllTypes = 127
};

// `value` serves comparisons; `text` serves whole numbers that a double cannot hold.
// 9007199254740993 would come out as a neighbour if it were taken from `value`.
struct Bound {
    bool set = false;
    bool exclusive = false;
    double value = 0;
    std::string text;  // as spelled, for exact whole numbers
};

// One schema, with defaults that allow anything. A new constraint field also has to be added to
// signature(), constrained() and merge_into(); otherwise nodes are shared that differ, or the
// constraint is lost in emit or in a merge.
struct Node {
    std::string where;  // JSON Pointer of the schema object, for errors
    bool never = false;
    unsigned types = kAllTypes;
    bool has_values = false;
    std::string values_keyword;
    // Points into the parsed document, which must live and stay unchanged as long as the nodes do.
    std::vector<const JsonValue*> values;
    uint64_t min_length = 0, max_length = kUnbounded;
    bool has_pattern = false;
    std::string pattern;
    std::string format;
    Bound lo, hi;
    // Schemas for the first elements by position; `items` applies to the elements after them.
    std::vector<int> prefix;
    int items = kAny;
    uint64_t min_items = 0, max_items = kUnbounded;
    std::vector<std::pair<std::string, int>> properties;
    std::vector<std::string> required;
    int additional = kAny;
    bool has_alternatives = false;
    std::vector<int> alternatives;
    std::vector<int> all_of;  // merged into this node by flatten
    std::set<int> includes;   // nodes already merged into this one, so merging again adds nothing
};

// Everything but the alternatives and the bookkeeping, to find a node of the same constraints.
std::string signature(const Node& n) {
    // Used as a map key, so two nodes with equal text are treated as the same set of constraints.
    // Names and patterns are quoted to keep a separator inside them from imitating another field.
    // Bounds go in as spelled: 1 and 1.0 give two keys, which costs an extra node and nothing
    // else.
    std::string s = std::to_string(n.never) + "|" + std::to_string(n.types) + "|" + std::to_string(n.has_values) + "|";
    for (const JsonValue* v : n.values) s += json_text(*v) + ",";
    s += "|" + std::to_string(n.min_length) + "|" + std::to_string(n.max_length) + "|" + std::to_string(n.has_pattern) + json_quote(n.pattern) +
         "|" + n.format + "|";
    for (const Bound* b : {&n.lo, &n.hi}) s += std::to_string(b->set) + std::to_string(b->exclusive) + b->text + "|";
    for (const int c : n.prefix) s += std::to_string(c) + ",";
    s += "|" + std::to_string(n.items) + "|" + std::to_string(n.min_items) + "|" + std::to_string(n.max_items) + "|";
    for (const auto& p : n.properties) s += json_quote(p.first) + ":" + std::to_string(p.second) + ",";
    s += "|";
    for (const auto& r : n.required) s += json_quote(r) + ",";
    return s + "|" + std::to_string(n.additional);
}

bool constrained(const Node& n) {
    // Says whether any field other than the alternatives differs from its default. flatten() uses
    // this to see if there is something to push into the branches, and node_body() to write an
    // open schema as json-value.
    return n.never || n.types != kAllTypes || n.has_values || n.min_length != 0 || n.max_length != kUnbounded ||
           n.has_pattern || !n.format.empty() || n.lo.set || n.hi.set || !n.prefix.empty() || n.items != kAny ||
           n.min_items != 0 || n.max_items != kUnbounded || !n.properties.empty() || !n.required.empty() ||
           n.additional != kAny;
}

// The two replacements of JSON Pointer: a/b~c becomes a~1b~0c. The same spelling is used for
// properties and for resolved references, so one place in the schema has one key in by_pointer_.
std::string pointer_escape(std::string_view segment) {
    std::string out;
    for (const char c : segment) {
        if (c == '~') {
            out += "~0";
        } else if (c == '/') {
            out += "~1";
        } else {
            out += c;
        }
    }
    return out;
}

std::string quoted_name(std::string_view s) { return "'" + std::string(s) + "'"; }

// True for digits with an optional sign. 1.0 and 1e3 are whole numbers too but are not spelled
// that way, so they take the path through the double.
bool is_whole_spelling(const std::string& text) { return text.find_first_of(".eE") == std::string::npos; }

// floor or ceil of a bound, clamped to a little beyond the 16-digit range.
int64_t clamp_round(const Bound& b, bool up) {
    constexpr int64_t kBeyond = kMagnitudeMax + 1;
    // Digits are read straight from the text, so a 16-digit bound keeps its last digit. Stopping
    // at kBeyond after each step keeps `v` far from overflow.
    if (is_whole_spelling(b.text)) {
        const bool negative = b.text[0] == '-';
        int64_t v = 0;
        for (size_t i = negative ? 1 : 0; i < b.text.size(); ++i) {
            v = v * 10 + (b.text[i] - '0');
            if (v > kBeyond) {
                v = kBeyond;
                break;
            }
        }
        return negative ? -v : v;
    }
    const double v = up ? std::ceil(b.value) : std::floor(b.value);
    // The range is tested before the cast, as converting a double that does not fit in the integer
    // type is undefined.
    if (v >= static_cast<double>(kBeyond)) return kBeyond;
    if (v <= -static_cast<double>(kBeyond)) return -kBeyond;
    return static_cast<int64_t>(v);
}

bool is_whole(const Bound& b) { return is_whole_spelling(b.text) || std::floor(b.value) == b.value; }

// The whole numbers the bounds allow, clamped to 16 digits.
std::pair<int64_t, int64_t> integer_range(const Bound& lo, const Bound& hi) {
    int64_t a = -kMagnitudeMax, b = kMagnitudeMax;
    // An exclusive whole bound moves by one: above 3 means from 4. An exclusive bound such as 2.5
    // is rounded to 3, which already lies beyond it, and adding one more would lose a value.
    if (lo.set) a = std::max(a, lo.exclusive && is_whole(lo) ? clamp_round(lo, false) + 1 : clamp_round(lo, true));
    if (hi.set) b = std::min(b, hi.exclusive && is_whole(hi) ? clamp_round(hi, true) - 1 : clamp_round(hi, false));
    return {a, b};
}

// What a bounded number may be: whole numbers, and the whole parts of decimals above
// and below zero. x = i + f with 0 < f < 1 lies strictly between i and i + 1, so whole
// bounds give exact ranges for i; a fractional bound is rounded inwards. Empty ranges
// have first > second.
struct NumberRanges {
    // The two decimal ranges start out empty, so a schema for integers can leave them alone and
    // readers need just one test.
    std::pair<int64_t, int64_t> whole, positive{1, 0}, negative{1, 0};
};

NumberRanges bounded_number(const Bound& lo, const Bound& hi, bool fractions) {
    NumberRanges r;
    r.whole = integer_range(lo, hi);
    if (!fractions) return r;
    // `i` is the whole part and at least one step of room is needed above it: i >= ceil(lo) and i
    // + 1 <= floor(hi). For bounds 0 and 1 this gives 0 to 0, so 0.5 is written as "0" and a
    // fraction.
    r.positive = {lo.set ? std::max<int64_t>(0, clamp_round(lo, true)) : 0,
                  hi.set ? std::min<int64_t>(kMagnitudeMax, clamp_round(hi, false) - 1) : kMagnitudeMax};
    // The same with the signs turned round, since -(i + f) lies between -(i + 1) and -i. For
    // bounds -2 and 3 it gives 0 to 1, covering -0.5 and -1.5.
    r.negative = {hi.set ? std::max<int64_t>(0, -clamp_round(hi, false)) : 0,
                  lo.set ? std::min<int64_t>(kMagnitudeMax, -clamp_round(lo, true) - 1) : kMagnitudeMax};
    return r;
}

std::string digit_item(char a, char b) {
    if (a == b) return std::string("\"") + a + "\"";
    return std::string("[") + a + "-" + b + "]";
}

// A single alternative goes out bare, several in parentheses, so the result can be placed after a
// prefix. The list must not be empty.
std::string group(const std::vector<std::string>& alternatives) {
    if (alternatives.size() == 1) return alternatives[0];
    std::string out = "(";
    for (size_t i = 0; i < alternatives.size(); ++i) out += (i ? " | " : " ") + alternatives[i];
    return out + " )";
}

// For zero digits the result is empty; callers append it after a space, so they handle that case
// before calling or accept no item.
std::string digits_any(size_t n) {
    if (n == 0) return "";
    if (n == 1) return "[0-9]";
    return "[0-9]{" + std::to_string(n) + "}";
}

// Decimal strings of equal length from s to t (s <= t), as alternatives.
std::vector<std::string> same_length(const std::string& s, const std::string& t) {
    size_t common = 0;
    while (common < s.size() && s[common] == t[common]) ++common;
    const std::string prefix = common ? "\"" + s.substr(0, common) + "\"" : "";
    // Both strings are equal, so the shared prefix is the whole numeral.
    if (common == s.size()) return {prefix};
    auto with_prefix = [&prefix](std::vector<std::string> rest) {
        if (prefix.empty()) return rest;
        return std::vector<std::string>{prefix + " " + group(rest)};
    };
    const std::string a = s.substr(common), b = t.substr(common);
    const size_t rest = a.size() - 1;
    if (rest == 0) return with_prefix({digit_item(a[0], b[0])});
    // `low_full` means that `a` is its first digit followed by zeros, so that digit allows all
    // endings; `high_full` is the same with nines for `b`. Such a digit can join the middle range,
    // otherwise it needs its own alternative.
    const bool low_full = a.find_first_not_of('0', 1) == std::string::npos;
    const bool high_full = b.find_first_not_of('9', 1) == std::string::npos;
    const char lo_digit = static_cast<char>(a[0] + (low_full ? 0 : 1));
    const char hi_digit = static_cast<char>(b[0] - (high_full ? 0 : 1));
    std::vector<std::string> alternatives;
    // From 120 to 345 there are three parts: "1" with 20 to 99, "2" with two free digits, and "3"
    // with 00 to 45. Each recursion drops the first digit, so the depth is at most the length of
    // the numeral.
    if (!low_full) alternatives.push_back("\"" + std::string(1, a[0]) + "\" " + group(same_length(a.substr(1), std::string(rest, '9'))));
    if (lo_digit <= hi_digit) alternatives.push_back(digit_item(lo_digit, hi_digit) + " " + digits_any(rest));
    if (!high_full) alternatives.push_back("\"" + std::string(1, b[0]) + "\" " + group(same_length(std::string(rest, '0'), b.substr(1))));
    return with_prefix(alternatives);
}

// Decimal numerals without leading zeros for x..y, 0 <= x <= y.
std::vector<std::string> natural_range(int64_t x, int64_t y) {
    std::vector<std::string> alternatives;
    // Zero is the one numeral that starts with 0, so it gets its own alternative and the rest of
    // the range begins at 1.
    if (x == 0) {
        alternatives.push_back("\"0\"");
        if (y == 0) return alternatives;
        x = 1;
    }
    // Lengths whose every numeral is in range share one alternative.
    size_t full_from = 0, full_to = 0;
    auto flush_full = [&]() {
        // full_from is 0 while no run of complete lengths is open. Lengths 1 to 3 in full become
        // [1-9] [0-9]{0,2}.
        if (full_from == 0) return;
        const size_t a = full_from - 1, b = full_to - 1;
        alternatives.push_back(b == 0 ? "[1-9]" : a == b ? "[1-9] " + digits_any(a) : "[1-9] [0-9]{" + std::to_string(a) + "," + std::to_string(b) + "}");
        full_from = 0;
    };
    int64_t low_of_length = 1;
    // Splits the range by number of digits, as same_length() needs both ends equally long. Going
    // up to 17 digits still leaves low_of_length * 10 well inside 64 bits.
    for (size_t length = 1; length <= 17; ++length, low_of_length *= 10) {
        const int64_t high_of_length = low_of_length * 10 - 1;
        const int64_t from = std::max(x, low_of_length), to = std::min(y, high_of_length);
        if (from > to) continue;
        if (from == low_of_length && to == high_of_length) {
            if (full_from == 0) full_from = length;
            full_to = length;
        } else {
            // For 0 to 1234 the lengths 1 to 3 are complete and are written here, before the
            // partial length 4 adds 1000 to 1234. Only the shortest and the longest length can be
            // partial, so the complete ones form one run.
            flush_full();
            for (auto& a : same_length(std::to_string(from), std::to_string(to))) alternatives.push_back(std::move(a));
        }
        if (y <= high_of_length) break;
    }
    flush_full();
    return alternatives;
}

// Integers a..b (a <= b), "-0" never.
std::vector<std::string> integer_alternatives(int64_t a, int64_t b) {
    std::vector<std::string> out;
    // Negative numbers are a sign and a range of magnitudes with the ends swapped: -10 to -4
    // becomes "-" and 4 to 10. The lower limit of 1 keeps 0 from getting a sign when b is not
    // negative.
    if (a < 0) out.push_back("\"-\" " + group(natural_range(std::max<int64_t>(1, -b), -a)));
    if (b >= 0) {
        for (auto& alt : natural_range(std::max<int64_t>(0, a), b)) out.push_back(std::move(alt));
    }
    return out;
}

// The shared rules, each with the shared rules it uses.
struct Shared {
    const char* name;
    const char* compact;
    const char* flexible;  // null: as compact
    std::vector<const char*> uses;
};

const std::vector<Shared>& shared_rules() {
    // The order here is the order in the output. json-fraction ends in a digit from 1 to 9, so it
    // is never zero; bounded numbers rely on that to keep whole numbers out of their decimal
    // ranges. The February part of fmt-date stops at 28, and the 29th is tied to fmt-leap-year.
    static const std::vector<Shared> rules = {
        {"json-value", "json-object | json-array | json-string | json-number | \"true\" | \"false\" | \"null\"", nullptr,
         {"json-object", "json-array", "json-string", "json-number"}},
        {"json-object", "\"{\" ( json-member ( \",\" json-member )* )? \"}\"",
         "\"{\" ws ( json-member ( \",\" ws json-member )* )? \"}\"", {"json-member"}},
        {"json-member", "json-string \":\" json-value", "json-string ws \":\" ws json-value ws", {"json-string", "json-value"}},
        {"json-array", "\"[\" ( json-value ( \",\" json-value )* )? \"]\"",
         "\"[\" ws ( json-value ws ( \",\" ws json-value ws )* )? \"]\"", {"json-value"}},
        {"json-string", "\"\\\"\" json-char* \"\\\"\"", nullptr, {"json-char"}},
        // One character of a string: itself, a short escape, or \u with a surrogate
        // pair for characters beyond U+FFFF (a lone surrogate is not a character).
        {"json-char",
         "[^\"\\\\\\u{0}-\\u{1f}] | \"\\\\\" [\"\\\\/bfnrt] | \"\\\\u\" ( [0-9a-cA-CeEfF] json-hex{3} | [dD] [0-7] json-hex{2} | "
         "[dD] [89abAB] json-hex{2} \"\\\\u\" [dD] [c-fC-F] json-hex{2} )",
         nullptr, {"json-hex"}},
        {"json-hex", "[0-9a-fA-F]", nullptr, {}},
        {"json-number", "\"-\"? ( \"0\" | [1-9] [0-9]{0,15} ) ( \".\" [0-9]{1,16} )? ( [eE] [+\\-]? [0-9]{1,2} )?", nullptr, {}},
        {"json-integer", "\"0\" | \"-\"? [1-9] [0-9]{0,15}", nullptr, {}},
        {"json-fraction", "\".\" [0-9]{0,15} [1-9]", nullptr, {}},
        // Object keys beside named ones are written without escapes (see object()).
        {"json-key-char", "[^\"\\\\\\u{0}-\\u{1f}]", nullptr, {}},
        {"ws", "", "", {}},  // written by shared_text()
        {"fmt-date", "fmt-year \"-\" ( ( \"0\" [13578] | \"1\" [02] ) \"-\" ( \"0\" [1-9] | [12] [0-9] | \"3\" [01] ) | "
                     "( \"0\" [469] | \"11\" ) \"-\" ( \"0\" [1-9] | [12] [0-9] | \"30\" ) | "
                     "\"02-\" ( \"0\" [1-9] | \"1\" [0-9] | \"2\" [0-8] ) ) | fmt-leap-year \"-02-29\"",
         nullptr, {"fmt-year", "fmt-leap-year"}},
        {"fmt-year", "\"000\" [1-9] | \"00\" [1-9] [0-9] | \"0\" [1-9] [0-9]{2} | [1-9] [0-9]{3}", nullptr, {}},
        {"fmt-leap-year", "[0-9]{2} ( \"0\" [48] | [2468] [048] | [13579] [26] ) | ( \"0\" [48] | [2468] [048] | [13579] [26] ) \"00\"",
         nullptr, {}},
        {"fmt-time", "fmt-hour \":\" [0-5] [0-9] \":\" [0-5] [0-9] ( \".\" [0-9]{1,9} )? ( [Zz] | [+\\-] fmt-hour \":\" [0-5] [0-9] )",
         nullptr, {"fmt-hour"}},
        {"fmt-hour", "[01] [0-9] | \"2\" [0-3]", nullptr, {}},
        {"fmt-date-time", "fmt-date [Tt] fmt-time", nullptr, {"fmt-date", "fmt-time"}},
        {"fmt-email", "fmt-email-atom ( \".\" fmt-email-atom ){0,7} \"@\" fmt-label ( \".\" fmt-label ){1,7}", nullptr,
         {"fmt-email-atom", "fmt-label"}},
        {"fmt-email-atom", "[A-Za-z0-9!#$%&'*+/=?\\^_`{|}~\\-]{1,64}", nullptr, {}},
        {"fmt-label", "[A-Za-z0-9] ( [A-Za-z0-9\\-]{0,61} [A-Za-z0-9] )?", nullptr, {}},
        {"fmt-uuid", "json-hex{8} \"-\" json-hex{4} \"-\" json-hex{4} \"-\" json-hex{4} \"-\" json-hex{12}", nullptr, {"json-hex"}},
        {"fmt-ipv4", "fmt-octet \".\" fmt-octet \".\" fmt-octet \".\" fmt-octet", nullptr, {"fmt-octet"}},
        {"fmt-octet", "\"25\" [0-5] | \"2\" [0-4] [0-9] | \"1\" [0-9]{2} | [1-9] [0-9] | [0-9]", nullptr, {}},
    };
    return rules;
}

const std::set<std::string>& supported_formats() {
    // string_body() puts "fmt-" before the format's name to get its rule, so a name added here
    // needs a rule of that form in shared_rules().
    static const std::set<std::string> formats = {"date-time", "date", "time", "email", "uuid", "ipv4"};
    return formats;
}

const std::set<std::string>& annotations() {
    // Keywords that do not restrict values. read() passes over them, so whatever schemas sit below
    // them are not read from here.
    static const std::set<std::string> words = {"title",   "description", "examples", "default", "$schema",   "$id",
                                                "$comment", "readOnly",   "writeOnly", "deprecated", "$defs", "definitions"};
    return words;
}

// `unknown` is for strings whose pattern or format is not evaluated against the value here.
enum class Validity { no, yes, unknown };

// One object handles one schema. The node table grows during read and flatten, so ids are kept
// instead of pointers, and code that may add a node works on copies of nodes. From the check pass
// on no nodes are added.
class Compiler {
public:
    Compiler(const JsonValue& root, JsonWhitespace whitespace) : root_(root), flexible_(whitespace == JsonWhitespace::flexible) {
        // Creates kAny, which is a node with all defaults, and kNever. Later code refers to them
        // by id.
        nodes_.resize(2);
        nodes_[kNever].never = true;
    }

    bool run(std::string* grammar, std::string* error) {
        // The passes run in this order because each one needs the last: merging needs all nodes
        // read, the checks need the merged constraints, and emit assumes that the checks have
        // passed. The first failure skips the rest.
        const int root = node_for(&root_, "");
        if (!read_all() || !flatten_all() || !check_reachable(root) || !emit(root, grammar)) {
            *error = error_;
            return false;
        }
        return true;
    }

    // The grammar of any JSON object, from the same shared rules.
    std::string any_object() {
        // Marks the rules before shared_text() is called, since that writes only what has been
        // marked by then.
        use("json-object");
        return "root ::= " + root_wrap("json-object") + "\n" + shared_text();
    }

private:
    bool fail(const std::string& where, const std::string& why) {
        // The first message stays; a caller that reports a failure again cannot replace the more
        // precise reason.
        if (error_.empty()) error_ = (where.empty() ? "schema: " : "schema " + where + ": ") + why;
        return false;
    }

    // ---- read ----------------------------------------------------------------------------

    int node_for(const JsonValue* v, const std::string& where) {
        if (v->kind == JsonValue::Kind::boolean) return v->boolean ? kAny : kNever;
        // The node is looked up by its JSON Pointer, so a place reached both by walking and by
        // $ref is one node. It is entered in the map before its content is read, and that is what
        // turns a recursive reference into a cycle in place of endless reading.
        const auto found = by_pointer_.find(where);
        if (found != by_pointer_.end()) return found->second;
        const int id = new_node(where);
        by_pointer_[where] = id;
        // Reading is put off to read_all(), so deep nesting in the schema fills this list and not
        // the stack.
        pending_.emplace_back(v, id);
        return id;
    }

    int new_node(const std::string& where) {
        nodes_.emplace_back();
        nodes_.back().where = where;
        return static_cast<int>(nodes_.size() - 1);
    }

    bool read_all() {
        while (!pending_.empty()) {
            // Copied out, because the entry is removed on the next line and read() may add new
            // ones.
            const auto [value, id] = pending_.back();
            pending_.pop_back();
            if (nodes_.size() > kNodesMax) return fail("", "too large: more than " + std::to_string(kNodesMax) + " schemas");
            // Filled as a local node and stored at the end: read() creates nodes for the
            // subschemas, which may move the table and leave a reference into it dangling.
            Node n;
            n.where = nodes_[id].where;
            if (!read(*value, &n)) return false;
            nodes_[id] = std::move(n);
        }
        return true;
    }

    bool count_of(const JsonValue& v, const std::string& where, const char* keyword, uint64_t* out) {
        // A value such as 3.0 passes, as the test is on the number and not on its spelling.
        if (v.kind != JsonValue::Kind::number || v.number < 0 || std::floor(v.number) != v.number) {
            return fail(where, std::string("keyword '") + keyword + "' must be a non-negative whole number");
        }
        *out = v.number > 1e15 ? kUnbounded : static_cast<uint64_t>(v.number);
        return true;
    }

    // Used for allOf, anyOf and oneOf. Ids are appended and not assigned, so an allOf beside a
    // $ref shares one list with it.
    bool schema_list(const JsonValue& v, const std::string& where, const char* keyword, std::vector<int>* out) {
        if (v.kind != JsonValue::Kind::array || v.items.empty()) {
            return fail(where, std::string("keyword '") + keyword + "' must be a non-empty array of schemas");
        }
        for (size_t i = 0; i < v.items.size(); ++i) {
            if (!is_schema(v.items[i])) return fail(where + "/" + keyword + "/" + std::to_string(i), "a schema must be an object or a boolean");
            out->push_back(node_for(&v.items[i], where + "/" + keyword + "/" + std::to_string(i)));
        }
        return true;
    }

    static bool is_schema(const JsonValue& v) {
        return v.kind == JsonValue::Kind::object || v.kind == JsonValue::Kind::boolean;
    }

    bool sub_schema(const JsonValue& v, const std::string& where, int* out) {
        if (!is_schema(v)) return fail(where, "a schema must be an object or a boolean");
        *out = node_for(&v, where);
        return true;
    }

    bool read_type(const JsonValue& v, const std::string& where, Node* n) {
        static const std::map<std::string, unsigned> kNames = {{"null", kNull},     {"boolean", kBoolean},
                                                               {"object", kObject}, {"array", kArray},
                                                               {"string", kString}, {"integer", kInteger},
                                                               {"number", kInteger | kFraction}};
        std::vector<const JsonValue*> names;
        if (v.kind == JsonValue::Kind::string) {
            names.push_back(&v);
        } else if (v.kind == JsonValue::Kind::array) {
            for (const auto& item : v.items) names.push_back(&item);
        }
        if (names.empty()) return fail(where, "keyword 'type' must be a type name or a non-empty array of them");
        unsigned bits = 0;
        for (const JsonValue* name : names) {
            // An entry that is not a string gets the same result as an unknown name, so one
            // message covers both.
            const auto found = name->kind == JsonValue::Kind::string ? kNames.find(name->text) : kNames.end();
            if (found == kNames.end()) return fail(where, "keyword 'type' has an unknown type " + json_text(*name));
            bits |= found->second;
        }
        // Bits are intersected, so a type can only narrow what the node allowed. "number" sets two
        // bits, and combined with "integer" it leaves kInteger.
        n->types &= bits;
        return true;
    }

    bool read_bound(const JsonValue& v, const std::string& where, const char* keyword, bool upper, bool exclusive, Node* n) {
        if (v.kind != JsonValue::Kind::number) return fail(where, std::string("keyword '") + keyword + "' must be a number");
        Bound b;
        b.set = true;
        b.exclusive = exclusive;
        b.value = v.number;
        b.text = v.text;
        // minimum and exclusiveMinimum may both be present in either order; tighten() keeps the
        // stricter one.
        tighten(upper ? &n->hi : &n->lo, b, upper);
        return true;
    }

    static void tighten(Bound* current, const Bound& b, bool upper) {
        if (!b.set) return;
        // At equal values the exclusive bound replaces the other, since it allows less: minimum 5
        // with exclusiveMinimum 5 leaves "greater than 5". Other ties keep the bound that came
        // first.
        if (!current->set || (upper ? b.value < current->value : b.value > current->value) ||
            (b.value == current->value && b.exclusive)) {
            *current = b;
        }
    }

    bool read_ref(const JsonValue& v, const std::string& where, Node* n) {
        if (v.kind != JsonValue::Kind::string) return fail(where, "keyword '$ref' must be a string");
        const std::string& ref = v.text;
        if (ref.empty() || ref[0] != '#') {
            return fail(where, "$ref " + quoted_name(ref) + " is not supported: only references within the schema ('#/...')");
        }
        // A reference is a URI fragment, so percent escapes are undone on the whole text first and
        // the ~0 and ~1 of JSON Pointer afterwards, segment by segment. A '%' without two hex
        // digits after it stays as it is.
        std::string decoded;
        for (size_t i = 1; i < ref.size(); ++i) {
            if (ref[i] == '%' && i + 2 < ref.size() && std::isxdigit(static_cast<unsigned char>(ref[i + 1])) &&
                std::isxdigit(static_cast<unsigned char>(ref[i + 2]))) {
                decoded += static_cast<char>(std::stoi(ref.substr(i + 1, 2), nullptr, 16));
                i += 2;
            } else {
                decoded += ref[i];
            }
        }
        if (!decoded.empty() && decoded[0] != '/') {
            return fail(where, "$ref " + quoted_name(ref) + " is not supported: only JSON Pointers ('#/...')");
        }
        const JsonValue* target = &root_;
        std::string canonical;
        // `at` stands on the '/' before the next segment. For "#" the decoded text is empty, the
        // loop does not run and the target is the root itself.
        size_t at = 0;
        while (at < decoded.size()) {
            const size_t next = decoded.find('/', at + 1);
            std::string segment = decoded.substr(at + 1, next == std::string::npos ? std::string::npos : next - at - 1);
            at = next == std::string::npos ? decoded.size() : next;
            std::string name;
            for (size_t i = 0; i < segment.size(); ++i) {
                if (segment[i] == '~' && i + 1 < segment.size() && (segment[i + 1] == '0' || segment[i + 1] == '1')) {
                    name += segment[i + 1] == '0' ? '~' : '/';
                    ++i;
                } else {
                    name += segment[i];
                }
            }
            const JsonValue* next_target = nullptr;
            if (target->kind == JsonValue::Kind::object) {
                // Array indexes are plain decimals without leading zeros. Fewer than 10 digits are
                // accepted, so std::stoul cannot run out of range.
                next_target = target->find(name);
            } else if (target->kind == JsonValue::Kind::array && !name.empty() && name.size() < 10 &&
                       name.find_first_not_of("0123456789") == std::string::npos && (name == "0" || name[0] != '0')) {
                const size_t index = std::stoul(name);
                if (index < target->items.size()) next_target = &target->items[index];
            }
            if (next_target == nullptr) return fail(where, "$ref " + quoted_name(ref) + " does not resolve");
            target = next_target;
            // Rebuilt from the decoded name, so that a reference written with percent escapes
            // leads to the same node as the plain spelling.
            canonical += "/" + pointer_escape(name);
        }
        if (!is_schema(*target)) return fail(canonical, "a schema must be an object or a boolean");
        // A $ref is stored as if it were one more part of allOf. flatten() then merges its target
        // with the keywords beside it and needs no case of its own for references.
        n->all_of.push_back(node_for(target, canonical));
        return true;
    }

    bool read(const JsonValue& v, Node* n) {
        const std::string& where = n->where;
        if (v.kind != JsonValue::Kind::object) return fail(where, "a schema must be an object or a boolean");
        const JsonValue* array_items = nullptr;
        const JsonValue* additional_items = nullptr;
        bool has_prefix_items = false;
        for (const auto& [key, value] : v.members) {
            if (annotations().count(key)) {
                // The definitions themselves are not read here. A $ref that points to one creates
                // its node, so an unsupported keyword in a definition that nothing refers to is no
                // error.
                if ((key == "$defs" || key == "definitions") && value.kind != JsonValue::Kind::object) {
                    return fail(where, "keyword '" + key + "' must be an object");
                }
                continue;
            }
            if (key == "type") {
                if (!read_type(value, where, n)) return false;
            } else if (key == "enum" || key == "const") {
                std::vector<const JsonValue*> values;
                if (key == "const") {
                    values.push_back(&value);
                } else if (value.kind != JsonValue::Kind::array) {
                    return fail(where, "keyword 'enum' must be an array");
                } else {
                    for (const auto& item : value.items) values.push_back(&item);
                    if (values.empty()) return fail(where, "keyword 'enum' is empty: the schema accepts no value");
                }
                // enum and const may stand together; the node then keeps the values that are in
                // both.
                intersect_values(n, values, key);
            } else if (key == "properties") {
                if (value.kind != JsonValue::Kind::object) return fail(where, "keyword 'properties' must be an object");
                for (const auto& [name, schema] : value.members) {
                    int id;
                    if (!sub_schema(schema, where + "/properties/" + pointer_escape(name), &id)) return false;
                    // The order of the document is kept, and object_body() writes the members in
                    // that order.
                    n->properties.emplace_back(name, id);
                }
            } else if (key == "required") {
                if (value.kind != JsonValue::Kind::array) return fail(where, "keyword 'required' must be an array of strings");
                for (const auto& item : value.items) {
                    if (item.kind != JsonValue::Kind::string) return fail(where, "keyword 'required' must be an array of strings");
                    // Duplicates are dropped, as object_body() turns undeclared required names
                    // into members and would otherwise ask for the same key twice.
                    if (std::find(n->required.begin(), n->required.end(), item.text) == n->required.end()) {
                        n->required.push_back(item.text);
                    }
                }
            } else if (key == "additionalProperties") {
                if (!sub_schema(value, where + "/additionalProperties", &n->additional)) return false;
            } else if (key == "items") {
                if (value.kind == JsonValue::Kind::array) {
                    // As an array, `items` means the same as prefixItems. It is handled after the
                    // loop, because prefixItems and additionalItems may come later in the
                    // document.
                    array_items = &value;
                } else if (!sub_schema(value, where + "/items", &n->items)) {
                    return false;
                }
            } else if (key == "prefixItems") {
                has_prefix_items = true;
                if (value.kind != JsonValue::Kind::array) return fail(where, "keyword 'prefixItems' must be an array of schemas");
                for (size_t i = 0; i < value.items.size(); ++i) {
                    int id;
                    if (!sub_schema(value.items[i], where + "/prefixItems/" + std::to_string(i), &id)) return false;
                    n->prefix.push_back(id);
                }
            } else if (key == "additionalItems") {
                additional_items = &value;
            } else if (key == "minItems" || key == "maxItems" || key == "minLength" || key == "maxLength") {
                uint64_t count;
                if (!count_of(value, where, key.c_str(), &count)) return false;
                // The second letter tells minItems and minLength from maxItems and maxLength.
                const bool is_min = key[1] == 'i';
                if (is_min && count > kCountMax) {
                    return fail(where, "keyword '" + key + "' greater than " + std::to_string(kCountMax) + " is not supported");
                }
                // The notation cannot state such a large maximum, so it is treated as no maximum.
                // A minimum of that size is refused above.
                if (!is_min && count > kCountMax) count = kUnbounded;
                uint64_t* field = key == "minItems" ? &n->min_items : key == "maxItems" ? &n->max_items
                                : key == "minLength" ? &n->min_length : &n->max_length;
                *field = is_min ? std::max(*field, count) : std::min(*field, count);
            } else if (key == "pattern") {
                if (value.kind != JsonValue::Kind::string) return fail(where, "keyword 'pattern' must be a string");
                std::string expression, why;
                // Translated here to report an unsupported pattern at its own schema. The result
                // is thrown away; string_body() translates the pattern again when it is needed.
                if (!pattern_grammar(value.text, "json-char", &expression, &why)) {
                    return fail(where, "pattern " + json_quote(value.text) + ": " + why);
                }
                n->has_pattern = true;
                n->pattern = value.text;
            } else if (key == "format") {
                if (value.kind != JsonValue::Kind::string) return fail(where, "keyword 'format' must be a string");
                if (!supported_formats().count(value.text)) return fail(where, "format " + quoted_name(value.text) + " is not supported");
                n->format = value.text;
            } else if (key == "minimum" || key == "maximum" || key == "exclusiveMinimum" || key == "exclusiveMaximum") {
                if (value.kind == JsonValue::Kind::boolean) {
                    return fail(where, "keyword '" + key + "' must be a number (the boolean form of draft-04 is not supported)");
                }
                const bool upper = key == "maximum" || key == "exclusiveMaximum";
                if (!read_bound(value, where, key.c_str(), upper, key[0] == 'e', n)) return false;
            } else if (key == "anyOf" || key == "oneOf") {
                if (n->has_alternatives) return fail(where, "keywords 'anyOf' and 'oneOf' together are not supported");
                // Both keywords fill the same list, so later passes handle them alike. A flag is
                // kept beside the list because the list can be cleared or replaced during
                // flattening.
                n->has_alternatives = true;
                if (!schema_list(value, where, key.c_str(), &n->alternatives)) return false;
            } else if (key == "allOf") {
                if (!schema_list(value, where, "allOf", &n->all_of)) return false;
            } else if (key == "$ref") {
                if (!read_ref(value, where, n)) return false;
            } else if (key == "uniqueItems" && value.kind == JsonValue::Kind::boolean && !value.boolean) {
                // false asks for nothing.
            } else {
                return fail(where, "keyword " + quoted_name(key) + " is not supported");
            }
        }
        if (array_items != nullptr) {
            if (has_prefix_items) return fail(where, "keyword 'items' as an array together with 'prefixItems' is not supported");
            for (size_t i = 0; i < array_items->items.size(); ++i) {
                int id;
                if (!sub_schema(array_items->items[i], where + "/items/" + std::to_string(i), &id)) return false;
                n->prefix.push_back(id);
            }
            // In this older form additionalItems is the schema for elements after the array's, so
            // it lands in the same field as a plain `items`.
            if (additional_items != nullptr && !sub_schema(*additional_items, where + "/additionalItems", &n->items)) return false;
        } else if (additional_items != nullptr && !is_schema(*additional_items)) {
            return fail(where + "/additionalItems", "a schema must be an object or a boolean");
        }
        return true;
    }

    static void intersect_values(Node* n, const std::vector<const JsonValue*>& values, const std::string& keyword) {
        // The first list is taken as it is, even if empty. has_values is what says that a list
        // applies; an empty `values` with the flag set means that nothing is allowed.
        if (!n->has_values) {
            n->has_values = true;
            n->values = values;
            n->values_keyword = keyword;
            return;
        }
        // Keeps the order of the list already there, and values_keyword still names the keyword it
        // came from, for messages.
        std::vector<const JsonValue*> kept;
        for (const JsonValue* v : n->values) {
            for (const JsonValue* w : values) {
                if (json_equal(*v, *w)) {
                    kept.push_back(v);
                    break;
                }
            }
        }
        n->values = kept;
    }

    // ---- flatten -------------------------------------------------------------------------

    int merged(int a, int b) {
        // Shortcuts that avoid a new node: equal ids, the schema that allows anything, and the one
        // that allows nothing.
        if (a == b || b == kAny) return a;
        if (a == kAny) return b;
        if (a == kNever || b == kNever) return kNever;
        // One side already contains the other, so merging would add no constraint. Recursive
        // schemas depend on this to come to an end, since the same merge would otherwise come up
        // again on each new node.
        if (nodes_[b].includes.count(a)) return b;
        if (nodes_[a].includes.count(b)) return a;
        // The order of the pair does not matter, so both orders share one entry in the cache.
        const auto key = std::make_pair(std::min(a, b), std::max(a, b));
        const auto found = merges_.find(key);
        if (found != merges_.end()) return found->second;
        const int id = new_node(nodes_[a].where);
        nodes_[id].all_of = {a, b};
        // Kept small: past the bound only the two parts are remembered, which costs
        // nodes in odd schemas but never correctness.
        std::set<int> includes;
        if (nodes_[a].includes.size() + nodes_[b].includes.size() < 256) {
            includes = nodes_[a].includes;
            includes.insert(nodes_[b].includes.begin(), nodes_[b].includes.end());
        }
        includes.insert(a);
        includes.insert(b);
        nodes_[id].includes = std::move(includes);
        merges_[key] = id;
        return id;
    }

    bool flatten_all() {
        // The size is read again on each turn because merging adds nodes, and those have to be
        // flattened as well. The limit is tested inside the loop for the same reason.
        for (size_t i = 0; i < nodes_.size(); ++i) {
            if (nodes_.size() > kNodesMax) return fail("", "too large: more than " + std::to_string(kNodesMax) + " schemas after merging");
            if (!flatten(static_cast<int>(i), 0)) return false;
        }
        return true;
    }

    bool flatten(int id, int depth) {
        if (state_.size() < nodes_.size()) state_.resize(nodes_.size(), 0);
        // Other nodes' parts are flattened on demand, so the main loop often meets nodes that are
        // done. States are 0 for untouched, 1 for in progress and 2 for done.
        if (state_[id] == 2) return true;
        // A part that leads back here while the node is still in progress could not be merged in
        // finite steps, as with a schema that is just a $ref to itself. Recursion through
        // properties or items is fine, as those are not followed here.
        if (state_[id] == 1) return fail(nodes_[id].where, "$ref or allOf refers back to this schema before any other keyword");
        if (depth > kFlattenDepthMax) return fail(nodes_[id].where, "$ref and allOf nest deeper than " + std::to_string(kFlattenDepthMax));
        state_[id] = 1;
        // A copy, because merging below may add nodes and move the table.
        Node acc = nodes_[id];
        const std::vector<int> parts = std::move(acc.all_of);
        acc.all_of.clear();
        for (const int part : parts) {
            if (!flatten(part, depth + 1)) return false;
            // Copied for the same reason: merge_into() reads `other` while it creates nodes.
            const Node other = nodes_[part];
            if (!merge_into(&acc, other)) return false;
        }
        if (acc.has_alternatives) {
            Node base = acc;
            base.has_alternatives = false;
            base.alternatives.clear();
            if (constrained(base)) {
                // The siblings of anyOf apply to every branch. One node per set of
                // siblings, so that a branch that refers back to this schema merges
                // into what it already is instead of growing without end.
                const std::string key = signature(base);
                auto found = bases_.find(key);
                if (found == bases_.end()) {
                    const int made = new_node(acc.where);
                    // This node is shared by all schemas with the same siblings, so the merge
                    // history of the one that happened to come first must not stay in it.
                    base.includes.clear();
                    nodes_[made] = base;
                    state_.resize(nodes_.size(), 0);
                    state_[made] = 2;
                    found = bases_.emplace(key, made).first;
                }
                const int base_id = found->second;
                std::vector<int> branches;
                // A branch that already contains the base comes back unchanged, `true` becomes the
                // base itself and `false` stays kNever.
                for (const int alternative : acc.alternatives) branches.push_back(merged(base_id, alternative));
                // The constraints now live in the branches, so the node itself is left with the
                // alternatives and nothing else. emit can then treat a node as either a choice or
                // a set of constraints.
                Node only;
                only.where = acc.where;
                // The history stays with this node, so that a later merge with something it
                // already holds is recognized.
                only.includes = std::move(acc.includes);
                only.has_alternatives = true;
                only.alternatives = std::move(branches);
                acc = std::move(only);
            }
        }
        nodes_[id] = std::move(acc);
        // Merging may have added nodes, so the state table is brought up to the same size before
        // it is written.
        state_.resize(nodes_.size(), 0);
        state_[id] = 2;
        return true;
    }

    // Narrows `acc` to what both schemas allow. Limits take the stricter side, sets are
    // intersected, and child schemas are combined through merged(). Where the intersection has no
    // form in the grammar, as with two different patterns, the merge fails.
    bool merge_into(Node* acc, const Node& other) {
        const std::string& where = acc->where;
        acc->never = acc->never || other.never;
        acc->types &= other.types;
        if (other.has_values) intersect_values(acc, other.values, other.values_keyword);
        acc->min_length = std::max(acc->min_length, other.min_length);
        acc->max_length = std::min(acc->max_length, other.max_length);
        if (other.has_pattern) {
            if (acc->has_pattern && acc->pattern != other.pattern) {
                return fail(where, "two different patterns for one string (through allOf or $ref) are not supported");
            }
            acc->has_pattern = true;
            acc->pattern = other.pattern;
        }
        if (!other.format.empty()) {
            if (!acc->format.empty() && acc->format != other.format) {
                return fail(where, "two different formats for one string (through allOf or $ref) are not supported");
            }
            acc->format = other.format;
        }
        tighten(&acc->lo, other.lo, false);
        tighten(&acc->hi, other.hi, true);

        const size_t prefix = std::max(acc->prefix.size(), other.prefix.size());
        std::vector<int> items;
        for (size_t i = 0; i < prefix; ++i) {
            // A position beyond one side's prefix is governed by that side's `items`. Prefix A, B
            // with open items and prefix C with items D give A with C, B with D, and D for the
            // rest.
            const int a = i < acc->prefix.size() ? acc->prefix[i] : acc->items;
            const int b = i < other.prefix.size() ? other.prefix[i] : other.items;
            items.push_back(merged(a, b));
        }
        acc->prefix = std::move(items);
        // Comes after the loop above, which still needs the old `items` of this side.
        acc->items = merged(acc->items, other.items);
        acc->min_items = std::max(acc->min_items, other.min_items);
        acc->max_items = std::min(acc->max_items, other.max_items);

        // A name one side does not declare meets that side's additionalProperties.
        std::vector<std::pair<std::string, int>> properties;
        auto find = [](const std::vector<std::pair<std::string, int>>& list, const std::string& name) {
            for (const auto& p : list) {
                if (p.first == name) return p.second;
            }
            return -1;
        };
        for (const auto& [name, schema] : acc->properties) {
            const int theirs = find(other.properties, name);
            properties.emplace_back(name, merged(schema, theirs >= 0 ? theirs : other.additional));
        }
        for (const auto& [name, schema] : other.properties) {
            // Names on both sides were handled in the first loop, so this one adds just those that
            // `other` alone declares.
            if (find(acc->properties, name) < 0) properties.emplace_back(name, merged(acc->additional, schema));
        }
        acc->properties = std::move(properties);
        for (const auto& name : other.required) {
            if (std::find(acc->required.begin(), acc->required.end(), name) == acc->required.end()) acc->required.push_back(name);
        }
        // Has to stay below the two loops: they combine names with this side's additional schema
        // as it was before the merge.
        acc->additional = merged(acc->additional, other.additional);

        if (other.has_alternatives) {
            // Two independent choices would need a branch for each pair, so this is refused. A
            // choice on one side is taken over as it is, and flatten() then applies the siblings
            // to it.
            if (acc->has_alternatives) return fail(where, "anyOf or oneOf in two schemas that allOf or $ref combine is not supported");
            acc->has_alternatives = true;
            acc->alternatives = other.alternatives;
        }
        return true;
    }

    // ---- check ---------------------------------------------------------------------------

    int element(const Node& n, size_t j) const { return j < n.prefix.size() ? n.prefix[j] : n.items; }

    // A name that is not declared falls under additionalProperties, so there is a schema for any
    // name.
    int property_schema(const Node& n, const std::string& name) const {
        for (const auto& p : n.properties) {
            if (p.first == name) return p.second;
        }
        return n.additional;
    }

    static unsigned kind_bit(const JsonValue& v) {
        switch (v.kind) {
            case JsonValue::Kind::null: return kNull;
            case JsonValue::Kind::boolean: return kBoolean;
            case JsonValue::Kind::object: return kObject;
            case JsonValue::Kind::array: return kArray;
            case JsonValue::Kind::string: return kString;
            // Whole by value and not by spelling, so 3.0 counts as an integer.
            case JsonValue::Kind::number: return std::floor(v.number) == v.number ? kInteger : kFraction;
        }
        return 0;
    }

    static Validity both(Validity a, Validity b) {
        // A definite `no` outweighs `unknown`: if the length is already wrong, it does not matter
        // that the pattern was not evaluated.
        if (a == Validity::no || b == Validity::no) return Validity::no;
        return a == Validity::unknown || b == Validity::unknown ? Validity::unknown : Validity::yes;
    }

    // Whether `v` meets node `id`, for enum values checked against their siblings.
    Validity valid(const JsonValue& v, int id, bool with_values) const {
        const Node& n = nodes_[id];
        if (n.never || !(n.types & kind_bit(v))) return Validity::no;
        // The flag is false when a node's own values are tested, as each of them is in the list
        // anyway. Nested schemas are tested with their lists.
        if (with_values && n.has_values) {
            bool found = false;
            for (const JsonValue* w : n.values) found = found || json_equal(v, *w);
            if (!found) return Validity::no;
        }
        Validity result = Validity::yes;
        if (n.has_alternatives) {
            // One branch that accepts the value settles the choice, even after an undecided one.
            // Undecided branches count only when no other accepts.
            Validity any = Validity::no;
            for (const int alternative : n.alternatives) {
                const Validity r = valid(v, alternative, true);
                if (r == Validity::yes) {
                    any = Validity::yes;
                    break;
                }
                if (r == Validity::unknown) any = Validity::unknown;
            }
            result = both(result, any);
        }
        switch (v.kind) {
            case JsonValue::Kind::string: {
                const size_t length = utf8_length(v.text);
                // Counted in characters and not in bytes, as string_body() does by using one
                // json-char per character.
                if (length < n.min_length || length > n.max_length) return Validity::no;
                // The value is not matched against the pattern or format here, so the best answer
                // left is `unknown`; check_reachable() turns it into an error.
                if (n.has_pattern || !n.format.empty()) result = both(result, Validity::unknown);
                break;
            }
            case JsonValue::Kind::number:
                if (n.lo.set && (v.number < n.lo.value || (n.lo.exclusive && v.number == n.lo.value))) return Validity::no;
                if (n.hi.set && (v.number > n.hi.value || (n.hi.exclusive && v.number == n.hi.value))) return Validity::no;
                break;
            case JsonValue::Kind::array:
                if (v.items.size() < n.min_items || v.items.size() > n.max_items) return Validity::no;
                for (size_t j = 0; j < v.items.size(); ++j) result = both(result, valid(v.items[j], element(n, j), true));
                break;
            case JsonValue::Kind::object:
                for (const auto& name : n.required) {
                    if (v.find(name) == nullptr) return Validity::no;
                }
                for (const auto& [name, member] : v.members) result = both(result, valid(member, property_schema(n, name), true));
                break;
            default: break;
        }
        return result;
    }

    std::vector<int> reachable(int root) const {
        std::vector<int> order;
        std::vector<bool> seen(nodes_.size(), false);
        // An explicit stack, so the depth of the schema does not matter. Children are followed
        // even where the node's types leave them unused. all_of is not followed, as flatten has
        // emptied it.
        std::vector<int> stack = {root};
        while (!stack.empty()) {
            const int id = stack.back();
            stack.pop_back();
            if (seen[id]) continue;
            seen[id] = true;
            order.push_back(id);
            const Node& n = nodes_[id];
            for (const int c : n.prefix) stack.push_back(c);
            stack.push_back(n.items);
            for (const auto& p : n.properties) stack.push_back(p.second);
            stack.push_back(n.additional);
            for (const int c : n.alternatives) stack.push_back(c);
        }
        return order;
    }

    bool check_reachable(int root) {
        // A contradiction in one type is reported even if the node allows other types too: a
        // schema for strings and integers with minimum 5 and maximum 3 fails. Nodes that the root
        // does not lead to are not checked.
        for (const int id : reachable(root)) {
            if (id == kAny || id == kNever) continue;
            Node& n = nodes_[id];
            const std::string& where = n.where;
            if (n.types == 0) return fail(where, "no type is left: 'type' and the schemas combined with it share none");
            if (n.has_values) {
                // Values that break a sibling keyword are dropped quietly, and it is an error only
                // if none is left. With enum 1, 5, 9 and maximum 6 the node keeps 1 and 5.
                std::vector<const JsonValue*> kept;
                for (const JsonValue* v : n.values) {
                    const Validity r = valid(*v, id, false);
                    if (r == Validity::unknown) {
                        return fail(where, "keyword '" + n.values_keyword + "' together with 'pattern' or 'format' is not supported");
                    }
                    if (r == Validity::yes) kept.push_back(v);
                }
                if (kept.empty()) return fail(where, "no value of '" + n.values_keyword + "' meets the other keywords");
                n.values = std::move(kept);
                // The values alone are written for this node, so the checks below have nothing to
                // say about it.
                continue;
            }
            if ((n.types & kString) != 0) {
                if (n.min_length > n.max_length) {
                    return fail(where, "minLength " + std::to_string(n.min_length) + " is greater than maxLength " + std::to_string(n.max_length));
                }
                if (n.min_length != 0 || n.max_length != kUnbounded) {
                    if (!n.format.empty()) return fail(where, "keyword 'format' together with 'minLength' or 'maxLength' is not supported");
                    PatternLengths lengths;
                    std::string expression, why;
                    // Run for the lengths alone. read() has already accepted this pattern, so the
                    // messages are not looked at.
                    if (n.has_pattern) pattern_grammar(n.pattern, "json-char", &expression, &why, &lengths);
                    // The grammar cannot intersect a pattern with a length; it needs none
                    // when every match already has a length within the bounds.
                    if (n.has_pattern && !(lengths.bounded && lengths.min >= n.min_length && lengths.max <= n.max_length)) {
                        return fail(where,
                                    "keyword 'pattern' together with 'minLength' or 'maxLength' is supported only when every "
                                    "string the pattern matches has a length within them");
                    }
                }
                if (n.has_pattern && !n.format.empty()) return fail(where, "keywords 'pattern' and 'format' together are not supported");
            }
            if ((n.types & (kInteger | kFraction)) != 0 && (n.lo.set || n.hi.set)) {
                const NumberRanges r = number_ranges(n);
                // For a node without fractions the two decimal ranges keep their empty default, so
                // the whole numbers decide.
                if (r.whole.first > r.whole.second && r.positive.first > r.positive.second && r.negative.first > r.negative.second) {
                    return fail(where, std::string("no ") + ((n.types & kFraction) ? "number" : "integer") + " meets " +
                                           (n.lo.set ? "the lower bound " + n.lo.text : std::string("the bounds")) +
                                           (n.hi.set ? " and the upper bound " + n.hi.text : std::string()));
                }
            }
            if ((n.types & kArray) != 0 && n.min_items > n.max_items) {
                return fail(where, "minItems " + std::to_string(n.min_items) + " is greater than maxItems " + std::to_string(n.max_items));
            }
            if ((n.types & kObject) != 0) {
                for (const auto& name : n.required) {
                    const int schema = property_schema(n, name);
                    // This finds a property that is `false` outright. One whose schema turns out
                    // empty through recursion is found later by find_productive().
                    if (schema == kNever) {
                        bool declared = false;
                        for (const auto& p : n.properties) declared = declared || p.first == name;
                        return fail(where, "required property " + quoted_name(name) +
                                               (declared ? " can have no value" : " is not allowed by additionalProperties false"));
                    }
                }
            }
        }
        return true;
    }

    // ---- emit ----------------------------------------------------------------------------

    static NumberRanges number_ranges(const Node& n) { return bounded_number(n.lo, n.hi, (n.types & kFraction) != 0); }

    // Largest element count an array of node n can reach given which nodes have values;
    // -1 when a required element has none.
    int64_t array_limit(const Node& n) const {
        uint64_t limit = n.max_items;
        for (size_t j = 0; j < n.prefix.size(); ++j) {
            // An element without any value ends the array before it: if the schema at index 1 has
            // none, at most one element fits. With minItems 2 the result is then -1.
            if (!productive_[n.prefix[j]]) {
                limit = std::min<uint64_t>(limit, j);
                break;
            }
        }
        if (!productive_[n.items]) limit = std::min<uint64_t>(limit, n.prefix.size());
        if (limit < n.min_items) return -1;
        // -2 stands for "no limit". Callers have to compare with -1 and -2 before they treat the
        // result as a count.
        return limit == kUnbounded ? -2 : static_cast<int64_t>(limit);
    }

    // Only required names matter, since an optional property without a value can be left out.
    bool object_productive(const Node& n) const {
        for (const auto& name : n.required) {
            if (!productive_[property_schema(n, name)]) return false;
        }
        return true;
    }

    // Answers from what productive_ holds at the moment. It may say false too early but not true,
    // so find_productive() can call it until nothing changes.
    bool node_productive(int id) const {
        const Node& n = nodes_[id];
        if (id == kAny) return true;
        if (n.never || n.types == 0) return false;
        if (n.has_values) return !n.values.empty();
        if (n.has_alternatives) {
            for (const int alternative : n.alternatives) {
                if (productive_[alternative] && !dropped_.count({id, alternative})) return true;
            }
            return false;
        }
        // check_reachable() has refused contradictory lengths and bounds, so one of these types is
        // enough.
        if (n.types & (kNull | kBoolean | kString | kInteger | kFraction)) return true;  // checked before
        if ((n.types & kArray) && array_limit(n) != -1) return true;
        return (n.types & kObject) && object_productive(n);
    }

    // An anyOf branch that leads back to its own node through branches only would be
    // left recursion; such a cycle adds no value of its own (the least solution of
    // X = X | Y is Y), so the edge that closes it is dropped.
    void drop_cycles(const std::vector<int>& order) {
        // 0 is unseen, 1 is on the current path and 2 is finished. An edge to a node marked 1
        // closes a cycle, while one marked 2 is merely reached a second time.
        std::vector<int> mark(nodes_.size(), 0);
        for (const int start : order) {
            if (mark[start]) continue;
            std::vector<std::pair<int, size_t>> stack = {{start, 0}};
            mark[start] = 1;
            while (!stack.empty()) {
                // References into the stack. They are not used after emplace_back() below, which
                // may move the entries; `next` is advanced before that.
                auto& [id, next] = stack.back();
                const std::vector<int>& alternatives = nodes_[id].alternatives;
                if (next >= alternatives.size()) {
                    mark[id] = 2;
                    stack.pop_back();
                    continue;
                }
                const int to = alternatives[next++];
                if (mark[to] == 1) {
                    dropped_.insert({id, to});
                } else if (mark[to] == 0) {
                    mark[to] = 1;
                    stack.emplace_back(to, 0);
                }
            }
        }
    }

    void find_productive(const std::vector<int>& order) {
        productive_.assign(nodes_.size(), false);
        // Starts with every node set to false and repeats until a round changes nothing. It ends
        // because a flag only goes from false to true. An object that requires a property of its
        // own type stays false, while one where that property is optional becomes true.
        for (bool changed = true; changed;) {
            changed = false;
            for (const int id : order) {
                if (!productive_[id] && node_productive(id)) {
                    productive_[id] = true;
                    changed = true;
                }
            }
        }
    }

    void use(const std::string& name) {
        // The name is entered before its dependencies are visited. json-value and json-object
        // refer to each other, and this is what stops the recursion.
        if (!used_.insert(name).second) return;
        for (const auto& rule : shared_rules()) {
            if (name == rule.name) {
                for (const char* dep : rule.uses) use(dep);
                if (flexible_ && rule.flexible != nullptr) use("ws");
            }
        }
    }

    std::string shared_text() const {
        std::string out;
        for (const auto& rule : shared_rules()) {
            if (!used_.count(rule.name)) continue;
            // The whitespace rule has its length limit filled in from the library's constant, so
            // its entry in the table is just a placeholder for its position.
            if (std::string(rule.name) == "ws") {
                out += "ws ::= [ \\t\\n\\r]{0," + std::to_string(KOVRAN_WHITESPACE_RUN_MAX) + "}\n";
                continue;
            }
            out += std::string(rule.name) + " ::= " + (flexible_ && rule.flexible ? rule.flexible : rule.compact) + "\n";
        }
        return out;
    }

    // " ws" in flexible mode, for writing between items.
    std::string ws() {
        // In compact mode the result is empty and callers use that as the test for the mode. In
        // flexible mode the call also marks the rule as used.
        if (!flexible_) return "";
        use("ws");
        return " ws";
    }

    std::string root_wrap(const std::string& body) {
        if (!flexible_) return body;
        use("ws");
        return "ws " + body + " ws";
    }

    std::string ref(int id) {
        if (id == kAny) {
            use("json-value");
            return "json-value";
        }
        // Asking for a node's name also queues its rule, once. Callers should ask only for nodes
        // that have a value, since a rule is written for each one that is queued.
        if (queued_.insert(id).second) queue_.push_back(id);
        return "s" + std::to_string(id);
    }

    bool emit(int root, std::string* grammar) {
        const std::vector<int> order = reachable(root);
        drop_cycles(order);
        find_productive(order);
        // Has to come before any rule is written: the code below assumes that the nodes it refers
        // to have a value.
        if (!productive_[root]) return fail(nodes_[root].where, "the schema accepts no JSON value");
        std::string rules = "root ::= " + root_wrap(ref(root)) + "\n";
        // Goes by index because node_body() queues further nodes while the loop runs. Rules come
        // out in the order in which they were first mentioned, starting with the root.
        for (size_t i = 0; i < queue_.size(); ++i) {
            const int id = queue_[i];
            std::string body;
            if (!node_body(id, &body, &rules)) return false;
            rules += "s" + std::to_string(id) + " ::= " + body + "\n";
        }
        *grammar = rules + shared_text();
        return true;
    }

    bool node_body(int id, std::string* body, std::string* extra_rules) {
        const Node& n = nodes_[id];
        std::vector<std::string> alternatives;
        auto add = [&alternatives](std::string alternative) {
            // Different parts can give the same text, such as an enum that lists a value twice.
            // Repeating it would only make the grammar ambiguous.
            if (std::find(alternatives.begin(), alternatives.end(), alternative) == alternatives.end()) {
                alternatives.push_back(std::move(alternative));
            }
        };
        if (n.has_values) {
            for (const JsonValue* v : n.values) add(value_literal(*v));
        } else if (n.has_alternatives) {
            for (const int alternative : n.alternatives) {
                // Skips branches without a value as well as those that would recurse before
                // reading a character, so no rule refers to a rule that cannot match.
                if (productive_[alternative] && !dropped_.count({id, alternative})) add(ref(alternative));
            }
        } else if (!constrained(n)) {
            add(ref(kAny));
        } else {
            if (n.types & kNull) add("\"null\"");
            if (n.types & kBoolean) {
                add("\"true\"");
                add("\"false\"");
            }
            if (n.types & kString) {
                std::string s;
                if (!string_body(n, &s)) return false;
                add(s);
            }
            if (n.types & (kInteger | kFraction)) {
                for (auto& alternative : number_alternatives(n)) add(std::move(alternative));
            }
            // A type that cannot be filled is left out, and the node lives on through its other
            // types. The node as a whole has a value, or it would not have been queued.
            if ((n.types & kArray) && array_limit(n) != -1) add(array_body(n));
            if ((n.types & kObject) && object_productive(n)) add(object_body(id, extra_rules));
        }
        *body = alternatives.size() == 1 ? alternatives[0] : "";
        // The alternatives are not put in parentheses, as the text becomes the whole right side of
        // a rule.
        if (alternatives.size() > 1) {
            for (size_t i = 0; i < alternatives.size(); ++i) *body += (i ? " | " : "") + alternatives[i];
        }
        return true;
    }

    // One enum or const value: its compact text, or in flexible mode the same with
    // whitespace allowed wherever JSON allows it inside arrays and objects.
    std::string value_literal(const JsonValue& v) {
        const bool nested = v.kind == JsonValue::Kind::array || v.kind == JsonValue::Kind::object;
        // A value without inner structure has no place for whitespace, so it is a single literal
        // in both modes.
        if (!flexible_ || !nested) return grammar_literal(json_text(v));
        const bool array = v.kind == JsonValue::Kind::array;
        std::string out = std::string(array ? "\"[\"" : "\"{\"") + ws();
        const size_t count = array ? v.items.size() : v.members.size();
        // Whitespace follows each bracket, comma, key, colon and value, so none is needed in front
        // of the next item; having it on both sides would allow two runs in a row.
        for (size_t i = 0; i < count; ++i) {
            if (i > 0) out += " \",\"" + ws();
            if (!array) out += " " + grammar_literal(json_quote(v.members[i].first)) + ws() + " \":\"" + ws();
            out += " " + value_literal(array ? v.items[i] : v.members[i].second) + ws();
        }
        return out + (array ? " \"]\"" : " \"}\"");
    }

    bool string_body(const Node& n, std::string* out) {
        const std::string quote = "\"\\\"\"";
        // check_reachable() has refused a format together with a length or a pattern, so the order
        // of the cases below does not hide a constraint.
        if (!n.format.empty()) {
            use("fmt-" + n.format);
            *out = quote + " fmt-" + n.format + " " + quote;
            return true;
        }
        std::string content;
        if (n.has_pattern) {
            std::string why;
            pattern_grammar(n.pattern, "json-char", &content, &why);  // read() checked it
            // The name may also occur as literal text of the pattern. Then the rule is written
            // without being needed, which does no harm.
            if (content.find("json-char") != std::string::npos) use("json-char");
        } else {
            // One json-char is one character however it is spelled, so the repeat counts are the
            // schema's lengths. A pattern does not get here; the check pass has made sure that its
            // matches already fit the lengths.
            if (n.max_length != 0) use("json-char");
            const bool unbounded = n.max_length == kUnbounded;
            content = unbounded && n.min_length == 0 ? "json-char*"
                      : unbounded ? "json-char{" + std::to_string(n.min_length) + ",}"
                      : n.max_length == 0 ? ""
                      : n.min_length == n.max_length ? "json-char{" + std::to_string(n.min_length) + "}"
                      : "json-char{" + std::to_string(n.min_length) + "," + std::to_string(n.max_length) + "}";
        }
        *out = content.empty() ? "\"\\\"\\\"\"" : quote + " " + content + " " + quote;
        return true;
    }

    std::vector<std::string> number_alternatives(const Node& n) {
        const bool fractions = (n.types & kFraction) != 0;
        if (!n.lo.set && !n.hi.set) {
            // Without bounds an exponent is allowed for "number". The bounded forms below are
            // plain decimals, whose size can be read from their digits.
            use(fractions ? "json-number" : "json-integer");
            return {fractions ? "json-number" : "json-integer"};
        }
        std::vector<std::string> out;
        const NumberRanges r = number_ranges(n);
        // For a number from 0 to 1 this gives "0" and "1", and the decimal part below adds "0"
        // json-fraction. The decimals do not repeat the whole numbers, because the fraction is not
        // zero.
        if (r.whole.first <= r.whole.second) out = integer_alternatives(r.whole.first, r.whole.second);
        if (r.positive.first <= r.positive.second || r.negative.first <= r.negative.second) use("json-fraction");
        if (r.positive.first <= r.positive.second) {
            out.push_back(group(natural_range(r.positive.first, r.positive.second)) + " json-fraction");
        }
        if (r.negative.first <= r.negative.second) {
            out.push_back("\"-\" " + group(natural_range(r.negative.first, r.negative.second)) + " json-fraction");
        }
        return out;
    }

    static std::string repeat(const std::string& item, uint64_t min, uint64_t max) {
        // Parentheses are put around the item in any case, as it may be a sequence. The one
        // exception is a repeat of exactly one, which returns the item as it came.
        const std::string x = "( " + item + " )";
        if (max == kUnbounded) return min == 0 ? x + "*" : min == 1 ? x + "+" : x + "{" + std::to_string(min) + ",}";
        if (max == 0) return "";
        if (min == 0 && max == 1) return x + "?";
        if (min == max) return min == 1 ? item : x + "{" + std::to_string(min) + "}";
        return x + "{" + std::to_string(min) + "," + std::to_string(max) + "}";
    }

    static std::string seq(std::initializer_list<std::string> parts) {
        std::string out;
        for (const auto& p : parts) {
            // Empty parts leave no stray space behind, so callers can pass "" for whitespace or
            // for a tail that does not exist.
            if (!p.empty()) out += (out.empty() ? "" : " ") + p;
        }
        return out;
    }

    std::string array_body(const Node& n) {
        const int64_t limit_raw = array_limit(n);
        // -1 does not occur here: node_body() calls this only after ruling it out.
        const uint64_t limit = limit_raw == -2 ? kUnbounded : static_cast<uint64_t>(limit_raw);
        const std::string w = ws();
        const std::string open = "\"[\"" + w;
        if (limit == 0) return open + " \"]\"";
        const uint64_t m = n.min_items;
        // The number of prefix elements that can be present. Schemas beyond the limit may have no
        // value and must not be mentioned.
        const size_t k = std::min<uint64_t>(n.prefix.size(), limit);
        std::string content;
        if (k == 0) {
            const std::string item = seq({ref(n.items), w.empty() ? "" : "ws"});
            const uint64_t more_max = limit == kUnbounded ? kUnbounded : limit - 1;
            // The first element has no comma, so the counts for the rest are one lower: 2 to 5
            // elements become one item and 1 to 4 more. With a minimum of 0 the line at the end
            // makes the whole list optional.
            content = seq({item, repeat(seq({"\",\"", w.empty() ? "" : "ws", item}), m > 0 ? m - 1 : 0, more_max)});
        } else {
            // Element i of the prefix, then what may follow it, nested from the end.
            std::string tail;
            // If the limit is above `k`, the whole prefix is in use and `items` has a value, as
            // array_limit() would have stopped at the prefix otherwise.
            if (limit > k) {
                const std::string item = seq({"\",\"", w.empty() ? "" : "ws", ref(n.items), w.empty() ? "" : "ws"});
                tail = repeat(item, m > k ? m - k : 0, limit == kUnbounded ? kUnbounded : limit - k);
            }
            std::string after = tail;
            // Built from the last element back, so each one encloses what may follow it. Prefix A,
            // B with minItems 1 gives A ( "," B ( "," item )* )?, and B cannot be left out while
            // later elements stay.
            for (size_t j = k; j-- > 0;) {
                const std::string element_text = seq({ref(n.prefix[j]), w.empty() ? "" : "ws", after});
                if (j == 0) {
                    content = element_text;
                } else {
                    const std::string step = seq({"\",\"", w.empty() ? "" : "ws", element_text});
                    // Element `j` exists when the array has more than `j` elements, so it is
                    // mandatory exactly when j < m.
                    after = j < m ? step : "( " + step + " )?";
                }
            }
        }
        return seq({open, m == 0 ? "( " + content + " )?" : content, "\"]\""});
    }

    // A key that is none of `names`, written without escapes: a rule per trie node of
    // the names, each refusing to end where a name ends.
    std::string other_key(int id, const std::vector<std::string>& names, std::string* extra_rules) {
        struct Trie {
            // Keyed by whole characters and not by bytes, because the class of other characters
            // built below works on code points.
            std::map<std::string, int> children;  // next character (UTF-8) to node
            bool terminal = false;
        };
        std::vector<Trie> trie(1);
        for (const auto& name : names) {
            // Such a name needs an escape in JSON. The keys produced here have none, so they
            // cannot be equal to it, and it needs no place in the trie.
            if (name.find_first_of(std::string("\"\\") + std::string(1, '\0')) != std::string::npos) continue;
            bool control = false;
            for (const char c : name) control = control || static_cast<unsigned char>(c) < 0x20;
            if (control) continue;
            int at = 0;
            for (size_t i = 0; i < name.size();) {
                size_t len = 1;
                const unsigned char c = static_cast<unsigned char>(name[i]);
                if (c >= 0xF0) {
                    len = 4;
                } else if (c >= 0xE0) {
                    len = 3;
                } else if (c >= 0xC0) {
                    len = 2;
                }
                const std::string ch = name.substr(i, len);
                i += len;
                auto found = trie[at].children.find(ch);
                if (found == trie[at].children.end()) {
                    // Adding a node may move the others, so trie[at] is looked up again on the
                    // next line instead of being kept as a reference.
                    trie.emplace_back();
                    found = trie[at].children.emplace(ch, static_cast<int>(trie.size() - 1)).first;
                }
                at = found->second;
            }
            // For an empty name the loop does not run, so the root itself is marked and the empty
            // key is refused at the end.
            trie[at].terminal = true;
        }
        use("json-key-char");
        const std::string prefix = "s" + std::to_string(id) + "-k";
        // Rule k<t> matches a non-empty rest after the characters that lead to node t. For names a
        // and ab, k0 is "a" k1 or another start, k1 is "b" k2 or another character, and k2 is any
        // further character. So ac and abc pass, while a and ab do not.
        for (size_t t = 0; t < trie.size(); ++t) {
            std::vector<std::string> alternatives;
            std::string others = "[^";
            for (const auto& [ch, child] : trie[t].children) {
                // Stopping after this character is fine unless a name ends there; then at least
                // one more character is needed.
                alternatives.push_back(grammar_literal(ch) + " " + prefix + std::to_string(child) + (trie[child].terminal ? "" : "?"));
                const unsigned char c0 = static_cast<unsigned char>(ch[0]);
                uint32_t cp = ch.size() == 1 ? c0 : ch.size() == 2 ? (c0 & 0x1Fu) : ch.size() == 3 ? (c0 & 0x0Fu) : (c0 & 0x07u);
                // Turns the UTF-8 bytes back into a number, since a class item is written from its
                // code point.
                for (size_t i = 1; i < ch.size(); ++i) cp = (cp << 6) | (static_cast<unsigned char>(ch[i]) & 0x3Fu);
                others += grammar_class_char(cp);
            }
            others += "\\\"\\\\\\u{0}-\\u{1f}]";
            // Once a character leaves the trie the key cannot become a name any more, so the rest
            // is free.
            alternatives.push_back(others + " json-key-char*");
            std::string body;
            for (size_t i = 0; i < alternatives.size(); ++i) body += (i ? " | " : "") + alternatives[i];
            *extra_rules += prefix + std::to_string(t) + " ::= " + body + "\n";
        }
        return "\"\\\"\" " + prefix + "0" + (trie[0].terminal ? "" : "?") + " \"\\\"\"";
    }

    std::string object_body(int id, std::string* extra_rules) {
        const Node n = nodes_[id];
        const std::string w = ws();
        const std::string wsi = w.empty() ? "" : "ws";
        struct Entry {
            std::string name;
            int schema;
            bool required;
        };
        // Members come in a fixed order: declared properties as in the schema, then required names
        // that are not declared, then any extra ones. An optional member may be skipped but not
        // moved.
        std::vector<Entry> entries;
        std::vector<std::string> names;
        auto is_required = [&n](const std::string& name) {
            return std::find(n.required.begin(), n.required.end(), name) != n.required.end();
        };
        for (const auto& [name, schema] : n.properties) {
            // The name is recorded even if its schema has no value and it gets no entry.
            // other_key() then refuses it, so a property set to false cannot slip in as an extra
            // one.
            names.push_back(name);
            if (productive_[schema]) entries.push_back({name, schema, is_required(name)});
        }
        for (const auto& name : n.required) {
            if (std::find(names.begin(), names.end(), name) == names.end()) {
                names.push_back(name);
                // An undeclared required name takes the additional schema. That schema has a value
                // here, as object_productive() has tested it for this name.
                entries.push_back({name, n.additional, true});
            }
        }
        auto member = [&](const std::string& key, int schema) {
            // In compact mode the colon is already part of the key text; in flexible mode it is an
            // item of its own with whitespace around it.
            if (w.empty()) return seq({key, ref(schema)});
            return seq({key, "ws", "\":\"", "ws", ref(schema), "ws"});
        };
        auto key_literal = [&](const std::string& name) {
            return grammar_literal(json_quote(name) + (w.empty() ? ":" : ""));
        };
        const std::string base = "s" + std::to_string(id);
        std::string extra;  // one extra member, or "" when none may come
        if (productive_[n.additional]) {
            std::string key;
            // With no names to stay clear of, a key can be any JSON string, escapes included.
            if (names.empty()) {
                use("json-string");
                key = "json-string";
            } else {
                key = other_key(id, names, extra_rules);
            }
            // Such a key ends in a rule and not in a literal, so the colon is added as a separate
            // item.
            if (w.empty()) key += " \":\"";
            *extra_rules += base + "-x ::= " + member(key, n.additional) + "\n";
            extra = base + "-x";
        }
        const size_t count = entries.size();
        // rest[i]: what follows once members before entry i are written (each with its
        // leading comma); first[i]: a non-empty member list from entry i on.
        std::vector<std::string> rest(count + 1), first(count + 1);
        if (!extra.empty()) {
            // Extra members may repeat without limit. The text is written to a rule and then
            // replaced by the rule's name, so that the places which use it do not copy it.
            rest[count] = "( \",\" " + seq({wsi, extra}) + " )*";
            first[count] = seq({extra, base + "-r" + std::to_string(count)});
            *extra_rules += base + "-r" + std::to_string(count) + " ::= " + rest[count] + "\n";
            rest[count] = base + "-r" + std::to_string(count);
        }
        // Goes from the last entry to the first, as each step builds on the results for the entry
        // after it. With a required and b optional, rest[1] allows a comma and b or nothing, and
        // first[0] is a followed by that.
        for (size_t i = count; i-- > 0;) {
            const std::string this_member = member(key_literal(entries[i].name), entries[i].schema);
            const std::string step = seq({"\",\"", wsi, this_member});
            const std::string body = seq({entries[i].required ? step : "( " + step + " )?", rest[i + 1]});
            // rest[0] would follow nothing, so it needs no rule.
            if (i > 0) {
                const std::string rule = base + "-r" + std::to_string(i);
                *extra_rules += rule + " ::= " + body + "\n";
                rest[i] = rule;
            }
            std::string from_here = seq({this_member, rest[i + 1]});
            // An optional entry may be missing, and then the list starts at a later one, without a
            // comma in front. A required entry allows no such choice.
            if (!entries[i].required && !first[i + 1].empty()) from_here = from_here + " | " + first[i + 1];
            first[i] = group_if_needed(from_here);
        }
        bool any_required = false;
        // If nothing is required, the member list as a whole can be absent and {} is accepted.
        for (const auto& e : entries) any_required = any_required || e.required;
        const std::string open = seq({"\"{\"", wsi});
        // No entry and no extra member is possible, so the empty object is all that is left.
        if (first[0].empty()) return open + " \"}\"";
        return seq({open, any_required ? first[0] : "( " + first[0] + " )?", "\"}\""});
    }

    static std::string group_if_needed(const std::string& alternatives) {
        // The search also finds a bar inside nested parentheses or a literal. The outer pair is
        // then redundant but does not change the meaning.
        return alternatives.find(" | ") != std::string::npos ? "( " + alternatives + " )" : alternatives;
    }

    const JsonValue& root_;
    const bool flexible_;
    std::vector<Node> nodes_;
    // JSON Pointer to node id, filled during reading.
    std::map<std::string, int> by_pointer_;
    std::vector<std::pair<const JsonValue*, int>> pending_;
    std::map<std::pair<int, int>, int> merges_;
    // Signature of a set of siblings to the node that holds them.
    std::map<std::string, int> bases_;
    std::set<std::pair<int, int>> dropped_;  // alternatives that would recurse before any character
    std::vector<int> state_;
    // Indexed by node id and sized in find_productive(), so nothing before that may read it.
    std::vector<bool> productive_;
    std::set<std::string> used_;
    std::set<int> queued_;
    // Ids whose rules are to be written, in order of first mention; queued_ keeps an id from
    // entering twice.
    std::vector<int> queue_;
    std::string error_;
};

}  // namespace

bool json_schema_grammar(std::string_view schema, JsonWhitespace whitespace, std::string* grammar, std::string* error) {
    JsonValue root;
    std::string why;
    if (!parse_json(schema, &root, &why)) {
        *error = "schema " + why;
        return false;
    }
    // The compiler keeps a reference to `root` and pointers into it, so the document has to stay
    // in place until run() is done.
    Compiler compiler(root, whitespace);
    return compiler.run(grammar, error);
}

std::string any_json_object_grammar(JsonWhitespace whitespace) {
    // A stand-alone empty value to satisfy the constructor. any_object() does not look at it, and
    // none of the passes run.
    const JsonValue no_schema;
    Compiler compiler(no_schema, whitespace);
    return compiler.any_object();
}

}  // namespace kovran
