/*
 * Turns JSON text into a JsonValue tree by recursive descent, writes such a tree back as compact
 * text, and compares trees. parse_json() clears the result and hands it to a Reader, whose single
 * cursor moves forward through the text while each method fills the node it is given. The first
 * method that returns false ends the whole parse, and the recorded position is turned into a line
 * and column only then. Both json_text() and the duplicate-key message rely on json_quote() for
 * escaping. json_equal() depends on the parser's refusal of repeated keys.
 */
#include "common/format/json.h"

#include <cstdlib>

namespace kovran {

namespace {

// Holds a view, not a copy, so the text must outlive the Reader. One Reader serves one document()
// call, because the cursor is never rewound.
class Reader {
public:
    explicit Reader(std::string_view text) : text_(text) {}

    bool document(JsonValue* out) {
        skip_space();
        if (!value(out, 0)) return false;
        skip_space();
        // value() stops right after the first value, so without this check "1 2" would be read as
        // 1.
        if (pos_ != text_.size()) return fail("text after the JSON value");
        return true;
    }

    // "line L, column C: why" for the position of the failure.
    std::string error() const {
        size_t line = 1, column = 1;
        for (size_t i = 0; i < error_at_ && i < text_.size(); ++i) {
            const unsigned char c = static_cast<unsigned char>(text_[i]);
            if (c == '\n') {
                ++line;
                // UTF-8 continuation bytes have the form 10xxxxxx and do not move the column, so a
                // two-byte character counts once.
                column = 1;
            } else if ((c & 0xC0) != 0x80) {
                ++column;
            }
        }
        return "line " + std::to_string(line) + ", column " + std::to_string(column) + ": " + why_;
    }

private:
    bool fail(std::string why) { return fail_at(pos_, std::move(why)); }
    // Returns false so that callers can write `return fail(...)`. A later call replaces an earlier
    // message, which string() uses to report a bad surrogate pair as a whole.
    bool fail_at(size_t at, std::string why) {
        error_at_ = at;
        why_ = std::move(why);
        return false;
    }

    bool at_end() const { return pos_ >= text_.size(); }
    // The '\0' at the end matches none of the characters the grammar looks for, so callers can
    // compare without a bounds check. A NUL byte in the text gives the same result; only at_end()
    // tells them apart.
    char peek() const { return at_end() ? '\0' : text_[pos_]; }

    void skip_space() {
        while (!at_end() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) ++pos_;
    }

    // Expects the cursor on the value's first character and a freshly made *out, since the
    // branches set only the fields that differ from the defaults. `depth` is the number of objects
    // and arrays already open around this value.
    bool value(JsonValue* out, size_t depth) {
        if (at_end()) return fail("a value is missing");
        const char c = peek();
        if (c == '{' || c == '[') {
            // Only brackets are checked, before recursing, which bounds the call stack. The 128th
            // nested container arrives with depth 127 and is read, the 129th arrives with 128 and
            // fails; a plain value inside the 128th is still fine.
            if (depth >= kJsonDepthMax) return fail("nesting deeper than " + std::to_string(kJsonDepthMax));
            return c == '{' ? object(out, depth + 1) : array(out, depth + 1);
        }
        if (c == '"') {
            out->kind = JsonValue::Kind::string;
            return string(&out->text);
        }
        if (c == '-' || (c >= '0' && c <= '9')) return number(out);
        if (word("true")) {
            out->kind = JsonValue::Kind::boolean;
            out->boolean = true;
            return true;
        }
        if (word("false")) {
            // `boolean` is left alone because it is already false in a fresh value.
            out->kind = JsonValue::Kind::boolean;
            return true;
        }
        if (word("null")) {
            out->kind = JsonValue::Kind::null;
            return true;
        }
        return fail(describe_unexpected());
    }

    std::string describe_unexpected() const {
        const unsigned char c = static_cast<unsigned char>(peek());
        // Only visible ASCII is quoted; a lone byte of a longer UTF-8 character would make the
        // message itself invalid UTF-8.
        if (c >= 0x21 && c < 0x7F) return std::string("unexpected '") + static_cast<char>(c) + "'";
        return "unexpected character";
    }

