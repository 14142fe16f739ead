package org.kovran;

import java.lang.annotation.Native;

/**
 * One reply on its way from native code to the listener. Native code calls {@link #piece}
 * on the sending thread for every piece, with the channel the library gave it; a cancel from
 * any thread makes it withhold the next one, which native code answers by ending the reply
 * and leaving that piece, and any later one, out of the reply's figures.
 */
final class PieceSink {
    // What piece() answers; the JNI library's build checks them against its own.
    /** The listener has the piece; the reply goes on. */
    @Native static final int DELIVERED = 0;
    /** The listener has the piece, and a cancel came while it had it: end the reply. */
    @Native static final int DELIVERED_LAST = 1;
    /** A cancel came first: the listener did not get the piece. End the reply. */
    @Native static final int WITHHELD = 2;

    private final TextListener listener;
    private final StringBuilder text = new StringBuilder();
    private final StringBuilder thinking = new StringBuilder();
    private volatile boolean cancelled;

    PieceSink(TextListener listener) {
        this.listener = listener;
    }

    /**
     * Called from native code with the library's channel of the piece
     * ({@code KOVRAN_CHANNEL_*}): kept by the shrinker rules.
     */
    int piece(String piece, int channel) {
        if (cancelled) return WITHHELD;
        if (channel == HeaderValues.KOVRAN_CHANNEL_THINKING) {
            thinking.append(piece);
            if (listener != null) listener.onThinking(piece);
        } else {
            text.append(piece);
            if (listener != null) listener.onText(piece);
        }
        return cancelled ? DELIVERED_LAST : DELIVERED;
    }

    void cancel() {
        cancelled = true;
    }

    String text() {
        return text.toString();
    }

    String thinking() {
        return thinking.toString();
    }
}
