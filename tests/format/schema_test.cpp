// The JSON Schema compiler: its error texts, and the language of the grammars it writes,
// read both by the format engine (FormatMatcher) and by the plain grammar model
// (grammar_model.h), which must agree. The corpus and the keyword table live in
// tests/data/schemas; every instance there is also checked by an independent validator
// (validate_replies.py).
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "common/format/format.h"
#include "common/format/schema.h"
#include "grammar_model.h"

namespace {

using kovran::JsonWhitespace;
using kovran_test::GrammarModel;
using ordered_json = nlohmann::ordered_json;

// Uses EXPECT rather than ASSERT because an ASSERT macro returns without a value and so cannot
// stand in a function that returns a string. After a failure the test therefore goes on with
// whatever the compiler left in `grammar`.
std::string compile_ok(const std::string& schema, JsonWhitespace ws) {
    std::string grammar, error;
    EXPECT_TRUE(kovran::json_schema_grammar(schema, ws, &grammar, &error)) << schema << "\n" << error;
    return grammar;
}

std::string compile_error(const std::string& schema) {
    std::string grammar, error;
    EXPECT_FALSE(kovran::json_schema_grammar(schema, JsonWhitespace::compact, &grammar, &error)) << schema << "\n" << grammar;
    return error;
}

// A file that cannot be opened gives an empty string, with no failure reported here.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Empty lines are dropped, so a blank line in a data file does not become an instance with no
// text. A missing file gives an empty list.
std::vector<std::string> lines_of(const std::string& path) {
    std::vector<std::string> out;
    std::ifstream in(path, std::ios::binary);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty()) out.push_back(line);
    }
    return out;
}

// The same instance with whitespace wherever JSON allows it, for the flexible mode.
std::string spread_out(const std::string& compact) { return " " + ordered_json::parse(compact).dump(2) + "\n"; }

struct Case {
    std::string name;
    std::string schema;
    // JSON texts, one instance each. Invalid ones must also be well-formed JSON, because
    // check_language() passes both lists through spread_out(), whose parse throws on anything
    // else. Valid ones must hold no whitespace between tokens, because the compact grammar has to
    // accept them as they stand.
    std::vector<std::string> valid, invalid;
};

// Builds a case from three files that share a stem: NAME.json is the schema, NAME.valid.jsonl and
// NAME.invalid.jsonl hold its instances, one a line.
std::vector<Case> corpus() {
    std::vector<Case> cases;
    DIR* dir = opendir(KOVRAN_SCHEMA_DATA);
    EXPECT_NE(dir, nullptr);
    // The EXPECT above only records the failure, so this return is what keeps readdir() from a
    // null directory.
    if (dir == nullptr) return cases;
    std::vector<std::string> names;
    while (dirent* entry = readdir(dir)) {
        const std::string file = entry->d_name;
        // The size test keeps `size() - 5` from wrapping around on short names and leaves out a
        // file called just ".json". Instance files do not match: the last five characters of
        // "a.valid.jsonl" are "jsonl", not ".json".
        if (file.size() > 5 && file.compare(file.size() - 5, 5, ".json") == 0) names.push_back(file.substr(0, file.size() - 5));
    }
    closedir(dir);
    // readdir() gives names in no particular order; sorting makes the cases run in the same order
    // everywhere.
    std::sort(names.begin(), names.end());
    const std::string base = std::string(KOVRAN_SCHEMA_DATA) + "/";
    for (const auto& name : names) {
        cases.push_back({name, read_file(base + name + ".json"), lines_of(base + name + ".valid.jsonl"),
                         lines_of(base + name + ".invalid.jsonl")});
    }
    return cases;
}

