package org.kovran;

/** Why a reply ended: the C library's {@code KOVRAN_END_*} reasons, one for one. */
public enum EndReason {
    /** No turn has run yet; a {@link Reply} never carries it. */
    NONE(HeaderValues.KOVRAN_END_NONE),
    /** The model wrote an end token of its family. */
    TOKEN(HeaderValues.KOVRAN_END_TOKEN),
    /** The model wrote its family's fixed stop sequence. */
    STOP_SEQUENCE(HeaderValues.KOVRAN_END_STOP_SEQUENCE),
    /** The reply reached one of the stop texts of {@link GenerationOptions}. */
    STOP_TEXT(HeaderValues.KOVRAN_END_STOP_TEXT),
    /** The reply reached {@link GenerationOptions#maxNewTokens()}. */
    LENGTH(HeaderValues.KOVRAN_END_LENGTH),
    /** {@link KovranChat#cancel()} or {@link KovranChat#close()} ended it, or the listener threw. */
    BREAK(HeaderValues.KOVRAN_END_BREAK),
    /** The runtime stopped by itself, for example at the model's input length. */
    RUNTIME(HeaderValues.KOVRAN_END_RUNTIME),
    /** The conversation outgrew the model: the turn was dropped and the conversation cleared. */
    CONTEXT_FULL(HeaderValues.KOVRAN_END_CONTEXT_FULL),
    /** The runtime failed during the turn; the conversation was cleared. */
    ERROR(HeaderValues.KOVRAN_END_ERROR);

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
