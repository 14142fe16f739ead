package org.kovran;

/**
 * A failure of the native library or of the accelerator runtime, with the library's reason.
 *
 * <p>{@link #reason()} tells the kind of failure; {@link #libraryText()} is the library's own
 * line about it, which names what failed: the missing entry points of an incomplete runtime,
 * the dynamic loader's words for a runtime that was not found, the runtime's entry point and
 * result for a rejected model. {@link #getMessage()} is that same line for every reason but
 * {@link Reason#MODEL_REJECTED}, where it is the binding's sentence "the runtime libzelu.so
 * rejected the model PATH", with the path as the caller gave it.
 */
public class KovranException extends RuntimeException {
    private static final long serialVersionUID = 1L;

    /** The kinds of failure: the C library's {@code KOVRAN_ERR_*} codes that can reach Java. */
    public enum Reason {
        /** A value the library does not take; the binding's own checks normally refuse it first. */
        INVALID_ARGUMENT(HeaderValues.KOVRAN_ERR_INVALID_ARGUMENT),
        /** The call must not overlap a reply of this chat, and one is running. */
        BUSY(HeaderValues.KOVRAN_ERR_BUSY),
        /** libzelu.so could not be opened; the text is the dynamic loader's. */
        RUNTIME_NOT_FOUND(HeaderValues.KOVRAN_ERR_RUNTIME_NOT_FOUND),
        /** libzelu.so lacks entry points; the text names every missing one. */
        RUNTIME_INCOMPLETE(HeaderValues.KOVRAN_ERR_RUNTIME_INCOMPLETE),
        /** The runtime refused the model file; the text names the entry point and its result. */
        MODEL_REJECTED(HeaderValues.KOVRAN_ERR_MODEL_REJECTED),
        /** A runtime call failed or answered out of range; the text names it and its result. */
        RUNTIME_FAILED(HeaderValues.KOVRAN_ERR_RUNTIME_FAILED),
        /**
         * A text has more tokens than a count can carry ({@link KovranChat#countTokens}); a turn
         * that does not fit is no exception but a {@link Reply} with {@link EndReason#CONTEXT_FULL}.
         */
        CONTEXT_FULL(HeaderValues.KOVRAN_ERR_CONTEXT_FULL),
        /** Memory ran out in the library. */
        OUT_OF_MEMORY(HeaderValues.KOVRAN_ERR_OUT_OF_MEMORY),
        /** An unexpected failure inside the library. */
        INTERNAL(HeaderValues.KOVRAN_ERR_INTERNAL),
        /**
         * A schema or grammar that cannot be compiled; the text says where and why. It reaches
         * callers as the cause of the IllegalArgumentException that
         * {@link KovranChat#setResponseFormat} throws.
         */
        INVALID_FORMAT(HeaderValues.KOVRAN_ERR_INVALID_FORMAT),
        /**
         * A code this binding does not know (a newer library adds codes), or a failure that
         * came with no code of the library's.
         */
        UNKNOWN(-1);

        final int code;

        Reason(int code) {
            this.code = code;
        }

        static Reason of(int code) {
            for (Reason reason : values()) {
                if (reason.code == code) return reason;
            }
            return UNKNOWN;
        }
    }

    private final Reason reason;
    private final String libraryText;

    /** A failure without a reason of the library's: {@link Reason#UNKNOWN} and an empty library text. */
    public KovranException(String message) {
        this(Reason.UNKNOWN, message, "");
    }

    /** The library's failure as native code reads it: its code and its text, which is also the message. */
    KovranException(int code, String libraryText) {
        this(Reason.of(code), libraryText, libraryText);
    }

    KovranException(Reason reason, String message, String libraryText) {
        super(message);
        this.reason = reason;
        this.libraryText = libraryText;
    }

    /** The kind of failure. */
    public Reason reason() {
        return reason;
    }

    /** The library's own line about the failure; empty when the failure did not come from the library. */
    public String libraryText() {
        return libraryText;
    }
}
