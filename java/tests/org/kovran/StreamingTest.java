package org.kovran;

import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertFalse;

import java.util.ArrayList;
import java.util.List;
import org.junit.Test;

/**
 * Replies whose token texts split characters anywhere: every piece holds whole characters,
 * and the pieces, the returned text and the C library's own reply agree.
 */
public class StreamingTest {
    private static final class Row {
        final String name;
        final byte[][] tokens;
        final String expected;

        Row(String name, String expected, byte[]... tokens) {
            this.name = name;
            this.tokens = tokens;
            this.expected = expected;
        }
    }

    private static byte[] b(int... values) {
        return TestModel.bytes(values);
    }

    private static byte[] s(String text) {
        return text.getBytes(java.nio.charset.StandardCharsets.UTF_8);
    }

    private static byte[] longTokenEndingInEmoji() {
        // 126 ASCII bytes then a 4-byte emoji: the C library's 127-byte cut falls inside it.
        byte[] out = new byte[130];
        java.util.Arrays.fill(out, 0, 126, (byte) 'a');
        System.arraycopy(b(0xF0, 0x9F, 0x98, 0x80), 0, out, 126, 4);
        return out;
    }

    private static String repeat(char c, int n) {
        char[] out = new char[n];
        java.util.Arrays.fill(out, c);
        return new String(out);
    }

    private static final Row[] ROWS = {
        new Row("ascii", "Hello", s("Hel"), s("lo")),
        new Row("2-byte character over 2 tokens", "café", s("caf"), b(0xC3), b(0xA9)),
        new Row("3-byte characters over 2 and 3 tokens", "中文", b(0xE4), b(0xB8), b(0xAD, 0xE6), b(0x96, 0x87)),
        new Row("4-byte character over 4 tokens", "\uD83D\uDE00", b(0xF0), b(0x9F), b(0x98), b(0x80)),
        new Row("4-byte characters over 2 tokens", "\uD83D\uDE00\uD83C\uDF0D!", b(0xF0, 0x9F, 0x98),
                b(0x80, 0xF0, 0x9F, 0x8C, 0x8D, '!')),
        new Row("character across the 127-byte cut", repeat('a', 126) + "\uD83D\uDE00 ok", longTokenEndingInEmoji(),
                s(" ok")),
        new Row("invalid bytes become U+FFFD and streaming goes on", "a\uFFFDb\uFFFD\uFFFDc", s("a"), b(0xFF), s("b"),
                b(0x80, 0xC0), s("c")),
        new Row("sequence broken by ASCII", "\uFFFDx中", b(0xE4, 0xB8), s("x"), b(0xE4, 0xB8, 0xAD)),
        new Row("incomplete tail flushed as U+FFFD", "ok\uFFFD", s("ok"), b(0xF0, 0x9F, 0x98)),
    };

    @Test
    public void piecesAreWholeCharactersAndAgreeWithTheCReply() {
        for (Row row : ROWS) {
            TestModel model = TestModel.script(scriptOf(row.tokens.length));
            for (int i = 0; i < row.tokens.length; ++i) model.text(2 + i, row.tokens[i]);
            String path = model.write();

            List<String> pieces = new ArrayList<String>();
            Reply reply;
            try (KovranChat chat = KovranChat.open(KovranChat.Config.builder(path).sampling(Sampling.GREEDY).build())) {
                reply = chat.send("hi", pieces::add);
            }
            StringBuilder joined = new StringBuilder();
            for (String piece : pieces) {
                assertFalse(row.name + ": piece " + codePoints(piece) + " splits a surrogate pair", splitsPair(piece));
                joined.append(piece);
            }
            assertEquals(row.name, row.expected, reply.text());
            assertEquals(row.name + ": the pieces joined", reply.text(), joined.toString());
            assertEquals(row.name + ": the C library's reply", reply.text(), EmulatorControls.cReply(path, "hi"));
            assertEquals(row.name, EndReason.TOKEN, reply.endReason());
            assertEquals(row.name, row.tokens.length, reply.deliveredTokens());
        }
    }

    /** Tokens 2, 3, ... then the end token. */
    private static int[] scriptOf(int tokens) {
        int[] script = new int[tokens + 1];
        for (int i = 0; i < tokens; ++i) script[i] = 2 + i;
        script[tokens] = TestModel.END;
        return script;
    }

    private static boolean splitsPair(String piece) {
        for (int i = 0; i < piece.length(); ++i) {
            char c = piece.charAt(i);
            if (Character.isHighSurrogate(c)) {
                if (i + 1 == piece.length() || !Character.isLowSurrogate(piece.charAt(i + 1))) return true;
                ++i;
            } else if (Character.isLowSurrogate(c)) {
                return true;
            }
        }
        return false;
    }

    private static String codePoints(String text) {
        StringBuilder out = new StringBuilder();
        for (int i = 0; i < text.length(); ++i) out.append(String.format("%04X ", (int) text.charAt(i)));
        return out.toString().trim();
    }
}
