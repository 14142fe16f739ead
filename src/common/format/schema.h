// JSON Schema to grammar: a schema (draft-07 or 2020-12 spellings) becomes a grammar in
// the notation of docs/formats.md, which compile_grammar() then compiles.
#pragma once

#include <string>
#include <string_view>

namespace kovran {

enum class JsonWhitespace {
    compact,  // no whitespace outside strings
    flexible  // JSON whitespace where JSON allows it, at most KOVRAN_WHITESPACE_RUN_MAX in a row
};

// The grammar of every JSON text `schema` accepts. On failure returns false and sets
// *error to one line naming where (a JSON Pointer into the schema) and why:
// "schema /properties/age: keyword 'if' is not supported". Throws std::bad_alloc only.
bool json_schema_grammar(std::string_view schema, JsonWhitespace whitespace, std::string* grammar,
                         std::string* error);

// The grammar of any JSON object.
std::string any_json_object_grammar(JsonWhitespace whitespace);

}  // namespace kovran
