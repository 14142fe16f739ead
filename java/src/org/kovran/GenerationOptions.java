package org.kovran;

import java.util.ArrayList;
import java.util.Arrays;
import java.util.Collections;
import java.util.List;

/**
 * How a chat generates its replies, from the next turn on (see
 * {@link KovranChat#setGenerationOptions}). Immutable; built with {@link #builder()}. Every
 * setter of the builder checks its value at once: null is a NullPointerException naming the
 * argument, a value out of range an IllegalArgumentException whose message is the C
 * library's text for it with the argument's Java name in front, such as
 * "maxNewTokens: -1 is not allowed: 0 (no cap) or more". The checks run in the native
 * library, which the first one loads.
 */
public final class GenerationOptions {
    /** Stop texts a chat takes at most. */
    public static final int MAX_STOP_TEXTS = HeaderValues.KOVRAN_STOP_TEXTS_MAX;
    /** UTF-8 bytes of one stop text at most. */
    public static final int MAX_STOP_TEXT_BYTES = HeaderValues.KOVRAN_STOP_TEXT_BYTES_MAX;
    /** The largest repetition window. */
    public static final int MAX_REPEAT_LAST_N = HeaderValues.KOVRAN_REPEAT_LAST_N_MAX;
    /** The repetition window unless set. */
    public static final int DEFAULT_REPEAT_LAST_N = HeaderValues.KOVRAN_REPEAT_LAST_N_DEFAULT;

    /** Random seed, no cap, no min-p cut, no repetition penalty, no stop texts. */
    public static final GenerationOptions DEFAULTS = builder().build();

    private final Long seed;
    private final int maxNewTokens;
    private final float minP;
    private final float repeatPenalty;
    private final int repeatLastN;
    private final List<String> stopTexts;
    final byte[][] stopBytes; // each NUL-terminated, as native code hands them on

    private GenerationOptions(Builder builder) {
        seed = builder.seed;
        maxNewTokens = builder.maxNewTokens;
        minP = builder.minP;
        repeatPenalty = builder.repeatPenalty;
        repeatLastN = builder.repeatLastN;
        stopTexts = builder.stopTexts;
        stopBytes = builder.stopBytes;
    }

    public static Builder builder() {
        return new Builder();
    }

    /** The seed of the chat's own generator, or null: draws from randomly seeded generators. */
    public Long seed() {
        return seed;
    }

    /** The most tokens a reply gets (the reply then ends with {@link EndReason#LENGTH}); 0 for no cap. */
    public int maxNewTokens() {
        return maxNewTokens;
    }

    /** In the top-k and top-p modes, candidates weighing less than this share of the likeliest one are left out; 0 is off. */
    public float minP() {
        return minP;
    }

    /**
     * Above 1: the logits of tokens seen among the last {@link #repeatLastN()} are scaled down
     * by it; 0 or 1 is off.
     */
    public float repeatPenalty() {
        return repeatPenalty;
    }

    /** How many of the conversation's latest tokens the repetition penalty looks at. */
    public int repeatLastN() {
        return repeatLastN;
    }

    /** Texts that end the reply where they first occur; neither they nor what follows are delivered. */
    public List<String> stopTexts() {
        return stopTexts;
    }

    public static final class Builder {
        private Long seed;
        private int maxNewTokens;
        private float minP;
        private float repeatPenalty = 1.0f;
        private int repeatLastN = DEFAULT_REPEAT_LAST_N;
        private List<String> stopTexts = Collections.emptyList();
        private byte[][] stopBytes = new byte[0][];

        private Builder() {}

        /**
         * Draws from a generator of the chat's own, seeded with {@code seed} (1 to 2^32 - 1)
         * now and at the start of every new conversation: the same model, options and turns
         * then give the same replies.
         */
        public Builder seed(long seed) {
            // Checked here: the C field has 32 bits, and its 0 means random draws, which
            // randomSeed() asks for.
            if (seed < 1 || seed > 0xFFFFFFFFL) {
                throw Ranges.outOfRange("seed", Long.toString(seed), "1 to 4294967295 (randomSeed() for random draws)");
            }
            this.seed = seed;
            return this;
        }

        /** Back to randomly seeded draws (the default). */
        public Builder randomSeed() {
            seed = null;
            return this;
        }

        /** At least 0; 0 (default) for no cap. */
        public Builder maxNewTokens(int maxNewTokens) {
            Ranges.checkOptions("max_new_tokens", "maxNewTokens", maxNewTokens, 0.0f, 1.0f);
            this.maxNewTokens = maxNewTokens;
            return this;
        }

        /** 0 (default, off) up to but excluding 1. */
        public Builder minP(float minP) {
            Ranges.checkOptions("min_p", "minP", 0, minP, 1.0f);
            this.minP = minP;
            return this;
        }

        /** 0 or 1 (default), both off, or more than 1 and finite. */
        public Builder repeatPenalty(float repeatPenalty) {
            Ranges.checkOptions("repeat_penalty", "repeatPenalty", 0, 0.0f, repeatPenalty);
            this.repeatPenalty = repeatPenalty;
            return this;
        }

        /** 1 to {@value #MAX_REPEAT_LAST_N}; default {@value #DEFAULT_REPEAT_LAST_N}. */
        public Builder repeatLastN(int repeatLastN) {
            // Checked here: the C field's 0 stands for the default window, which Java sets
            // as its number instead, so Java's range starts at 1.
            if (repeatLastN < 1 || repeatLastN > MAX_REPEAT_LAST_N) {
                throw Ranges.outOfRange("repeatLastN", Integer.toString(repeatLastN), "1 to " + MAX_REPEAT_LAST_N);
            }
            this.repeatLastN = repeatLastN;
            return this;
        }

        /** Replaces the stop texts: at most {@value #MAX_STOP_TEXTS}, each 1 to {@value #MAX_STOP_TEXT_BYTES} UTF-8 bytes. */
        public Builder stopTexts(String... texts) {
            if (texts == null) throw new NullPointerException("texts");
            return stopTexts(Arrays.asList(texts));
        }

        /** Replaces the stop texts: at most {@value #MAX_STOP_TEXTS}, each 1 to {@value #MAX_STOP_TEXT_BYTES} UTF-8 bytes. */
        public Builder stopTexts(List<String> texts) {
            if (texts == null) throw new NullPointerException("texts");
            if (texts.size() > MAX_STOP_TEXTS) {
                throw Ranges.outOfRange("texts", "a list of " + texts.size() + " stop texts",
                        "at most " + MAX_STOP_TEXTS);
            }
            List<String> copy = new ArrayList<String>(texts);
            byte[][] bytes = new byte[copy.size()][];
            for (int i = 0; i < bytes.length; ++i) {
                String name = "texts[" + i + "]";
                bytes[i] = Utf8.terminated(copy.get(i), name);
                // The library counts a text's bytes only as far as its limit; a Java caller,
                // who counts characters, learns the length here.
                int length = Utf8.length(bytes[i]);
                Ranges.checkStopText(bytes[i], length == 0 ? name : name + " (" + length + " UTF-8 bytes)");
            }
            stopTexts = Collections.unmodifiableList(copy);
            stopBytes = bytes;
            return this;
        }

        public GenerationOptions build() {
            return new GenerationOptions(this);
        }
    }
}