    bool word(std::string_view w) {
        // substr() clips at the end of the text, so a shorter rest simply compares unequal. It
        // throws if pos_ is past the end, so callers must not have overrun. What follows the word
        // is not looked at: "truex" matches here and fails in the caller.
        if (text_.substr(pos_, w.size()) != w) return false;
        pos_ += w.size();
        return true;
    }

    bool object(JsonValue* out, size_t depth) {
        out->kind = JsonValue::Kind::object;
        ++pos_;
        skip_space();
        if (peek() == '}') {
            ++pos_;
            return true;
        }
        for (;;) {
            skip_space();
            // This also refuses a trailing comma: after ',' the loop comes back here and finds '}'
            // instead of a key.
            if (peek() != '"') return fail(at_end() ? "the object is not closed" : "a key string is expected");
            const size_t key_at = pos_;
            std::string key;
            if (!string(&key)) return false;
            for (const auto& member : out->members) {
                if (member.first == key) return fail_at(key_at, "key " + json_quote(key) + " appears twice");
            }
            skip_space();
            if (peek() != ':') return fail("':' is expected after a key");
            ++pos_;
            skip_space();
            // The member is added before its value is read, so the value is built in place. The
            // pointer to back() stays valid because the nested call adds only to the new member,
            // never to this vector.
            out->members.emplace_back(std::move(key), JsonValue{});
            if (!value(&out->members.back().second, depth)) return false;
            skip_space();
            if (peek() == ',') {
                ++pos_;
                continue;
            }
            if (peek() == '}') {
                ++pos_;
                return true;
            }
            return fail(at_end() ? "the object is not closed" : "',' or '}' is expected");
        }
    }

    bool array(JsonValue* out, size_t depth) {
        out->kind = JsonValue::Kind::array;
        ++pos_;
        skip_space();
        if (peek() == ']') {
            ++pos_;
            return true;
        }
        for (;;) {
            skip_space();
            // As in object(), the element is filled in place. After a trailing comma, value()
            // meets the ']' and fails, so [1,] is refused.
            out->items.emplace_back();
            if (!value(&out->items.back(), depth)) return false;
            skip_space();
            if (peek() == ',') {
                ++pos_;
                continue;
            }
            if (peek() == ']') {
                ++pos_;
                return true;
            }
            return fail(at_end() ? "the array is not closed" : "',' or ']' is expected");
        }
    }

    // Reads a run of digits and returns false when there was none, without recording an error; the
    // caller knows which message fits.
    bool digits() {
        const size_t from = pos_;
        while (!at_end() && peek() >= '0' && peek() <= '9') ++pos_;
        return pos_ > from;
    }

    bool number(JsonValue* out) {
        const size_t from = pos_;
        if (peek() == '-') ++pos_;
        // A zero must stand alone before '.', an exponent or the end of the number: 0.5 and -0
        // pass, 012 fails at the 1.
        if (peek() == '0') {
            ++pos_;
            if (peek() >= '0' && peek() <= '9') return fail("a number has a leading zero");
        } else if (!digits()) {
            return fail("a digit is expected");
        }
        if (peek() == '.') {
            ++pos_;
            if (!digits()) return fail("a digit is expected after '.'");
        }
        if (peek() == 'e' || peek() == 'E') {
            ++pos_;
            if (peek() == '+' || peek() == '-') ++pos_;
            if (!digits()) return fail("a digit is expected in the exponent");
        }
        out->kind = JsonValue::Kind::number;
        out->text.assign(text_.substr(from, pos_ - from));
        // strtod() needs a terminated string, which a view into the text is not, so it reads the
        // copy just made. The checks above have already limited the spelling to JSON's, so forms
        // such as hex or "inf" never get here.
        out->number = std::strtod(out->text.c_str(), nullptr);
        return true;
    }