// Each line is an object with name, schema, valid and invalid. ordered_json keeps members in the
// order they are written, where plain nlohmann::json would sort them by key, so the schema and its
// instances reach the compiler and the matchers in the order of the row.
std::vector<Case> keyword_table() {
    std::vector<Case> cases;
    for (const auto& line : lines_of(std::string(KOVRAN_SCHEMA_DATA) + "/keywords.jsonl")) {
        const auto row = ordered_json::parse(line);
        Case c{row["name"].get<std::string>(), row["schema"].dump(), {}, {}};
        // dump() without an indent writes no whitespace, which is the form the compact grammar
        // needs.
        for (const auto& v : row["valid"]) c.valid.push_back(v.dump());
        for (const auto& v : row["invalid"]) c.invalid.push_back(v.dump());
        cases.push_back(std::move(c));
    }
    return cases;
}

// One id per byte value; advance_bytes() does not depend on the vocabulary.
std::shared_ptr<const kovran::FormatVocabulary> byte_vocabulary() {
    // Built on the first call and then shared. Language::expect() makes a new matcher for every
    // text, over 40,000 of them in the integer bounds test alone, so building a vocabulary each
    // time would be wasteful.
    static const auto vocabulary = [] {
        std::vector<std::string> texts;
        // The count-and-character constructor makes a one-byte string even for byte 0, which a C
        // string would turn into an empty one.
        for (int b = 0; b < 256; ++b) texts.emplace_back(1, static_cast<char>(b));
        return std::make_shared<const kovran::FormatVocabulary>(texts, std::vector<int32_t>{});
    }();
    return vocabulary;
}

// The grammar through the engine and through the model; both must give `expected`.
class Language {
public:
    // Hands the same text to both readers. A constructor cannot use ASSERT, so a grammar that
    // either of them refuses is only recorded here, and ok() tells the test whether to go on.
    explicit Language(const std::string& grammar) : grammar_(grammar), model_(grammar) {
        std::string error;
        compiled_ = kovran::compile_grammar(grammar, &error);
        EXPECT_NE(compiled_, nullptr) << error << "\n" << grammar;
        EXPECT_TRUE(model_.ok()) << model_.error() << "\n" << grammar;
    }

    // Results of expect() and model() mean something only while this is true.
    bool ok() const { return compiled_ != nullptr && model_.ok(); }
    // Not const, since accepts() and generate() both change the model or may set its error.
    GrammarModel& model() { return model_; }

    // Compares each reader with `expected` rather than with the other, so a failure says which of
    // the two is wrong, and a mistake they share still shows. The matcher is new for each text, so
    // nothing carries over from the one before.
    void expect(const std::string& text, bool expected) {
        kovran::FormatMatcher matcher(compiled_, byte_vocabulary());
        // Both halves are needed. For the integers 10 to 99, "1" is taken as the start of a longer
        // number but is not complete, while "100" is refused at its third byte; either way the
        // result is false.
        const bool engine = matcher.advance_bytes(text) && matcher.complete();
        EXPECT_EQ(engine, expected) << "engine: " << text << "\n" << grammar_;
        EXPECT_EQ(model_.accepts(text), expected) << "model: " << text << "\n" << grammar_;
    }

private:
    std::string grammar_;
    GrammarModel model_;
    std::shared_ptr<const kovran::FormatGrammar> compiled_;
};

// Runs one schema through both whitespace modes. The ASSERT inside leaves only this function, so a
// grammar that cannot be read skips the rest of its own case while the calling loop moves on to
// the next. The traces add the case name and the mode to every failure below them.
void check_language(const Case& c) {
    SCOPED_TRACE(c.name);
    for (const JsonWhitespace ws : {JsonWhitespace::compact, JsonWhitespace::flexible}) {
        const bool flexible = ws == JsonWhitespace::flexible;
        SCOPED_TRACE(flexible ? "flexible" : "compact");
        Language language(compile_ok(c.schema, ws));
        ASSERT_TRUE(language.ok());
        GrammarModel& model = language.model();
        // Whitespace is optional in flexible mode, so the tight text must pass in both modes. The
        // spread-out one is tried only where spaces are allowed.
        for (const auto& v : c.valid) {
            language.expect(v, true);
            if (flexible) language.expect(spread_out(v), true);
        }
        // The spread-out form shows that an instance is refused for its content under either
        // layout.
        for (const auto& v : c.invalid) {
            language.expect(v, false);
            if (flexible) language.expect(spread_out(v), false);
        }
        // Random strings of the grammar are checked by validate_replies.py; here they
        // must at least be JSON.
        std::mt19937_64 rng(7);
        // The generator is seeded anew with the same number for each case and mode, so a failing
        // string comes back on the next run whatever other cases are added.
        for (int i = 0; i < 20; ++i) {
            const std::string reply = model.generate(rng);
            // accept() reports malformed JSON by its result instead of throwing, so the remaining
            // strings are still tried.
            EXPECT_TRUE(ordered_json::accept(reply)) << reply;
        }
    }
}

