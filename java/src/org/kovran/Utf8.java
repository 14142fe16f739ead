package org.kovran;

import java.nio.ByteBuffer;
import java.nio.CharBuffer;
import java.nio.charset.CharacterCodingException;
import java.nio.charset.CharsetEncoder;
import java.nio.charset.CodingErrorAction;
import java.nio.charset.StandardCharsets;

/** Texts on their way to the C library: standard UTF-8, ending in the NUL that C expects. */
final class Utf8 {
    private static final byte[] REPLACEMENT = {(byte) 0xEF, (byte) 0xBF, (byte) 0xBD};

    private Utf8() {}

    /**
     * The UTF-8 bytes of {@code text} followed by one NUL. An unpaired surrogate becomes
     * U+FFFD, as invalid bytes do on the way out. {@code name} names the argument in the
     * exceptions: null is a NullPointerException, U+0000 an IllegalArgumentException, since a
     * C text would end there.
     */
    static byte[] terminated(String text, String name) {
        if (text == null) throw new NullPointerException(name);
        if (text.indexOf('\0') >= 0) throw new IllegalArgumentException(name + " contains U+0000");
        // An encoder of our own: String.getBytes would put '?' in place of an unpaired surrogate.
        CharsetEncoder encoder = StandardCharsets.UTF_8.newEncoder()
                .onMalformedInput(CodingErrorAction.REPLACE)
                .onUnmappableCharacter(CodingErrorAction.REPLACE)
                .replaceWith(REPLACEMENT);
        ByteBuffer bytes;
        try {
            bytes = encoder.encode(CharBuffer.wrap(text));
        } catch (CharacterCodingException e) {
            throw new AssertionError("a replacing encoder does not throw", e);
        }
        byte[] out = new byte[bytes.remaining() + 1];
        bytes.get(out, 0, out.length - 1);
        return out;
    }

    /** Bytes of a terminated text, without its NUL. */
    static int length(byte[] terminated) {
        return terminated.length - 1;
    }
}
