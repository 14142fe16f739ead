// The JSON Schema compiler: any schema text, either the raw input or a schema built from
// the keywords it knows (and some it refuses), nested, with $ref into $defs. Checks that
// it never crashes, that a refusal is one "schema ..." line, and that an accepted schema
// gives a grammar that compile_grammar() accepts; a string the plain grammar model of the
// tests draws from it must be accepted whole by the engine's matcher and by the model.
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/format/format.h"
#include "common/format/schema.h"
#include "fuzz_input.h"
#include "grammar_model.h"

namespace {

using kovran_fuzz::Input;

// Entries are ready JSON text with their quotes, so schema() can append them as they are. "strin"
// is no JSON Schema type name, and the last entry is an empty list.
const char* const kTypes[] = {"\"null\"", "\"boolean\"", "\"object\"", "\"array\"", "\"string\"", "\"integer\"", "\"number\"",
                              "[\"string\",\"null\"]", "[\"integer\",\"number\"]", "\"strin\"", "[]"};
// The minLength case draws from the first four entries only, so their order matters.
const char* const kNumbers[] = {"0", "1", "2", "-1", "3.5", "-7.25", "10", "100", "1e3", "99999999999999999", "-0.5", "100001"};
const char* const kFormats[] = {"\"date\"", "\"time\"", "\"date-time\"", "\"email\"", "\"uuid\"", "\"ipv4\"", "\"uri\""};
// "#" refers to the whole schema and so makes it recursive. schema() never defines "nope", and
// "x.json" lies outside the document.
const char* const kRefs[] = {"\"#\"", "\"#/$defs/a\"", "\"#/$defs/b\"", "\"#/properties/p\"", "\"#/$defs/nope\"", "\"x.json\""};
const char kPatternAlphabet[] = "ab^$.|()[]-*+?{}0123,\\dws";
// The properties case indexes the first entries directly, which can give "#/properties/p" a
// target. The names with ~ and / hold the two characters that JSON Pointer has to escape.
const char* const kNames[] = {"p", "q", "pq", "", "a~b", "x/y"};
const char* const kValues[] = {"null", "true", "1", "\"p\"", "[1,\"a\"]", "{\"a\":null}", "2.5", "\"\""};

void schema(Input& in, int depth, std::string* out);

// One token per byte value, with the id equal to the byte. The static is built on the first call
// and shared by later inputs.
std::shared_ptr<const kovran::FormatVocabulary> byte_vocabulary() {
    static const auto vocabulary = [] {
        std::vector<std::string> texts;
        for (int b = 0; b < 256; ++b) texts.emplace_back(1, static_cast<char>(b));
        return std::make_shared<const kovran::FormatVocabulary>(texts, std::vector<int32_t>{});
    }();
    return vocabulary;
}

// Takes the depth of the enclosing schema and adds one itself. The list has one to three members,
// never none.
void schema_list(Input& in, int depth, std::string* out) {
    *out += "[";
    const int n = 1 + in.byte() % 3;
    for (int i = 0; i < n; ++i) {
        if (i) *out += ",";
        schema(in, depth + 1, out);
    }
    *out += "]";
}

void schema(Input& in, int depth, std::string* out) {
    const uint8_t kind = in.byte();
    // The depth test bounds the recursion: a schema at depth 5 is always a bare true or false.
    // Spent input reads as 0 and also ends here, with false. For example, 24 is divisible by 8 and
    // has bit 16 set, giving true, while 8 gives false.
    if (depth > 4 || kind % 8 == 0) {
        *out += (kind & 16) ? "true" : "false";
        return;
    }
    *out += "{";
    // Keywords are drawn independently, so one object may repeat a key.
    const int keywords = in.byte() % 6;
    for (int k = 0; k < keywords; ++k) {
        if (k) *out += ",";
        const uint8_t which = in.byte() % 26;
        auto pick = [&in](const char* const* list, size_t n) { return std::string(list[in.byte() % n]); };
        switch (which) {
            case 0: *out += "\"type\":" + pick(kTypes, std::size(kTypes)); break;
            case 1: *out += "\"enum\":[" + pick(kValues, std::size(kValues)) + "," + pick(kValues, std::size(kValues)) + "]"; break;
            case 2: *out += "\"const\":" + pick(kValues, std::size(kValues)); break;
            case 3: {
                *out += "\"properties\":{";
                const int n = in.byte() % 3;
                // Names come from i, not from the input, so the keys differ within one object: p
                // or p2, then q or q2.
                for (int i = 0; i < n; ++i) {
                    if (i) *out += ",";
                    *out += "\"" + std::string(kNames[i]) + std::string(in.flag() ? "" : "2") + "\":";
                    schema(in, depth + 1, out);
                }
                *out += "}";
                break;
            }
            case 4: *out += "\"required\":[\"" + pick(kNames, std::size(kNames)) + "\"]"; break;
            case 5: *out += "\"additionalProperties\":"; schema(in, depth + 1, out); break;
            case 6: *out += "\"items\":"; if (in.flag()) { schema_list(in, depth, out); } else { schema(in, depth + 1, out); } break;
            case 7: *out += "\"prefixItems\":"; schema_list(in, depth, out); break;
            case 8: *out += "\"additionalItems\":"; schema(in, depth + 1, out); break;
            case 9: *out += "\"minItems\":" + pick(kNumbers, std::size(kNumbers)); break;
            case 10: *out += "\"maxItems\":" + pick(kNumbers, std::size(kNumbers)); break;
            case 11: *out += "\"minLength\":" + pick(kNumbers, 4); break;
            case 12: *out += "\"maxLength\":" + pick(kNumbers, std::size(kNumbers)); break;
            case 13: {
                std::string p;
                const int n = in.byte() % 10;
                for (int i = 0; i < n; ++i) {
                    const char c = kPatternAlphabet[in.byte() % (sizeof kPatternAlphabet - 1)];
                    // A backslash is doubled because the pattern sits inside a JSON string, where
                    // two stand for one.
                    p += c == '\\' ? "\\\\" : std::string(1, c);
                }
                *out += "\"pattern\":\"" + p + "\"";
                break;
            }
            case 14: *out += "\"format\":" + pick(kFormats, std::size(kFormats)); break;
            case 15: *out += "\"minimum\":" + pick(kNumbers, std::size(kNumbers)); break;
            case 16: *out += "\"maximum\":" + pick(kNumbers, std::size(kNumbers)); break;
            case 17: *out += "\"exclusiveMinimum\":" + pick(kNumbers, std::size(kNumbers)); break;
            case 18: *out += "\"exclusiveMaximum\":" + pick(kNumbers, std::size(kNumbers)); break;
            case 19: *out += "\"anyOf\":"; schema_list(in, depth, out); break;
            case 20: *out += "\"oneOf\":"; schema_list(in, depth, out); break;
            case 21: *out += "\"allOf\":"; schema_list(in, depth, out); break;
            case 22: *out += "\"$ref\":" + pick(kRefs, std::size(kRefs)); break;
            // The $ref texts start at the root, so they reach these definitions only when this is
            // the outermost schema.
            case 23:
                *out += "\"$defs\":{\"a\":";
                schema(in, depth + 1, out);
                *out += ",\"b\":";
                schema(in, depth + 1, out);
                *out += "}";
                break;
            case 24: *out += "\"title\":\"t\""; break;
            default: *out += in.flag() ? "\"if\":{}" : "\"uniqueItems\":false"; break;
        }
    }
    *out += "}";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input in(data, size);
    std::string text;
    // A first byte divisible by 4 passes the rest through raw; empty input reads 0 and so tries
    // the empty text.
    if (in.byte() % 4 == 0) {
        text = in.rest();
    } else {
        schema(in, 0, &text);
    }
    for (const auto ws : {kovran::JsonWhitespace::compact, kovran::JsonWhitespace::flexible}) {
        std::string grammar, error;
        if (!kovran::json_schema_grammar(text, ws, &grammar, &error)) {
            FUZZ_CHECK(error.compare(0, 6, "schema") == 0 && error.find('\n') == std::string::npos);
            // The other whitespace mode still has to be tried.
            continue;
        }
        const auto compiled = kovran::compile_grammar(grammar, &error);
        kovran_test::GrammarModel model(grammar);
        if (compiled == nullptr || !model.ok()) {
            // FUZZ_CHECK would print only its condition; this message carries the schema, the
            // grammar and both errors.
            kovran_fuzz::fail((text + "\n" + grammar + "\n" + error + model.error()).c_str(), __LINE__);
        }
        // Seeding from the input size keeps the draw the same on replay.
        std::mt19937_64 rng(size);
        const std::string reply = model.generate(rng, 3);
        if (reply.size() < 20000) {
            // The model must accept its own string before that string is used to judge the engine.
            FUZZ_CHECK(model.accepts(reply));
            kovran::FormatMatcher matcher(compiled, byte_vocabulary());
            // advance_bytes() alone would also pass a reply that stops halfway, hence complete().
            FUZZ_CHECK(matcher.advance_bytes(reply) && matcher.complete());
        }
    }
    return 0;
}
