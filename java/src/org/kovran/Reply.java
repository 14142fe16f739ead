package org.kovran;

/** The outcome of one {@link KovranChat#send}: the reply's text and the turn's figures. */
public final class Reply {
    private final String text;
    private final String thinking;
    private final EndReason endReason;
    private final int promptTokens;
    private final int generatedTokens;
    private final int deliveredTokens;
    private final double timeToFirstTokenMillis;
    private final double tokensPerSecond;
    private final int contextUsed;
    private final int contextLimit;
    private final boolean rebuilt;
    private final int turnsKept;
    private final int turnsLeftOut;
    private final int turnsForgotten;
    private final int thinkingTokens;
    private final int answerTokens;
    private final boolean budgetClosed;
    private final boolean formatComplete;

    Reply(String text, String thinking, EndReason endReason, int promptTokens, int generatedTokens,
            int deliveredTokens, double timeToFirstTokenMillis, double tokensPerSecond, int contextUsed,
            int contextLimit, boolean rebuilt, int turnsKept, int turnsLeftOut, int turnsForgotten, int thinkingTokens,
            int answerTokens, boolean budgetClosed, boolean formatComplete) {
        this.text = text;
        this.thinking = thinking;
        this.endReason = endReason;
        this.promptTokens = promptTokens;
        this.generatedTokens = generatedTokens;
        this.deliveredTokens = deliveredTokens;
        this.timeToFirstTokenMillis = timeToFirstTokenMillis;
        this.tokensPerSecond = tokensPerSecond;
        this.contextUsed = contextUsed;
        this.contextLimit = contextLimit;
        this.rebuilt = rebuilt;
        this.turnsKept = turnsKept;
        this.turnsLeftOut = turnsLeftOut;
        this.turnsForgotten = turnsForgotten;
        this.thinkingTokens = thinkingTokens;
        this.answerTokens = answerTokens;
        this.budgetClosed = budgetClosed;
        this.formatComplete = formatComplete;
    }

    /**
     * The reply: every piece {@link TextListener#onText} was given, joined. That is the whole
     * reply, a thinking section included, unless {@link ThinkingOptions} split the section off
     * ({@link ThinkingMode#SEPARATE}, {@link ThinkingMode#HIDE}); then it is the answer alone.
     */
    public String text() {
        return text;
    }

    /**
     * The thinking section as {@link TextListener#onThinking} was given it, joined: in
     * {@link ThinkingMode#SEPARATE}; empty otherwise.
     */
    public String thinking() {
        return thinking;
    }

    public EndReason endReason() {
        return endReason;
    }

    /** Tokens of this turn's prompt; 0 when a {@link Cancellation} ended the reply before anything was sent. */
    public int promptTokens() {
        return promptTokens;
    }

    /** Tokens the runtime generated, end tokens included. */
    public int generatedTokens() {
        return generatedTokens;
    }

    /**
     * Tokens whose text went into the reply, that is to the listener: when a cancel withheld
     * pieces, their tokens are not counted.
     */
    public int deliveredTokens() {
        return deliveredTokens;
    }

    /** From the start of the turn to the first generated token, in milliseconds. */
    public double timeToFirstTokenMillis() {
        return timeToFirstTokenMillis;
    }

    /** Decoding speed after the first token; 0 when the reply had no later token. */
    public double tokensPerSecond() {
        return tokensPerSecond;
    }

    /** Positions the conversation holds after this turn (0 once it was cleared). */
    public int contextUsed() {
        return contextUsed;
    }

    /** The most positions the model allows. */
    public int contextLimit() {
        return contextLimit;
    }

    /**
     * True when this turn started the runtime's conversation again from the history: the first
     * turn after {@link KovranChat#restoreHistory}, or a turn that
     * {@link ContextPolicy#keepRecent} made room for.
     */
    public boolean rebuilt() {
        return rebuilt;
    }

    /** With {@link #rebuilt()}: the turns of the history that the rebuilt prompt holds; 0 otherwise. */
    public int turnsKept() {
        return turnsKept;
    }

    /** With {@link #rebuilt()}: the older turns left out to make room; 0 otherwise. */
    public int turnsLeftOut() {
        return turnsLeftOut;
    }

    /**
     * The oldest turns the history let go of after this turn, to stay within its bound of
     * {@value KovranChat#MAX_HISTORY_TURNS} turns and {@value KovranChat#MAX_HISTORY_BYTES} bytes.
     */
    public int turnsForgotten() {
        return turnsForgotten;
    }

    /**
     * Tokens of the thinking section, its markers included, once {@link KovranChat#setThinking}
     * has given the chat options other than {@link ThinkingOptions#none()}; 0 otherwise.
     */
    public int thinkingTokens() {
        return thinkingTokens;
    }

    /**
     * Tokens after the thinking section (the whole reply without one), end tokens not counted,
     * once {@link KovranChat#setThinking} has given the chat options other than
     * {@link ThinkingOptions#none()}; 0 otherwise. Both counts are the library's: unlike
     * {@link #deliveredTokens()}, they keep the tokens of pieces a cancel withheld.
     */
    public int answerTokens() {
        return answerTokens;
    }

    /** True when {@link ThinkingOptions#budgetTokens()} ran out and the library closed the section. */
    public boolean budgetClosed() {
        return budgetClosed;
    }

    /**
     * True when {@link KovranChat#setResponseFormat} has given the chat a format and the reply is
     * a whole text of it: a JSON value the schema accepts, say, ready to parse. False without a
     * format, and for a reply that ended before it was whole: by
     * {@link GenerationOptions#maxNewTokens()}, a stop text, a cancel or a full window.
     */
    public boolean formatComplete() {
        return formatComplete;
    }

    @Override
    public String toString() {
        return "Reply{" + endReason + ", " + promptTokens + " prompt tokens, " + generatedTokens
                + " generated, context " + contextUsed + " of " + contextLimit
                + (rebuilt ? ", rebuilt with " + turnsKept + " turns, " + turnsLeftOut + " left out" : "") + "}";
    }
}
