package org.kovran;

/** How each token of a reply is chosen. */
public enum Sampling {
    /** Always the likeliest token: the same turns give the same replies. */
    GREEDY(0),
    /** A draw from the smallest set of likeliest tokens whose probability reaches {@code topP}. */
    TOP_P(1),
    /** A draw from the {@code topK} likeliest tokens. */
    TOP_K(2);

    final int code;

    Sampling(int code) {
        this.code = code;
    }
}
