// JSON Schema `pattern`: a stated subset of regular expressions, translated into the
// grammar notation of docs/formats.md.
//
// The subset (docs/json-schema.md has the table): literal characters and escapes
// (\. \\ \/ \t \n \r \f \v \0 \xHH \uHHHH and every escaped punctuation character), `.`,
// classes `[...]` and `[^...]` with ranges and \d \w \s inside, \d \w \s \D \W \S, groups
// `(...)` and `(?:...)`, `|`, the quantifiers ? * + {m} {m,} {m,n} (a lazy `?` after one
// changes nothing here), `^` at the start and `$` at the end of the pattern or of one of
// its top-level alternatives. Everything else (backreferences, lookaround, word
// boundaries, flags, named groups) is an error.
//
// A pattern matches a string's characters, but the grammar describes the string as it is
// written in JSON: each matched character appears in one spelling that JSON accepts (as
// itself, or as its escape where JSON needs one). \d, \w and \s stand for their ASCII
// members, `.` for any character except line ends (\n, \r, U+2028, U+2029), and \D, \W,
// \S for the ASCII characters outside their classes, so a match holds both under
// ECMA-262 and under Unicode-aware engines. An alternative without `^` may be preceded by
// any characters, one without `$` followed by any, as JSON Schema patterns are not
// anchored.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kovran {

// How long, in characters, the strings a pattern accepts are: from min to max when
// bounded (every alternative anchored at both ends and without unbounded repetition).
struct PatternLengths {
    uint64_t min = 0;
    uint64_t max = 0;
    bool bounded = false;
};

// Sets *expression to a grammar expression for the content of a JSON string (between its
// quotes) whose text the pattern matches. `any_char_rule` names a rule for one character
// of a JSON string in any spelling; the expression uses it for the unanchored sides. An
// empty *expression matches only the empty content. On failure returns false and sets
// *error to why ("lookahead is not supported"). When `lengths` is not null it gets the
// lengths of the accepted strings. Throws std::bad_alloc only.
bool pattern_grammar(std::string_view pattern, const std::string& any_char_rule, std::string* expression,
                     std::string* error, PatternLengths* lengths = nullptr);

// The grammar literal for `bytes` ("..." with the notation's escapes), for text that is
// UTF-8; characters outside printable ASCII are written as \u{H}.
std::string grammar_literal(std::string_view bytes);

// A grammar class item for one code point (escaped where the notation needs it).
std::string grammar_class_char(uint32_t cp);

}  // namespace kovran