TEST(SchemaCompiler, CorpusAcceptsValidAndRefusesInvalidInstances) {
    const auto cases = corpus();
    // Without a lower limit, a wrong or empty data directory would leave the loop with nothing to
    // check and the test would pass.
    EXPECT_GE(cases.size(), 20u);
    for (const auto& c : cases) check_language(c);
}

TEST(SchemaCompiler, EachKeywordAcceptsValidAndRefusesInvalidInstances) {
    for (const auto& c : keyword_table()) check_language(c);
}

// Compares whole messages, so any change of wording in the compiler must be repeated here. Syntax
// errors give a line and column counted from 1: in {"type":"string",} the closing brace is
// character 18. Later errors give the JSON Pointer of the subschema, empty at the root, with '~'
// written ~0 and '/' written ~1, so the key a/b~c appears as a~1b~0c.
TEST(SchemaCompiler, ErrorsNameWhereAndWhy) {
    struct Row {
        const char* schema;
        const char* error;
    };
    const Row rows[] = {
        {"{", "schema line 1, column 2: the object is not closed"},
        {"{\"type\":\"string\",}", "schema line 1, column 18: a key string is expected"},
        {"{\n  \"type\": 01\n}", "schema line 2, column 12: a number has a leading zero"},
        {"{\"a\":1,\"a\":2}", "schema line 1, column 8: key \"a\" appears twice"},
        {"{\"title\":\"\\ud800\"}", "schema line 1, column 11: a lone surrogate escape"},
        {"{\"title\":\"\xff\"}", "schema line 1, column 11: invalid UTF-8"},
        {"[] []", "schema line 1, column 4: text after the JSON value"},
        {"\"string\"", "schema: a schema must be an object or a boolean"},
        {"{\"if\":{}}", "schema: keyword 'if' is not supported"},
        {"{\"properties\":{\"age\":{\"type\":\"integer\",\"if\":true}}}", "schema /properties/age: keyword 'if' is not supported"},
        {"{\"properties\":{\"a/b~c\":{\"not\":{}}}}", "schema /properties/a~1b~0c: keyword 'not' is not supported"},
        {"{\"items\":{\"uniqueItems\":true}}", "schema /items: keyword 'uniqueItems' is not supported"},
        {"{\"anyOf\":[{},{\"multipleOf\":2}]}", "schema /anyOf/1: keyword 'multipleOf' is not supported"},
        {"{\"properties\":{\"x\":{\"$ref\":\"#/$defs/nope\"}}}", "schema /properties/x: $ref '#/$defs/nope' does not resolve"},
        {"{\"$ref\":\"other.json#/a\"}", "schema: $ref 'other.json#/a' is not supported: only references within the schema ('#/...')"},
        {"{\"$ref\":\"#anchor\"}", "schema: $ref '#anchor' is not supported: only JSON Pointers ('#/...')"},
        {"{\"$defs\":{\"a\":{\"$ref\":\"#/$defs/b\"},\"b\":{\"$ref\":\"#/$defs/a\"}},\"$ref\":\"#/$defs/a\"}",
         "schema /$defs/a: $ref or allOf refers back to this schema before any other keyword"},
        {"{\"$defs\":{\"x\":3},\"$ref\":\"#/$defs/x\"}", "schema /$defs/x: a schema must be an object or a boolean"},
        {"{\"type\":\"array\",\"minItems\":3,\"maxItems\":2}", "schema: minItems 3 is greater than maxItems 2"},
        {"{\"type\":\"string\",\"minLength\":3,\"maxLength\":2}", "schema: minLength 3 is greater than maxLength 2"},
        {"{\"enum\":[]}", "schema: keyword 'enum' is empty: the schema accepts no value"},
        {"{\"enum\":[\"a\",1],\"type\":\"boolean\"}", "schema: no value of 'enum' meets the other keywords"},
        {"{\"type\":\"string\",\"enum\":[\"a\"],\"pattern\":\"a\"}", "schema: keyword 'enum' together with 'pattern' or 'format' is not supported"},
        {"{\"type\":\"object\",\"properties\":{\"a\":{}},\"required\":[\"b\"],\"additionalProperties\":false}",
         "schema: required property 'b' is not allowed by additionalProperties false"},
        {"{\"type\":\"object\",\"properties\":{\"a\":false},\"required\":[\"a\"]}", "schema: required property 'a' can have no value"},
        {"{\"type\":\"integer\",\"minimum\":5,\"maximum\":3}", "schema: no integer meets the lower bound 5 and the upper bound 3"},
        {"{\"type\":\"integer\",\"exclusiveMinimum\":1,\"exclusiveMaximum\":2}", "schema: no integer meets the lower bound 1 and the upper bound 2"},
        {"{\"type\":\"number\",\"minimum\":1,\"exclusiveMaximum\":1}", "schema: no number meets the lower bound 1 and the upper bound 1"},
        {"{\"allOf\":[{\"type\":\"string\"},{\"type\":\"integer\"}]}", "schema: no type is left: 'type' and the schemas combined with it share none"},
        {"false", "schema: the schema accepts no JSON value"},
        {"{\"type\":\"object\",\"properties\":{\"next\":{\"$ref\":\"#\"}},\"required\":[\"next\"]}", "schema: the schema accepts no JSON value"},
        {"{\"type\":\"strin\"}", "schema: keyword 'type' has an unknown type \"strin\""},
        {"{\"type\":[]}", "schema: keyword 'type' must be a type name or a non-empty array of them"},
        {"{\"minLength\":\"3\"}", "schema: keyword 'minLength' must be a non-negative whole number"},
        {"{\"maxItems\":-1}", "schema: keyword 'maxItems' must be a non-negative whole number"},
        {"{\"minItems\":100001}", "schema: keyword 'minItems' greater than 100000 is not supported"},
        {"{\"required\":\"a\"}", "schema: keyword 'required' must be an array of strings"},
        {"{\"properties\":{\"a\":3}}", "schema /properties/a: a schema must be an object or a boolean"},
        {"{\"anyOf\":[]}", "schema: keyword 'anyOf' must be a non-empty array of schemas"},
        {"{\"anyOf\":[{}],\"oneOf\":[{}]}", "schema: keywords 'anyOf' and 'oneOf' together are not supported"},
        {"{\"exclusiveMinimum\":true}", "schema: keyword 'exclusiveMinimum' must be a number (the boolean form of draft-04 is not supported)"},
        {"{\"type\":\"string\",\"format\":\"uri\"}", "schema: format 'uri' is not supported"},
        {"{\"type\":\"string\",\"pattern\":\"^a+$\",\"maxLength\":3}", "schema: keyword 'pattern' together with 'minLength' or 'maxLength' is supported only when every string the pattern matches has a length within them"},
        {"{\"type\":\"string\",\"pattern\":\"[a-z]{2}\",\"maxLength\":3}",
         "schema: keyword 'pattern' together with 'minLength' or 'maxLength' is supported only when every string the pattern matches has a length within them"},
        {"{\"type\":\"string\",\"format\":\"date\",\"maxLength\":10}", "schema: keyword 'format' together with 'minLength' or 'maxLength' is not supported"},
        {"{\"allOf\":[{\"pattern\":\"a\"},{\"pattern\":\"b\"}]}", "schema: two different patterns for one string (through allOf or $ref) are not supported"},
        {"{\"type\":\"string\",\"pattern\":\"(?=a)\"}", "schema: pattern \"(?=a)\": lookahead is not supported"},
        {"{\"pattern\":\"(a)\\\\1\"}", "schema: pattern \"(a)\\\\1\": backreferences are not supported"},
        {"{\"pattern\":\"\\\\bword\"}", "schema: pattern \"\\\\bword\": word boundaries ('\\b') are not supported"},
        {"{\"pattern\":\"a^b\"}", "schema: pattern \"a^b\": '^' is supported only at the start of the pattern or of a top-level alternative"},
        {"{\"pattern\":\"(a$)\"}", "schema: pattern \"(a$)\": '$' is supported only at the end of the pattern or of a top-level alternative"},
        {"{\"pattern\":\"a{2,1}\"}", "schema: pattern \"a{2,1}\": a quantifier {m,n} has m greater than n"},
        {"{\"pattern\":\"a{,3}\"}", "schema: pattern \"a{,3}\": '{' must start a quantifier {m}, {m,} or {m,n}"},
        {"{\"pattern\":\"*a\"}", "schema: pattern \"*a\": '*' has nothing to repeat"},
        {"{\"pattern\":\"[a\"}", "schema: pattern \"[a\": a class is not closed"},
        {"{\"pattern\":\"(?<n>a)\"}", "schema: pattern \"(?<n>a)\": named groups are not supported"},
        {"{\"pattern\":\"a{100001}\"}", "schema: pattern \"a{100001}\": a quantifier bound is greater than 100000"},
    };
    for (const auto& row : rows) EXPECT_EQ(compile_error(row.schema), row.error) << row.schema;
}