    // Moves past each digit as it is read, so a failure points at the first bad one. For "00e9"
    // the value goes 0, 0, 14, 14 * 16 + 9 = 0xE9.
    bool hex4(uint32_t* v) {
        *v = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = peek();
            uint32_t d;
            if (c >= '0' && c <= '9') {
                d = static_cast<uint32_t>(c - '0');
            } else if (c >= 'a' && c <= 'f') {
                d = static_cast<uint32_t>(c - 'a' + 10);
            } else if (c >= 'A' && c <= 'F') {
                d = static_cast<uint32_t>(c - 'A' + 10);
            } else {
                return fail("\\u needs four hex digits");
            }
            *v = *v * 16 + d;
            ++pos_;
        }
        return true;
    }

    // Expects a code point up to U+10FFFF that is not a surrogate, which string() has ensured.
    // U+00E9 takes the two-byte form: 0xC0 | 3 and 0x80 | 0x29, giving C3 A9.
    static void put_utf8(uint32_t cp, std::string* out) {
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

    // One raw UTF-8 character, checked: no overlong form, no surrogate, at most U+10FFFF.
    bool raw_character(std::string* out) {
        const unsigned char c = static_cast<unsigned char>(peek());
        size_t n;
        uint32_t cp;
        if (c < 0x80) {
            n = 1;
            cp = c;
        } else if (c >= 0xC2 && c <= 0xDF) {
            n = 2;
            cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            n = 3;
            cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            n = 4;
            cp = c & 0x07;
        } else {
            return fail("invalid UTF-8");
        }
        // Must come before the loop, which reads n - 1 bytes beyond the cursor.
        if (pos_ + n > text_.size()) return fail("invalid UTF-8");
        for (size_t i = 1; i < n; ++i) {
            const unsigned char t = static_cast<unsigned char>(text_[pos_ + i]);
            if ((t & 0xC0) != 0x80) return fail("invalid UTF-8");
            cp = (cp << 6) | (t & 0x3F);
        }
        // The lead byte alone does not exclude these: E0 80 80 decodes to 0 (overlong), ED A0 80
        // to 0xD800 (a surrogate), F4 90 80 80 to 0x110000 (too large).
        if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF)) {
            return fail("invalid UTF-8");
        }
        out->append(text_.substr(pos_, n));
        pos_ += n;
        return true;
    }

    // Expects the cursor on the opening quote and leaves it after the closing one. Text is
    // appended, so *out must start empty.
    bool string(std::string* out) {
        ++pos_;
        for (;;) {
            if (at_end()) return fail("the string is not closed");
            const unsigned char c = static_cast<unsigned char>(peek());
            if (c == '"') {
                ++pos_;
                return true;
            }
            if (c < 0x20) return fail("a control character inside a string must be escaped");
            if (c != '\\') {
                if (!raw_character(out)) return false;
                continue;
            }
            const size_t escape_at = pos_;
            ++pos_;
            const char e = peek();
            // If the text ends after the backslash, this moves one past the end. `e` is then '\0',
            // so the default case fails before anything else reads at the cursor.
            ++pos_;
            switch (e) {
                case '"': out->push_back('"'); break;
                case '\\': out->push_back('\\'); break;
                case '/': out->push_back('/'); break;
                case 'b': out->push_back('\b'); break;
                case 'f': out->push_back('\f'); break;
                case 'n': out->push_back('\n'); break;
                case 'r': out->push_back('\r'); break;
                case 't': out->push_back('\t'); break;
                case 'u': {
                    uint32_t cp;
                    if (!hex4(&cp)) return false;
                    if (cp >= 0xDC00 && cp <= 0xDFFF) return fail_at(escape_at, "a lone surrogate escape");
                    if (cp >= 0xD800 && cp <= 0xDBFF) {
                        uint32_t low;
                        // The order matters: `low` is set only once hex4() has succeeded. Whatever
                        // goes wrong here, the error is moved back to the start of the first
                        // escape.
                        if (!word("\\u") || !hex4(&low) || low < 0xDC00 || low > 0xDFFF) {
                            return fail_at(escape_at, "a lone surrogate escape");
                        }
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                    }
                    put_utf8(cp, out);
                    break;
                }
                default: return fail_at(escape_at, "an unknown escape in a string");
            }
        }
    }

