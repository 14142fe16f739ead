package org.kovran;

import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertTrue;

import java.io.ByteArrayOutputStream;
import java.nio.charset.StandardCharsets;
import java.util.concurrent.BrokenBarrierException;
import java.util.concurrent.CyclicBarrier;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.TimeoutException;
import org.junit.Test;

/** A reply of 10,000 tokens under -Xcheck:jni, and two chats replying on two threads at once. */
public class LongReplyTest {
    private static final int TOKENS = 10_000;

    /** Token texts that cycle through ASCII and characters split across tokens. */
    private static final byte[][] TEXTS = {
        TestModel.bytes('a', 'b'), TestModel.bytes(0xE4), TestModel.bytes(0xB8, 0xAD), TestModel.bytes(' '),
        TestModel.bytes(0xF0, 0x9F), TestModel.bytes(0x98, 0x80), TestModel.bytes('.'),
    };
    private static final String TEXTS_DECODED = "ab中 \uD83D\uDE00.";

    @Test
    public void tenThousandTokensKeepTheLocalReferenceTableFlat() {
        int[] script = new int[TOKENS + 1];
        for (int i = 0; i < TOKENS; ++i) script[i] = 2 + i % TEXTS.length;
        script[TOKENS] = TestModel.END;
        TestModel model = TestModel.script(script).maxLen(TOKENS + 100);
        for (int i = 0; i < TEXTS.length; ++i) model.text(2 + i, TEXTS[i]);

        // Every character is whole by the end, so the JDK's decoder gives the expected text.
        ByteArrayOutputStream bytes = new ByteArrayOutputStream();
        for (int i = 0; i < TOKENS; ++i) bytes.write(TEXTS[i % TEXTS.length], 0, TEXTS[i % TEXTS.length].length);
        String expected = new String(bytes.toByteArray(), StandardCharsets.UTF_8);
        assertTrue(expected, expected.endsWith(TEXTS_DECODED + "ab中 "));

        final int[] pieces = {0};
        try (KovranChat chat = KovranChat.open(KovranChat.Config.builder(model.write()).sampling(Sampling.GREEDY).build())) {
            Reply reply = chat.send("hi", piece -> ++pieces[0]);
            assertEquals(EndReason.TOKEN, reply.endReason());
            assertEquals(TOKENS, reply.deliveredTokens());
            assertSameText(expected, reply.text());
            assertTrue(pieces[0] + " pieces", pieces[0] > TOKENS / 2 && pieces[0] <= TOKENS);
        }
    }

    /** assertEquals for long texts: reports the first difference rather than both texts. */
    private static void assertSameText(String expected, String actual) {
        int at = 0;
        while (at < expected.length() && at < actual.length() && expected.charAt(at) == actual.charAt(at)) ++at;
        if (at == expected.length() && at == actual.length()) return;
        int from = Math.max(0, at - 8);
        throw new AssertionError("the texts differ at char " + at + " of " + expected.length() + "/" + actual.length()
                + ": expected '" + expected.substring(from, Math.min(expected.length(), at + 8)) + "' but was '"
                + actual.substring(from, Math.min(actual.length(), at + 8)) + "'");
    }

    @Test
    public void twoChatsReplyOnTwoThreadsAtOnce() throws Exception {
        // Each listener waits at its first piece until the other chat is at its first piece
        // too: replies that could not overlap would time out here.
        final CyclicBarrier bothReplying = new CyclicBarrier(2);
        final String[] models = {
            TestModel.script(new int[] {2, 3, 4, TestModel.END}).write(),
            TestModel.script(new int[] {5, 6, TestModel.END}).write(),
        };
        final String[] expected = {"<2><3><4>", "<5><6>"};
        final Reply[] replies = new Reply[2];
        final Throwable[] failures = new Throwable[2];
        Thread[] threads = new Thread[2];
        for (int t = 0; t < 2; ++t) {
            final int index = t;
            threads[t] = new Thread(() -> {
                try (KovranChat chat = KovranChat.open(
                        KovranChat.Config.builder(models[index]).sampling(Sampling.GREEDY).build())) {
                    final boolean[] first = {true};
                    replies[index] = chat.send("hi", piece -> {
                        if (!first[0]) return;
                        first[0] = false;
                        try {
                            bothReplying.await(10, TimeUnit.SECONDS);
                        } catch (InterruptedException | BrokenBarrierException | TimeoutException e) {
                            throw new AssertionError("the other chat did not reply at the same time", e);
                        }
                    });
                } catch (Throwable e) {
                    failures[index] = e;
                }
            });
            threads[t].start();
        }
        for (int t = 0; t < 2; ++t) {
            threads[t].join(30_000);
            if (failures[t] != null) throw new AssertionError("chat " + t, failures[t]);
            assertEquals(expected[t], replies[t].text());
            assertEquals(EndReason.TOKEN, replies[t].endReason());
        }
    }
}