// Every integer of a window against exact bounds: the digit-range grammar must be
// exactly the range, for ranges crossing digit counts, zero and sign.
TEST(SchemaCompiler, IntegerBoundsAreExact) {
    // Both ends are inclusive, like the minimum and maximum they are written into.
    struct Range {
        int64_t lo, hi;
    };
    // The ranges are picked for their awkward edges. Split by digits, 19 to 2099 falls into 19,
    // 20-99, 100-999, 1000-1999 and 2000-2099; 120 to 129 varies only in its last digit; -37 to
    // 1205 crosses zero and every length up to four digits.
    const Range ranges[] = {{-37, 1205}, {0, 0}, {1, 9}, {10, 99}, {-1, -1}, {-999, -100}, {7, 1000}, {19, 2099}, {-5, 5}, {120, 129}};
    for (const auto& r : ranges) {
        const std::string schema = "{\"type\":\"integer\",\"minimum\":" + std::to_string(r.lo) + ",\"maximum\":" + std::to_string(r.hi) + "}";
        Language model(compile_ok(schema, JsonWhitespace::compact));
        ASSERT_TRUE(model.ok());
        // The window reaches past both ends of every range, so the first integer outside is tried
        // as well: for 19 to 2099, 18 and 2100 must be refused.
        for (int64_t v = -2100; v <= 2100; ++v) {
            model.expect(std::to_string(v), v >= r.lo && v <= r.hi);
        }
        // Each integer has a single spelling. Both texts are refused even for -37 to 1205, where 0
        // and 7 are in range.
        model.expect("-0", false);
        model.expect("007", false);
    }
    // Sixteen digits at most where no bound says otherwise, so a reply cannot run on.
    Language open(compile_ok("{\"type\":\"integer\",\"minimum\":-1}", JsonWhitespace::compact));
    // The largest number of sixteen digits; the next integer already needs seventeen.
    open.expect("9999999999999999", true);
    open.expect("10000000000000000", false);
}

