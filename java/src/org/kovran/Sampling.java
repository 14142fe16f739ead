package org.kovran;

/** How each token of a reply is chosen. */
public enum Sampling {
    /** Always the likeliest token: the same turns give the same replies. */
    GREEDY(HeaderValues.VYR_LLM_SAMPLING_ARG_MAX),
    /** A draw from the smallest set of likeliest tokens whose probability reaches {@code topP}. */
    TOP_P(HeaderValues.VYR_LLM_SAMPLING_TOP_P),
    /** A draw from the {@code topK} likeliest tokens. */
    TOP_K(HeaderValues.VYR_LLM_SAMPLING_TOP_K);

    final int code;

    Sampling(int code) {
        this.code = code;
    }
}
