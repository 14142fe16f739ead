package org.kovran;

import java.util.ArrayList;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;

/**
 * A strict reader of one JSON text (RFC 8259) for the tests, since Java's standard library has
 * none: objects as LinkedHashMap in their written order, arrays as List, strings as String,
 * whole numbers as Long, other numbers as Double, true and false as Boolean, null as
 * {@link #NULL}. Anything else, trailing text included, throws IllegalArgumentException naming
 * the offset.
 */
final class JsonText {
    /** JSON's null, told apart from a missing member. */
    static final Object NULL = new Object() {
        @Override
        public String toString() {
            return "null";
        }
    };

    private final String text;
    private int at;

    private JsonText(String text) {
        this.text = text;
    }

    static Object parse(String text) {
        JsonText reader = new JsonText(text);
        reader.blanks();
        Object value = reader.value();
        reader.blanks();
        if (reader.at != text.length()) throw reader.refused("text after the value");
        return value;
    }

    /** The longest run of JSON whitespace outside strings in {@code text}. */
    static int longestBlankRun(String text) {
        int longest = 0;
        int run = 0;
        boolean inString = false;
        for (int i = 0; i < text.length(); ++i) {
            char c = text.charAt(i);
            if (inString) {
                if (c == '\\') ++i;
                else if (c == '"') inString = false;
                continue;
            }
            if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
                longest = Math.max(longest, ++run);
            } else {
                run = 0;
                inString = c == '"';
            }
        }
        return longest;
    }

    private Object value() {
        if (at >= text.length()) throw refused("a value expected");
        char c = text.charAt(at);
        switch (c) {
            case '{': return object();
            case '[': return array();
            case '"': return string();
            case 't': return word("true", Boolean.TRUE);
            case 'f': return word("false", Boolean.FALSE);
            case 'n': return word("null", NULL);
            default:
                if (c == '-' || (c >= '0' && c <= '9')) return number();
                throw refused("not a value");
        }
    }

    private Map<String, Object> object() {
        Map<String, Object> members = new LinkedHashMap<String, Object>();
        expect('{');
        blanks();
        if (peek('}')) return members;
        for (;;) {
            blanks();
            if (!peekChar('"')) throw refused("a member name expected");
            String name = string();
            if (members.containsKey(name)) throw refused("member " + name + " given twice");
            blanks();
            expect(':');
            blanks();
            members.put(name, value());
            blanks();
            if (peek('}')) return members;
            expect(',');
        }
    }

    private List<Object> array() {
        List<Object> items = new ArrayList<Object>();
        expect('[');
        blanks();
        if (peek(']')) return items;
        for (;;) {
            blanks();
            items.add(value());
            blanks();
            if (peek(']')) return items;
            expect(',');
        }
    }

    private String string() {
        expect('"');
        StringBuilder out = new StringBuilder();
        for (;;) {
            if (at >= text.length()) throw refused("a string without its end");
            char c = text.charAt(at++);
            if (c == '"') return out.toString();
            if (c < 0x20) throw refused("a control character in a string");
            if (c != '\\') {
                out.append(c);
                continue;
            }
            if (at >= text.length()) throw refused("an escape without its character");
            char e = text.charAt(at++);
            switch (e) {
                case '"': case '\\': case '/': out.append(e); break;
                case 'b': out.append('\b'); break;
                case 'f': out.append('\f'); break;
                case 'n': out.append('\n'); break;
                case 'r': out.append('\r'); break;
                case 't': out.append('\t'); break;
                case 'u':
                    if (at + 4 > text.length()) throw refused("a short \\u escape");
                    try {
                        out.append((char) Integer.parseInt(text.substring(at, at + 4), 16));
                    } catch (NumberFormatException ex) {
                        throw refused("a \\u escape without four hex digits");
                    }
                    at += 4;
                    break;
                default: throw refused("an unknown escape");
            }
        }
    }

    private Object number() {
        int start = at;
        if (peekChar('-')) ++at;
        if (peekChar('0')) {
            ++at;
        } else if (!digits()) {
            throw refused("a number without digits");
        }
        boolean whole = true;
        if (peekChar('.')) {
            ++at;
            whole = false;
            if (!digits()) throw refused("a fraction without digits");
        }
        if (peekChar('e') || peekChar('E')) {
            ++at;
            whole = false;
            if (peekChar('+') || peekChar('-')) ++at;
            if (!digits()) throw refused("an exponent without digits");
        }
        String written = text.substring(start, at);
        if (whole) {
            try {
                return Long.valueOf(written);
            } catch (NumberFormatException e) {
                // Beyond a long: kept as a double, as a JSON reader may.
            }
        }
        return Double.valueOf(written);
    }

    private boolean digits() {
        int start = at;
        while (at < text.length() && text.charAt(at) >= '0' && text.charAt(at) <= '9') ++at;
        return at > start;
    }

    private Object word(String word, Object value) {
        if (!text.startsWith(word, at)) throw refused("not a value");
        at += word.length();
        return value;
    }

    private void blanks() {
        while (at < text.length() && " \t\n\r".indexOf(text.charAt(at)) >= 0) ++at;
    }

    private boolean peekChar(char c) {
        return at < text.length() && text.charAt(at) == c;
    }

    /** Takes {@code c} when it comes next. */
    private boolean peek(char c) {
        if (!peekChar(c)) return false;
        ++at;
        return true;
    }

    private void expect(char c) {
        if (!peek(c)) throw refused("'" + c + "' expected");
    }

    private IllegalArgumentException refused(String why) {
        return new IllegalArgumentException("not JSON at offset " + at + ": " + why + " in " + text);
    }
}
