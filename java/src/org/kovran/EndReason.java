package org.kovran;

/** Why a reply ended: the C library's {@code KOVRAN_END_*} reasons, one for one. */
public enum EndReason {
    /** No turn has run yet; a {@link Reply} never carries it. */
    NONE(0),
    /** The model wrote an end token of its family. */
    TOKEN(1),
    /** The model wrote its family's fixed stop sequence. */
    STOP_SEQUENCE(2),
    /** The reply reached one of the stop texts of {@link GenerationOptions}. */
    STOP_TEXT(3),
    /** The reply reached {@link GenerationOptions#maxNewTokens()}. */
    LENGTH(4),
    /** {@link KovranChat#cancel()} or {@link KovranChat#close()} ended it, or the listener threw. */
    BREAK(5),
    /** The runtime stopped by itself, for example at the model's input length. */
    RUNTIME(6),
    /** The conversation outgrew the model: the turn was dropped and the conversation cleared. */
    CONTEXT_FULL(7),
    /** The runtime failed during the turn; the conversation was cleared. */
    ERROR(8);

    final int code;

    EndReason(int code) {
        this.code = code;
    }

    static EndReason of(int code) {
        for (EndReason reason : values()) {
            if (reason.code == code) return reason;
        }
        // The binding is built with the library it ships with, so this is a mismatch of the two.
        throw new KovranException("the library reported an unknown end reason " + code);
    }
}
