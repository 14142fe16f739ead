package org.kovran;

import static org.junit.Assert.assertEquals;

import org.junit.Test;

/**
 * The binding's UTF-8 decoder: whole characters as UTF-16, each maximal invalid subpart as
 * one U+FFFD, as the C library repairs its pieces. (The JDK's own decoder differs: it takes
 * an encoded surrogate for one subpart.)
 */
public class DecoderTest {
    private static final String R = "\uFFFD";

    private static final Object[][] ROWS = {
        {"empty", TestModel.bytes(), ""},
        {"ascii", TestModel.bytes('a', 'b'), "ab"},
        {"2, 3 and 4 bytes", TestModel.bytes(0xC3, 0xA9, 0xE4, 0xB8, 0xAD, 0xF0, 0x9F, 0x98, 0x80), "é中\uD83D\uDE00"},
        {"the largest character", TestModel.bytes(0xF4, 0x8F, 0xBF, 0xBF), "\uDBFF\uDFFF"},
        {"stray continuation bytes", TestModel.bytes(0x80, 'a', 0xBF), R + "a" + R},
        {"bytes that never lead", TestModel.bytes(0xC0, 0xC1, 0xF5, 0xFF), R + R + R + R},
        {"overlong forms", TestModel.bytes(0xC0, 0xAF, 0xE0, 0x80, 0xAF, 0xF0, 0x80, 0x80, 0xAF), R + R + R + R + R + R + R + R + R},
        {"surrogates, CESU-8 style", TestModel.bytes(0xED, 0xA0, 0xBD, 0xED, 0xB8, 0x80), R + R + R + R + R + R},
        {"above U+10FFFF", TestModel.bytes(0xF4, 0x90, 0x80, 0x80), R + R + R + R},
        {"sequence cut by ASCII", TestModel.bytes(0xE4, 0xB8, 'x'), R + "x"},
        {"sequence cut by a new lead", TestModel.bytes(0xF0, 0x9F, 0x98, 0xE4, 0xB8, 0xAD), R + "中"},
        {"incomplete at the end", TestModel.bytes('o', 'k', 0xF0, 0x9F, 0x98), "ok" + R},
    };

    @Test
    public void decodesLikeTheUnicodeRecommendation() {
        for (Object[] row : ROWS) {
            byte[] bytes = (byte[]) row[1];
            assertEquals((String) row[0], row[2], EmulatorControls.decode(bytes));
        }
    }
}