// Numbers with bounds: whole numbers in range and decimals strictly inside, on a grid.
TEST(SchemaCompiler, NumberBoundsHoldOnAGrid) {
    // `bounds` is pasted into the schema, while the other fields repeat the same limits for
    // computing the expected answer, so the two must be changed together.
    struct Row {
        const char* bounds;
        double lo, hi;
        bool lo_open, hi_open;
    };
    const Row rows[] = {{"\"minimum\":-2,\"maximum\":3", -2, 3, false, false},
                        {"\"exclusiveMinimum\":-2,\"exclusiveMaximum\":3", -2, 3, true, true},
                        {"\"minimum\":0,\"exclusiveMaximum\":1", 0, 1, false, true},
                        {"\"minimum\":-10,\"maximum\":-9", -10, -9, false, false}};
    for (const auto& row : rows) {
        const std::string schema = std::string("{\"type\":\"number\",") + row.bounds + "}";
        Language model(compile_ok(schema, JsonWhitespace::compact));
        ASSERT_TRUE(model.ok());
        // Steps of a quarter from -12 to 12, beyond every bound in the table. Quarters are exact
        // in binary, so neither the comparison nor the printed text is rounded. The stream drops
        // trailing zeros: q = 8 is tried as "2" and q = -38 as "-9.5".
        for (int q = -48; q <= 48; ++q) {
            const double v = q / 4.0;
            std::ostringstream text;
            text << v;
            // With minimum 0 and exclusiveMaximum 1, q = 0 and q = 3 ("0.75") are in, while q = -1
            // ("-0.25") and q = 4 ("1") are out.
            const bool in = (row.lo_open ? v > row.lo : v >= row.lo) && (row.hi_open ? v < row.hi : v <= row.hi);
            model.expect(text.str(), in);
        }
    }
}

