// A small, strict JSON reader for schema texts (RFC 8259), kept apart from the schema
// compiler so that both the compiler and its tests read schemas the same way.
//
// Strict means: one value with optional whitespace around it, no comments, no trailing
// commas, no leading zeros, only the escapes JSON defines, UTF-8 text (no lone
// surrogate, raw or escaped), no control characters inside strings, and no key twice in
// one object (a schema with a repeated keyword has no single meaning).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kovran {

struct JsonValue {
    enum class Kind : uint8_t { null, boolean, number, string, array, object };

    Kind kind = Kind::null;
    bool boolean = false;
    double number = 0;  // the nearest double; `text` keeps the exact spelling
    // A string's UTF-8 text, or a number as the source spelled it.
    std::string text;
    std::vector<JsonValue> items;
    std::vector<std::pair<std::string, JsonValue>> members;  // in source order

    // The member named `key`, or null (also for a value that is not an object).
    const JsonValue* find(std::string_view key) const;
};

// Objects and arrays nest at most this deep, so that reading and everything that walks
// the result afterwards stay within a small stack.
constexpr size_t kJsonDepthMax = 128;

// Parses `text` as one JSON value. On failure returns false and sets *error to
// "line L, column C: why" (both from 1; the column counts characters). Throws
// std::bad_alloc only.
bool parse_json(std::string_view text, JsonValue* out, std::string* error);

// The value as compact JSON text: no whitespace, members in their order, numbers as
// spelled, strings escaped only where JSON requires it.
std::string json_text(const JsonValue& value);

// `utf8` as a JSON string literal, quotes included, escaped as json_text() does.
std::string json_quote(std::string_view utf8);

// Equality as JSON Schema defines it for enum and const: numbers by value (1 equals
// 1.0), objects regardless of member order.
bool json_equal(const JsonValue& a, const JsonValue& b);

// Code points in valid UTF-8 text.
size_t utf8_length(std::string_view utf8);

}  // namespace kovran