    std::string_view text_;
    // Byte offset of the next unread character.
    size_t pos_ = 0;
    size_t error_at_ = 0;
    std::string why_;
};

void append_text(const JsonValue& v, std::string* out) {
    switch (v.kind) {
        case JsonValue::Kind::null: out->append("null"); break;
        case JsonValue::Kind::boolean: out->append(v.boolean ? "true" : "false"); break;
        case JsonValue::Kind::number: out->append(v.text); break;
        case JsonValue::Kind::string: out->append(json_quote(v.text)); break;
        case JsonValue::Kind::array:
            out->push_back('[');
            for (size_t i = 0; i < v.items.size(); ++i) {
                if (i > 0) out->push_back(',');
                append_text(v.items[i], out);
            }
            out->push_back(']');
            break;
        case JsonValue::Kind::object:
            out->push_back('{');
            for (size_t i = 0; i < v.members.size(); ++i) {
                if (i > 0) out->push_back(',');
                out->append(json_quote(v.members[i].first));
                out->push_back(':');
                append_text(v.members[i].second, out);
            }
            out->push_back('}');
            break;
    }
}

}  // namespace

// A linear scan that returns the first match. The pointer refers into `members`, so it is good
// only until that vector changes.
const JsonValue* JsonValue::find(std::string_view key) const {
    for (const auto& member : members) {
        if (member.first == key) return &member.second;
    }
    return nullptr;
}

bool parse_json(std::string_view text, JsonValue* out, std::string* error) {
    Reader reader(text);
    *out = JsonValue{};
    // On failure *out keeps whatever was read so far, so callers should use it only after true. On
    // success *error is left untouched.
    if (reader.document(out)) return true;
    *error = reader.error();
    return false;
}

std::string json_text(const JsonValue& value) {
    std::string out;
    append_text(value, &out);
    return out;
}

std::string json_quote(std::string_view utf8) {
    static const char kHex[] = "0123456789abcdef";
    std::string out = "\"";
    for (const char ch : utf8) {
        // Where char is signed, bytes from 0x80 up would be negative and pass the c < 0x20 test
        // below, so each byte is made unsigned first.
        const unsigned char c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out.append("\\\""); break;
            case '\\': out.append("\\\\"); break;
            case '\b': out.append("\\b"); break;
            case '\f': out.append("\\f"); break;
            case '\n': out.append("\\n"); break;
            case '\r': out.append("\\r"); break;
            case '\t': out.append("\\t"); break;
            default:
                if (c < 0x20) {
                    out.append("\\u00");
                    out.push_back(kHex[c >> 4]);
                    out.push_back(kHex[c & 15]);
                } else {
                    out.push_back(ch);
                }
        }
    }
    out.push_back('"');
    return out;
}

bool json_equal(const JsonValue& a, const JsonValue& b) {
    if (a.kind != b.kind) return false;
    switch (a.kind) {
        case JsonValue::Kind::null: return true;
        case JsonValue::Kind::boolean: return a.boolean == b.boolean;
        // Compares the parsed doubles, not the spellings, so 1, 1.0 and 1e0 are equal.
        case JsonValue::Kind::number: return a.number == b.number;
        case JsonValue::Kind::string: return a.text == b.text;
        case JsonValue::Kind::array:
            if (a.items.size() != b.items.size()) return false;
            for (size_t i = 0; i < a.items.size(); ++i) {
                if (!json_equal(a.items[i], b.items[i])) return false;
            }
            return true;
        case JsonValue::Kind::object:
            if (a.members.size() != b.members.size()) return false;
            // Looking up a's members in b is enough: with equal sizes and no repeated key in
            // either object, b cannot hold a key that a lacks.
            for (const auto& member : a.members) {
                const JsonValue* other = b.find(member.first);
                if (other == nullptr || !json_equal(member.second, *other)) return false;
            }
            return true;
    }
    return false;
}

size_t utf8_length(std::string_view utf8) {
    size_t n = 0;
    // Adds one for each byte that is not a continuation byte, that is, one per character start: C3
    // A9 counts as 1.
    for (const char c : utf8) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return n;
}

}  // namespace kovran