TEST(SchemaCompiler, WhitespaceRunsAreBounded) {
    const std::string schema = "{\"type\":\"object\",\"properties\":{\"a\":{\"type\":\"array\"}}}";
    Language compact(compile_ok(schema, JsonWhitespace::compact));
    Language flexible(compile_ok(schema, JsonWhitespace::flexible));
    ASSERT_TRUE(compact.ok() && flexible.ok());
    const std::string twenty(20, ' '), twenty_one(21, ' ');
    compact.expect("{\"a\":[]}", true);
    compact.expect("{\"a\": []}", false);
    // Uses all four JSON whitespace characters, 26 of them in total, which shows that the limit of
    // twenty holds for each run and not for the whole reply.
    flexible.expect("\n{" + twenty + "\"a\"\t:\r\n[ ] }", true);
    flexible.expect("{\"a\":[" + twenty + "]}", true);
    flexible.expect("{\"a\":[" + twenty_one + "]}", false);
    flexible.expect("{\"a\"" + twenty_one + ":[]}", false);
    // A form feed is not JSON whitespace, though C's isspace() counts it.
    flexible.expect("{\"a\":[]}\f", false);
}

// Extra keys never spell a declared name, also not through an escape.
TEST(SchemaCompiler, ExtraKeysAreNeverDeclaredNames) {
    // Declared properties take integers and extra ones take strings, so the type of the value
    // shows which rule matched the key. If the rule for extra keys let "id" through, {"id":"s"}
    // would be accepted.
    const std::string schema =
        "{\"type\":\"object\",\"properties\":{\"id\":{\"type\":\"integer\"},\"idx\":{\"type\":\"integer\"},\"\":{\"type\":\"integer\"}},"
        "\"additionalProperties\":{\"type\":\"string\"}}";
    Language model(compile_ok(schema, JsonWhitespace::compact));
    ASSERT_TRUE(model.ok());
    // Near misses that must stay available as extra keys: "i" is a prefix of a declared name,
    // "idy" leaves "idx" at its last letter, and "idxx" runs one letter past it.
    for (const char* ok : {"{\"id\":1,\"i\":\"s\"}", "{\"idy\":\"s\"}", "{\"idxx\":\"s\",\"x\":\"t\"}", "{\"\":1,\"d\":\"s\"}"}) {
        model.expect(ok, true);
    }
    for (const char* bad : {"{\"id\":\"s\"}", "{\"idx\":\"s\"}", "{\"\":\"s\"}", "{\"\\u0069d\":\"s\"}", "{\"id\":1,\"id\":2}"}) {
        model.expect(bad, false);
    }
}

