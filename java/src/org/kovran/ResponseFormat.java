package org.kovran;

/**
 * What the replies of a chat must be, from the next turn on (see
 * {@link KovranChat#setResponseFormat}): free text, any JSON object, JSON that a JSON Schema
 * accepts, or text that a grammar describes. Immutable.
 *
 * <p>With a format, every token the library chooses keeps the reply the beginning of some text
 * the format accepts, and the model's end token is allowed only where the reply is whole; a
 * whole reply that nothing could extend ends there. A token cap or a cancel can still end a
 * reply early, which {@link Reply#formatComplete()} tells. The schema or grammar is compiled
 * by {@link KovranChat#setResponseFormat}, which throws {@link IllegalArgumentException} with
 * the library's text when it cannot be ("schema /properties/age: keyword 'if' is not
 * supported"). The JSON Schema keywords the library takes are listed in the README; the
 * grammar notation is in docs/formats.md.
 *
 * <p>The JSON kinds write no whitespace outside strings unless {@link #withFlexibleWhitespace()}
 * allows it where JSON does, at most {@value #MAX_WHITESPACE_RUN} characters in a row, so that a
 * model cannot loop on blanks. A grammar says where its whitespace goes itself.
 */
public final class ResponseFormat {
    /** UTF-8 bytes of a schema or grammar at most. */
    public static final int MAX_TEXT_BYTES = HeaderValues.KOVRAN_FORMAT_TEXT_BYTES_MAX;
    /** Whitespace characters in a row at most, with {@link #withFlexibleWhitespace()}. */
    public static final int MAX_WHITESPACE_RUN = HeaderValues.KOVRAN_WHITESPACE_RUN_MAX;

    /** The kinds of format, the C library's {@code KOVRAN_FORMAT_*}. */
    public enum Kind {
        /** No format: the model writes what it will (a new chat's behaviour). */
        TEXT(HeaderValues.KOVRAN_FORMAT_TEXT),
        /** Any JSON object. */
        JSON(HeaderValues.KOVRAN_FORMAT_JSON),
        /** JSON that a JSON Schema (draft-07 or 2020-12) accepts. */
        JSON_SCHEMA(HeaderValues.KOVRAN_FORMAT_JSON_SCHEMA),
        /** Text that a grammar in Kovran's notation describes, from its rule {@code root}. */
        GRAMMAR(HeaderValues.KOVRAN_FORMAT_GRAMMAR);

        final int code;

        Kind(int code) {
            this.code = code;
        }
    }

    private static final ResponseFormat TEXT = new ResponseFormat(Kind.TEXT, null, null, false);
    private static final ResponseFormat JSON = new ResponseFormat(Kind.JSON, null, null, false);

    private final Kind kind;
    private final String definition;
    final byte[] definitionBytes; // NUL-terminated UTF-8, or null for TEXT and JSON
    private final boolean flexibleWhitespace;

    private ResponseFormat(Kind kind, String definition, byte[] definitionBytes, boolean flexibleWhitespace) {
        this.kind = kind;
        this.definition = definition;
        this.definitionBytes = definitionBytes;
        this.flexibleWhitespace = flexibleWhitespace;
    }

    /** Free text, as a new chat replies. */
    public static ResponseFormat text() {
        return TEXT;
    }

    /** Any JSON object, compact unless {@link #withFlexibleWhitespace()}. */
    public static ResponseFormat json() {
        return JSON;
    }

    /**
     * JSON that {@code schema}, a JSON Schema as JSON text, accepts; properties come in the order
     * the schema lists them. A schema holding U+0000 throws {@link IllegalArgumentException}; the
     * schema itself is judged by {@link KovranChat#setResponseFormat}.
     */
    public static ResponseFormat jsonSchema(String schema) {
        return new ResponseFormat(Kind.JSON_SCHEMA, schema, Utf8.terminated(schema, "schema"), false);
    }

    /**
     * Text that {@code grammar} (docs/formats.md) describes from its rule {@code root}. A grammar
     * holding U+0000 throws {@link IllegalArgumentException}; the grammar itself is judged by
     * {@link KovranChat#setResponseFormat}.
     */
    public static ResponseFormat grammar(String grammar) {
        return new ResponseFormat(Kind.GRAMMAR, grammar, Utf8.terminated(grammar, "grammar"), false);
    }

    /**
     * This JSON format with whitespace allowed where JSON allows it, at most
     * {@value #MAX_WHITESPACE_RUN} characters in a row. Only the JSON kinds have a whitespace
     * rule: for {@link #text()} and a grammar it throws {@link IllegalStateException}.
     */
    public ResponseFormat withFlexibleWhitespace() {
        if (kind != Kind.JSON && kind != Kind.JSON_SCHEMA) {
            throw new IllegalStateException("flexible whitespace is for the JSON kinds: "
                    + (kind == Kind.GRAMMAR ? "a grammar places its whitespace itself" : "free text has no rule"));
        }
        return flexibleWhitespace ? this : new ResponseFormat(kind, definition, definitionBytes, true);
    }

    public Kind kind() {
        return kind;
    }

    /** The schema or the grammar as given; null for {@link #text()} and {@link #json()}. */
    public String definition() {
        return definition;
    }

    /** True when {@link #withFlexibleWhitespace()} made this format. */
    public boolean flexibleWhitespace() {
        return flexibleWhitespace;
    }

    int whitespaceCode() {
        return flexibleWhitespace ? HeaderValues.KOVRAN_WHITESPACE_FLEXIBLE : HeaderValues.KOVRAN_WHITESPACE_COMPACT;
    }

    @Override
    public String toString() {
        String whitespace = flexibleWhitespace ? ", flexible whitespace" : "";
        if (definition == null) return "ResponseFormat{" + kind + whitespace + "}";
        return "ResponseFormat{" + kind + whitespace + ", " + definition.length() + " characters}";
    }
}
