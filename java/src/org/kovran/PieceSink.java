package org.kovran;

/**
 * One reply on its way from native code to the listener. Native code calls {@link #piece}
 * on the sending thread for every piece; a cancel from any thread makes it refuse the next
 * one, which native code answers by ending the reply.
 */
final class PieceSink {
    private final TextListener listener;
    private final StringBuilder text = new StringBuilder();
    private volatile boolean cancelled;

    PieceSink(TextListener listener) {
        this.listener = listener;
    }

    /** Returns false when the reply should end. Called from native code: kept by the shrinker rules. */
    boolean piece(String piece) {
        if (cancelled) return false;
        text.append(piece);
        if (listener != null) listener.onText(piece);
        return !cancelled;
    }

    void cancel() {
        cancelled = true;
    }

    String text() {
        return text.toString();
    }
}
