package org.kovran;

/** The outcome of one {@link KovranChat#send}: the reply's text and the turn's figures. */
public final class Reply {
    private final String text;
    private final EndReason endReason;
    private final int promptTokens;
    private final int generatedTokens;
    private final int deliveredTokens;
    private final double timeToFirstTokenMillis;
    private final double tokensPerSecond;
    private final int contextUsed;
    private final int contextLimit;

    Reply(String text, EndReason endReason, int promptTokens, int generatedTokens, int deliveredTokens,
            double timeToFirstTokenMillis, double tokensPerSecond, int contextUsed, int contextLimit) {
        this.text = text;
        this.endReason = endReason;
        this.promptTokens = promptTokens;
        this.generatedTokens = generatedTokens;
        this.deliveredTokens = deliveredTokens;
        this.timeToFirstTokenMillis = timeToFirstTokenMillis;
        this.tokensPerSecond = tokensPerSecond;
        this.contextUsed = contextUsed;
        this.contextLimit = contextLimit;
    }

    /** The whole reply: every piece the listener was given, joined. */
    public String text() {
        return text;
    }

    public EndReason endReason() {
        return endReason;
    }

    /** Tokens of this turn's prompt. */
    public int promptTokens() {
        return promptTokens;
    }

    /** Tokens the runtime generated, end tokens included. */
    public int generatedTokens() {
        return generatedTokens;
    }

    /** Tokens whose text went into the reply. */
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

    @Override
    public String toString() {
        return "Reply{" + endReason + ", " + promptTokens + " prompt tokens, " + generatedTokens
                + " generated, context " + contextUsed + " of " + contextLimit + "}";
    }
}
