package org.kovran;

/** Options of one {@link KovranChat#send} call. Immutable; built with {@link #builder()}. */
public final class TurnOptions {
    /** Keeps the history, no thinking section. */
    public static final TurnOptions DEFAULT = builder().build();

    private final boolean keepHistory;
    private final boolean enableThinking;

    private TurnOptions(Builder builder) {
        keepHistory = builder.keepHistory;
        enableThinking = builder.enableThinking;
    }

    public static Builder builder() {
        return new Builder();
    }

    /** True (default): the next turn continues this conversation; false: it starts a new one. */
    public boolean keepHistory() {
        return keepHistory;
    }

    /** True: the model may open its reply with a thinking section (families that have one). Default false. */
    public boolean enableThinking() {
        return enableThinking;
    }

    public static final class Builder {
        private boolean keepHistory = true;
        private boolean enableThinking;

        private Builder() {}

        public Builder keepHistory(boolean keep) {
            keepHistory = keep;
            return this;
        }

        public Builder enableThinking(boolean enable) {
            enableThinking = enable;
            return this;
        }

        public TurnOptions build() {
            return new TurnOptions(this);
        }
    }
}
