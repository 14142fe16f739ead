package org.kovran;

/**
 * How a reply's thinking section reaches the listener: the C library's
 * {@code KOVRAN_THINKING_*} modes, one for one. See {@link ThinkingOptions}.
 */
public enum ThinkingMode {
    /** Everything through {@link TextListener#onText}, markers included, as without thinking options. */
    INLINE(HeaderValues.KOVRAN_THINKING_INLINE),
    /**
     * Thinking through {@link TextListener#onThinking}, the answer through
     * {@link TextListener#onText}; no piece holds both, and the markers are not delivered.
     */
    SEPARATE(HeaderValues.KOVRAN_THINKING_SEPARATE),
    /** The answer alone, through {@link TextListener#onText}; {@code onThinking} is never called. */
    HIDE(HeaderValues.KOVRAN_THINKING_HIDE);

    final int code;

    ThinkingMode(int code) {
        this.code = code;
    }
}
