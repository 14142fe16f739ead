package org.kovran;

/** How full the conversation is: a turn whose prompt brings {@link #used()} to {@link #limit()} is dropped. */
public final class ContextUsage {
    private final int used;
    private final int limit;

    ContextUsage(int used, int limit) {
        this.used = used;
        this.limit = limit;
    }

    /** Positions the conversation holds now. */
    public int used() {
        return used;
    }

    /** The most positions the model allows. */
    public int limit() {
        return limit;
    }

    @Override
    public String toString() {
        return used + " of " + limit;
    }
}
