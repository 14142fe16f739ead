package org.kovran;

/**
 * Values of {@link GenerationOptions} and {@link KovranChat.Config} checked where they are set,
 * against the ranges that the C library gives them and in its words, so that a range reads
 * the same in C, in Java and in kovran-chat. The library's text names its own field
 * ("max_new_tokens: -1 is not allowed: 0 (no cap) or more"); the exception names the Java
 * argument in its place ("maxNewTokens: -1 is not allowed: 0 (no cap) or more").
 */
final class Ranges {
    private static final byte[][] NO_STOP_TEXTS = new byte[0][];

    private Ranges() {}

    /** One sampling field, in the mode that reads it; the others at values every mode takes. */
    static void checkParam(String field, String argument, Sampling mode, int topK, float topP, float temperature) {
        refuse(KovranChat.nativeCheckParam(mode.code, topK, topP, temperature), field, argument);
    }

    /** One generation field; the others at their defaults. */
    static void checkOptions(String field, String argument, int maxNewTokens, float minP, float repeatPenalty) {
        refuse(KovranChat.nativeCheckOptions(maxNewTokens, minP, repeatPenalty, HeaderValues.KOVRAN_REPEAT_LAST_N_DEFAULT,
                NO_STOP_TEXTS), field, argument);
    }

    /** One stop text (NUL-terminated UTF-8), checked as the only one. */
    static void checkStopText(byte[] text, String argument) {
        refuse(KovranChat.nativeCheckOptions(0, 0.0f, 1.0f, HeaderValues.KOVRAN_REPEAT_LAST_N_DEFAULT,
                new byte[][] {text}), "stop[0]", argument);
    }

    /** A value that Java refuses on its own, in the form of the library's texts. */
    static IllegalArgumentException outOfRange(String argument, String value, String allowed) {
        return new IllegalArgumentException(argument + ": " + value + " is not allowed: " + allowed);
    }

    /**
     * The library's complaint about {@code field} with the Java argument's name in its place.
     * Another field's complaint (which the values the callers choose rule out) keeps the
     * library's name.
     */
    static IllegalArgumentException renamed(String libraryText, String field, String argument) {
        String named = field + ": ";
        return new IllegalArgumentException(libraryText.startsWith(named)
                ? argument + ": " + libraryText.substring(named.length()) : libraryText);
    }

    private static void refuse(String libraryText, String field, String argument) {
        if (libraryText == null) return;
        throw renamed(libraryText, field, argument);
    }
}
