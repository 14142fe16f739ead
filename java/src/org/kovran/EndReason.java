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
    /**
     * {@link KovranChat#cancel()}, a {@link Cancellation} or {@link KovranChat#close()} ended it.
     * Also every reply from which a cancel withheld a piece, whatever else ended it then
     * (unless it failed or filled the window, which these reasons say).
     */
    BREAK(HeaderValues.KOVRAN_END_BREAK),
    /**
     * The runtime stopped by itself, for example at the model's input length; under
     * {@link ContextPolicy#drop()} (the default) a reply that reached the input length also
     * cleared the conversation.
     */
    RUNTIME(HeaderValues.KOVRAN_END_RUNTIME),
    /**
     * The conversation outgrew the model's window. Under {@link ContextPolicy#drop()} (the
     * default) the turn was dropped and the conversation cleared; under
     * {@link ContextPolicy#keepRecent} the turn was refused with the conversation kept, or its
     * reply ended at the window and stays in the history. A turn that was dropped or refused
     * made no listener call.
     */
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
