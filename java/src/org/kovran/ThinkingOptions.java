package org.kovran;

/**
 * How a chat delivers the thinking section of its replies, from the next turn on (see
 * {@link KovranChat#setThinking}). Immutable; built with {@link #builder()}, or
 * {@link #none()} for the behaviour of a chat that was never given any.
 *
 * <p>A reasoning model writes its thinking between an open and a close marker before the
 * answer ("&lt;think&gt;" and "&lt;/think&gt;" for the deepseek family); the library finds
 * them across tokens. {@link ThinkingMode#SEPARATE} hands the thinking to
 * {@link TextListener#onThinking} and the answer to {@link TextListener#onText};
 * {@link ThinkingMode#HIDE} delivers the answer alone; {@link ThinkingMode#INLINE} delivers
 * everything as without options. A budget caps the section in every mode: once it has taken
 * that many tokens, the library writes the close marker's tokens itself and the model goes
 * on with the answer ({@link Reply#budgetClosed()}).
 *
 * <p>The builder refuses null (NullPointerException naming the argument) and texts holding
 * U+0000 (IllegalArgumentException). The ranges are the C library's, and it checks them
 * where the options are set, in {@link KovranChat#setThinking}, since which markers a chat
 * needs depends on its model family and template: a value out of range is then an
 * IllegalArgumentException whose message is the library's text with the Java argument's
 * name in front, such as "budgetTokens: -1 is not allowed: 0 (none) or more".
 */
public final class ThinkingOptions {
    /** UTF-8 bytes of one marker at most. */
    public static final int MAX_MARKER_BYTES = HeaderValues.KOVRAN_THINKING_MARKER_BYTES_MAX;

    private static final ThinkingOptions NONE = new ThinkingOptions(new Builder(), true);

    /** True for {@link #none()}: native code hands the library no options at all. */
    final boolean none;
    private final ThinkingMode mode;
    private final int budgetTokens;
    private final String open;
    private final String close;
    final byte[] openBytes;  // NUL-terminated, or null for the family's marker
    final byte[] closeBytes; // likewise

    private ThinkingOptions(Builder builder, boolean none) {
        this.none = none;
        mode = builder.mode;
        budgetTokens = builder.budgetTokens;
        open = builder.open;
        close = builder.close;
        openBytes = builder.openBytes;
        closeBytes = builder.closeBytes;
    }

    /**
     * No thinking options: {@link ThinkingMode#INLINE} without a budget, as a new chat has.
     * Unlike {@code builder().build()}, it needs no markers, so every family and template
     * takes it.
     */
    public static ThinkingOptions none() {
        return NONE;
    }

    /** {@link ThinkingMode#INLINE}, no budget, the family's markers; set what differs. */
    public static Builder builder() {
        return new Builder();
    }

    public ThinkingMode mode() {
        return mode;
    }

    /** Tokens the section may take before the library closes it; 0 for no budget. */
    public int budgetTokens() {
        return budgetTokens;
    }

    /** The open marker, or null for the family's. */
    public String open() {
        return open;
    }

    /** The close marker, or null for the family's. */
    public String close() {
        return close;
    }

    @Override
    public String toString() {
        if (none) return "ThinkingOptions.none()";
        return "ThinkingOptions{" + mode + ", budget " + budgetTokens
                + (open == null ? ", the family's markers" : ", markers " + open + " " + close) + "}";
    }

    public static final class Builder {
        private ThinkingMode mode = ThinkingMode.INLINE;
        private int budgetTokens;
        private String open;
        private String close;
        private byte[] openBytes;
        private byte[] closeBytes;

        private Builder() {}

        /** Default {@link ThinkingMode#INLINE}. */
        public Builder mode(ThinkingMode mode) {
            if (mode == null) throw new NullPointerException("mode");
            this.mode = mode;
            return this;
        }

        /** 0 (default) for no budget, or the tokens the section may take, its markers included. */
        public Builder budgetTokens(int budgetTokens) {
            this.budgetTokens = budgetTokens;
            return this;
        }

        /**
         * Markers of the caller's, each 1 to {@value #MAX_MARKER_BYTES} UTF-8 bytes: needed for
         * a family without a thinking section and under a custom template (whose text before
         * the reply may end with {@code open} to start every reply inside the section).
         */
        public Builder markers(String open, String close) {
            byte[] o = Utf8.terminated(open, "open");
            byte[] c = Utf8.terminated(close, "close");
            this.open = open;
            this.close = close;
            openBytes = o;
            closeBytes = c;
            return this;
        }

        /** Back to the model family's markers (the default). */
        public Builder familyMarkers() {
            open = null;
            close = null;
            openBytes = null;
            closeBytes = null;
            return this;
        }

        public ThinkingOptions build() {
            return new ThinkingOptions(this, false);
        }
    }
}
