package org.kovran;

/**
 * What a turn does when the conversation would outgrow the model's window (see
 * {@link KovranChat#setContextPolicy}). Immutable.
 *
 * <p>{@link #drop()}, the default: the turn is dropped and the conversation cleared; the
 * reply ends with {@link EndReason#CONTEXT_FULL}, and the listener gets nothing.
 *
 * <p>{@link #keepRecent(int)}: before such a turn the chat starts the runtime's conversation
 * again from the history, with the opening, the most recent whole turns that fit together with
 * the new turn and a reserve for the reply, then the new turn ({@link Reply#rebuilt()} and
 * {@link Reply#turnsLeftOut()} say so). A new turn that does not fit even alone is refused:
 * {@link EndReason#CONTEXT_FULL}, no listener call, and the conversation and its history stay
 * as they were. A reply that reaches the window while it is generated ends with
 * {@code CONTEXT_FULL} too; its text stays in the history and the next turn is rebuilt.
 */
public final class ContextPolicy {
    private static final ContextPolicy DROP = new ContextPolicy(HeaderValues.KOVRAN_CONTEXT_DROP, 0);

    final int mode;
    private final int reserveTokens;

    private ContextPolicy(int mode, int reserveTokens) {
        this.mode = mode;
        this.reserveTokens = reserveTokens;
    }

    /** The default: a turn that does not fit is dropped and the conversation cleared. */
    public static ContextPolicy drop() {
        return DROP;
    }

    /**
     * Old turns make room. {@code reserveTokens} positions are kept free for the reply when
     * choosing what fits: 0 for the library's default (the smaller of 256 and a quarter of the
     * window), otherwise below the window, which {@link KovranChat#setContextPolicy} checks.
     */
    public static ContextPolicy keepRecent(int reserveTokens) {
        if (reserveTokens < 0) {
            throw Ranges.outOfRange("reserveTokens", Integer.toString(reserveTokens),
                    "0 (the smaller of 256 and a quarter of the window) or more, below the window");
        }
        return new ContextPolicy(HeaderValues.KOVRAN_CONTEXT_KEEP_RECENT, reserveTokens);
    }

    /** True for {@link #keepRecent}, false for {@link #drop}. */
    public boolean keepsRecent() {
        return mode == HeaderValues.KOVRAN_CONTEXT_KEEP_RECENT;
    }

    /** The reserve of {@link #keepRecent}; 0 for the library's default, and for {@link #drop}. */
    public int reserveTokens() {
        return reserveTokens;
    }

    @Override
    public boolean equals(Object other) {
        if (!(other instanceof ContextPolicy)) return false;
        ContextPolicy that = (ContextPolicy) other;
        return mode == that.mode && reserveTokens == that.reserveTokens;
    }

    @Override
    public int hashCode() {
        return 31 * mode + reserveTokens;
    }

    @Override
    public String toString() {
        return keepsRecent() ? "keepRecent(" + reserveTokens + ")" : "drop()";
    }
}