// Bounds far beyond what a reply needs stay {m,n} in the text instead of being unrolled.
TEST(SchemaCompiler, LargeBoundsKeepTheGrammarSmall) {
    const char* schemas[] = {
        "{\"type\":\"string\",\"minLength\":10,\"maxLength\":90000}",
        "{\"type\":\"array\",\"items\":{\"type\":\"boolean\"},\"minItems\":1000,\"maxItems\":99999}",
        "{\"type\":\"integer\",\"minimum\":-1234567890123,\"maximum\":9876543210987654}",
        "{\"type\":\"number\",\"minimum\":-1e300,\"maximum\":1e300}",
    };
    for (const char* schema : schemas) {
        const std::string grammar = compile_ok(schema, JsonWhitespace::flexible);
        // Writing out 90,000 optional characters one by one would take at least that many bytes,
        // so an unrolled bound goes far over this limit.
        EXPECT_LT(grammar.size(), 4000u) << schema << "\n" << grammar;
        EXPECT_TRUE(Language(grammar).ok());
    }
    // A short grammar could also come from dropping the bound, so the lower limit of ten is tried
    // from both sides.
    Language strings(compile_ok(schemas[0], JsonWhitespace::compact));
    strings.expect("\"" + std::string(10, 'x') + "\"", true);
    strings.expect("\"" + std::string(9, 'x') + "\"", false);
}

// This grammar comes straight from the library without a schema, and only the whitespace mode
// changes it.
TEST(SchemaCompiler, AnyObjectGrammar) {
    for (const JsonWhitespace ws : {JsonWhitespace::compact, JsonWhitespace::flexible}) {
        Language model(kovran::any_json_object_grammar(ws));
        ASSERT_TRUE(model.ok());
        model.expect("{}", true);
        model.expect("{\"a\":[1,-2.5e3,true,null,{\"b\":\"\\u00e9\\ud83d\\ude00\"}]}", true);
        // The expected answer is the mode itself: the same spaces must pass in flexible mode and
        // fail in compact mode.
        model.expect("{ \"a\" : 1 }", ws == JsonWhitespace::flexible);
        // First roots that are not objects, then objects spoiled by a leading zero, a lone
        // surrogate escape, a raw control byte and a trailing comma.
        for (const char* bad : {"[]", "1", "\"s\"", "{\"a\":01}", "{\"a\":\"\\ud800\"}", "{\"a\":\"\x01\"}", "{\"a\":1,}"}) {
            model.expect(bad, false);
        }
    }
}

// Strings count characters: an escape, a raw multi-byte character and a surrogate pair
// are one each.
TEST(SchemaCompiler, StringLengthCountsCharacters) {
    // Equal limits make acceptance an exact count: a text passes only if it is counted as two
    // characters.
    Language model(compile_ok("{\"type\":\"string\",\"minLength\":2,\"maxLength\":2}", JsonWhitespace::compact));
    ASSERT_TRUE(model.ok());
    // The second string is five bytes, a two-byte and a three-byte character, and still counts as
    // two. The third is twelve characters of surrogate escapes and one letter, also two.
    for (const char* ok : {"\"\\n\\\"\"", "\"\xc3\xa9\xe2\x82\xac\"", "\"\\ud83d\\ude00a\"", "\"\\u0041\\/\""}) {
        model.expect(ok, true);
    }
    for (const char* bad : {"\"\\ud83d\\ude00\"", "\"abc\"", "\"\\ud83da\"", "\"\\x41b\""}) model.expect(bad, false);
}

}  // namespace
